/*
 * Declares the log-odds transforms and the functions built on them. Prices go in and come out as
 * probabilities, while the inventory shift happens in log-odds. The two records are filled by
 * position, so their field order must match the implementation.
 */
#pragma once
// Quoting, greeks and P&L attribution of binary contracts in log-odds space.
#include <string>

namespace vt::logit {

struct LogitGreeks {
  double delta, gamma, theta, belief_vega;
};
// The five fields add up to the change in position value when they are finite.
struct LogitPnlAttribution {
  double directional, curvature, belief_vega_pnl, correlation_vega_pnl, residual;
};

double logit(double p);
double sigmoid(double x);
double sigmoid_prime(double x);
// Second derivative: positive for x below 0, negative above it.
double sigmoid_double_prime(double x);
double logit_reservation_price(double mid, double inventory, double gamma, double belief_vol, double t);
double logit_optimal_spread(double belief_vol, double inventory, double gamma, double kappa, double t);
LogitGreeks logit_greeks(double price, double size, bool is_yes, double t_hours, double belief_vol);
LogitPnlAttribution logit_pnl_decompose(double p_before, double p_after, double size, bool is_yes, double vol_before,
                                        double vol_after, double corr_before, double corr_after);

std::string greeks_repr(const LogitGreeks& g);
std::string attribution_repr(const LogitPnlAttribution& a);

}  // namespace vt::logit
