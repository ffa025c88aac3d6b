/*
 * Follows a hidden scalar value with a cloud of weighted guesses. Each update shifts the particles
 * by random noise, reweights them by their distance from the observation, reports the result and
 * resamples when too few particles carry the weight. Public methods take the mutex, while the
 * private helpers expect it to be held already. The queries read the cloud left by the last update
 * or reset, so after a resampling they can differ slightly from the returned PFState.
 */
#include "models/timeseries/particle_filter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/error.h"
#include "util/numtext.h"

namespace vt::particle_filter {

namespace {

constexpr size_t kMaxParticles = 100000;

// No division by the weight total: the weights are kept summing to 1.
double weighted_mean(const std::vector<double>& x, const std::vector<double>& w) {
  double m = 0.0;
  for (size_t i = 0; i < x.size(); ++i) m += w[i] * x[i];
  return m;
}

double weighted_variance(const std::vector<double>& x, const std::vector<double>& w, double mean) {
  double v = 0.0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double d = x[i] - mean;
    v += w[i] * (d * d);  // the weight times the squared deviation
  }
  return v;
}

// Effective number of particles: n equal weights give n, and one particle holding all the weight
// gives 1.
double ess_of(const std::vector<double>& w) {
  double s = 0.0;
  for (double v : w) s += v * v;
  return s > 0.0 ? 1.0 / s : 0.0;
}

}  // namespace

std::string repr(const PFState& s) {
  return "PFState(estimate=" + num::fixed(s.estimate, 6) + ", variance=" + num::fixed(s.variance, 6) +
         ", ess=" + num::fixed(s.ess, 1) + ", resampled=" + num::boolean(s.resampled) + ")";
}

ParticleFilter::ParticleFilter(uint64_t n, double initial_state, double process_noise, double measurement_noise,
                               uint64_t seed)
    : rng_(seed) {
  if (n < 10) throw ValueError("n_particles must be >= 10");
  if (n > kMaxParticles)
    throw ValueError("n_particles must be <= " + std::to_string(kMaxParticles) + ", got " + std::to_string(n));
  // Written as a negated comparison so that NaN is rejected as well.
  if (!(process_noise > 0.0) || !std::isfinite(process_noise))
    throw ValueError("process_noise must be > 0 and finite");
  if (!(measurement_noise > 0.0) || !std::isfinite(measurement_noise))
    throw ValueError("measurement_noise must be > 0 and finite");
  if (!std::isfinite(initial_state)) throw ValueError("initial_state must be finite");
  n_ = size_t(n);
  process_noise_ = process_noise;
  measurement_noise_ = measurement_noise;
  particles_.assign(n_, 0.0);
  weights_.assign(n_, 0.0);
  resample_buffer_.assign(n_, 0.0);
  scatter(initial_state);
}

// Box-Muller, cosine branch; a pair with u1 <= 1e-15 is drawn again.
double ParticleFilter::gaussian_draw() {
  while (true) {
    const double u1 = rng_.next_f64();
    const double u2 = rng_.next_f64();
    // The logarithm of 0 would be infinite. With this limit a draw stays within about 8.3 in size.
    if (u1 <= 1e-15) continue;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }
}

// Does not lock: reset calls it with the mutex held, and the constructor before the object is
// shared. Equal weights drop all earlier evidence.
void ParticleFilter::scatter(double centre) {
  const double w = 1.0 / double(n_);
  for (size_t i = 0; i < n_; ++i) {
    particles_[i] = centre + process_noise_ * gaussian_draw();
    weights_[i] = w;
  }
}

