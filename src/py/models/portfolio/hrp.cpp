/*
 * Provides portfolio weighting by hierarchical clustering, together with two covariance clean-up
 * steps, to Python. Denoising or detoning can come first, and the resulting matrix can be passed
 * on to the weighting function. Denoising returns an object, so its covariance field is what must
 * be handed over.
 */
#include "models/portfolio/hrp.h"

#include "py/registry.h"
#include "util/numtext.h"

namespace vt::py::reg {
namespace {
using namespace vt::hrp;

std::string hrp_repr(const HRPResult& r) {
  std::string s = "HRPResult(n_assets=" + std::to_string(r.weights.size()) + ", weights=[";
  // Previews at most three weights. The size test also covers an empty result, which prints as
  // weights=[].
  for (size_t i = 0; i < r.weights.size() && i < 3; ++i) {
    if (i) s += ", ";
    s += num::fixed(r.weights[i], 4);
  }
  // True exactly when the loop above left weights unprinted, so three weights show without an
  // ellipsis.
  if (r.weights.size() >= 4) s += ", ...";
  return s + "])";
}
std::string denoised_repr(const DenoisedCov& d) {
  return "DenoisedCov(n=" + std::to_string(d.covariance.size()) + ", n_signals=" + std::to_string(d.n_signals) +
         ", n_noise=" + std::to_string(d.n_noise) + ")";
}
}  // namespace

void hrp(Module& m) {
  Class<HRPResult>("HRPResult", "Result of Hierarchical Risk Parity allocation.")
      .field<&HRPResult::weights>("weights", "Portfolio weights per asset (sum to 1).")
      .field<&HRPResult::sorted_indices>("sorted_indices", "Asset indices in quasi-diagonal order.")
      .field<&HRPResult::linkage>("linkage", "Linkage rows (cluster_a, cluster_b, distance) in merge order.")
      .repr<&hrp_repr>()
      .finish(m);
  Class<DenoisedCov>("DenoisedCov", "Result of Marcenko-Pastur covariance denoising.")
      .field<&DenoisedCov::covariance>("covariance", "Denoised covariance matrix.")
      .field<&DenoisedCov::eigenvalues>("eigenvalues", "Eigenvalues of the input, largest first.")
      .field<&DenoisedCov::n_signals>("n_signals", "Number of eigenvalues above the Marcenko-Pastur edge.")
      .field<&DenoisedCov::n_noise>("n_noise", "Number of eigenvalues clipped as noise.")
      .repr<&denoised_repr>()
      .finish(m);
  // Inverse-variance weighting favours the calmer side: variances 0.04 and 0.01 give 25 and 100,
  // hence weights 0.2 and 0.8.
  m.def<&vt::hrp::hrp_weights>(
      "hrp_weights", {arg("covariance")},
      "Compute Hierarchical Risk Parity portfolio weights.\n\n"
      "Pipeline: covariance -> correlation -> correlation distance -> single-linkage\n"
      "clustering -> quasi-diagonalisation -> recursive bisection with inverse-variance\n"
      "weighting. The weights sum to 1.0.");
  // N is the number of assets and T is n_observations. For N = 50 and T = 200 the bound is sigma^2
  // * 1.5^2 = 2.25 * sigma^2. Using the average keeps the sum of the eigenvalues unchanged.
  m.def<&vt::hrp::denoise_covariance>(
      "denoise_covariance", {arg("covariance"), arg("n_observations")},
      "Denoise a covariance matrix by Marcenko-Pastur eigenvalue clipping.\n\n"
      "Eigen-decompose the matrix, take the upper bound\n"
      "lambda_+ = sigma^2 * (1 + sqrt(N/T))^2, replace every noise eigenvalue (at or\n"
      "below lambda_+) by their average, and reconstruct the matrix.");
  // Zeroing an eigenvalue leaves the matrix singular, so the output cannot be inverted in a later
  // step.
  m.def<&vt::hrp::detone_covariance>(
      "detone_covariance", {arg("covariance")},
      "Remove the market factor (first principal component) from a covariance matrix.\n\n"
      "Eigen-decompose the matrix, set the largest eigenvalue's contribution to zero and\n"
      "reconstruct the matrix without the market mode.");
}

}  // namespace vt::py::reg
