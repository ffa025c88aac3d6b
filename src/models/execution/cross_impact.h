#pragma once
// Cross-impact of signed order flow on returns across markets, projected onto
// the positive semidefinite matrices.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vt::cross_impact {

struct CrossImpactMatrix {
  std::vector<std::vector<double>> matrix;
  std::vector<std::string> market_names;
  std::vector<double> eigenvalues;
  bool is_psd = true;
};

CrossImpactMatrix estimate_cross_impact(std::vector<std::vector<double>> returns_matrix,
                                        std::vector<std::vector<double>> volume_matrix,
                                        std::vector<std::string> names);
std::string matrix_repr(const CrossImpactMatrix& m);

class CrossImpactEstimator {
 public:
  CrossImpactEstimator(uint64_t n_markets, uint64_t lookback);
  CrossImpactEstimator(CrossImpactEstimator&& o) noexcept;
  void add_observation(const std::vector<double>& returns, const std::vector<double>& signed_volumes);
  CrossImpactMatrix estimate();

 private:
  std::mutex mu_;
  uint64_t n_markets_, lookback_;
  // One row per observation, oldest first: the market windows are its columns.
  std::deque<std::vector<double>> returns_, volumes_;
};

}  // namespace vt::cross_impact
