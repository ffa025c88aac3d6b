/*
 * Two stages that the caller joins: a strike and call-price strip yields a density or a
 * probability, and that probability can then be passed with a market price to cross_asset_edge or
 * risk_premium_adjustment. Rate r and time t must use matching units, since they enter as the
 * product r * t.
 */
#pragma once
// Risk-neutral densities read from a strip of call prices, the probabilities
// they imply, and their comparison with a prediction-market price.
#include <string>
#include <vector>

namespace vt::breeden_litzenberger {

struct RiskNeutralDensity {
  // Parallel arrays, one entry per strike; cdf runs from 0 to 1 when the strip yields any mass.
  std::vector<double> strikes, densities, cdf;
  double mean, variance;
};
struct CrossAssetEdge {
  // Edges are option minus market, so a positive one means the options imply the higher
  // probability; adjusted_edge is net of cost.
  double option_implied_prob, market_price, raw_edge, adjusted_edge, confidence;
};

RiskNeutralDensity risk_neutral_density(std::vector<double> strikes, std::vector<double> call_prices, double r,
                                        double t);
double implied_probability_above(std::vector<double> strikes, std::vector<double> call_prices, double threshold,
                                 double r, double t);
double implied_probability_below(std::vector<double> strikes, std::vector<double> call_prices, double threshold,
                                 double r, double t);
double implied_probability_between(std::vector<double> strikes, std::vector<double> call_prices, double lower,
                                   double upper, double r, double t);
CrossAssetEdge cross_asset_edge(double option_prob, double market_price, double transaction_cost);
double risk_premium_adjustment(double option_prob, double market_price, double historical_ratio);

std::string density_repr(const RiskNeutralDensity& d);
std::string edge_repr(const CrossAssetEdge& e);

}  // namespace vt::breeden_litzenberger
