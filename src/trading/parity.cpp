/*
 * Computes parity deviations, arbitrage records and pairs-trading statistics from the numbers
 * passed in, without shared state. The detect functions work out a gross edge, take off fees and
 * return nothing when their rule finds no opportunity; the cross-exchange rule alone also returns
 * records whose net edge is not positive. The last two functions belong together:
 * cointegration_test produces the residuals that spread_zscore can then score. Many comparisons
 * are written so that a NaN falls on the side of no result.
 */
#include "trading/parity.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/error.h"
#include "util/numtext.h"

namespace vt {

using num::fixed;

std::string ParityResult::repr() const {
  return "ParityResult(" + market_id + " yes=" + fixed(yes_price, 4) + " no=" + fixed(no_price, 4) +
         " dev=" + fixed(deviation, 4) + " violation=" + num::boolean(is_violation) + ")";
}

std::string ArbitrageOpportunity::repr() const {
  return "ArbitrageOpportunity(" + market_id + " buy@" + buy_exchange + "=" + fixed(buy_price, 4) + " sell@" +
         sell_exchange + "=" + fixed(sell_price, 4) + " edge=" + fixed(raw_edge, 4) + " net=" + fixed(net_edge, 4) +
         " size=" + fixed(max_size, 1) + ")";
}

std::string EventArbitrageOpportunity::repr() const {
  return "EventArbitrageOpportunity(event='" + event_id + "' sum=" + fixed(price_sum, 4) +
         " overround=" + fixed(overround, 4) + " dir=" + direction + " edge=" + fixed(net_edge, 4) + ")";
}

std::string ParityArbitrageOpportunity::repr() const {
  return "ParityArbitrageOpportunity(" + market_id + " yes_ask=" + fixed(yes_ask, 4) + " no_ask=" +
         fixed(no_ask, 4) + " cost=" + fixed(total_cost, 4) + " edge=" + fixed(net_edge, 4) + ")";
}

std::string LatencyArbOpportunity::repr() const {
  return "LatencyArbOpportunity(dir=" + direction + " expected=" + fixed(expected_price, 4) +
         " market=" + fixed(market_price, 4) + " edge=" + fixed(edge, 4) + " stale=" + fixed(staleness_ms, 0) +
         "ms)";
}

ParityResult check_parity(const std::string& market_id, const std::string& exchange, double yes_price,
                          double no_price, double threshold) {
  ParityResult r;
  r.market_id = market_id;
  r.exchange = exchange;
  r.yes_price = yes_price;
  r.no_price = no_price;
  // A missing or infinite price makes the deviation unknown, so it is reported as NaN and never as
  // a violation.
  if (!std::isfinite(yes_price) || !std::isfinite(no_price)) {
    r.deviation = std::nan("");
    r.is_violation = false;
  } else {
    // Prices of 0.55 and 0.48 sum to 1.03 and deviate by 0.03; a sum of 0.97 deviates just as
    // much.
    r.deviation = std::fabs(yes_price + no_price - 1.0);
    r.is_violation = r.deviation > threshold;
  }
  return r;
}

std::optional<ArbitrageOpportunity> detect_cross_exchange_arbitrage(const std::string& market_id, const ArbQuote& a,
                                                                    const ArbQuote& b, double max_size) {
  double up = b.bid - a.ask;    // buy on a, sell on b
  double down = a.bid - b.ask;  // buy on b, sell on a
  ArbitrageOpportunity o;
  o.market_id = market_id;
  // The two edges add up to both quotes' bid minus ask, so both can be positive only if a quote is
  // itself crossed. The larger edge then wins, and a tie goes to buying on b.
  if (up > 0 && up > down) {
    o.buy_exchange = a.exchange;
    o.sell_exchange = b.exchange;
    o.buy_price = a.ask;
    o.sell_price = b.bid;
    o.raw_edge = up;
    // Fees are a share of each leg's price. Buying at 0.40 and selling at 0.45 with both rates
    // 0.02 costs 0.017, which leaves 0.033 of the raw 0.05.
    o.net_edge = up - (b.bid * b.fee_rate + a.ask * a.fee_rate);
  } else if (down > 0) {
    o.buy_exchange = b.exchange;
    o.sell_exchange = a.exchange;
    o.buy_price = b.ask;
    o.sell_price = a.bid;
    o.raw_edge = down;
    o.net_edge = down - (a.bid * a.fee_rate + b.ask * b.fee_rate);
  } else {
    return std::nullopt;
  }
  o.max_size = max_size;
  o.is_executable = o.net_edge > 0 && max_size > 0;
  return o;
}

std::optional<EventArbitrageOpportunity> detect_event_arbitrage(const std::string& event_id,
                                                                const std::string& exchange,
                                                                const std::vector<double>& prices, double fee_rate) {
  // An event without prices has nothing to trade (its empty sum would read as a full edge).
  if (prices.empty()) return std::nullopt;
  double sum = -0.0;
  for (double p : prices) sum += p;
  double overround = sum - 1.0;
  // The rate is a flat amount per outcome, as each outcome is one leg. Three prices of 0.30 sum to
  // 0.90, so the overround is -0.10; a rate of 0.01 costs 0.03 and leaves a net edge of 0.07 for
  // "buy_all".
  double fees = fee_rate * double(prices.size());
  // Fees that exactly equal the gap leave nothing to earn. A NaN passes this comparison and is
  // stopped by the check on the net edge below.
  if (fees >= std::fabs(overround)) return std::nullopt;
  EventArbitrageOpportunity o;
  double edge;
  if (overround < 0) {
    o.direction = "buy_all";
    edge = std::fabs(overround);
  } else {
    o.direction = "sell_all";
    edge = overround;
  }
  double net = edge - fees;
  // Only a positive edge is an opportunity (a NaN edge is none).
  if (!(net > 0)) return std::nullopt;
  o.event_id = event_id;
  o.exchange = exchange;
  o.price_sum = sum;
  o.overround = overround;
  o.net_edge = net;
  o.is_executable = true;
  return o;
}

std::optional<ParityArbitrageOpportunity> detect_parity_arbitrage(const std::string& market_id,
                                                                  const std::string& exchange, double yes_ask,
                                                                  double no_ask, double fee_rate, double max_size) {
  // Both legs must be buyable: finite, positive asks.
  if (!std::isfinite(yes_ask) || !(yes_ask > 0)) return std::nullopt;
  if (!std::isfinite(no_ask) || !(no_ask > 0)) return std::nullopt;
  double total = yes_ask + no_ask;
  double raw = 1.0 - total;
  // One flat fee for each of the two legs: asks of 0.45 and 0.50 cost 0.95, and a fee rate of 0.01
  // reduces the raw edge of 0.05 to 0.03.
  double net = raw - 2.0 * fee_rate;
  if (!(net > 0)) return std::nullopt;
  ParityArbitrageOpportunity o;
  o.market_id = market_id;
  o.exchange = exchange;
  o.yes_ask = yes_ask;
  o.no_ask = no_ask;
  o.total_cost = total;
  o.raw_edge = raw;
  o.net_edge = net;
  o.max_size = max_size;
  // The net edge is known to be positive here, so max_size decides the flag.
  o.is_executable = net > 0 && max_size > 0;
  return o;
}

std::optional<LatencyArbOpportunity> detect_latency_arbitrage(double ref_price, double ref_anchor, double bid,
                                                              double ask, double staleness_ms, double sensitivity,
                                                              double min_age_ms, double min_edge, double fee_rate) {
  if (!std::isfinite(ref_price) || !std::isfinite(ref_anchor) || !std::isfinite(bid) || !std::isfinite(ask))
    return std::nullopt;
  if (staleness_ms < min_age_ms) return std::nullopt;
  double change = ref_price - ref_anchor;
  // The mid is moved by the reference change times the sensitivity. With bid 0.48, ask 0.52, a
  // change of 10 and a sensitivity of 0.01, the expected price is 0.50 + 0.10 = 0.60.
  double expected = (bid + ask) * 0.5 + sensitivity * change;
  // Clamp into [0.01, 0.99]; a NaN expectation stays NaN and matches no rule below.
  if (!std::isnan(expected)) expected = std::min(0.99, std::max(0.01, expected));
  LatencyArbOpportunity o;
  // min_edge is a hurdle only and is not taken off the reported edge. Expecting 0.60 against an
  // ask of 0.52, with a fee of 0.01 and a min_edge of 0.02, clears 0.55 and reports 0.07.
  if (expected > fee_rate + ask + min_edge) {
    o.direction = "buy";
    o.market_price = ask;
    o.edge = expected - ask - fee_rate;
  } else if (bid - fee_rate - min_edge > expected) {
    o.direction = "sell";
    o.market_price = bid;
    o.edge = bid - expected - fee_rate;
  } else {
    return std::nullopt;
  }
  o.expected_price = expected;
  o.staleness_ms = staleness_ms;
  o.ref_price_change = change;
  return o;
}

std::tuple<double, std::vector<double>, double> cointegration_test(const std::vector<double>& prices_a,
                                                                   const std::vector<double>& prices_b) {
  if (prices_a.size() != prices_b.size())
    throw ValueError("prices_a and prices_b must have the same length");
  const size_t n = prices_a.size();
  if (n < 5) throw ValueError("need at least 5 observations for cointegration test");
  for (double v : prices_a)
    if (!std::isfinite(v)) throw ValueError("price series contain non-finite values");
  for (double v : prices_b)
    if (!std::isfinite(v)) throw ValueError("price series contain non-finite values");

  double sa = 0.0, sb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    sa += prices_a[i];
    sb += prices_b[i];
  }
  const double mean_a = sa / double(n);
  const double mean_b = sb / double(n);
  double sab = 0.0, sbb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double db = prices_b[i] - mean_b;
    sab += (prices_a[i] - mean_a) * db;
    sbb += db * db;
  }
  // A flat prices_b determines no slope, and the division below would blow up.
  if (sbb < 1e-30) throw ValueError("prices_b has zero variance");
  const double beta = sab / sbb;

  std::vector<double> resid(n);
  // The regression's intercept is not subtracted, so the residuals keep a constant offset. The
  // test below has its own constant and spread_zscore subtracts the window's mean, so neither
  // depends on that offset.
  for (size_t i = 0; i < n; ++i) resid[i] = prices_a[i] - beta * prices_b[i];

  // Dickey-Fuller regression with a constant and no lagged differences:
  // diff(r)_t = c + gamma * r_(t-1).
  const size_t m = n - 1;
  double sy = 0.0, sx = 0.0;
  for (size_t t = 1; t < n; ++t) {
    sy += resid[t] - resid[t - 1];
    sx += resid[t - 1];
  }
  const double mean_y = sy / double(m);
  const double mean_x = sx / double(m);
  double sxy = 0.0, sxx = 0.0;
  for (size_t t = 1; t < n; ++t) {
    double dx = resid[t - 1] - mean_x;
    sxy += dx * ((resid[t] - resid[t - 1]) - mean_y);
    sxx += dx * dx;
  }
  const double neg_inf = -std::numeric_limits<double>::infinity();
  // Lagged residuals that do not vary leave gamma undefined. This happens when prices_a is an
  // exact linear function of prices_b, and it is reported as the strongest possible statistic.
  if (sxx < 1e-30) return {beta, std::move(resid), neg_inf};
  const double gamma = sxy / sxx;
  const double c = mean_y - gamma * mean_x;
  double ssr = 0.0;
  for (size_t t = 1; t < n; ++t) {
    double e = (resid[t] - resid[t - 1]) - (gamma * resid[t - 1] + c);
    ssr += e * e;
  }
  // Two coefficients, gamma and c, are estimated from the m differences: 5 observations give 4
  // differences and 2 degrees of freedom.
  const double dof = double(std::max<size_t>(m >= 2 ? m - 2 : 0, 1));
  const double se = std::sqrt(ssr / dof / sxx);
  // A more negative value means stronger pull back to the mean. It has the form of a t-ratio but
  // does not follow Student's t distribution, so the usual t tables do not apply. A near-zero
  // standard error means a perfect fit and gives minus infinity, whatever the sign of gamma.
  const double stat = se < 1e-30 ? neg_inf : gamma / se;
  return {beta, std::move(resid), stat};
}

double spread_zscore(const std::vector<double>& residuals, uint64_t lookback) {
  const size_t n = residuals.size();
  if (n == 0 || lookback == 0) return 0.0;
  const size_t k = lookback < n ? size_t(lookback) : n;
  // The sample deviation divides by k - 1, so a single residual has no score.
  if (k < 2) return 0.0;
  const size_t start = n - k;
  double sum = 0.0;
  for (size_t i = start; i < n; ++i) sum += residuals[i];
  const double mean = sum / double(k);
  double ss = 0.0;
  for (size_t i = start; i < n; ++i) {
    double d = residuals[i] - mean;
    ss += d * d;
  }
  const double sd = std::sqrt(ss / double(k - 1));
  // A practically flat window would turn rounding noise into a huge score, so it scores 0.
  if (sd < 1e-12) return 0.0;
  // The last residual is part of its own window: residuals 1, 2, 3 with a lookback of 3 have mean
  // 2 and deviation 1, which scores 1.
  return (residuals[n - 1] - mean) / sd;
}

}  // namespace vt
