/*
 * Estimates a drifting scalar from noisy observations, one update per observation. The object owns
 * its particles, weights and random generator, and a mutex serialises the public calls.
 */
#pragma once
// Bootstrap particle filter for a scalar random-walk state.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/rng.h"

namespace vt::particle_filter {

// Describes the cloud after weighing but before any resampling; resampled tells whether one
// followed.
struct PFState {
  double estimate = 0.0;
  double variance = 0.0;
  double ess = 0.0;
  bool resampled = false;
};

std::string repr(const PFState& s);

class ParticleFilter {
 public:
  ParticleFilter(uint64_t n_particles, double initial_state, double process_noise, double measurement_noise,
                 uint64_t seed);
  // The source loses its mutex and must not be used afterwards.
  ParticleFilter(ParticleFilter&&) noexcept = default;

  PFState update(double observation);
  void reset(double initial_state);
  double state_estimate();
  double state_variance();
  double state_median();
  std::pair<double, double> credible_interval(double level);
  double effective_sample_size();
  std::vector<double> particles();
  std::vector<double> weights();
  uint64_t n_particles();
  std::string repr();

 private:
  // Advances rng_, so the caller needs the mutex once the filter is shared.
  double gaussian_draw();
  void scatter(double centre);
  std::vector<std::pair<double, double>> sorted_pairs() const;

  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  // particles_[i] belongs to weights_[i]; all three vectors keep length n_.
  std::vector<double> particles_, weights_, resample_buffer_;
  size_t n_ = 0;
  double process_noise_ = 0.0, measurement_noise_ = 0.0;
  rng::Xoshiro256pp rng_{0};
};

}  // namespace vt::particle_filter
