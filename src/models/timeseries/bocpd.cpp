/*
 * Turns a stream of numbers into a posterior over how many observations ago the last change
 * happened. Each observation is scored under the statistics of every run length kept; every run
 * then grows by one, the change mass is pooled at length 0, and the result is swapped in. probs_
 * and stats_ run in parallel, index r being the run of length r, so they are resized and trimmed
 * together. Public methods take the mutex and then use process_observation and clear, which must
 * not lock, as std::mutex is not recursive.
 */
#include "models/timeseries/bocpd.h"

#include <cmath>
#include <limits>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::bocpd {

namespace {

// An update costs time linear in the lengths kept, and each update adds one, so this cap bounds
// the work on a long stream.
constexpr size_t kMaxRunLengths = 2000;
constexpr double kPi = 3.141592653589793;

// The >= lets a tie go to the longer run: {0.4, 0.2, 0.4} gives 2, not 0.
size_t argmax_last(const std::vector<double>& p) {
  if (p.size() <= 1) return 0;
  size_t best = 0;
  for (size_t i = 1; i < p.size(); ++i)
    if (p[i] >= p[best]) best = i;
  return best;
}

// Mass of the runs of length lo..hi (inclusive, clipped to the distribution).
double mass(const std::vector<double>& p, size_t lo, size_t hi) {
  double s = 0.0;
  for (size_t r = lo; r <= hi && r < p.size(); ++r) s += p[r];
  return s;
}

}  // namespace

double log_gamma(double x) {
  if (x <= 0.0) return std::numeric_limits<double>::infinity();
  if (x < 0.5) {
    // Reflection: values below 0.5 are obtained from the one at 1 - x. That argument is above 0.5,
    // so the recursion is one level deep.
    const double a = std::fabs(std::sin(kPi * x));
    if (a < 1e-300) return std::numeric_limits<double>::infinity();
    return 1.1447298858494002 - std::log(a) - log_gamma(1.0 - x);
  }
  static constexpr double c[9] = {0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
                                  771.3234287776531,      -176.6150291621406,    12.507343278686905,
                                  -0.13857109526572012,   9.984369578019572e-06, 1.5056327351493116e-07};
  const double y = x - 1.0;
  const double t = y + 7.5;
  double a = c[0];
  for (int i = 1; i < 9; ++i) a += c[i] / (y + double(i));
  return (y + 0.5) * std::log(t) + 0.9189385332046727 - t + std::log(a);
}

std::string repr(const BocpdResult& r) {
  return "BocpdResult(change_prob=" + num::fixed(r.change_prob, 6) +
         ", run_length=" + std::to_string(r.most_likely_run_length) +
         ", is_changepoint=" + num::boolean(r.is_changepoint) + ")";
}

BocpdDetector::BocpdDetector(double hazard_rate, double mu0, double kappa0, double alpha0, double beta0) {
  // The tests are written as !(v > 0.0) so that NaN, for which each comparison is false, is
  // rejected too.
  if (!(hazard_rate > 0.0) || !std::isfinite(hazard_rate)) throw ValueError("hazard_rate must be > 0 and finite");
  if (!(kappa0 > 0.0) || !std::isfinite(kappa0)) throw ValueError("kappa0 must be > 0 and finite");
  if (!(alpha0 > 0.0) || !std::isfinite(alpha0)) throw ValueError("alpha0 must be > 0 and finite");
  if (!(beta0 > 0.0) || !std::isfinite(beta0)) throw ValueError("beta0 must be > 0 and finite");
  if (!std::isfinite(mu0)) throw ValueError("mu0 must be finite");
  hazard_rate_ = hazard_rate;
  mu0_ = mu0;
  kappa0_ = kappa0;
  alpha0_ = alpha0;
  beta0_ = beta0;
  clear();
}

// Puts all mass on a single run of length 0 that holds the prior. The caller holds the mutex,
// except in the constructor. terms_ can stay, since it depends only on the prior and the run
// length.
void BocpdDetector::clear() {
  probs_.assign(1, 1.0);
  stats_.assign(1, Stats{mu0_, kappa0_, alpha0_, beta0_});
  n_obs_ = 0;
  short_regime_ = true;
}

