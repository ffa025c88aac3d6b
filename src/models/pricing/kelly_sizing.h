/*
 * Declares stateless sizing functions on plain doubles. Some return a share of bankroll and others
 * a number of contracts, so the results aren't interchangeable.
 */
#pragma once
// Kelly sizing of binary contracts: fractions, contract counts and the
// risk-free opportunity cost of locked capital.
#include <vector>

namespace vt::kelly_sizing {

// The fraction is 0 unless the probability is above the price; kelly_no needs it below.
double kelly(double prob, double market_price);
double kelly_no(double prob, double market_price);
double fractional_kelly(double prob, double market_price, double fraction);
double kelly_size(double prob, double market_price, double bankroll, double fraction, double max_size);
// The result has one entry per pair, in input order, including the zeros for markets without an
// edge.
std::vector<double> multi_kelly(std::vector<double> probs, std::vector<double> prices, double max_total);
double liquidity_adjusted_kelly(double prob, double market_price, double bankroll, double fraction,
                                double available_liquidity, double max_size);
double edge(double prob, double market_price);
double yield_adjusted_kelly(double prob, double price, double rfr, double duration_days, double fraction);
double opportunity_cost(double notional, double rfr, double duration_days);
// This is opportunity_cost for a notional of 1.
double breakeven_edge(double rfr, double duration_days);
double yield_adjusted_kelly_size(double prob, double price, double rfr, double duration_days, double bankroll,
                                 double fraction, double max_size);

}  // namespace vt::kelly_sizing
