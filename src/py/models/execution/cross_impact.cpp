// Python surface of the cross-impact estimators.
#include "models/execution/cross_impact.h"
#include "py/registry.h"

namespace {
using namespace vt::cross_impact;
// Both parameters are uint64_t, so the compiler would not notice them being swapped. Their order
// has to stay in step with the argument names given to ctor below.
CrossImpactEstimator make(uint64_t n_markets, uint64_t lookback) { return CrossImpactEstimator(n_markets, lookback); }
// Entry i of both lists must describe the same market i, and the order of markets must stay the
// same from one call to the next.
void add(CrossImpactEstimator& e, std::vector<double> returns, std::vector<double> signed_volumes) {
  e.add_observation(returns, signed_volumes);
}
CrossImpactMatrix estimate(CrossImpactEstimator& e) { return e.estimate(); }
}  // namespace

namespace vt::py::reg {

// Offers two ways to a CrossImpactMatrix: feeding an estimator step by step, or passing whole
// series to estimate_cross_impact.
void cross_impact(Module& m) {
  namespace ci = vt::cross_impact;
  // With a first row of [0.5, 0.1] and flows of 10 and 20, market 0's return is 0.5 * 10 + 0.1 *
  // 20 = 7. Eigenvalues are sorted by size, so their index does not identify a market as a row
  // index does.
  Class<ci::CrossImpactMatrix>("CrossImpactMatrix", "Estimated cross-impact matrix with eigenvalue analysis.")
      .field<&ci::CrossImpactMatrix::matrix>(
          "matrix", "Cross-impact matrix (N x N), row i = impact of all markets' flow on market i's return.")
      .field<&ci::CrossImpactMatrix::market_names>("market_names", "Market names corresponding to rows/columns.")
      .field<&ci::CrossImpactMatrix::eigenvalues>("eigenvalues",
                                                  "Eigenvalues of the cross-impact matrix (sorted descending).")
      .field<&ci::CrossImpactMatrix::is_psd>("is_psd", "Whether the matrix is positive semi-definite (after projection).")
      .repr<&ci::matrix_repr>()
      .finish(m);
  // Each add_observation call covers one moment across the markets. For two markets over three
  // moments that is three calls with lists of two values.
  Class<ci::CrossImpactEstimator>("CrossImpactEstimator", "Streaming cross-impact estimator with rolling window.")
      .ctor<&make>({arg("n_markets"), arg("lookback")})
      .method<&add>("add_observation", {arg("returns"), arg("signed_volumes")},
                    "Add a single observation (returns and signed volumes for all markets).")
      .method<&estimate>("estimate", {}, "Estimate the cross-impact matrix from accumulated observations.")
      .finish(m);
  // The layout is the transpose of the streaming one: two markets over three moments are two lists
  // of three values. Names must follow the order of the outer lists, since they label the rows and
  // columns.
  m.def<&ci::estimate_cross_impact>(
      "estimate_cross_impact", {arg("returns_matrix"), arg("volume_matrix"), arg("names")},
      "Estimate the cross-impact matrix from return and volume matrices.\n\n"
      "Args:\n"
      "    returns_matrix: list[list[float]], each inner list one market's return series\n"
      "    volume_matrix: list[list[float]], each inner list one market's signed volume series\n"
      "    names: list[str] of market names\n\n"
      "Returns:\n"
      "    CrossImpactMatrix");
}

}  // namespace vt::py::reg
