// Python surface of the Almgren-Chriss execution schedule.
#include "models/execution/almgren_chriss.h"
#include "py/registry.h"

namespace vt::py::reg {

// The function shares its name with the namespace vt::almgren_chriss, hence the qualified alias ac
// for everything bound below.
void almgren_chriss(Module& m) {
  namespace ac = vt::almgren_chriss;
  // The schedule holds shares remaining, not shares traded, so the trade in period j is entry j
  // minus entry j + 1. Five periods give six entries. In the frontier pairs the cost comes first
  // and the variance second.
  Class<ac::ACTrajectory>("ACTrajectory", "Optimal liquidation trajectory from the Almgren-Chriss model.")
      .field<&ac::ACTrajectory::schedule>("schedule", "Remaining shares at each time step (N + 1 entries, X down to 0).")
      .field<&ac::ACTrajectory::expected_cost>("expected_cost", "Expected execution cost (implementation shortfall).")
      .field<&ac::ACTrajectory::variance>("variance", "Variance of the execution cost.")
      .field<&ac::ACTrajectory::efficient_frontier>("efficient_frontier",
                                                    "Efficient frontier points: (expected_cost, variance) pairs.")
      .repr<&ac::trajectory_repr>()
      .finish(m);
  // Positive volatility, risk aversion and temporary impact keep the arccosh argument above 1, and
  // so kappa real and positive. With risk_aversion 1, volatility 0.2 and temporary_impact 0.02 the
  // argument is 1 + 0.04 / 0.04 = 2, and kappa is about 1.317.
  m.def<&ac::ac_kappa>(
      "ac_kappa", {arg("volatility"), arg("permanent_impact"), arg("temporary_impact"), arg("risk_aversion")},
      "Compute the Almgren-Chriss kappa parameter.\n\n"
      "Kappa controls the speed of liquidation: a large kappa is aggressive (close to an even,\n"
      "time-weighted liquidation) and minimises variance at a higher impact cost; a small kappa\n"
      "is patient and minimises impact at a higher variance.\n\n"
      "Computed for a single period: arccosh(1 + risk_aversion * volatility^2 / (2 * temporary_impact)).\n\n"
      "Args:\n"
      "    volatility: asset price volatility (positive)\n"
      "    permanent_impact: permanent market-impact coefficient (non-negative)\n"
      "    temporary_impact: temporary market-impact coefficient (positive)\n"
      "    risk_aversion: risk-aversion parameter (positive)\n\n"
      "Returns:\n"
      "    kappa, a positive scalar");
  // The sinh ratio is 1 at the start and 0 at the end, which pins the holdings to total_shares and
  // zero. For 100 shares, two unit periods and kappa 1.317, the midpoint ratio is 1.732 / 6.928 =
  // 0.25, so the holdings run 100, 25, 0 and the trades are 75 and 25. The formula needs a nonzero
  // kappa, as sinh(0) would make the divisor zero.
  m.def<&ac::ac_optimal_schedule>(
      "ac_optimal_schedule",
      {arg("total_shares"), arg("n_steps"), arg("volatility"), arg("permanent_impact"), arg("temporary_impact"),
       arg("risk_aversion")},
      "Compute the Almgren-Chriss optimal liquidation schedule.\n\n"
      "Solves the mean-variance problem for the schedule minimising expected cost + risk_aversion * variance;\n"
      "the optimal holdings are n_j = total_shares * sinh(kappa * (T - t_j)) / sinh(kappa * T).\n\n"
      "Args:\n"
      "    total_shares: number of shares to liquidate (positive)\n"
      "    n_steps: number of discrete trading periods\n"
      "    volatility, permanent_impact, temporary_impact, risk_aversion: as for ac_kappa\n\n"
      "Returns:\n"
      "    ACTrajectory with the optimal schedule, expected cost, variance and frontier");
  // Takes no risk_aversion, unlike ac_optimal_schedule, because that is the quantity swept to
  // produce the points; n_points stands in its place as the last argument. The pairs have the same
  // order as ACTrajectory.efficient_frontier.
  m.def<&ac::ac_efficient_frontier>(
      "ac_efficient_frontier",
      {arg("total_shares"), arg("n_steps"), arg("volatility"), arg("permanent_impact"), arg("temporary_impact"),
       arg("n_points")},
      "Compute the efficient frontier for AC optimal execution.\n\n"
      "Traces the (expected_cost, variance) pairs achievable by varying the risk aversion from\n"
      "very patient to very aggressive.\n\n"
      "Args:\n"
      "    n_points: number of points on the frontier\n\n"
      "Returns:\n"
      "    list of (expected_cost, variance) tuples");
}

}  // namespace vt::py::reg
