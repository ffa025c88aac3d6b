/*
 * Turns call prices into a probability density by taking their second difference over strike,
 * growing it by e^(rt) and normalising it to unit mass. The probability functions rebuild that
 * density on every call and integrate its upper tail; below and between are derived from above.
 * The edge and premium functions are independent of the strip and work on probabilities that the
 * caller supplies. Strikes are expected in ascending order, as nothing here sorts them.
 */
#include "models/pricing/breeden_litzenberger.h"

#include <cmath>

#include "util/numtext.h"

namespace vt::breeden_litzenberger {
namespace {

// NaN fails both comparisons and passes through, which is why callers check for finiteness
// afterwards.
double clamp(double x, double lo, double hi) {
  double v = x < lo ? lo : x;
  return v > hi ? hi : v;
}
double fin(double x) { return std::isfinite(x) ? x : 0.0; }

RiskNeutralDensity build(const std::vector<double>& K, const std::vector<double>& C, double r, double t) {
  size_t n = K.size() < C.size() ? K.size() : C.size();
  // A second difference needs three points. The strikes come back untrimmed here, whereas the
  // normal path cuts them to n.
  if (n < 3) return {K, std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), 0.0, 0.0};
  double growth = std::exp(r * t);
  std::vector<double> f(n, 0.0);
  // The end strikes have no neighbour on one side, so their density stays zero. With r = 0,
  // strikes 90, 100, 110 and calls 12, 5, 1 give (1 - 10 + 12) / 100 = 0.03 at 100.
  for (size_t i = 1; i + 1 < n; ++i) {
    if (K[i + 1] - K[i - 1] > 1e-15) {
      double gaps = (K[i] - K[i - 1]) * (K[i + 1] - K[i]);
      double v = (C[i + 1] - 2.0 * C[i] + C[i - 1]) * growth / (gaps > 1e-15 ? gaps : 1e-15);
      // A negative butterfly price would mean negative probability, so it is cut to zero, as is
      // NaN.
      f[i] = (v < 0.0 || std::isnan(v)) ? 0.0 : v;
    }
  }
  double mass = 0.0;
  for (size_t i = 1; i < n; ++i) mass += (f[i - 1] + f[i]) * 0.5 * (K[i] - K[i - 1]);
  std::vector<double> p(n, 0.0);
  // In the example the trapezoid mass is 0.3, so the peak becomes 0.1. A strip without curvature
  // keeps an all-zero density and cdf.
  if (mass > 1e-15)
    for (size_t i = 0; i < n; ++i) p[i] = fin(f[i] / mass);
  std::vector<double> cdf(n, 0.0);
  for (size_t i = 1; i < n; ++i) cdf[i] = cdf[i - 1] + (p[i - 1] + p[i]) * 0.5 * (K[i] - K[i - 1]);
  // Rescaling makes the last cdf entry 1 despite rounding.
  if (cdf[n - 1] > 0.0) {
    double s = 1.0 / cdf[n - 1];
    for (auto& c : cdf) c *= s;
  }
  double mean = 0.0, second = 0.0;
  for (size_t i = 1; i < n; ++i) {
    // Each interval puts its mass at its midpoint: the example has 0.5 at 95 and 0.5 at 105, hence
    // mean 100 and variance 25.
    double a = (p[i - 1] + p[i]) * 0.5, m = (K[i - 1] + K[i]) * 0.5, w = K[i] - K[i - 1];
    mean += w * a * m;
    second += w * a * (m * m);
  }
  double var = second - mean * mean;
  // Rounding can push the difference slightly below zero.
  var = var > 0.0 ? var : 0.0;
  return {std::vector<double>(K.begin(), K.begin() + long(n)), std::move(p), std::move(cdf), fin(mean), fin(var)};
}

// Probability mass above h: interpolated density in the interval holding h,
// trapezoids above it. The second element tells whether the strip was usable.
double above(const std::vector<double>& K, const std::vector<double>& C, double h, double r, double t, bool& usable) {
  RiskNeutralDensity d = build(K, C, r, t);
  size_t n = K.size() < C.size() ? K.size() : C.size();
  usable = n >= 3;
  if (!usable) return 0.0;
  const auto& p = d.densities;
  double sum = 0.0;
  for (size_t i = 1; i < n; ++i) {
    if (h >= K[i]) continue;
    // Integration starts at h inside the interval that holds it, and at the left strike in those
    // above.
    double lo = std::isnan(K[i - 1]) ? h : (h > K[i - 1] ? h : K[i - 1]);
    double w = K[i] - lo;
    if (w <= 0.0) continue;
    double span = K[i] - K[i - 1];
    double phi = std::fabs(span) > 1e-15 ? (lo - K[i - 1]) / span : 0.0;
    // For h = 105 in the example, the density halfway from 0.1 to 0 is 0.05, and the tail is 5 *
    // 0.05 / 2 = 0.125.
    double at = p[i - 1] + phi * (p[i] - p[i - 1]);
    sum += w * (at + p[i]) * 0.5;
  }
  if (std::isnan(sum)) return 0.0;
  return clamp(sum, 0.0, 1.0);
}

}  // namespace

