#pragma once
// Entropy pooling: the posterior scenario probabilities closest to a prior in
// relative entropy that meet linear views on expected values.
#include <vector>

#include "util/row_matrix.h"

namespace vt::entropy_pool {

using Matrix = std::vector<std::vector<double>>;

struct ViewConstraint {
  std::vector<double> coefficients;
  double bound = 0.0;
  bool is_equality = true;
};

struct EntropyPoolResult {
  std::vector<double> posterior_probs;
  std::vector<double> prior_probs;
  double relative_entropy = 0.0;
  double effective_scenarios = 0.0;
};

ViewConstraint make_view_constraint(std::vector<double> coefficients, double bound, bool is_equality);
EntropyPoolResult entropy_pool(const std::vector<double>& prior_probs, const Matrix& scenarios,
                               const std::vector<ViewConstraint>& views);
std::vector<double> posterior_mean(const std::vector<double>& probs, const FloatRowList& scenarios);
RowMatrix posterior_covariance(const std::vector<double>& probs, const FloatRowList& scenarios);

}  // namespace vt::entropy_pool
