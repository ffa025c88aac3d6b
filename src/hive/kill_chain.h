#pragma once
// The incident kill chain: each trigger records an incident and carries it,
// within the one call, through Detect, Contain, Preserve, Diagnose, Remediate
// (severity 1 and 2 only) and Learn, handing a copy to the callback registered
// for each phase; the resolved incident then joins a bounded history. The chain
// also keeps a blacklist of genome ids.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hive/records.h"

namespace vt::hive {

// A phase callback. `invoke` hands it a copy of the incident; a failure of the
// callback comes back as its text and is never thrown. The chain never holds
// its lock while a callback runs, and releases callbacks outside the lock.
class PhaseCallback {
 public:
  virtual ~PhaseCallback() = default;
  virtual std::optional<std::string> invoke(const Incident& incident) = 0;
};
using CallbackRef = std::shared_ptr<PhaseCallback>;

enum class Phase : uint8_t { Contain = 0, Preserve = 1, Diagnose = 2, Remediate = 3, Learn = 4 };

class KillChain {
 public:
  static constexpr size_t kHistoryCapacity = 500;
  static constexpr const char* kLogTarget = "_vantrel::hive::kill_chain";

  KillChain();
  KillChain(KillChain&&) noexcept = default;
  KillChain& operator=(KillChain&&) noexcept = default;

  // Runs every phase of a new incident and returns it resolved.
  Incident trigger(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                   double pnl_impact);
  // Puts a callback in the phase's slot (the one held before is released).
  void set_callback(Phase phase, CallbackRef callback);
  void blacklist_genome(const std::string& genome_id);
  bool is_blacklisted(const std::string& genome_id) const;
  std::vector<Incident> active_incidents() const;
  std::vector<Incident> incident_history(uint64_t limit) const;
  uint64_t critical_count(uint32_t days) const;
  std::unordered_map<std::string, uint64_t> status() const;

  // Calls one phase's callback (nothing for an empty slot); a failure is logged
  // as a warning and swallowed.
  static void invoke_callback(const CallbackRef& callback, const Incident& incident);

 private:
  struct State {
    std::mutex mu;
    bool poisoned = false;
    std::deque<Incident> history;  // oldest first
    std::unordered_map<std::string, Incident> active;
    std::unordered_set<std::string> blacklist;
    std::array<CallbackRef, 5> slots;
  };
  template <class F>
  auto locked(F&& f) const;
  void enter_phase(Incident& incident, const char* state);

  std::unique_ptr<State> s_;
};

}  // namespace vt::hive
