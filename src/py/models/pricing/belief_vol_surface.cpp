/*
 * Exposes a stateful volatility estimator to Python. Prices go in one at a time through update,
 * which changes the object and returns the new estimate; the other readers then report from the
 * state built so far, and reset discards it. Results therefore depend on the order of the updates.
 */
#include "models/pricing/belief_vol_surface.h"
#include "py/registry.h"

namespace vt::py::reg {
namespace {
using vt::belief_vol_surface::BeliefVolSurface;
// Methods without parameters are bound as free functions of the estimator.
double bvs_current_vol(const BeliefVolSurface& s) { return s.current_vol(); }
double bvs_jump_probability(const BeliefVolSurface& s) { return s.jump_probability(); }
// Takes a non-const reference, unlike the read-only wrappers around it, because it changes the
// estimator.
void bvs_reset(BeliefVolSurface& s) { s.reset(); }
std::string bvs_repr(const BeliefVolSurface& s) { return s.repr(); }
}  // namespace

void belief_vol_surface(Module& m) {
  namespace b = vt::belief_vol_surface;
  // A decay of 0.99 gives an effective memory of about 1 / (1 - 0.99) = 100 observations; the
  // clamp bounds keep it between 2 and 10000. The uint64_t cast gives the default count an
  // unsigned 64-bit type instead of int.
  Class<BeliefVolSurface>("BeliefVolSurface",
        "Online estimator of belief volatility, the volatility of a market's log-odds, from a stream of\n"
        "prices: an exponentially weighted variance of log-odds changes less the bid-ask noise, with weight\n"
        "`decay` (default 0.99, clamped to [0.5, 0.9999]); after `min_observations` (default 20) an EM step\n"
        "splits diffusion from jumps.")
      .ctor<&b::make_surface>({arg("decay", 0.99), arg("min_observations", uint64_t(20))})
      .method<&BeliefVolSurface::update>(
          "update", {arg("price"), arg("timestamp"), arg("bid", 0.0), arg("ask", 0.0), arg("volume", 0.0)},
          "Update with a new observation. Returns current belief vol estimate.")
      .method<&bvs_current_vol>("current_vol", {}, "Latest belief vol estimate.")
      .method<&bvs_jump_probability>("jump_probability", {}, "EM-estimated jump probability.")
      .method<&BeliefVolSurface::surface_point>("surface_point",
                                                {arg("time_to_resolution"), arg("logit_moneyness", 0.0)},
                                                "Interpolated vol at a given time-to-resolution and logit moneyness.")
      .method<&bvs_reset>("reset", {}, "Reset all state.")
      .repr<&bvs_repr>()
      .finish(m);
}

}  // namespace vt::py::reg