RiskNeutralDensity risk_neutral_density(std::vector<double> strikes, std::vector<double> call_prices, double r,
                                        double t) {
  return build(strikes, call_prices, r, t);
}

double implied_probability_above(std::vector<double> strikes, std::vector<double> call_prices, double threshold,
                                 double r, double t) {
  bool usable;
  return above(strikes, call_prices, threshold, r, t, usable);
}

double implied_probability_below(std::vector<double> strikes, std::vector<double> call_prices, double threshold,
                                 double r, double t) {
  bool usable;
  // With fewer than three points the mass above is 0, so this returns 1.
  return 1.0 - above(strikes, call_prices, threshold, r, t, usable);
}

double implied_probability_between(std::vector<double> strikes, std::vector<double> call_prices, double lower,
                                   double upper, double r, double t) {
  bool usable;
  double a = above(strikes, call_prices, lower, r, t, usable);
  double b = above(strikes, call_prices, upper, r, t, usable);
  // Bounds given in reverse order produce a negative difference, which becomes 0.
  double v = clamp(a - b, 0.0, 1.0);
  return std::isfinite(v) ? v : 0.0;
}

CrossAssetEdge cross_asset_edge(double option_prob, double market_price, double transaction_cost) {
  double p = clamp(option_prob, 0.0, 1.0);
  double m = clamp(market_price, 0.0, 1.0);
  double cost = clamp(transaction_cost, 0.0, 1.0);
  double raw = p - m;
  double adjusted;
  // The cost shrinks the edge towards zero without letting it change sign. Probability 0.6 against
  // price 0.5 at cost 0.03 leaves 0.07; an edge of 0.02 at cost 0.04 leaves 0.
  if (raw > 0.0) {
    double v = raw - cost;
    adjusted = v > 0.0 ? v : 0.0;
  } else {
    double v = raw + cost;
    adjusted = v < 0.0 ? v : 0.0;
  }
  double confidence;
  if (cost > 1e-10) {
    // Confidence is the edge in units of cost, capped at 1: 0.02 against 0.04 gives 0.5.
    double q = std::fabs(raw) / cost;
    confidence = q < 1.0 ? q : 1.0;
  } else {
    confidence = std::fabs(raw) > 1e-10 ? 1.0 : 0.0;
  }
  return {p, m, fin(raw), fin(adjusted), fin(confidence)};
}

double risk_premium_adjustment(double option_prob, double market_price, double historical_ratio) {
  // Weight 0 returns the market price, 1 the option probability, and values up to 2 extrapolate
  // past it: 0.6 and 0.5 at weight 2 give 0.7.
  double w = clamp(historical_ratio, 0.0, 2.0);
  double p = clamp(option_prob, 0.0, 1.0), m = clamp(market_price, 0.0, 1.0);
  double v = clamp(w * p + (1.0 - w) * m, 0.0, 1.0);
  return std::isfinite(v) ? v : 0.0;
}

std::string density_repr(const RiskNeutralDensity& d) {
  return "RiskNeutralDensity(n=" + std::to_string(d.strikes.size()) + ", mean=" + vt::num::fixed(d.mean, 4) +
         ", var=" + vt::num::fixed(d.variance, 4) + ")";
}

std::string edge_repr(const CrossAssetEdge& e) {
  using vt::num::fixed;
  return "CrossAssetEdge(implied=" + fixed(e.option_implied_prob, 4) + ", market=" + fixed(e.market_price, 4) +
         ", edge=" + fixed(e.raw_edge, 4) + ", conf=" + fixed(e.confidence, 4) + ")";
}

}  // namespace vt::breeden_litzenberger
