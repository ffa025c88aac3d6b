#pragma once
// Bayesian reputation of swarm agents: a Beta posterior per agent id, the capital
// and pheromone weights derived from it, a ranking, decay toward the prior, and
// a behavioural fingerprint (EMA plus running mean and variance per statistic)
// used to tell when an agent's style drifts.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vt::hive {

struct WelfordStat {
  uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;  // running sum of squared deviations from the mean
};

struct AgentReputation {
  std::unordered_map<std::string, double> ema;
  std::unordered_map<std::string, WelfordStat> welford;
  double alpha = 1.0;
  double beta = 1.0;
  double score = 0.5;
  double confidence = 0.0;

  // Refreshes the cached score and confidence after alpha or beta changed.
  void recompute();
};

using StatMap = std::unordered_map<std::string, double>;
using RankEntry = std::tuple<std::string, double, double>;  // (agent id, score, confidence)

class ReputationSystem {
 public:
  ReputationSystem();
  ReputationSystem(ReputationSystem&&) noexcept = default;
  ReputationSystem& operator=(ReputationSystem&&) noexcept = default;

  void update(const std::string& agent_id, bool success, double magnitude);
  std::pair<double, double> get(const std::string& agent_id) const;
  void decay(double dt_seconds, double halflife);
  double capital_weight(const std::string& agent_id) const;
  double pheromone_weight(const std::string& agent_id) const;
  bool detect_style_drift(const std::string& agent_id, const StatMap& current_stats, double threshold) const;
  void update_fingerprint(const std::string& agent_id, const StatMap& stats);
  std::vector<RankEntry> ranking() const;
  std::vector<std::string> top_agents(double fraction) const;
  std::vector<std::string> bottom_agents(double fraction) const;

  // Every record by score, highest first (ties keep the map's order).
  std::vector<RankEntry> sorted_ranking() const;

 private:
  struct State {
    std::mutex mu;
    bool poisoned = false;
    std::unordered_map<std::string, AgentReputation> agents;
  };
  template <class F>
  auto locked(F&& f) const;

  std::unique_ptr<State> s_;
};

}  // namespace vt::hive
