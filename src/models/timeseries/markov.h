/*
 * Offers a regime model that is trained on a whole series and then fed one observation at a time.
 * Methods lock the model's mutex, including the plain getters, which return copies.
 */
#pragma once
// Gaussian hidden Markov model for market regimes: Baum-Welch training offline,
// a forward filter online.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/row_matrix.h"

namespace vt::markov {

class MarkovRegimeModel {
 public:
  explicit MarkovRegimeModel(uint64_t n_states);
  // Moving takes the mutex along and leaves the source with a null mu_, so a moved-from model must
  // not be used.
  MarkovRegimeModel(MarkovRegimeModel&&) noexcept = default;

  double fit(const std::vector<double>& obs, uint64_t max_iters, double tol);
  std::vector<uint64_t> decode(const std::vector<double>& obs);
  RowMatrix smooth(const std::vector<double>& obs);  // T rows of n posteriors
  std::vector<double> filter_step(double x);
  void reset_filter();
  std::vector<double> predict();
  std::vector<double> filtered_probs();
  uint64_t current_regime();
  std::vector<std::pair<double, double>> emission_params();
  std::vector<std::vector<double>> transition_matrix();
  uint64_t n_states();
  bool is_trained();
  std::string repr();

 private:
  // Grouped so that fit can work on a copy and replace everything in one move.
  struct State {
    size_t n = 0;
    std::vector<std::vector<double>> transition;
    std::vector<double> initial_probs, means, variances, filtered;
    bool trained = false;
  };
  // Held by pointer because a std::mutex cannot be moved.
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  State s_;
};

std::vector<double> prices_to_returns(const std::vector<double>& prices);

}  // namespace vt::markov
