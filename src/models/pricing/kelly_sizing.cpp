/*
 * Turns a probability estimate and a contract price into a share of bankroll, then into a number
 * of contracts. The fraction functions rest on one market check and return 0 when there is no
 * edge. The sizing functions scale that fraction, divide by price and apply the caps. Bad numbers
 * mostly end as a zero position, while the raw edge and the plain fractional Kelly let a NaN
 * through. Nothing is stored between calls.
 */
#include "models/pricing/kelly_sizing.h"

#include <cmath>

namespace vt::kelly_sizing {
namespace {

bool finite(double x) { return std::isfinite(x); }

// Fraction clamped to [0, 1]; a NaN stays NaN.
double clamp_fraction(double f) {
  double v = f < 0.0 ? 0.0 : f;
  return v > 1.0 ? 1.0 : v;
}

// min(x, m) that ignores a NaN operand on the cap side; a NaN x gives m.
double cap(double x, double m) {
  if (std::isnan(x)) return m;
  if (std::isnan(m)) return x;
  return m < x ? m : x;
}

// NaN fails the comparison, so it becomes 0 just like a negative value.
double pos(double x) { return x > 0.0 ? x : 0.0; }

// The price must lie strictly inside (0, 1) because the two formulas divide by 1 - price and by
// price. The probability may be exactly 0 or 1.
bool usable_market(double p, double price) {
  if (!finite(p) || !finite(price)) return false;
  if (price <= 0.0 || price >= 1.0) return false;
  if (p < 0.0 || p > 1.0) return false;
  return true;
}

double kelly_yes(double p, double price) {
  if (!usable_market(p, price) || p <= price) return 0.0;
  // Probability 0.6 at price 0.5 gives 0.1 / 0.5 = 0.2 of bankroll.
  return (p - price) / (1.0 - price);
}

double kelly_no_side(double p, double price) {
  if (!usable_market(p, price) || p >= price) return 0.0;
  // The mirror case, with price as the divisor: probability 0.3 at price 0.4 gives 0.25.
  return (price - p) / price;
}

// A size is only ever computed from finite inputs: a NaN or infinite price,
// probability, fraction or bankroll means no position rather than the cap.
bool sizing_inputs_finite(double prob, double price, double bankroll, double fraction) {
  return finite(prob) && finite(price) && finite(bankroll) && finite(fraction);
}

}  // namespace

double edge(double prob, double market_price) { return prob - market_price; }

double kelly(double prob, double market_price) { return kelly_yes(prob, market_price); }

double kelly_no(double prob, double market_price) { return kelly_no_side(prob, market_price); }

double fractional_kelly(double prob, double market_price, double fraction) {
  return kelly_yes(prob, market_price) * clamp_fraction(fraction);
}

double kelly_size(double prob, double market_price, double bankroll, double fraction, double max_size) {
  // NaN passes these comparisons, so the finiteness check on the next line is still needed.
  if (market_price <= 0.0 || bankroll <= 0.0) return 0.0;
  if (!sizing_inputs_finite(prob, market_price, bankroll, fraction)) return 0.0;
  double k = kelly_yes(prob, market_price);
  // Dividing the stake by the price gives contracts. Bankroll 1000, fraction 0.5, k 0.2 and price
  // 0.5 stake 100 and buy 200 contracts.
  double s = bankroll * (clamp_fraction(fraction) * k) / market_price;
  // A NaN max_size means no cap, and a negative one ends as 0.
  return pos(cap(s, max_size));
}

std::vector<double> multi_kelly(std::vector<double> probs, std::vector<double> prices, double max_total) {
  size_t n = probs.size() < prices.size() ? probs.size() : prices.size();
  std::vector<double> f(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    f[i] = kelly_yes(probs[i], prices[i]);
    total += f[i];
  }
  // Scales all fractions by the same factor, keeping their proportions. Fractions 0.3 and 0.5
  // under a limit of 0.4 become 0.15 and 0.25; a total within the limit is left alone.
  if (total > max_total && total > 0.0) {
    double scale = max_total / total;
    for (auto& v : f) v *= scale;
  }
  return f;
}

double liquidity_adjusted_kelly(double prob, double market_price, double bankroll, double fraction,
                                double available_liquidity, double max_size) {
  if (market_price <= 0.0 || bankroll <= 0.0) return 0.0;
  if (!sizing_inputs_finite(prob, market_price, bankroll, fraction)) return 0.0;
  double k = kelly_yes(prob, market_price);
  if (available_liquidity <= 0.0) return 0.0;
  double base = pos(cap(bankroll * (clamp_fraction(fraction) * k) / market_price, max_size));
  // Protects the division below from a zero base.
  if (base <= 0.0) return 0.0;
  double q = available_liquidity / base;
  double ratio = q < 1.0 ? q : 1.0;
  // With base 200 and liquidity 50 the ratio is 0.25 and the damped size 100, which the final cap
  // then brings down to 50.
  double damped = std::sqrt(ratio) * base;
  return cap(cap(damped, max_size), available_liquidity);
}

double yield_adjusted_kelly(double prob, double price, double rfr, double duration_days, double fraction) {
  if (!finite(prob) || !finite(price) || !finite(rfr) || !finite(duration_days)) return 0.0;
  if (duration_days < 0.0) return 0.0;
  if (price <= 0.0 || price >= 1.0) return 0.0;
  if (prob < 0.0 || prob > 1.0) return 0.0;
  double k = prob > price ? (prob - price) / (1.0 - price) : 0.0;
  // Charges the simple annual rate for the days the capital is locked. With k 0.2, rate 0.05 and
  // 73 days the charge is 0.01, leaving 0.19.
  double adj = k - (rfr * duration_days) / 365.0;
  // Only the raw edge and the plain fractional Kelly pass a NaN on; a fraction
  // that will size a position answers a NaN scaling factor with no position.
  double f = clamp_fraction(fraction) * pos(adj);
  return std::isnan(f) ? 0.0 : f;
}

double opportunity_cost(double notional, double rfr, double duration_days) {
  if (!finite(notional) || !finite(rfr) || !finite(duration_days)) return 0.0;
  if (notional < 0.0 || duration_days < 0.0) return 0.0;
  // Simple interest without compounding: 1000 at 0.05 for 73 days costs 10. A negative rate is
  // accepted and gives a negative cost.
  double r = notional * rfr * duration_days / 365.0;
  return finite(r) ? r : 0.0;
}

double breakeven_edge(double rfr, double duration_days) {
  if (!finite(rfr) || !finite(duration_days) || duration_days < 0.0) return 0.0;
  double r = rfr * duration_days / 365.0;
  return finite(r) ? r : 0.0;
}

double yield_adjusted_kelly_size(double prob, double price, double rfr, double duration_days, double bankroll,
                                 double fraction, double max_size) {
  if (price <= 0.0 || bankroll <= 0.0) return 0.0;
  if (!sizing_inputs_finite(prob, price, bankroll, fraction)) return 0.0;
  // The result already includes the clamped fraction, so it mustn't be applied again below. An
  // invalid rate or duration gives 0 here and so a zero size.
  double f = yield_adjusted_kelly(prob, price, rfr, duration_days, fraction);
  return pos(cap(bankroll * f / price, max_size));
}

}  // namespace vt::kelly_sizing
