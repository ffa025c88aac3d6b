#include "hive/kill_chain.h"

#include <utility>

#include "hive/ids.h"
#include "util/error.h"
#include "util/log.h"

namespace vt::hive {

KillChain::KillChain() : s_(std::make_unique<State>()) {}

// Runs f on the state under the mutex; an exception escaping f leaves the state
// possibly half-changed, so the chain refuses every later call.
template <class F>
auto KillChain::locked(F&& f) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->poisoned) throw vt::Panic("KillChain is unusable after an earlier failure");
  try {
    return f(*s_);
  } catch (...) {
    s_->poisoned = true;
    throw;
  }
}

void KillChain::invoke_callback(const CallbackRef& callback, const Incident& incident) {
  if (!callback) return;
  std::optional<std::string> failure = callback->invoke(incident);
  if (failure) VT_WARN(kLogTarget, "KillChain callback error: " + *failure);
}

// Moves the incident to its next phase; the copy held among the active
// incidents follows, so a callback that lists them sees the current phase.
void KillChain::enter_phase(Incident& incident, const char* state) {
  incident.state = state;
  locked([&](State& s) {
    auto it = s.active.find(incident.incident_id);
    if (it != s.active.end()) it->second.state = state;
  });
}

Incident KillChain::trigger(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                            double pnl_impact) {
  // Detect.
  Incident incident = Incident::make(severity, std::move(trigger), std::move(affected_agents), pnl_impact);

  // The callbacks as registered now; registrations made while this incident
  // runs apply from the next trigger on.
  std::array<CallbackRef, 5> slots = locked([&](State& s) {
    s.active.emplace(incident.incident_id, incident.clone());
    return s.slots;
  });

  // Should anything below fail, the incident must not linger among the active ones.
  struct ActiveGuard {
    State& s;
    const std::string& id;
    bool done = false;
    ~ActiveGuard() {
      if (done) return;
      std::lock_guard<std::mutex> lk(s.mu);
      s.active.erase(id);
    }
  } guard{*s_, incident.incident_id};

  enter_phase(incident, "contained");
  invoke_callback(slots[size_t(Phase::Contain)], incident);
  enter_phase(incident, "preserved");
  invoke_callback(slots[size_t(Phase::Preserve)], incident);
  enter_phase(incident, "diagnosed");
  invoke_callback(slots[size_t(Phase::Diagnose)], incident);
  if (severity == Severity::Sev1Critical || severity == Severity::Sev2High) {
    enter_phase(incident, "remediated");
    invoke_callback(slots[size_t(Phase::Remediate)], incident);
  }
  // Learn: the callback sees the incident already resolved.
  incident.state = "resolved";
  incident.resolved_at = now_secs();
  locked([&](State& s) { s.active.erase(incident.incident_id); });
  invoke_callback(slots[size_t(Phase::Learn)], incident);

  locked([&](State& s) {
    if (s.history.size() >= kHistoryCapacity) s.history.pop_front();
    s.history.push_back(incident.clone());
  });
  guard.done = true;
  return incident;
}

void KillChain::set_callback(Phase phase, CallbackRef callback) {
  locked([&](State& s) { s.slots[size_t(phase)].swap(callback); });
  // `callback` now holds the replaced one, released here outside the lock.
}

void KillChain::blacklist_genome(const std::string& genome_id) {
  locked([&](State& s) { s.blacklist.insert(genome_id); });
}

bool KillChain::is_blacklisted(const std::string& genome_id) const {
  return locked([&](State& s) { return s.blacklist.count(genome_id) != 0; });
}

std::vector<Incident> KillChain::active_incidents() const {
  return locked([&](State& s) {
    std::vector<Incident> out;
    out.reserve(s.active.size());
    for (const auto& [id, incident] : s.active) out.push_back(incident.clone());
    return out;
  });
}

std::vector<Incident> KillChain::incident_history(uint64_t limit) const {
  return locked([&](State& s) {
    size_t n = limit < s.history.size() ? size_t(limit) : s.history.size();
    std::vector<Incident> out;
    out.reserve(n);
    for (auto it = s.history.rbegin(); out.size() < n; ++it) out.push_back(it->clone());
    return out;
  });
}

uint64_t KillChain::critical_count(uint32_t days) const {
  double cutoff = now_secs() + double(days) * -86400.0;
  return locked([&](State& s) {
    uint64_t n = 0;
    for (const Incident& incident : s.history)
      if (static_cast<uint8_t>(incident.severity) < 3 && incident.created_at >= cutoff) ++n;
    return n;
  });
}

std::unordered_map<std::string, uint64_t> KillChain::status() const {
  return locked([&](State& s) {
    uint64_t registered = 0;
    for (const CallbackRef& cb : s.slots)
      if (cb) ++registered;
    return std::unordered_map<std::string, uint64_t>{
        {"active_count", s.active.size()},
        {"resolved_count", s.history.size()},
        {"blacklisted_count", s.blacklist.size()},
        {"callbacks_registered", registered},
    };
  });
}

}  // namespace vt::hive
