/*
 * Lets Python separate a portfolio's own return from its factor return and work out the hedges
 * that bring factor betas to target. Regression functions produce the betas, the neutrality
 * function compares them with targets and tolerances, and a recursive update keeps a single beta
 * current between full fits. Two of the four classes can also be constructed from Python, while
 * the other two are declared as plain results. The local helpers print a few main fields of each
 * class.
 */
#include "models/portfolio/portable_alpha.h"

#include "py/registry.h"
#include "util/numtext.h"

namespace vt::py::reg {
namespace {
using namespace vt::portable_alpha;

std::string fe_repr(const FactorExposure& f) {
  return "FactorExposure(factor='" + f.factor_name + "', beta=" + num::fixed(f.beta, 4) +
         ", R2=" + num::fixed(f.r_squared, 4) + ")";
}
// Leaves out the residual series, which can be as long as the return history, and shows the ratio
// as IR.
std::string ad_repr(const AlphaDecomposition& a) {
  return "AlphaDecomposition(alpha=" + num::fixed(a.alpha, 4) + ", beta=" + num::fixed(a.beta, 4) +
         ", IR=" + num::fixed(a.information_ratio, 4) + ")";
}
std::string nt_repr(const NeutralityTarget& t) {
  return "NeutralityTarget(factor='" + t.factor_name + "', target=" + num::fixed(t.target_beta, 4) +
         ", tol=" + num::fixed(t.tolerance, 4) + ")";
}
// Uses num::boolean for the flag because std::to_string would turn a bool into 1 or 0.
std::string na_repr(const NeutralityAdjustment& a) {
  return "NeutralityAdjustment(factor='" + a.factor_name + "', hedge_ratio=" + num::fixed(a.hedge_ratio, 4) +
         ", ok=" + num::boolean(a.is_within_tolerance) + ")";
}
}  // namespace

void portable_alpha(Module& m) {
  // The constructor arguments have no defaults, so a caller must give all four values.
  Class<FactorExposure>("FactorExposure", "Single factor exposure measurement.")
      .ctor<&make_factor_exposure>({arg("factor_name"), arg("beta"), arg("r_squared"), arg("residual_vol")})
      .field<&FactorExposure::factor_name>("factor_name", "Name of the factor.")
      .field<&FactorExposure::beta>("beta", "Regression slope on the factor.")
      .field<&FactorExposure::r_squared>("r_squared", "Coefficient of determination.")
      .field<&FactorExposure::residual_vol>("residual_vol", "Sample standard deviation of the residuals.")
      .repr<&fe_repr>()
      .finish(m);
  // Alpha and tracking error are both per period, and so is their ratio: 0.001 over 0.01 gives
  // 0.1, with no annualising factor.
  Class<AlphaDecomposition>("AlphaDecomposition", "Decomposition of portfolio returns into alpha and beta.")
      .field<&AlphaDecomposition::alpha>("alpha", "Regression intercept per period.")
      .field<&AlphaDecomposition::beta>("beta", "Regression slope.")
      .field<&AlphaDecomposition::r_squared>("r_squared", "Coefficient of determination.")
      .field<&AlphaDecomposition::residual_returns>("residual_returns", "Regression residuals.")
      .field<&AlphaDecomposition::tracking_error>("tracking_error", "Sample standard deviation of the residuals.")
      .field<&AlphaDecomposition::information_ratio>("information_ratio", "Alpha divided by tracking error.")
      .repr<&ad_repr>()
      .finish(m);
  // Given just a factor name, the target is a beta of 0 with tolerance 0.05, which accepts betas
  // from about -0.05 to 0.05.
  Class<NeutralityTarget>("NeutralityTarget", "Target neutrality specification.")
      .ctor<&make_neutrality_target>({arg("factor_name"), arg("target_beta", 0.0), arg("tolerance", 0.05)})
      .field<&NeutralityTarget::factor_name>("factor_name", "Name of the factor.")
      .field<&NeutralityTarget::target_beta>("target_beta", "Target beta.")
      .field<&NeutralityTarget::tolerance>("tolerance", "Allowed deviation from the target.")
      .repr<&nt_repr>()
      .finish(m);
  // The hedge ratio is signed: a current beta of 0.30 against a target of 0 gives -0.30, which
  // means reducing exposure.
  Class<NeutralityAdjustment>("NeutralityAdjustment", "Hedge adjustment needed for one factor.")
      .field<&NeutralityAdjustment::factor_name>("factor_name", "Name of the factor.")
      .field<&NeutralityAdjustment::current_beta>("current_beta", "Current beta.")
      .field<&NeutralityAdjustment::target_beta>("target_beta", "Target beta.")
      .field<&NeutralityAdjustment::hedge_ratio>("hedge_ratio", "Beta change to apply (target minus current).")
      .field<&NeutralityAdjustment::is_within_tolerance>("is_within_tolerance", "Whether the beta is within tolerance.")
      .repr<&na_repr>()
      .finish(m);
  m.def<&vt::portable_alpha::beta_decompose>(
      "beta_decompose", {arg("portfolio_returns"), arg("factor_returns")},
      "Decompose portfolio returns into alpha + beta * factor_returns.\n\n"
      "The fit is an OLS regression (a Cholesky solve for a single factor).");
  // The names label the factors by position, so their order must follow that of the factor
  // returns.
  m.def<&vt::portable_alpha::compute_factor_exposures>(
      "compute_factor_exposures", {arg("portfolio_returns"), arg("factor_names"), arg("factor_returns_matrix")},
      "Compute factor exposures for multiple factors.");
  // Takes four parallel lists and no NeutralityTarget objects, so that class's default target and
  // tolerance do not apply and must be passed explicitly.
  m.def<&vt::portable_alpha::neutrality_adjustment>(
      "neutrality_adjustment", {arg("current_betas"), arg("factor_names"), arg("target_betas"), arg("tolerances")},
      "Compute hedge adjustments needed for market neutrality.");
  // Keeps no state, so the caller must feed the returned covariance and variance into the next
  // call. In the usual EWMA form with decay 0.94, prev_cov 0.5, prev_var 1.0 and returns 1.0 and
  // 2.0 give 0.47 + 0.06 * 2 = 0.59 and 0.94 + 0.06 * 4 = 1.18, so beta is 0.5.
  m.def<&vt::portable_alpha::incremental_beta_update>(
      "incremental_beta_update",
      {arg("prev_cov"), arg("prev_var"), arg("new_port_ret"), arg("new_factor_ret"), arg("decay", 0.94)},
      "Incremental EWMA beta update: O(1) per new observation.\n\nReturns (new_cov, new_var, new_beta).");
}

}  // namespace vt::py::reg
