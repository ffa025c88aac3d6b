/*
 * Declares the records and free functions for index construction. A weighting function supplies
 * the weights, which then go with prices into the level or the arbitrage signal. The records are
 * plain aggregates that the implementation fills by position, so reordering their fields would
 * silently swap values of the same type.
 */
#pragma once
// Synthetic indices over baskets of markets: weights, levels, rebalancing,
// tracking error and index arbitrage signals.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::index {

// No function declared here takes this enum; a caller picks a scheme by calling its function.
enum class WeightingMethod : uint8_t { Equal = 0, InverseVol = 1, Liquidity = 2, Custom = 3 };

struct IndexWeight {
  std::string market_id;
  double weight;
};
// num_components counts the price and weight pairs considered, even when total_weight is 0 and
// level is just the base.
struct IndexLevel {
  double level, timestamp;
  uint64_t num_components;
  double total_weight;
};
struct IndexRebalanceAction {
  std::string market_id;
  double current_weight, target_weight, delta;
};
// deviation is index_level minus fair_level, so it's positive when the index stands above its
// basket.
struct IndexArbSignal {
  double index_level, fair_level, deviation, signal_strength;
};

IndexWeight make_index_weight(std::string market_id, double weight);
IndexLevel compute_index_level(std::vector<double> prices, std::vector<double> weights, double base_level);
std::vector<double> compute_weights_equal(uint64_t n);
std::vector<double> compute_weights_inverse_vol(std::vector<double> volatilities);
std::vector<double> compute_weights_liquidity(std::vector<double> volumes);
std::vector<IndexRebalanceAction> rebalance_weights(std::vector<std::string> market_ids,
                                                    std::vector<double> current_weights,
                                                    std::vector<double> target_weights);
double index_tracking_error(std::vector<double> portfolio_returns, std::vector<double> index_returns);
IndexArbSignal index_arb_signal(double index_level, std::vector<double> prices, std::vector<double> weights,
                                double threshold);

std::string weight_repr(const IndexWeight& w);
std::string level_repr(const IndexLevel& l);
std::string action_repr(const IndexRebalanceAction& a);
std::string signal_repr(const IndexArbSignal& s);

}  // namespace vt::index
