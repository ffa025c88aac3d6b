/*
 * Declares stateless functions that measure trading activity, bet size and impact from dollar
 * volume and volatility, and a struct that gathers such measures from one combined call.
 */
#pragma once
// Market-microstructure invariance: trading activity, bet size and price impact.
#include <cstdint>

namespace vt::invariance {

struct InvarianceResult {
  double trading_activity = 0.0;
  double bet_size = 0.0;
  double normal_trade_size = 0.0;
  double impact_per_bet = 0.0;
  double market_efficiency_score = 0.0;
};

double trading_activity(double dollar_volume, double volatility);
double invariant_bet_size(double dollar_volume, double volatility, uint64_t n_trades);
double kyle_obizhaeva_impact(double trade_size, double dollar_volume, double volatility);
// threshold multiplies the bet size computed for a single trade, and the comparison is strict.
bool is_informed_trade(double trade_size, double dollar_volume, double volatility, double threshold);
InvarianceResult invariance_analysis(double dollar_volume, double volatility, uint64_t n_trades,
                                     double avg_trade_size);

}  // namespace vt::invariance
