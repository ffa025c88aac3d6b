/*
 * Callers feed quotes in sequence through update and may read the estimates at any time, from
 * other threads too, since a mutex guards the state. Order matters because each update is measured
 * against the previous price.
 */
#pragma once
// Online estimator of the volatility of a binary market's log-odds, with a
// diffusion/jump split by a two-component Gaussian mixture.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vt::belief_vol_surface {

class BeliefVolSurface {
 public:
  BeliefVolSurface(double decay, uint64_t min_observations);
  BeliefVolSurface(const BeliefVolSurface& o);
  // Delegates to the locking copy, since a std::mutex cannot be moved; the source keeps its state.
  BeliefVolSurface(BeliefVolSurface&& o) : BeliefVolSurface(static_cast<const BeliefVolSurface&>(o)) {}
  BeliefVolSurface& operator=(const BeliefVolSurface&) = delete;

  double update(double price, double timestamp, double bid, double ask, double volume);
  double current_vol() const;
  double jump_probability() const;
  double surface_point(double time_to_resolution, double logit_moneyness) const;
  void reset();
  std::string repr() const;

 private:
  struct State {
    double decay;
    uint64_t min_observations;
    uint64_t observation_count = 0;
    std::optional<double> last_logit;
    double diffusion_var = 0.01;
    double jump_var = 0.1;
    double jump_prob = 0.05;
  };
  // Mutable so that const readers can lock it.
  mutable std::mutex mu_;
  State s_;
};

BeliefVolSurface make_surface(double decay, uint64_t min_observations);

}  // namespace vt::belief_vol_surface
