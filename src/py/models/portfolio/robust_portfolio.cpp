/*
 * Offers Python a mean-variance optimiser that allows for errors in the expected returns. The
 * optimiser returns weights with both their nominal and worst-case returns, a second function
 * scores weights the caller already has, and a third traces the trade-off between worst-case
 * return and risk. Expected returns, uncertainty radii and covariance rows share one asset order,
 * which the weights follow.
 */
#include "models/portfolio/robust_portfolio.h"

#include "py/registry.h"
#include "util/numtext.h"

namespace vt::py::reg {
namespace {
using namespace vt::robust_portfolio;

// Shows the leading weights, then both returns side by side, so the gap caused by uncertainty can
// be read directly.
std::string rp_repr(const RobustPortfolioResult& r) {
  std::string s = "RobustPortfolioResult(n=" + std::to_string(r.weights.size()) + ", weights=[";
  // Stops after three weights, or sooner for a smaller portfolio; the separator is skipped at i =
  // 0.
  for (size_t i = 0; i < r.weights.size() && i < 3; ++i) {
    if (i) s += ", ";
    s += num::fixed(r.weights[i], 4);
  }
  // Needed from four weights on, because the loop then leaves some out.
  if (r.weights.size() >= 4) s += ", ...";
  // Asks for 6 digits where the weights use 4, since returns over short periods can be too small
  // to show in 4.
  return s + "], wc_ret=" + num::fixed(r.worst_case_return, 6) + ", nom_ret=" + num::fixed(r.nominal_return, 6) + ")";
}
}  // namespace

void robust_portfolio(Module& m) {
  Class<RobustPortfolioResult>("RobustPortfolioResult", "Result of robust mean-variance optimization.")
      .field<&RobustPortfolioResult::weights>("weights", "Optimal portfolio weights (sum to 1).")
      .field<&RobustPortfolioResult::worst_case_return>("worst_case_return", "Worst-case expected return.")
      .field<&RobustPortfolioResult::nominal_return>("nominal_return", "Nominal (point estimate) expected return.")
      .field<&RobustPortfolioResult::uncertainty_budget>("uncertainty_budget", "Uncertainty budget used.")
      .repr<&rp_repr>()
      .finish(m);
  // The bounds must let the weights reach a sum of 1, so n * min_weight <= 1 <= n * max_weight.
  // Three assets capped at 0.3 reach just 0.9 and have no solution. The defaults 0 and 1 always
  // leave room for at least one asset, and a negative min_weight permits short positions.
  m.def<&vt::robust_portfolio::robust_optimize>(
      "robust_optimize",
      {arg("expected_returns"), arg("covariance"), arg("return_uncertainty"), arg("uncertainty_budget"),
       arg("max_weight", 1.0), arg("min_weight", 0.0)},
      "Solve the robust mean-variance optimization problem.\n\n"
      "Parameters\n----------\n"
      "expected_returns : list[float]\n    Point estimates of the expected returns.\n"
      "covariance : list[list[float]]\n    N x N covariance matrix.\n"
      "return_uncertainty : list[float]\n    Uncertainty radius of each asset's expected return.\n"
      "uncertainty_budget : float\n    Overall budget (epsilon) of the uncertainty set.\n"
      "max_weight : float\n    Upper bound on each weight.\n"
      "min_weight : float\n    Lower bound on each weight (0 for long-only).\n\n"
      "Returns\n-------\nRobustPortfolioResult");
  // The nominal return is the plain weighted sum: weights 0.6 and 0.4 on returns 0.10 and 0.05
  // give 0.08. The worst case lies at or below that.
  m.def<&vt::robust_portfolio::worst_case_return>(
      "worst_case_return", {arg("weights"), arg("expected_returns"), arg("return_uncertainty"), arg("budget")},
      "Compute the worst-case expected return for given weights.\n\n"
      "Parameters\n----------\n"
      "weights : list[float]\nexpected_returns : list[float]\nreturn_uncertainty : list[float]\nbudget : float\n\n"
      "Returns\n-------\nfloat");
  // Neither a budget nor weight bounds can be passed, so n_points is the one setting besides the
  // market data. In the returned pairs the return comes first and the risk second, which matters
  // when plotting risk on the x axis.
  m.def<&vt::robust_portfolio::robust_efficient_frontier>(
      "robust_efficient_frontier",
      {arg("expected_returns"), arg("covariance"), arg("return_uncertainty"), arg("n_points", uint64_t(20))},
      "Compute the robust efficient frontier.\n\n"
      "Parameters\n----------\n"
      "expected_returns : list[float]\ncovariance : list[list[float]]\nreturn_uncertainty : list[float]\n"
      "n_points : int\n    Number of points on the frontier.\n\n"
      "Returns\n-------\nlist[tuple[float, float]]\n    (worst_case_return, portfolio_risk) pairs.");
}

}  // namespace vt::py::reg