PFState ParticleFilter::update(double y) {
  if (!std::isfinite(y)) throw ValueError("observation must be finite");
  std::lock_guard lk(*mu_);
  const size_t n = n_;
  // The particles move before they are weighed, so the observation judges the predicted positions.
  // This also separates the duplicates a resampling left behind.
  for (size_t i = 0; i < n; ++i) particles_[i] += process_noise_ * gaussian_draw();

  const double r2 = measurement_noise_ * measurement_noise_;
  // The factor 1 / (2 r^2) of the normal exponent: noise 0.5 gives 2. The fixed value takes over
  // where r2 is tiny or has underflowed to 0.
  const double prec = r2 > 1e-15 ? 1.0 / (2.0 * r2) : 1e15;
  // Log of (previous weight x likelihood): the weights carry the evidence of earlier
  // observations until a resampling makes them uniform again.
  std::vector<double> lw(n);
  double m = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < n; ++i) {
    const double d = y - particles_[i];
    // The constant factor of the normal density is left out because it is equal for all particles
    // and cancels in the normalisation.
    lw[i] = -(d * d) * prec + std::log(weights_[i]);
    if (lw[i] > m) m = lw[i];
  }
  const double uniform = 1.0 / double(n);
  // No particle has a usable weight, for example when all squared distances overflow, so the cloud
  // goes back to equal weights.
  if (!std::isfinite(m)) {
    std::fill(weights_.begin(), weights_.end(), uniform);
  } else {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) {
      // Subtracting the maximum makes the largest term exp(0) = 1. Logs of -1000 and -1001 become
      // 1 and 0.368, where direct exponentials would both be 0.
      lw[i] = std::exp(lw[i] - m);
      s += lw[i];
    }
    if (s > 0.0) {
      for (size_t i = 0; i < n; ++i) weights_[i] = lw[i] / s;
    } else {
      std::fill(weights_.begin(), weights_.end(), uniform);
    }
  }

  PFState out;
  // Measured before resampling, which would add random error to the figures.
  out.estimate = weighted_mean(particles_, weights_);
  out.variance = weighted_variance(particles_, weights_, out.estimate);
  out.ess = ess_of(weights_);
  out.resampled = out.ess < 0.5 * double(n);

  if (out.resampled) {
    // Systematic resampling: a single random offset shifts n evenly spaced targets, and each takes
    // the particle whose share of the cumulative weight contains it. For four weights 0.7, 0.1,
    // 0.1, 0.1 and offset 0.1, the targets 0.1, 0.35, 0.6 and 0.85 pick particles 0, 0, 0 and 2.
    const double offset = rng_.next_f64() / double(n);
    size_t j = 0;
    double c = 0.0;
    for (size_t k = 0; k < n; ++k) {
      const double target = double(k) / double(n) + offset;
      // Targets only grow, so j never goes back. The bound on j stops it at the last particle if
      // rounding leaves the weights just short of the target.
      while (j < n - 1 && target > c + weights_[j]) {
        c += weights_[j];
        ++j;
      }
      resample_buffer_[k] = particles_[j];
    }
    std::copy(resample_buffer_.begin(), resample_buffer_.end(), particles_.begin());
    std::fill(weights_.begin(), weights_.end(), uniform);
  }
  return out;
}

// The generator is not reseeded, so the new cloud uses fresh draws.
void ParticleFilter::reset(double initial_state) {
  if (!std::isfinite(initial_state)) throw ValueError("initial_state must be finite");
  std::lock_guard lk(*mu_);
  scatter(initial_state);
}

double ParticleFilter::state_estimate() {
  std::lock_guard lk(*mu_);
  return weighted_mean(particles_, weights_);
}

double ParticleFilter::state_variance() {
  std::lock_guard lk(*mu_);
  return weighted_variance(particles_, weights_, weighted_mean(particles_, weights_));
}

// The caller must hold the mutex. Each value keeps its weight through the sort.
std::vector<std::pair<double, double>> ParticleFilter::sorted_pairs() const {
  std::vector<std::pair<double, double>> p(n_);
  for (size_t i = 0; i < n_; ++i) p[i] = {particles_[i], weights_[i]};
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return p;
}

// Returns the first value at which the cumulative weight reaches half: values 1, 2, 3 with weights
// 0.2, 0.2, 0.6 give 3.
double ParticleFilter::state_median() {
  std::lock_guard lk(*mu_);
  const auto p = sorted_pairs();
  double acc = 0.0;
  for (auto& [x, w] : p) {
    acc += w;
    if (acc >= 0.5) return x;
  }
  return p.back().first;
}

std::pair<double, double> ParticleFilter::credible_interval(double level) {
  if (!(level > 0.0 && level < 1.0)) throw ValueError("level must be in (0, 1)");
  std::lock_guard lk(*mu_);
  const auto p = sorted_pairs();
  // The weight left outside on each side: level 0.9 gives 0.05, so the bounds lie where the
  // cumulative weight reaches 0.05 and 0.95.
  const double a = (1.0 - level) * 0.5;
  // The extremes serve as bounds if rounding keeps the sum below a threshold.
  double lower = p.front().first, upper = p.back().first;
  bool have_lower = false;
  double acc = 0.0;
  for (auto& [x, w] : p) {
    acc += w;
    if (!have_lower && acc >= a) {
      lower = x;
      have_lower = true;
    }
    if (acc >= 1.0 - a) {
      upper = x;
      break;
    }
  }
  return {lower, upper};
}

double ParticleFilter::effective_sample_size() {
  std::lock_guard lk(*mu_);
  return ess_of(weights_);
}

std::vector<double> ParticleFilter::particles() {
  std::lock_guard lk(*mu_);
  return particles_;
}

std::vector<double> ParticleFilter::weights() {
  std::lock_guard lk(*mu_);
  return weights_;
}

uint64_t ParticleFilter::n_particles() {
  std::lock_guard lk(*mu_);
  return n_;
}

std::string ParticleFilter::repr() {
  std::lock_guard lk(*mu_);
  // Uses the helpers directly, since state_estimate would lock the same non-recursive mutex again.
  return "ParticleFilter(n=" + std::to_string(n_) + ", estimate=" + num::fixed(weighted_mean(particles_, weights_), 6) +
         ", ess=" + num::fixed(ess_of(weights_), 1) + ")";
}

}  // namespace vt::particle_filter
