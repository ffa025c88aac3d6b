/*
 * Offers penalised linear regression to Python: a general fit, its pure L1 and pure L2 cases, a
 * cross-validated search and prediction. The fit result is the link between the calls, since
 * prediction takes the whole object and so keeps the coefficients and intercept together.
 */
#include "models/portfolio/elastic_net.h"

#include "py/registry.h"
#include "util/numtext.h"

namespace vt::py::reg {
namespace {
using namespace vt::elastic_net;

std::string en_repr(const ElasticNetResult& r) {
  return "ElasticNetResult(alpha=" + num::fixed(r.alpha, 6) + ", l1_ratio=" + num::fixed(r.l1_ratio, 2) +
         ", nonzero=" + std::to_string(r.nonzero_count) + ", R\u00b2=" + num::fixed(r.r_squared, 4) + ")";
}
}  // namespace

void elastic_net(Module& m) {
  Class<ElasticNetResult>("ElasticNetResult", "Result of an elastic net regression fit.")
      .field<&ElasticNetResult::coefficients>("coefficients", "Fitted coefficient per feature.")
      .field<&ElasticNetResult::intercept>("intercept", "Fitted intercept.")
      .field<&ElasticNetResult::alpha>("alpha", "Overall penalty strength used.")
      .field<&ElasticNetResult::l1_ratio>("l1_ratio", "L1 share of the penalty used.")
      .field<&ElasticNetResult::nonzero_count>("nonzero_count", "Number of non-zero coefficients.")
      .field<&ElasticNetResult::r_squared>("r_squared", "In-sample coefficient of determination.")
      .repr<&en_repr>()
      .finish(m);
  // The tol default is given twice, as a number and as text, so change both together. The default
  // l1_ratio of 0.5 splits the penalty between L1, which can drive coefficients to exactly zero,
  // and L2, which shrinks them.
  m.def<&vt::elastic_net::elastic_net_fit>(
      "elastic_net_fit",
      {arg("x"), arg("y"), arg("alpha", 1.0), arg("l1_ratio", 0.5), arg("max_iter", uint64_t(1000)),
       arg("tol", 1e-6, "1e-6")},
      "Fit an elastic net model using coordinate descent.");
  // The columns of x must be in the same order as in the fit, because coefficients are matched to
  // features by position.
  m.def<&vt::elastic_net::elastic_net_predict>("elastic_net_predict", {arg("x"), arg("result")},
                                               "Predict using a fitted elastic net model.");
  m.def<&vt::elastic_net::lasso_fit>("lasso_fit", {arg("x"), arg("y"), arg("alpha", 1.0)},
                                     "Fit LASSO (L1 penalty only, l1_ratio=1.0).");
  m.def<&vt::elastic_net::ridge_fit>("ridge_fit", {arg("x"), arg("y"), arg("alpha", 1.0)},
                                     "Fit Ridge regression (L2 penalty only, l1_ratio=0.0).");
  // The work grows with the product of the grid sizes: 3 alphas, 4 ratios and 5 folds already mean
  // 60 fits.
  m.def<&vt::elastic_net::elastic_net_cv>(
      "elastic_net_cv",
      {arg("x"), arg("y"), arg_none("alphas"), arg_none("l1_ratios"), arg("n_folds", uint64_t(5))},
      "Cross-validated elastic net: tries all combos of alphas x l1_ratios.");
}

}  // namespace vt::py::reg
