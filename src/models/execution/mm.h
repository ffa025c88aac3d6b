/*
 * Declares free functions with no state, where an estimator's result can serve as the volatility
 * argument of the pricing functions. Volatility and time_horizon must use the same time unit,
 * since they are multiplied together.
 */
#pragma once
// Inventory-aware quoting arithmetic and the volatility estimators that feed it.
#include <cstdint>
#include <utility>
#include <vector>

namespace vt::mm {

double reservation_price(double mid, double inventory, double gamma, double volatility, double time_horizon);
double optimal_spread(double volatility, double inventory, double gamma, double kappa, double time_horizon);
double competitive_spread(double base_spread, double book_spread, double book_imbalance, double aggression);
// Returns the bid size first, then the ask size.
std::pair<double, double> mm_size(double base_size, double inventory, double max_position, double fill_rate,
                                  double skew_factor);
double toxicity_adjusted_spread(double base_spread, double vpin, double sensitivity);

// Adjacent prices are one period apart; pass annualize as false when that period is not a day.
double estimate_volatility(std::vector<double> prices, bool annualize);
double parkinson_vol(std::vector<double> highs, std::vector<double> lows, bool annualize);
double garman_klass_vol(std::vector<double> opens, std::vector<double> highs, std::vector<double> lows,
                        std::vector<double> closes, bool annualize);
double yang_zhang_vol(std::vector<double> opens, std::vector<double> highs, std::vector<double> lows,
                      std::vector<double> closes, bool annualize);
double ewma_vol(std::vector<double> prices, uint64_t span, bool annualize);
// Oldest window first; empty when window is below 2 or there are too few prices to fill one.
std::vector<double> rolling_vol(std::vector<double> prices, uint64_t window, bool annualize);

}  // namespace vt::mm
