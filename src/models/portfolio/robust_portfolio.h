/*
 * Declares an optimiser for bounded weights, a frontier that sweeps the uncertainty budget, and
 * the projection both rely on. The optimiser and the frontier reject malformed input with
 * ValueError.
 */
#pragma once
// Robust mean-variance optimisation under ellipsoidal uncertainty in expected returns.
#include <cstdint>
#include <utility>
#include <vector>

namespace vt::robust_portfolio {

using Matrix = std::vector<std::vector<double>>;

struct RobustPortfolioResult {
  std::vector<double> weights;
  double worst_case_return = 0.0;
  double nominal_return = 0.0;
  double uncertainty_budget = 0.0;
};

// max_weight comes before min_weight, while project_bounded_simplex takes the lower bound first.
RobustPortfolioResult robust_optimize(const std::vector<double>& expected_returns, const Matrix& covariance,
                                      const std::vector<double>& return_uncertainty, double uncertainty_budget,
                                      double max_weight, double min_weight);
double worst_case_return(const std::vector<double>& weights, const std::vector<double>& expected_returns,
                         const std::vector<double>& return_uncertainty, double budget);
// Returns pairs of worst-case return and standard deviation, in order of rising budget.
std::vector<std::pair<double, double>> robust_efficient_frontier(const std::vector<double>& expected_returns,
                                                                 const Matrix& covariance,
                                                                 const std::vector<double>& return_uncertainty,
                                                                 uint64_t n_points);
// A sum of 1 is reachable only if n * lo <= 1 <= n * hi for n entries.
std::vector<double> project_bounded_simplex(const std::vector<double>& v, double lo, double hi);

}  // namespace vt::robust_portfolio
