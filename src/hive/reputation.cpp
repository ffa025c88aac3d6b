/*
 * Accumulates evidence about each agent and derives weights, rankings and drift checks from it.
 * The shared state is reached only through locked(). update() and decay() change alpha and beta
 * and must then call recompute(), because the readers use the cached score and confidence. The
 * fingerprint maps are separate from that evidence: update_fingerprint() fills them and
 * detect_style_drift() compares against them. Readers look agents up with find, so asking about an
 * unknown id yields a neutral default and creates no record.
 */
#include "hive/reputation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "hive/sort_desc.h"
#include "util/error.h"

namespace vt::hive {

void AgentReputation::recompute() {
  double total = alpha + beta;
  score = total > 0.0 ? alpha / total : 0.5;
  // At the prior alpha = beta = 1 the root is 2 and confidence is 0; at alpha + beta = 14 the root
  // is 4 and confidence is 0.5.
  confidence = std::fmax(1.0 - 2.0 / std::sqrt(alpha + beta + 2.0), 0.0);
}

// Holding the state by pointer keeps the class movable although a mutex is not. A moved-from
// system has a null s_ and must not be called.
ReputationSystem::ReputationSystem() : s_(std::make_unique<State>()) {}

// Runs f on the state under the mutex. An exception escaping f leaves the state
// possibly half-changed, so the system refuses every later call.
template <class F>
auto ReputationSystem::locked(F&& f) const {
  // The mutex is not recursive, so f must not call another method that takes it.
  std::lock_guard<std::mutex> lk(s_->mu);
  if (s_->poisoned) throw vt::Panic("ReputationSystem is unusable after an earlier failure");
  try {
    // The plain auto return type drops references, so results leave the lock as copies.
    return f(*s_);
  } catch (...) {
    s_->poisoned = true;
    throw;
  }
}

void ReputationSystem::update(const std::string& agent_id, bool success, double magnitude) {
  // The sign is ignored and one call adds at most 1. fmin prefers the number over NaN, so a NaN
  // magnitude counts as 1.
  double increment = std::fmin(std::fabs(magnitude), 1.0);
  locked([&](State& s) {
    AgentReputation& r = s.agents[agent_id];
    if (success) r.alpha += increment;
    else r.beta += increment;
    r.recompute();
  });
}

std::pair<double, double> ReputationSystem::get(const std::string& agent_id) const {
  return locked([&](State& s) -> std::pair<double, double> {
    auto it = s.agents.find(agent_id);
    if (it == s.agents.end()) return {0.5, 0.0};
    return {it->second.score, it->second.confidence};
  });
}

void ReputationSystem::decay(double dt_seconds, double halflife) {
  if (dt_seconds <= 0.0 || halflife <= 0.0) return;
  double factor = std::exp(dt_seconds * -0.6931471805599453 / halflife);
  locked([&](State& s) {
    for (auto& [id, r] : s.agents) {
      // Only the excess over the prior of 1 shrinks: alpha = 5 becomes 3 after one half-life.
      r.alpha = (r.alpha - 1.0) * factor + 1.0;
      r.beta = (r.beta - 1.0) * factor + 1.0;
      r.recompute();
    }
  });
}

double ReputationSystem::capital_weight(const std::string& agent_id) const {
  double s = locked([&](State& st) {
    auto it = st.agents.find(agent_id);
    return it == st.agents.end() ? 0.5 : it->second.score;
  });
  // Squaring penalises weak agents: score 0.9 gives 0.81, the default 0.5 gives 0.25, and 0.2 is
  // lifted to the floor of 0.1.
  return std::fmin(std::fmax(s * s, 0.1), 2.0);
}

double ReputationSystem::pheromone_weight(const std::string& agent_id) const {
  return locked([&](State& st) {
    auto it = st.agents.find(agent_id);
    if (it == st.agents.end()) return 1.0;
    const AgentReputation& r = it->second;
    return std::fmin(std::fmax((r.confidence + 1.0) * r.score, 0.5), 2.0);
  });
}

bool ReputationSystem::detect_style_drift(const std::string& agent_id, const StatMap& current_stats,
                                          double threshold) const {
  return locked([&](State& st) {
    auto it = st.agents.find(agent_id);
    if (it == st.agents.end()) return false;
    const AgentReputation& r = it->second;
    for (const auto& [name, x] : current_stats) {
      auto e = r.ema.find(name);
      auto w = r.welford.find(name);
      // A statistic needs both an average and at least two samples before it can signal drift.
      if (e == r.ema.end() || w == r.welford.end() || w->second.count < 2) continue;
      double std_dev = std::sqrt(w->second.m2 / double(w->second.count));
      // A statistic that has not varied has no scale to measure against, so it is skipped.
      if (std_dev < 1e-15) continue;
      if (std::fabs(x - e->second) > std_dev * threshold) return true;
    }
    return false;
  });
}

void ReputationSystem::update_fingerprint(const std::string& agent_id, const StatMap& stats) {
  locked([&](State& st) {
    AgentReputation& r = st.agents[agent_id];
    for (const auto& [name, x] : stats) {
      // The first sample seeds the average, so the blend below leaves it at x instead of pulling
      // it toward zero.
      double& e = r.ema.try_emplace(name, x).first->second;
      e = e * 0.9 + x * 0.1;
      WelfordStat& w = r.welford[name];
      w.count += 1;
      // delta must be taken before the mean moves, since m2 needs the distances to both the old
      // and new mean. Samples 2 and 4 give mean 3 and m2 = 1 * 2 = 2.
      double delta = x - w.mean;
      w.mean += delta / double(w.count);
      w.m2 += (x - w.mean) * delta;
    }
  });
}

std::vector<RankEntry> ReputationSystem::sorted_ranking() const {
  return locked([&](State& st) {
    std::vector<RankEntry> out;
    out.reserve(st.agents.size());
    for (const auto& [id, r] : st.agents) out.emplace_back(id, r.score, r.confidence);
    stable_sort_desc(out, [](const RankEntry& e) { return std::get<1>(e); });
    return out;
  });
}

std::vector<RankEntry> ReputationSystem::ranking() const { return sorted_ranking(); }

namespace {
// ceil(n * clamp(fraction, 0, 1)) as a count, saturating (NaN gives 0).
size_t take_count(size_t n, double fraction) {
  double f = std::fmin(std::fmax(fraction, 0.0), 1.0);
  double k = std::ceil(double(n) * f);
  if (!(k > 0.0)) return 0;
  if (k >= 18446744073709551615.0) return SIZE_MAX;
  return size_t(k);
}
}  // namespace

std::vector<std::string> ReputationSystem::top_agents(double fraction) const {
  std::vector<RankEntry> all = sorted_ranking();
  // Rounding up means 5 agents at 0.5 yield 3, so the top and bottom lists can share an agent.
  size_t k = std::min(take_count(all.size(), fraction), all.size());
  std::vector<std::string> out;
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) out.push_back(std::move(std::get<0>(all[i])));
  return out;
}

std::vector<std::string> ReputationSystem::bottom_agents(double fraction) const {
  std::vector<RankEntry> all = sorted_ranking();
  std::reverse(all.begin(), all.end());
  size_t k = std::min(take_count(all.size(), fraction), all.size());
  std::vector<std::string> out;
  out.reserve(k);
  for (size_t i = 0; i < k; ++i) out.push_back(std::move(std::get<0>(all[i])));
  return out;
}

}  // namespace vt::hive
