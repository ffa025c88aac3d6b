/*
 * Declares regression of portfolio returns on factor returns, comparison of betas with their
 * targets, and an exponentially weighted beta whose state the caller keeps.
 */
#pragma once
// Factor decomposition (alpha and beta), multi-factor exposures, neutrality
// hedges and a running EWMA beta.
#include <string>
#include <tuple>
#include <vector>

namespace vt::portable_alpha {

struct FactorExposure {
  std::string factor_name;
  double beta = 0.0;
  double r_squared = 0.0;
  // Sample standard deviation of the residuals from this factor's own regression.
  double residual_vol = 0.0;
};

struct AlphaDecomposition {
  double alpha = 0.0;
  double beta = 0.0;
  double r_squared = 0.0;
  // One residual per paired observation, or a copy of the portfolio returns when fewer than three
  // pairs exist.
  std::vector<double> residual_returns;
  double tracking_error = 0.0;
  // alpha divided by tracking_error, per period and not annualised.
  double information_ratio = 0.0;
};

struct NeutralityTarget {
  std::string factor_name;
  double target_beta = 0.0;
  double tolerance = 0.05;
};

struct NeutralityAdjustment {
  std::string factor_name;
  double current_beta = 0.0;
  double target_beta = 0.0;
  // Negative when the current beta is above target; 0 if the difference is not finite.
  double hedge_ratio = 0.0;
  bool is_within_tolerance = false;
};

FactorExposure make_factor_exposure(std::string factor_name, double beta, double r_squared, double residual_vol);
NeutralityTarget make_neutrality_target(std::string factor_name, double target_beta, double tolerance);

AlphaDecomposition beta_decompose(const std::vector<double>& portfolio_returns,
                                  const std::vector<double>& factor_returns);
// The matrix holds one return series per factor, in the order of factor_names.
std::vector<FactorExposure> compute_factor_exposures(const std::vector<double>& portfolio_returns,
                                                     const std::vector<std::string>& factor_names,
                                                     const std::vector<std::vector<double>>& factor_returns_matrix);
std::vector<NeutralityAdjustment> neutrality_adjustment(const std::vector<double>& current_betas,
                                                        const std::vector<std::string>& factor_names,
                                                        const std::vector<double>& target_betas,
                                                        const std::vector<double>& tolerances);
// Returns covariance, variance and beta in that order; pass the first two back as prev_cov and
// prev_var next time.
std::tuple<double, double, double> incremental_beta_update(double prev_cov, double prev_var, double new_port_ret,
                                                           double new_factor_ret, double decay);

}  // namespace vt::portable_alpha