const BocpdDetector::RunTerms& BocpdDetector::run_terms(size_t r, const Stats& s) {
  // New slots hold NaN, which equals nothing, so the comparison below fails and the terms are
  // formed on first use. Resizing may move the slots: a returned reference lasts only until the
  // next call.
  if (r >= terms_.size()) terms_.resize(r + 1, RunTerms{NAN, NAN, 0, 0, 0, 0, 0, 0, 0});
  RunTerms& t = terms_[r];
  if (!(t.kappa == s.kappa && t.alpha == s.alpha)) {
    const double nu = 2.0 * s.alpha;
    t = RunTerms{s.kappa,
                 s.alpha,
                 log_gamma((nu + 1.0) / 2.0) - log_gamma(nu / 2.0),
                 nu,
                 nu * kPi,
                 (nu + 1.0) / 2.0,
                 s.kappa + 1.0,
                 s.kappa * s.alpha,
                 0.5 * s.kappa};
  }
  return t;
}

BocpdResult BocpdDetector::process_observation(double x) {
  const size_t n = probs_.size();
  // hazard_rate_ acts as a mean run length, not a probability: 250 gives h = 0.004. Below 1 it
  // makes 1 - h negative, which the floor keeps out of the logarithm.
  const double h = 1.0 / hazard_rate_;
  const double log_grow = std::log(std::max(1.0 - h, 1e-300));
  const double log_change = std::log(std::max(h, 1e-300));

  grow_.resize(n);
  change_.resize(n);
  next_probs_.resize(n + 1);
  next_stats_.resize(n + 1);
  double* g = grow_.data();
  double* c = change_.data();
  Stats* st = next_stats_.data();
  st[0] = Stats{mu0_, kappa0_, alpha0_, beta0_};
  double m = -std::numeric_limits<double>::infinity();
  for (size_t r = 0; r < n; ++r) {
    // With mu 0, kappa 1, alpha 1, beta 1 and x = 2, scale is 2 * 1 / 1 = 2 and nu is 2; the grown
    // run gets mu 1, kappa 2, alpha 1.5 and beta 1 + 4 * 0.5 / 2 = 2.
    const Stats& s = stats_[r];
    const RunTerms& k = run_terms(r, s);
    const double scale = (k.kappa1 * s.beta) / k.kappa_alpha;
    const double nu = k.nu;
    const double d = x - s.mu;
    double lp;
    // A degenerate scale gets a fixed low score, so no NaN or infinity from it reaches m and the
    // other runs.
    if (scale <= 0.0 || nu <= 0.0 || !std::isfinite(scale)) {
      lp = -50.0;
    } else {
      // Log density of a Student t with nu degrees of freedom, centre s.mu and squared scale
      // `scale`.
      lp = k.lg_diff - 0.5 * std::log(k.nu_pi * scale) - k.half_nu1 * std::log((d * d) / (nu * scale) + 1.0);
    }
    const double base = std::log(std::max(probs_[r], 1e-300)) + lp;
    g[r] = base + log_grow;
    c[r] = base + log_change;
    if (g[r] > m) m = g[r];
    if (c[r] > m) m = c[r];
    // the posterior of this run grown by x
    st[r + 1] = Stats{(s.kappa * s.mu + x) / k.kappa1, k.kappa1, s.alpha + 0.5,
                      s.beta + (d * d) * k.half_kappa / k.kappa1};
  }

  double* q = next_probs_.data();
  double q0 = 0.0;
  // Subtracting the largest log term m before exp makes the largest value 1, so the terms cannot
  // all underflow to zero.
  for (size_t r = 0; r < n; ++r) q0 += std::exp(c[r] - m);
  q[0] = q0;
  for (size_t r = 0; r < n; ++r) q[r + 1] = std::exp(g[r] - m);
  double total = 0.0;
  for (size_t r = 0; r <= n; ++r) total += q[r];
  // Also false for a NaN total; the distribution then restarts as uniform.
  if (total > 0.0) {
    for (size_t r = 0; r <= n; ++r) q[r] /= total;
  } else {
    for (size_t r = 0; r <= n; ++r) q[r] = 1.0 / double(n + 1);
  }

  std::vector<double>& qv = next_probs_;
  // Mass beyond the cap is counted as change mass: with 2001 entries, entry 2000 is added to entry
  // 0 and lengths 0 to 1999 remain.
  if (qv.size() > kMaxRunLengths) {
    double tail = 0.0;
    for (size_t r = kMaxRunLengths; r < qv.size(); ++r) tail += qv[r];
    qv[0] += tail;
    qv.resize(kMaxRunLengths);
    next_stats_.resize(kMaxRunLengths);
    double e = 0.0;
    for (double v : qv) e += v;
    if (e > 0.0)
      for (double& v : qv) v /= e;
  }
  // Drops negligible long runs from the end only, since an index is a run length and gaps are not
  // possible.
  while (qv.size() >= 2 && qv.back() < 1e-30) {
    qv.pop_back();
    next_stats_.pop_back();
  }

  // Change-point flag. Under a constant hazard the mass at run length 0 is the hazard
  // itself, so it says nothing about the data. Instead, a change is reported when the
  // posterior mass of short runs (lengths 1..kShortRun, runs that began within the last
  // kShortRun observations) rises above kShortRunMassOn; the detector re-arms once that
  // mass falls below kShortRunMassOff, so each change is reported once. A hazard above
  // one half makes every observation more likely a change than not.
  const double short_mass = mass(qv, 1, kShortRun);
  // Trace from the start: mass 0.95 reports nothing, as short_regime_ begins true; 0.4 re-arms;
  // 0.92 reports a change; a later 0.7 neither reports nor re-arms.
  bool flagged = false;
  bool short_regime = short_regime_;
  if (!short_regime && short_mass > kShortRunMassOn) {
    short_regime = true;
    flagged = true;
  } else if (short_regime && short_mass < kShortRunMassOff) {
    short_regime = false;
  }

  // The old vectors become the working space of the next update, so their capacity is reused.
  probs_.swap(next_probs_);
  stats_.swap(next_stats_);
  ++n_obs_;
  short_regime_ = short_regime;

  BocpdResult out;
  out.change_prob = probs_[0];
  out.most_likely_run_length = argmax_last(probs_);
  out.is_changepoint = h > 0.5 || flagged;
  return out;
}

