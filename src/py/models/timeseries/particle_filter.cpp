/*
 * Exposes the bootstrap particle filter of vt::particle_filter to Python. The filter holds a cloud
 * of weighted particles for one scalar state; update moves and reweights the cloud for a new
 * observation and returns a PFState summary. The read-out methods query the cloud as it stands
 * after that call, so they can disagree with the returned summary when a resampling took place.
 * reset starts again from a given state.
 */
#include "models/timeseries/particle_filter.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

using vt::particle_filter::ParticleFilter;
using vt::particle_filter::PFState;

// The parameter order must match the ctor arg list, since three neighbouring doubles can be
// swapped without a compile error. pn and mn are the process and measurement noise as standard
// deviations: the model squares them, so 0.1 means a variance of 0.01.
ParticleFilter make_pf(uint64_t n, double init, double pn, double mn, uint64_t seed) {
  return ParticleFilter(n, init, pn, mn, seed);
}
double state_estimate(ParticleFilter& f) { return f.state_estimate(); }
double state_variance(ParticleFilter& f) { return f.state_variance(); }
// For particles 1, 2 and 10 with weights 0.3, 0.4 and 0.3 the weighted mean is 4.1 while the
// median is 2, which shows how little a far particle moves it.
double state_median(ParticleFilter& f) { return f.state_median(); }
double effective_sample_size(ParticleFilter& f) { return f.effective_sample_size(); }
// Returned by value, so the caller gets its own copy: changing it leaves the filter untouched, and
// with many particles each call has a cost.
std::vector<double> particles(ParticleFilter& f) { return f.particles(); }
std::vector<double> weights(ParticleFilter& f) { return f.weights(); }
uint64_t n_particles(ParticleFilter& f) { return f.n_particles(); }

}  // namespace

void particle_filter(Module& m) {
  // The effective sample size is 1 over the sum of squared weights. Four particles weighted 0.7,
  // 0.1, 0.1 and 0.1 give 1 / 0.52, about 1.92, which is below half of 4 and triggers resampling.
  // The seed defaults to a fixed value, so filters meant to be independent of one another need
  // different seeds passed in.
  Class<ParticleFilter>(
      "ParticleFilter",
      "Bootstrap particle filter for nonlinear state estimation.\n\n"
      "Tracks a latent scalar state by sequential Monte Carlo.\n\n"
      "State model:       x_t = x_{t-1} + w,  w ~ N(0, process_noise^2)\n"
      "Observation model: z_t = x_t + v,      v ~ N(0, measurement_noise^2)\n\n"
      "Adaptive systematic resampling triggers when the effective sample size drops\n"
      "below 50% of the particle count.")
      .ctor<&make_pf>({arg("n_particles"), arg("initial_state"), arg("process_noise"), arg("measurement_noise"),
                       arg("seed", uint64_t(42))})
      .method<&ParticleFilter::update>("update", {arg("observation")},
                                       "Run one update cycle: propagate, weight, and conditionally resample.\n\n"
                                       "Each particle's new weight is its weight before the update times the\n"
                                       "likelihood of the observation, normalised: the weights carry the evidence\n"
                                       "of earlier observations until a resampling (or reset) makes them uniform\n"
                                       "again. The returned estimate, variance and ess are those of the weighted\n"
                                       "cloud before any resampling of this step.")
      .method<&ParticleFilter::reset>("reset", {arg("initial_state")}, "Reset all particles to a new initial state.")
      .method<&state_estimate>("state_estimate", {}, "Get the current weighted mean state estimate.")
      .method<&state_variance>("state_variance", {},
                               "Get the current weighted variance of the particle distribution.")
      .method<&state_median>("state_median", {},
                             "Compute the weighted median of the particle distribution.\n\n"
                             "More robust to outliers than the mean estimate.")
      .method<&ParticleFilter::credible_interval>("credible_interval", {arg("level", 0.95)},
                                                  "Compute credible interval containing the specified probability mass.")
      .method<&effective_sample_size>("effective_sample_size", {}, "Get the current effective sample size.")
      .method<&particles>("particles", {}, "Get all particle state values.")
      .method<&weights>("weights", {}, "Get all particle weights.")
      .method<&n_particles>("n_particles", {}, "Get the number of particles.")
      .repr<&ParticleFilter::repr>()
      .finish(m);
  // Keeps the figures from before resampling, which makes ess a measure of how well the cloud
  // fitted the observation. In the case of four particles above it reads about 1.92 with resampled
  // set, while effective_sample_size called afterwards gives 4, as the weights are uniform again.
  Class<PFState>("PFState", "State returned after each particle filter update step.")
      .field<&PFState::estimate>("estimate", "Weighted mean estimate of the latent state.")
      .field<&PFState::variance>("variance", "Weighted variance of the particle distribution.")
      .field<&PFState::ess>("ess", "Effective sample size (1 = degenerate, n_particles = perfect).")
      .field<&PFState::resampled>("resampled", "Whether systematic resampling was triggered this step.")
      .repr<&vt::particle_filter::repr>()
      .finish(m);
}

}  // namespace vt::py::reg
