#pragma once
// Randomised order slicing: one parent order becomes an ExecutionPlan of child
// slices with jittered sizes, exponential delays, Beta-distributed aggression,
// round-robin venues and Gaussian price offsets, optionally with small decoys.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hive/records.h"

namespace vt::hive {

class MetamorphicExecutor {
 public:
  static constexpr size_t kMaxEntropyHistory = 1000;

  // The generator starts from the wall clock in nanoseconds plus 1.
  MetamorphicExecutor(double size_jitter, double aggression_alpha, double aggression_beta, bool enabled);
  // The same with the generator's state given (for reproducible plans).
  MetamorphicExecutor(double size_jitter, double aggression_alpha, double aggression_beta, bool enabled,
                      uint64_t lcg_state);
  ~MetamorphicExecutor();
  MetamorphicExecutor(MetamorphicExecutor&&) noexcept;
  MetamorphicExecutor& operator=(MetamorphicExecutor&&) noexcept;

  ExecutionPlan create_plan(const std::string& market_id, const std::string& side, double total_size, double urgency,
                            uint64_t n_slices, bool add_decoys, const std::optional<std::vector<std::string>>& venues);
  double behavioral_entropy() const;
  void increase_randomization(double factor);
  void decrease_randomization(double factor);
  void set_venues(const std::vector<std::string>& venues);
  std::map<std::string, double> status() const;

  uint64_t lcg_state() const;
  std::vector<double> entropy_history() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace vt::hive
