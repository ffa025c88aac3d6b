#pragma once
// Internal prediction markets of the swarm, and stateless fusion of agent
// signals (IC weighting, softmax expert weights, Dempster's rule).
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/records.h"

namespace vt::hive {

class ConsensusEngine {
 public:
  using FloatMap = std::unordered_map<std::string, double>;
  using ReturnsMap = std::unordered_map<std::string, std::vector<double>>;

  using IdSource = std::string (*)();

  ConsensusEngine() = default;
  // Markets take their ids from `id_source` instead of the clock (for tests).
  explicit ConsensusEngine(IdSource id_source) : next_id_(id_source) {}
  ConsensusEngine(ConsensusEngine&&) noexcept = default;

  std::string create_market(const std::string& question, double deadline);
  void submit_view(const std::string& market_id, const std::string& agent_id, double probability,
                   double confidence, double capital_weight);
  double consensus_probability(const std::string& market_id);
  std::vector<InternalMarket> active_markets();
  void expire_markets();
  // Net payout per agent; empty for an unknown or already resolved market.
  FloatMap resolve_market(const std::string& market_id, bool outcome);

  // Signal fusion: pure functions of their arguments.
  static double ic_weighted_combine(const FloatMap& signals, const FloatMap& ics);
  static FloatMap compute_expert_weights(const ReturnsMap& agent_returns, double temperature);
  static FloatMap dempster_shafer_combine(const std::vector<FloatMap>& beliefs);

 private:
  class Lock;
  // One agent's view; the capital weight is kept because every new view
  // re-pools the whole list.
  struct View {
    std::string agent_id;
    double probability;
    double confidence;
    double capital_weight;
    double stake;
  };
  struct Entry {
    InternalMarket market;
    std::vector<View> views;
  };

  static std::string clock_id();

  IdSource next_id_ = &clock_id;
  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool poisoned_ = false;
  std::unordered_map<std::string, Entry> markets_;
};

}  // namespace vt::hive
