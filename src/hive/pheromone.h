#pragma once
// The hive's pheromone field: nine numeric readings per market that agents raise
// by fitness-weighted deposits and that decay, spread to related markets and
// track agent crowding.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hive/enums.h"
#include "hive/records.h"

namespace vt::hive {

class PheromoneField {
 public:
  static constexpr size_t kChannels = 9;
  using Readings = std::array<double, kChannels>;
  // source market -> (neighbour market, relationship weight)
  using Neighbors = std::unordered_map<std::string, std::vector<std::pair<std::string, double>>>;
  // agent -> markets it trades
  using AgentMarkets = std::unordered_map<std::string, std::vector<std::string>>;
  using Snapshot = std::unordered_map<std::string, std::unordered_map<std::string, double>>;

  PheromoneField();
  PheromoneField(PheromoneField&&) noexcept = default;

  // The fixed settings of channel `i` (0..8, in channel order).
  const ChannelConfig& channel_config(size_t i) const { return cfg_[i]; }

  void deposit(const std::string& market_id, PheromoneChannel channel, double amount, double agent_fitness,
               double avg_fitness);
  void evaporate(double dt);
  MarketPheromones sense(const std::string& market_id);
  Snapshot snapshot();
  void clear();
  std::vector<std::string> crowded_markets(double threshold);
  std::vector<std::string> opportunity_markets(double threshold);
  double aggregate_toxicity();
  double aggregate_opportunity();

  void diffuse(const Neighbors& neighbors);
  void update_crowding(const AgentMarkets& agent_markets, uint64_t max_per_market);
  // Evaporation, diffusion and the crowding update, each under its own lock.
  void tick(double dt, const Neighbors& neighbors, const AgentMarkets& agent_markets, uint64_t max_per_market);

 private:
  class Lock;
  std::vector<std::string> markets_above(size_t channel, double threshold);
  double mean_of(size_t channel);

  std::array<ChannelConfig, kChannels> cfg_;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool poisoned_ = false;
  std::unordered_map<std::string, Readings> markets_;
};

}  // namespace vt::hive
