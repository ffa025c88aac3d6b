#pragma once
// The agent factory: new agents from archetype templates, clones, users and
// evolved genomes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/agent.h"
#include "hive/genome.h"

namespace vt::hive {

// Template name -> hyperparameters. Built afresh on every use.
using TemplateTable = std::unordered_map<std::string, FloatMap>;
TemplateTable build_template_table();

// One step of clone mutation: value * ((1 - m) + u * 2m).
double mutate_value(double value, double magnitude, double u);

class AgentFactory {
 public:
  AgentFactory();
  // A factory whose generator starts from `state` (the clock-free route, for tests).
  explicit AgentFactory(uint64_t generator_state);

  HiveAgent spawn_from_template(const std::string& archetype, const std::vector<std::string>& markets,
                                double capital);
  HiveAgent spawn_from_clone(const HiveAgent& parent, bool mutate, double mutation_magnitude);
  HiveAgent spawn_from_user(const std::vector<std::string>& markets, double capital);
  HiveAgent spawn_from_evolution(StrategyGenome genome, const std::vector<std::string>& markets);
  std::vector<std::string> available_templates() const;
  FloatMap template_config(const std::string& archetype) const;
  uint64_t agents_spawned() const;

  uint64_t generator_state() const;

  // The generator's first state: Unix time in nanoseconds plus 1 (wrapping); 1 before the epoch.
  static uint64_t clock_seed();

 private:
  struct State {
    std::mutex mu;
    bool poisoned = false;
    uint64_t rng_state = 1;
    std::atomic<uint64_t> spawned{0};
  };
  std::unique_ptr<State> st_;
};

}  // namespace vt::hive
