/*
 * Decides whether the hive may act in its current mode, holds decisions by id until someone
 * resolves them, and keeps two logs of verdicts. Approvals and rejections feed one log and
 * suggestion verdicts the other; evaluate_graduation turns recent entries of each into a rate and
 * proposes the next mode, which takes effect only through set_mode. Work on shared state runs
 * under Lock. The mutex is not recursive, so the statistics helpers expect it to be held already
 * and must not lock again.
 */
#include "hive/autonomy.h"

#include "hive/ids.h"
#include "util/error.h"
#include "util/numtext.h"

namespace vt::hive {

namespace {
constexpr double kAcceptanceWindow = 14.0 * 86400.0;  // 1,209,600 s
constexpr double kApprovalWindow = 28.0 * 86400.0;    // 2,419,200 s
}  // namespace

// Holds the controller's mutex for one call. A failure that escapes while it is
// held poisons the controller: its state may be half-changed, so every later
// call is refused.
class AutonomyController::Lock {
 public:
  // The members initialise in declaration order, so the mutex is held before poisoned_ is read. If
  // the constructor throws, lk_ still releases the mutex, but ~Lock does not run. The exception
  // count is stored so that a call made while another exception is already unwinding is not
  // mistaken for a failure of its own.
  explicit Lock(AutonomyController& c) : c_(c), lk_(*c.mu_), uncaught_(std::uncaught_exceptions()) {
    if (c_.poisoned_) throw vt::Panic("AutonomyController is unusable after an earlier failure");
  }
  ~Lock() {
    // This body runs before lk_ is destroyed, so the flag is written while the mutex is still
    // held.
    if (std::uncaught_exceptions() > uncaught_) c_.poisoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  AutonomyController& c_;
  std::lock_guard<std::mutex> lk_;
  int uncaught_;
};

const char* decision_type_name(DecisionType t) {
  static const char* const names[] = {"SpawnAgent",   "KillAgent",       "PauseAgent",     "ResumeAgent",
                                      "ScaleAgent",   "PromoteAgent",    "MutateAgent",    "AllocateCapital",
                                      "RegimePosture", "EvolveGeneration", "DreamCycle",     "RiskOff",
                                      "RiskOn",       "Graduation",      "InternalCross"};
  // The enum value is the index, so the table must keep the enum's order. A value past the end
  // yields "?" instead of reading out of bounds.
  auto i = static_cast<size_t>(t);
  return i < std::size(names) ? names[i] : "?";
}

bool AutonomyController::is_routine(DecisionType t) {
  return t == DecisionType::PauseAgent || t == DecisionType::ResumeAgent || t == DecisionType::ScaleAgent;
}

AutonomyController::AutonomyController(AutonomyMode initial_mode)
    : AutonomyController(initial_mode, &vt::hive::now_secs) {}

AutonomyController::AutonomyController(AutonomyMode initial_mode, AutonomyClock clock)
    : clock_(std::move(clock)), mode_(initial_mode) {
  // The start time comes from the injected clock, so time_in_mode stays consistent with later
  // readings.
  mode_since_ = clock_();
}

// Only Supervised looks at capital_pct, which is a fraction: 0.25 is refused as 25%, while exactly
// 0.1 passes the limit and goes on to the routine rule.
std::pair<bool, std::string> AutonomyController::check_permission(DecisionType decision_type, double capital_pct) {
  Lock lk(*this);
  switch (mode_) {
    case AutonomyMode::Observe: return {false, "Observe mode: all actions denied"};
    case AutonomyMode::Suggest: return {false, "Suggest mode: suggestions only, no execution"};
    case AutonomyMode::Supervised:
      if (capital_pct > 0.1)
        return {false, "Supervised mode: capital_pct " + vt::num::fixed(capital_pct * 100.0, 1) +
                           "% exceeds 10% limit"};
      // A NaN or negative share is not caught by the limit test above; a share that
      // is not a finite number >= 0 must never reach the routine rule.
      if (!(capital_pct >= 0.0))
        return {false, "Supervised mode: capital_pct " + vt::num::fixed(capital_pct * 100.0, 1) +
                           "% is invalid (must be finite and >= 0%)"};
      if (is_routine(decision_type)) return {true, "Supervised mode: routine type auto-approved"};
      return {false, std::string("Supervised mode: ") + decision_type_name(decision_type) +
                         " requires human approval"};
    case AutonomyMode::Autonomous: return {true, "Autonomous mode: allowed"};
    case AutonomyMode::Skynet: return {true, "Skynet mode: full autonomy"};
  }
  // Reached only when mode_ holds none of the five enumerators. Throwing under the lock also
  // poisons the controller.
  throw vt::Panic("unknown autonomy mode");
}

std::string AutonomyController::request_approval(const HiveDecision& decision) {
  Lock lk(*this);
  // A second request with the same id replaces the waiting decision. Its age is later judged by
  // the timestamp the caller put in it.
  pending_.insert_or_assign(decision.decision_id, decision);
  return decision.decision_id;
}

std::optional<HiveDecision> AutonomyController::approve(const std::string& decision_id) {
  Lock lk(*this);
  auto it = pending_.find(decision_id);
  if (it == pending_.end()) return std::nullopt;
  // The decision is moved out first because erase destroys the map entry. An id that is unknown,
  // already resolved or expired never gets here and yields nullopt.
  HiveDecision d = std::move(it->second);
  pending_.erase(it);
  resolutions_.push_back({decision_id, clock_(), true});
  d.user_approved = true;
  return d;
}

std::optional<HiveDecision> AutonomyController::reject(const std::string& decision_id, const std::string& reason) {
  Lock lk(*this);
  auto it = pending_.find(decision_id);
  if (it == pending_.end()) return std::nullopt;
  HiveDecision d = std::move(it->second);
  pending_.erase(it);
  d.outcome = "rejected: " + reason;
  d.user_approved = false;
  // A rejection is logged too, since approval_stats needs it in the count to lower the rate.
  resolutions_.push_back({decision_id, clock_(), false});
  return d;
}

std::vector<HiveDecision> AutonomyController::pending() {
  Lock lk(*this);
  std::vector<HiveDecision> out;
  out.reserve(pending_.size());
  // The copies come out in the map's unspecified order, not by age.
  for (const auto& [id, d] : pending_) out.push_back(d);
  return out;
}

// Drops decisions strictly older than the cutoff: at clock 1000 with a maximum age of 300,
// timestamp 699 goes and 700 stays. Expiry logs no resolution, so it leaves the approval rate
// alone.
uint64_t AutonomyController::expire_stale(double max_age_seconds) {
  Lock lk(*this);
  const double cutoff = clock_() - max_age_seconds;
  uint64_t removed = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.timestamp < cutoff) {
      it = pending_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

WindowStats AutonomyController::acceptance_stats(double now) const {
  const double cutoff = now - kAcceptanceWindow;
  uint64_t count = 0, accepted = 0;
  for (const auto& s : suggestions_) {
    // The window tests when the suggestion was recorded, not when it was judged. Unresolved
    // suggestions count neither for nor against.
    if (s.timestamp >= cutoff && s.accepted) {
      ++count;
      if (*s.accepted) ++accepted;
    }
  }
  // An empty window reports a rate of 0 instead of dividing zero by zero.
  if (count == 0) return {};
  return {count, double(accepted) / double(count)};
}

WindowStats AutonomyController::approval_stats(double now) const {
  const double cutoff = now - kApprovalWindow;
  uint64_t count = 0, approved = 0;
  for (const auto& r : resolutions_) {
    // Here the timestamp is the moment of the verdict, because entries are logged on approve or
    // reject.
    if (r.timestamp >= cutoff) {
      ++count;
      if (r.approved) ++approved;
    }
  }
  if (count == 0) return {};
  return {count, double(approved) / double(count)};
}

// Proposes at most one step up and leaves mode_ as it is; nullopt means stay.
std::optional<AutonomyMode> AutonomyController::evaluate_graduation(uint64_t imprint_actions, double hive_sharpe,
                                                                    double user_sharpe, uint64_t critical_count_90d,
                                                                    uint64_t months_profitable) {
  Lock lk(*this);
  switch (mode_) {
    case AutonomyMode::Observe:
      if (imprint_actions >= 100) return AutonomyMode::Suggest;
      return std::nullopt;
    case AutonomyMode::Suggest: {
      WindowStats s = acceptance_stats(clock_());
      // Ten judged suggestions with eight accepted just pass; seven accepted give 0.7 and fail.
      if (s.count >= 10 && s.rate >= 0.8) return AutonomyMode::Supervised;
      return std::nullopt;
    }
    case AutonomyMode::Supervised: {
      // Written as a negation so that a NaN Sharpe also stops here.
      if (!(hive_sharpe > 0.0)) return std::nullopt;
      WindowStats s = approval_stats(clock_());
      // With 10 to 19 resolutions a single rejection blocks the step, as 18 of 19 is about 0.947;
      // 19 of 20 gives 0.95 and passes.
      if (s.count >= 10 && s.rate >= 0.95) return AutonomyMode::Autonomous;
      return std::nullopt;
    }
    case AutonomyMode::Autonomous:
      if (critical_count_90d == 0 && months_profitable >= 6 && hive_sharpe > user_sharpe) return AutonomyMode::Skynet;
      return std::nullopt;
    case AutonomyMode::Skynet: return std::nullopt;
  }
  return std::nullopt;
}

void AutonomyController::set_mode(AutonomyMode mode) {
  Lock lk(*this);
  mode_ = mode;
  // Setting the same mode again also restarts the time in mode. Pending decisions and both logs
  // are kept.
  mode_since_ = clock_();
}

void AutonomyController::record_suggestion(const std::string& suggestion_id) {
  Lock lk(*this);
  suggestions_.push_back({suggestion_id, clock_(), std::nullopt});
}

void AutonomyController::resolve_suggestion(const std::string& suggestion_id, bool accepted) {
  Lock lk(*this);
  // Searching from the newest end settles the latest record when an id was recorded twice. A
  // repeated verdict overwrites the earlier one, and an unknown id is ignored.
  for (auto it = suggestions_.rbegin(); it != suggestions_.rend(); ++it) {
    if (it->suggestion_id == suggestion_id) {
      it->accepted = accepted;
      return;
    }
  }
}

void AutonomyController::record_suggestion_accepted(const std::string& suggestion_id) {
  // No Lock here: resolve_suggestion takes it, and locking twice in one thread would break the
  // non-recursive mutex.
  resolve_suggestion(suggestion_id, true);
}

void AutonomyController::record_suggestion_rejected(const std::string& suggestion_id) {
  resolve_suggestion(suggestion_id, false);
}

AutonomyStatus AutonomyController::status() {
  Lock lk(*this);
  // One clock reading serves the time in mode and both windows, so all three figures describe the
  // same instant.
  const double now = clock_();
  AutonomyStatus s;
  s.mode = mode_;
  s.time_in_mode = now - mode_since_;
  s.pending_count = pending_.size();
  s.total_suggestions = suggestions_.size();
  s.total_approvals = resolutions_.size();
  s.acceptance_14d = acceptance_stats(now);
  s.approval_28d = approval_stats(now);
  return s;
}

}  // namespace vt::hive
