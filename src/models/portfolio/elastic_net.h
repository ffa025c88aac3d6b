/*
 * Declares four ways to fit a linear model, each returning the same result type, so
 * elastic_net_predict takes the outcome of any of them. A fit must come first, because prediction
 * needs a filled ElasticNetResult as its second argument.
 */
#pragma once
// Elastic-net linear regression by cyclic coordinate descent, with lasso and
// ridge shortcuts, k-fold cross-validation and prediction.
#include <cstdint>
#include <optional>
#include <vector>

#include "util/row_matrix.h"

namespace vt::elastic_net {

using Matrix = std::vector<std::vector<double>>;

struct ElasticNetResult {
  std::vector<double> coefficients;
  double intercept = 0.0;
  double alpha = 0.0;
  double l1_ratio = 0.0;
  uint64_t nonzero_count = 0;
  double r_squared = 0.0;
};

ElasticNetResult elastic_net_fit(const FloatColumns& x, const std::vector<double>& y, double alpha, double l1_ratio,
                                 uint64_t max_iter, double tol);
std::vector<double> elastic_net_predict(const Matrix& x, const ElasticNetResult& result);
ElasticNetResult lasso_fit(const FloatColumns& x, const std::vector<double>& y, double alpha);
ElasticNetResult ridge_fit(const FloatColumns& x, const std::vector<double>& y, double alpha);
// Each grid can be left out with std::nullopt, which the type keeps distinct from passing an empty
// vector.
ElasticNetResult elastic_net_cv(const FloatColumns& x, const std::vector<double>& y,
                                std::optional<std::vector<double>> alphas,
                                std::optional<std::vector<double>> l1_ratios, uint64_t n_folds);

}  // namespace vt::elastic_net
