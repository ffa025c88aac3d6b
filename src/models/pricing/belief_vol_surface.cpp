/*
 * Tracks how fast a probability moves in log-odds space. Each update differences the new log-odds
 * against the stored one, subtracts a bid-ask noise estimate, and feeds the squared move into
 * exponentially weighted variances. During warm-up only the diffusion variance learns; afterwards
 * each move is shared between diffusion and jump by its mixture likelihood. Readers and writers of
 * the state take the same mutex, and the volatility readings come from the diffusion variance
 * alone.
 */
#include "models/pricing/belief_vol_surface.h"

#include <cmath>

#include "util/numtext.h"

namespace vt::belief_vol_surface {
namespace {

double clamp(double v, double lo, double hi) {
  double r = v < lo ? lo : v;
  return r > hi ? hi : r;
}
// A NaN input yields c, because the comparison is then false; clamp above lets NaN through.
double floor_at(double v, double c) { return v > c ? v : c; }
double log_odds(double p) {
  // Keeps the logarithm finite at prices 0 and 1, limiting the result to about +/-34.5.
  double c = clamp(p, 1e-15, 1.0 - 1e-15);
  return std::log(c / (1.0 - c));
}
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

BeliefVolSurface::BeliefVolSurface(double decay, uint64_t min_observations) {
  s_.decay = clamp(decay, 0.5, 0.9999);
  s_.min_observations = min_observations;
}

BeliefVolSurface::BeliefVolSurface(const BeliefVolSurface& o) {
  // Only the source needs locking: the new object has its own fresh mutex and is not yet visible
  // to other threads.
  std::lock_guard<std::mutex> lk(o.mu_);
  s_ = o.s_;
}

BeliefVolSurface make_surface(double decay, uint64_t min_observations) {
  return BeliefVolSurface(decay, min_observations);
}

double BeliefVolSurface::update(double price, double /*timestamp*/, double bid, double ask, double /*volume*/) {
  std::lock_guard<std::mutex> lk(mu_);
  double x = log_odds(price);
  uint64_t n = ++s_.observation_count;
  // The first price only sets the reference, so the starting volatility sqrt(0.01) = 0.1 comes
  // back, yet it already counts towards min_observations.
  if (!s_.last_logit) {
    s_.last_logit = x;
    return std::sqrt(s_.diffusion_var);
  }
  double dx = x - *s_.last_logit;
  s_.last_logit = x;
  double noise = 0.0;
  if (ask > bid && bid > 0.0 && ask > 0.0) {
    double w = log_odds(ask) - log_odds(bid);
    // Variance of a uniform distribution as wide as the spread in log-odds. Bid 0.4 and ask 0.6
    // give a width of 0.811 and noise of about 0.055. A missing or crossed quote leaves the noise
    // at zero.
    noise = w * w / 12.0;
  }
  double r = floor_at(dx * dx - noise, 0.0);
  double lam = s_.decay;
  if (n < s_.min_observations) {
    s_.diffusion_var = r * (1.0 - lam) + s_.diffusion_var * lam;
    return std::sqrt(s_.diffusion_var);
  }
  double vd = floor_at(s_.diffusion_var, 1e-10);
  double vj = floor_at(s_.jump_var, 1e-10);
  double pi = clamp(s_.jump_prob, 0.001, 0.999);
  // The likelihoods use the raw squared move, while the variance updates below use the
  // noise-reduced r.
  double dx2 = dx * dx;
  double ld = std::exp(-0.5 * dx2 / vd) * (1.0 / std::sqrt(kTwoPi * vd)) * (1.0 - pi);
  double s = vd + vj;
  double lj = std::exp(-0.5 * dx2 / s) * (1.0 / std::sqrt(kTwoPi * s)) * pi;
  double tot = ld + lj;
  // Posterior probability that the move was a jump. For a huge move both densities can underflow
  // to zero, so the prior stands in and 0/0 is avoided.
  double w = tot > 1e-30 ? lj / tot : pi;
  s_.diffusion_var = floor_at(r * ((1.0 - w) * (1.0 - lam)) + vd * lam, 1e-10);
  s_.jump_var = floor_at(r * (w * (1.0 - lam)) + vj * lam, 1e-10);
  s_.jump_prob = clamp(w * (1.0 - lam) + pi * lam, 0.001, 0.999);
  return std::sqrt(s_.diffusion_var);
}

double BeliefVolSurface::current_vol() const {
  std::lock_guard<std::mutex> lk(mu_);
  return std::sqrt(s_.diffusion_var);
}

double BeliefVolSurface::jump_probability() const {
  std::lock_guard<std::mutex> lk(mu_);
  return s_.jump_prob;
}

double BeliefVolSurface::surface_point(double time_to_resolution, double /*logit_moneyness*/) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Square-root-of-time scaling: a time of 4 with variance 0.01 gives 2 * 0.1 = 0.2. Times below
  // 1e-6 count as 1e-6.
  double v = std::sqrt(floor_at(time_to_resolution, 1e-6)) * std::sqrt(s_.diffusion_var);
  return std::isfinite(v) ? v : 0.0;
}

void BeliefVolSurface::reset() {
  // decay and min_observations survive a reset. The values below repeat the State initialisers and
  // must change together with them.
  std::lock_guard<std::mutex> lk(mu_);
  s_.last_logit.reset();
  s_.diffusion_var = 0.01;
  s_.jump_var = 0.1;
  s_.jump_prob = 0.05;
  s_.observation_count = 0;
}

std::string BeliefVolSurface::repr() const {
  std::lock_guard<std::mutex> lk(mu_);
  return "BeliefVolSurface(vol=" + vt::num::fixed(std::sqrt(s_.diffusion_var), 6) +
         ", jump_prob=" + vt::num::fixed(s_.jump_prob, 4) + ", n=" + std::to_string(s_.observation_count) + ")";
}

}  // namespace vt::belief_vol_surface
