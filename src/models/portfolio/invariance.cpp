/*
 * Computes trading measures from dollar volume and volatility, built on W = dollar volume times
 * volatility to the power 2/3. The single-measure functions answer unusable input with 0 or false,
 * while invariance_analysis throws ValueError and derives its five fields from one W. Calls share
 * no state.
 */
#include "models/portfolio/invariance.h"

#include <cmath>

#include "util/error.h"

namespace vt::invariance {
namespace {

constexpr double kTwoThirds = 2.0 / 3.0;

bool usable(double x) { return std::isfinite(x) && x > 0.0; }
double fin(double x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace

double trading_activity(double dollar_volume, double volatility) {
  if (!usable(dollar_volume) || !usable(volatility)) return 0.0;
  return fin(dollar_volume * std::pow(volatility, kTwoThirds));
}

double invariant_bet_size(double dollar_volume, double volatility, uint64_t n_trades) {
  // With volume 1e6, volatility 0.001 and 10 trades, W is 1e6 * 0.01 = 1e4, and 1000 to the power
  // 2/3 gives 100.
  if (!usable(dollar_volume) || !usable(volatility) || n_trades == 0) return 0.0;
  double W = std::pow(volatility, kTwoThirds) * dollar_volume;
  return fin(std::pow(W / double(n_trades), kTwoThirds));
}

double kyle_obizhaeva_impact(double trade_size, double dollar_volume, double volatility) {
  if (!usable(trade_size) || !usable(dollar_volume) || !usable(volatility)) return 0.0;
  double W = dollar_volume * std::pow(volatility, kTwoThirds);
  // If W underflows to 0 the quotient is infinite, and fin turns the result into 0.
  return fin(std::sqrt(trade_size / W) * volatility);
}

bool is_informed_trade(double trade_size, double dollar_volume, double volatility, double threshold) {
  if (!usable(trade_size) || !usable(dollar_volume) || !usable(volatility)) return false;
  double b = std::pow(std::pow(volatility, kTwoThirds) * dollar_volume, kTwoThirds);
  // The powers can overflow or underflow even for usable inputs; without a finite positive b no
  // trade is flagged.
  if (!usable(b)) return false;
  return trade_size > b * threshold;
}

InvarianceResult invariance_analysis(double dollar_volume, double volatility, uint64_t n_trades,
                                     double avg_trade_size) {
  if (dollar_volume <= 0 || volatility <= 0 || n_trades == 0 || avg_trade_size <= 0)
    throw ValueError("all inputs must be positive and n_trades > 0");
  // NaN passes the comparisons above, since each is false for it, and is caught here.
  if (!std::isfinite(dollar_volume) || !std::isfinite(volatility) || !std::isfinite(avg_trade_size))
    throw ValueError("inputs must be finite");
  double s = std::pow(volatility, kTwoThirds);
  double W = dollar_volume * s;
  double B = std::pow(W / double(n_trades), kTwoThirds);
  double normal = std::pow(W, kTwoThirds);
  double ratio = B > 0 ? avg_trade_size / B : 0.0;
  // The score is 1 when the average trade equals B and falls equally for ratios 2 and 0.5, both
  // giving 1 / (1 + 0.693) = 0.59.
  double eff = ratio > 0 ? 1.0 / (1.0 + std::abs(std::log(ratio))) : 0.0;
  double impact = volatility * std::sqrt(avg_trade_size / W);
  return InvarianceResult{fin(W), fin(B), fin(normal), fin(impact), fin(eff)};
}

}  // namespace vt::invariance
