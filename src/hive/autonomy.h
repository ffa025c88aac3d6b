#pragma once
// The hive's autonomy ladder: which decisions the hive may carry out on its own
// in the current mode, a queue of decisions waiting for the operator, the
// operator's verdicts on suggestions and approvals, and the graduation test
// that proposes the next mode. The controller never changes its own mode.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hive/enums.h"
#include "hive/records.h"

namespace vt::hive {

struct SuggestionRecord {
  std::string suggestion_id;
  double timestamp = 0.0;
  std::optional<bool> accepted;  // unset while unresolved
};

struct ResolutionRecord {
  std::string decision_id;
  double timestamp = 0.0;
  bool approved = false;
};

// A count of judged entries in a window and the share of them that went the hive's way.
struct WindowStats {
  uint64_t count = 0;
  double rate = 0.0;
};

struct AutonomyStatus {
  AutonomyMode mode = AutonomyMode::Observe;
  double time_in_mode = 0.0;
  uint64_t pending_count = 0;
  uint64_t total_suggestions = 0;
  uint64_t total_approvals = 0;
  WindowStats acceptance_14d;
  WindowStats approval_28d;
};

// The wall clock in Unix seconds; replaceable so tests can move time.
using AutonomyClock = std::function<double()>;

class AutonomyController {
 public:
  explicit AutonomyController(AutonomyMode initial_mode);
  AutonomyController(AutonomyMode initial_mode, AutonomyClock clock);
  AutonomyController(AutonomyController&&) noexcept = default;

  std::pair<bool, std::string> check_permission(DecisionType decision_type, double capital_pct);
  std::string request_approval(const HiveDecision& decision);
  std::optional<HiveDecision> approve(const std::string& decision_id);
  std::optional<HiveDecision> reject(const std::string& decision_id, const std::string& reason);
  std::vector<HiveDecision> pending();
  uint64_t expire_stale(double max_age_seconds);
  std::optional<AutonomyMode> evaluate_graduation(uint64_t imprint_actions, double hive_sharpe, double user_sharpe,
                                                  uint64_t critical_count_90d, uint64_t months_profitable);
  void set_mode(AutonomyMode mode);
  void record_suggestion(const std::string& suggestion_id);
  void record_suggestion_accepted(const std::string& suggestion_id);
  void record_suggestion_rejected(const std::string& suggestion_id);
  AutonomyStatus status();

  static bool is_routine(DecisionType t);

 private:
  class Lock;
  void resolve_suggestion(const std::string& suggestion_id, bool accepted);
  WindowStats acceptance_stats(double now) const;
  WindowStats approval_stats(double now) const;

  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool poisoned_ = false;
  AutonomyClock clock_;
  AutonomyMode mode_;
  double mode_since_ = 0.0;
  std::unordered_map<std::string, HiveDecision> pending_;
  std::vector<SuggestionRecord> suggestions_;
  std::vector<ResolutionRecord> resolutions_;
};

// A decision type's variant name as declared ("SpawnAgent" ... "InternalCross").
const char* decision_type_name(DecisionType t);

}  // namespace vt::hive
