#pragma once
// Monte Carlo simulation of a portfolio of YES/NO prediction-market positions.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vt::simulation {

struct SimPosition {
  std::string market_id;
  std::string side;  // lower case; "yes" is a YES holding, anything else NO
  double size = 0.0;
  double entry_price = 0.0;
  double current_price = 0.0;  // read as the probability of YES, within [0.001, 0.999]
};

struct SimulationResult {
  double mean_pnl = 0.0;
  double median_pnl = 0.0;
  double std_dev = 0.0;
  double var_95 = 0.0;
  double var_99 = 0.0;
  double cvar_95 = 0.0;
  double max_loss = 0.0;
  double max_gain = 0.0;
  double win_probability = 0.0;
  std::vector<double> scenario_pnl;                   // sorted ascending
  std::vector<std::pair<double, double>> percentiles;  // (level, value)
};

// Validates the numbers and clamps the current price; `side_lower` is the side
// text already lower-cased by the caller.
SimPosition make_position(std::string market_id, std::string side_lower, double size, double entry_price,
                          double current_price);

SimulationResult monte_carlo(const std::vector<SimPosition>& positions, uint64_t scenarios,
                             const std::optional<std::vector<std::vector<double>>>& correlation_matrix,
                             std::optional<uint64_t> seed);

std::string repr(const SimPosition& p);
std::string repr(const SimulationResult& r);

}  // namespace vt::simulation
