/*
 * Splits portfolio returns into alpha, beta and residuals by least squares on one factor, and
 * handles hedges and a running beta. beta_decompose and compute_factor_exposures share
 * single_factor_ols, so each factor is regressed on its own and not jointly. Inputs of unequal
 * length are paired up to the shortest instead of being rejected.
 */
#include "models/portfolio/portable_alpha.h"

#include <algorithm>
#include <cmath>

namespace vt::portable_alpha {
namespace {

double fin(double x) { return std::isfinite(x) ? x : 0.0; }

// Divides by m - 1, so callers must pass at least two values.
double sample_sd(const std::vector<double>& e) {
  size_t m = e.size();
  double mean = 0.0;
  for (double x : e) mean += x;
  mean /= double(m);
  double ss = 0.0;
  for (double x : e) ss += (x - mean) * (x - mean);
  return fin(std::sqrt(ss / double(m - 1)));
}

AlphaDecomposition single_factor_ols(const std::vector<double>& p, const std::vector<double>& f) {
  AlphaDecomposition r;
  size_t m = std::min(p.size(), f.size());
  // Below three paired points no fit is made: the coefficients stay 0 and the whole of p is
  // returned as residual, even where f is shorter.
  if (m < 3) {
    r.residual_returns = p;
    return r;
  }
  double mp = 0.0, mf = 0.0;
  for (size_t i = 0; i < m; ++i) { mp += p[i]; mf += f[i]; }
  mp /= double(m);
  mf /= double(m);
  double sxy = 0.0, sxx = 0.0;
  for (size_t i = 0; i < m; ++i) {
    sxy += (p[i] - mp) * (f[i] - mf);
    sxx += (f[i] - mf) * (f[i] - mf);
  }
  // A factor with almost no variation has no usable slope, so beta becomes 0 and alpha is the mean
  // of p.
  double beta = fin(sxx > 1e-20 ? sxy / sxx : 0.0);
  double alpha = fin(mp - mf * beta);
  r.residual_returns.resize(m);
  double ss_res = 0.0, ss_tot = 0.0;
  for (size_t i = 0; i < m; ++i) {
    double e = p[i] - alpha - f[i] * beta;
    r.residual_returns[i] = e;
    ss_res += e * e;
    ss_tot += (p[i] - mp) * (p[i] - mp);
  }
  // The clamp holds the ratio within 0 to 1 despite rounding, and a flat p gives 0 instead of a
  // division by zero.
  double r2 = ss_tot > 1e-20 ? std::clamp(1.0 - ss_res / ss_tot, 0.0, 1.0) : 0.0;
  r.alpha = alpha;
  r.beta = beta;
  r.r_squared = fin(r2);
  r.tracking_error = sample_sd(r.residual_returns);
  r.information_ratio = fin(r.tracking_error > 1e-10 ? alpha / r.tracking_error : 0.0);
  return r;
}

}  // namespace

FactorExposure make_factor_exposure(std::string factor_name, double beta, double r_squared, double residual_vol) {
  return FactorExposure{std::move(factor_name), beta, r_squared, residual_vol};
}

NeutralityTarget make_neutrality_target(std::string factor_name, double target_beta, double tolerance) {
  return NeutralityTarget{std::move(factor_name), target_beta, tolerance};
}

AlphaDecomposition beta_decompose(const std::vector<double>& p, const std::vector<double>& f) {
  return single_factor_ols(p, f);
}

std::vector<FactorExposure> compute_factor_exposures(const std::vector<double>& p,
                                                     const std::vector<std::string>& names,
                                                     const std::vector<std::vector<double>>& m) {
  size_t k = std::min(names.size(), m.size());
  std::vector<FactorExposure> out;
  out.reserve(k);
  for (size_t j = 0; j < k; ++j) {
    AlphaDecomposition r = single_factor_ols(p, m[j]);
    // The short-input path returns p itself as residuals, which may hold fewer than two values.
    double vol = r.residual_returns.size() >= 2 ? sample_sd(r.residual_returns) : 0.0;
    out.push_back(FactorExposure{names[j], r.beta, r.r_squared, vol});
  }
  return out;
}

std::vector<NeutralityAdjustment> neutrality_adjustment(const std::vector<double>& current,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<double>& target,
                                                        const std::vector<double>& tol) {
  size_t k = std::min({current.size(), names.size(), target.size(), tol.size()});
  std::vector<NeutralityAdjustment> out;
  out.reserve(k);
  for (size_t j = 0; j < k; ++j) {
    double diff = current[j] - target[j];
    // The hedge is the beta change that reaches the target: 1.2 against 1.0 gives -0.2, which is
    // within a tolerance of 0.25 but not 0.1.
    double hedge = std::isfinite(diff) ? -diff : 0.0;
    out.push_back(NeutralityAdjustment{names[j], current[j], target[j], hedge, std::abs(diff) <= tol[j]});
  }
  return out;
}

std::tuple<double, double, double> incremental_beta_update(double prev_cov, double prev_var, double new_port_ret,
                                                           double new_factor_ret, double decay) {
  // A NaN decay is passed on, so cov and var become NaN, the var test fails and beta is 0.
  double d = std::isnan(decay) ? decay : std::clamp(decay, 0.0, 1.0);
  // The products are raw, with no means subtracted. With decay 0.9, prev_cov 0.01, prev_var 0.04
  // and returns 0.1 and 0.2, cov is 0.009 + 0.002 = 0.011, var stays 0.04 and beta is 0.275.
  double cov = d * prev_cov + (1.0 - d) * new_port_ret * new_factor_ret;
  double var = d * prev_var + (1.0 - d) * (new_factor_ret * new_factor_ret);
  double beta = 0.0;
  if (var > 1e-20) {
    double q = cov / var;
    if (std::isfinite(q)) beta = q;
  }
  return {cov, var, beta};
}

}  // namespace vt::portable_alpha
