#pragma once
// The swarm coordinator: keeps the agent book and drives each agent's life
// through periodic ticks (scoring, culling, promotion, risk budget, rebalancing).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/agent.h"
#include "hive/genome.h"
#include "hive/records.h"

namespace vt::hive {

struct CoordinatorSettings {
  uint64_t max_agents = 50;
  double total_capital = 100000.0;
  double max_capital_per_agent_pct = 0.15;
  double max_drawdown_pct = 0.20;
  double fitness_gamma = 1.5;
  uint32_t age_cull_days = 30;
  double min_sharpe_paper = 1.0;
  double min_sharpe_shadow = 1.2;
  double avalanche_reserve_pct = 0.15;
};

// Counts of what one tick did.
struct TickReport {
  uint64_t tick = 0;
  uint64_t fitness_updated = 0;
  uint64_t culled = 0;
  uint64_t promoted = 0;
  uint64_t scaled = 0;
  bool rebalanced = false;
  uint64_t total_agents = 0;
};

// Fitness of an agent from its figures: Sharpe (0 when not finite) minus twice a
// positive drawdown plus 0.001 per trade up to 100 trades; 0 when not finite.
double agent_fitness(const HiveAgent& a);

class SwarmCoordinator {
 public:
  explicit SwarmCoordinator(CoordinatorSettings settings = {});

  const CoordinatorSettings& settings() const { return cfg_; }

  // Stores a deep copy under the agent's id, replacing any agent stored there.
  void add_agent(const HiveAgent& agent);
  std::optional<HiveAgent> get_agent(const std::string& agent_id) const;
  std::vector<HiveAgent> all_agents() const;
  std::vector<HiveAgent> active_agents() const;
  // Removes the agent and archives a copy of its genome; false when absent.
  bool kill_agent(const std::string& agent_id);
  std::optional<HiveAgent> remove_agent(const std::string& agent_id);
  bool pause_agent(const std::string& agent_id);
  bool resume_agent(const std::string& agent_id);
  bool scale_agent(const std::string& agent_id, double new_capital);
  // How much of the reserve could be deployed now (changes nothing).
  double deploy_reserves(double amount) const;
  SwarmStatus swarm_status() const;
  // Copies of all agents by fitness, highest first; ties keep book order, NaN last.
  std::vector<HiveAgent> ranked_agents() const;
  // Runs `fn` on the ranked agents while the book is locked.
  template <class Fn>
  auto with_ranked_agents(Fn&& fn) const {
    auto g = lock();
    return fn(ranked_locked());
  }
  TickReport tick();
  bool can_spawn() const;
  uint64_t agent_count() const;

  // Genomes of removed agents, in removal order.
  std::vector<StrategyGenome> genome_archive() const;
  uint64_t tick_count() const;

  double risk_budget() const { return cfg_.total_capital * (1.0 - cfg_.avalanche_reserve_pct); }
  double reserve() const { return cfg_.total_capital * cfg_.avalanche_reserve_pct; }
  double per_agent_cap() const { return cfg_.max_capital_per_agent_pct * risk_budget(); }

 private:
  struct State {
    std::mutex mu;
    bool poisoned = false;
    std::unordered_map<std::string, HiveAgent> book;
    std::vector<StrategyGenome> archive;
    uint64_t tick_count = 0;
  };

  // Holds the lock; marks the state poisoned when an exception leaves the section.
  class Guard {
   public:
    explicit Guard(State& s);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    State& s_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
  };

  Guard lock() const { return Guard(*st_); }
  std::vector<HiveAgent> ranked_locked() const;
  bool remove_locked(const std::string& agent_id, std::optional<HiveAgent>* out);
  double allocated_locked() const;

  CoordinatorSettings cfg_;
  std::unique_ptr<State> st_;
};

}  // namespace vt::hive