BocpdResult BocpdDetector::update(double x) {
  if (!std::isfinite(x)) throw ValueError("observation must be finite");
  std::lock_guard lk(*mu_);
  return process_observation(x);
}

std::vector<BocpdResult> BocpdDetector::run_batch(const std::vector<double>& xs) {
  // The whole batch is checked before its first value is applied, so a bad value at the end leaves
  // the detector unchanged.
  for (size_t i = 0; i < xs.size(); ++i)
    if (!std::isfinite(xs[i]))
      throw ValueError("observation[" + std::to_string(i) + "] is not finite: " + num::display(xs[i]));
  std::lock_guard lk(*mu_);
  std::vector<BocpdResult> out;
  out.reserve(xs.size());
  // A signal may end a long batch: the detector then goes back to where the batch
  // found it. The working space and the cached run terms are rebuilt as needed, so
  // only the posterior, its statistics and the counters are kept aside.
  std::vector<double> probs = probs_;
  std::vector<Stats> stats = stats_;
  const uint64_t n_obs = n_obs_;
  const bool short_regime = short_regime_;
  interrupt::Poll poll;
  try {
    for (double x : xs) {
      poll(probs_.size() * 16);
      out.push_back(process_observation(x));
    }
  } catch (const interrupt::Interrupted&) {
    probs_ = std::move(probs);
    stats_ = std::move(stats);
    n_obs_ = n_obs;
    short_regime_ = short_regime;
    throw;
  }
  return out;
}

void BocpdDetector::reset() {
  std::lock_guard lk(*mu_);
  clear();
}

double BocpdDetector::change_probability() {
  std::lock_guard lk(*mu_);
  return probs_[0];
}

uint64_t BocpdDetector::most_likely_run_length() {
  std::lock_guard lk(*mu_);
  return argmax_last(probs_);
}

double BocpdDetector::expected_run_length() {
  std::lock_guard lk(*mu_);
  // Mean of the distribution: {0.1, 0.3, 0.6} gives 0.3 + 1.2 = 1.5.
  double e = 0.0;
  for (size_t r = 0; r < probs_.size(); ++r) e += double(r) * probs_[r];
  return e;
}

std::vector<double> BocpdDetector::run_length_distribution() {
  std::lock_guard lk(*mu_);
  return probs_;
}

uint64_t BocpdDetector::n_observations() {
  std::lock_guard lk(*mu_);
  return n_obs_;
}

std::string BocpdDetector::repr() {
  std::lock_guard lk(*mu_);
  return "BocpdDetector(hazard_rate=" + num::fixed(hazard_rate_, 0) + ", n_obs=" + std::to_string(n_obs_) +
         ", run_lengths=" + std::to_string(probs_.size()) + ", change_prob=" + num::fixed(probs_[0], 4) + ")";
}

}  // namespace vt::bocpd
