// Python surface of Longstaff-Schwartz optimal stopping.
#include "models/execution/optimal_stop.h"
#include "py/registry.h"

namespace {
using namespace vt::optimal_stop;
// Exposes an optimal stopping workflow: price paths go into longstaff_schwartz, which returns a
// StopPolicy, and that policy's exercise_boundary goes into should_exit together with a live price
// and a step index. generate_gbm_paths can supply simulated paths in the layout the solver takes.
// The two wrappers receive their sequences as vectors held by value, which stay alive until the
// library call returns.
StopPolicy ls(std::vector<std::vector<double>> paths, double strike, uint64_t n_basis) {
  return longstaff_schwartz(paths, strike, n_basis);
}
// Takes the bare boundary and not the StopPolicy, so the caller passes policy.exercise_boundary.
// time_step refers to the time grid of the paths the boundary was fitted on.
bool exit_now(double price, std::vector<double> boundary, uint64_t time_step) {
  return should_exit(price, boundary, time_step);
}
}  // namespace

namespace vt::py::reg {

void optimal_stop(Module& m) {
  namespace os = vt::optimal_stop;
  // optimal_stop_time is a fraction, not an index or a number of years: 0.25 on paths spanning 252
  // daily steps means about step 63.
  Class<os::StopPolicy>("StopPolicy", "Result of Longstaff-Schwartz optimal stopping.")
      .field<&os::StopPolicy::exercise_boundary>("exercise_boundary",
                                                 "Exercise boundary at each time step (intrinsic value threshold).")
      .field<&os::StopPolicy::expected_payoff>("expected_payoff",
                                               "Expected payoff (discounted) under the optimal stopping policy.")
      .field<&os::StopPolicy::optimal_stop_time>(
          "optimal_stop_time", "Expected optimal stopping time as a fraction of the whole span of the paths.")
      .repr<&os::policy_repr>()
      .finish(m);
  // paths is a list of paths, so the outer index is the path and the inner one the time step. The
  // cast on 4 matches the uint64_t parameter of the wrapper.
  m.def<&ls>("longstaff_schwartz", {arg("paths"), arg("strike"), arg("n_basis", uint64_t(4))},
             "Run Longstaff-Schwartz optimal stopping on price paths.\n\n"
             "Determines when to exit a position optimally by comparing the intrinsic value\n"
             "(distance from strike) with a continuation value estimated by regression.\n\n"
             "Args:\n"
             "    paths: price paths (n_paths x n_steps)\n"
             "    strike: strike or reference price for the exit decision\n"
             "    n_basis: number of basis functions (default 4)");
  m.def<&exit_now>("should_exit", {arg("price"), arg("boundary"), arg("time_step")},
                   "Check if the current price is above the exercise boundary.\n\n"
                   "Args:\n"
                   "    price: current price\n"
                   "    boundary: exercise boundary from a StopPolicy\n"
                   "    time_step: current time step index\n\n"
                   "Returns:\n"
                   "    True if the position should be exited (price below the boundary, for the put-like payoff)");
  // mu, sigma and dt must share one time unit. With s0 100, mu 0, sigma 0.2, dt 1/252 and a draw Z
  // of 1, the documented step is 100 * exp(-0.00008 + 0.0126), about 101.26.
  m.def<&os::generate_gbm_paths>(
      "generate_gbm_paths",
      {arg("s0"), arg("mu"), arg("sigma"), arg("dt"), arg("n_steps"), arg("n_paths"), arg("seed")},
      "Generate Geometric Brownian Motion price paths.\n\n"
      "S_{t+1} = S_t * exp((mu - sigma^2/2)*dt + sigma*sqrt(dt)*Z)\n\n"
      "Args:\n"
      "    s0: initial price\n"
      "    mu: drift (annualized)\n"
      "    sigma: volatility (annualized)\n"
      "    dt: time step in years (e.g. 1/252 for daily)\n"
      "    n_steps: number of time steps per path\n"
      "    n_paths: number of paths\n"
      "    seed: random seed\n\n"
      "Returns:\n"
      "    price paths, n_paths x n_steps");
}

}  // namespace vt::py::reg
