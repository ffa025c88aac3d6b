#pragma once
// The record of one trading agent of the swarm.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/enums.h"
#include "hive/genome.h"

namespace vt::hive {

// One promotion entry: "from", "to" and "at" (whole Unix seconds as text).
using PromotionEntry = std::unordered_map<std::string, std::string>;

struct HiveAgent {
  std::string agent_id;
  StrategyGenome genome;
  AgentLifecycle lifecycle = AgentLifecycle::Spawned;
  double birth_time = 0.0;
  std::vector<PromotionEntry> promotion_history;
  double capital = 0.0;
  std::vector<std::string> markets;
  double sharpe = 0.0;
  double pnl = 0.0;
  double max_drawdown = 0.0;
  double alpha = 0.0;
  double fitness = 0.0;
  uint32_t num_trades = 0;
  double reputation = 0.5;
  double reputation_confidence = 0.0;
  FloatMap hyperparams;

  // A new agent owning `genome`: fresh "hv-" id, birth time now, the given lifecycle.
  static HiveAgent make(StrategyGenome genome, AgentLifecycle lifecycle);
  // A new Spawned agent owning `genome` (the factory's route).
  static HiveAgent from_genome(StrategyGenome genome) { return make(std::move(genome), AgentLifecycle::Spawned); }

  // Deep copy: the copy shares nothing with this agent.
  HiveAgent clone() const { return *this; }

  double age_seconds() const;
  double age_days() const;
  double age_days_at(double now) const { return (now - birth_time) / 86400.0; }
};

}  // namespace vt::hive
