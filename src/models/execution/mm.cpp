/*
 * Computes quoting quantities and volatility estimates as functions without shared state. The
 * quoting half shifts a mid by inventory, sets and adjusts a spread, and scales order sizes,
 * clamping inputs to their working ranges. The estimators turn prices or bars into per-period
 * volatility and multiply by the square root of 365 on request, which presumes daily data.
 * Unusable input produces a fallback number or an empty vector instead of an error, so callers see
 * 0 both for a flat market and for too little data.
 */
#include "models/execution/mm.h"

#include <algorithm>
#include <cmath>

#include "util/interrupt.h"
#include "util/window_stats.h"

namespace vt::mm {
namespace {

// Square root of the 365-day calendar of prediction markets.
constexpr double kSqrt365 = 19.1049731745428;
// Natural logarithm of 2, for the Parkinson range estimator; the next constant is 2 ln 2 - 1, the
// open-to-close weight of Garman-Klass.
constexpr double kLn2 = 0.6931471805599453;
constexpr double kTwoLn2Minus1 = 0.3862943611198906;

bool fin(double x) { return std::isfinite(x); }
bool usable(double p) { return p > 0.0 && std::isfinite(p); }

// NaN fails both comparisons and comes back unchanged.
double clamp(double x, double lo, double hi) {
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}

// Log returns of adjacent usable pairs; a bad price drops the pairs on both sides.
std::vector<double> usable_returns(const std::vector<double>& p) {
  std::vector<double> r;
  if (p.size() < 2) return r;
  r.reserve(p.size() - 1);
  for (size_t i = 1; i < p.size(); ++i)
    if (usable(p[i - 1]) && usable(p[i])) r.push_back(std::log(p[i] / p[i - 1]));
  return r;
}

// Two-pass variance: sum of squared deviations from the mean, divided by `divisor`.
double variance(const double* x, size_t n, double divisor) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += x[i];
  double m = s / double(n);
  double ss = 0.0;
  for (size_t i = 0; i < n; ++i) ss += (x[i] - m) * (x[i] - m);
  return ss / divisor;
}

}  // namespace

double reservation_price(double mid, double inventory, double gamma, double volatility, double time_horizon) {
  if (!fin(mid)) return 0.0;
  if (!fin(inventory) || !fin(gamma) || !fin(volatility) || !fin(time_horizon)) return mid;
  // Moves the quote centre against the position: mid 0.50, inventory 10, gamma 0.1, volatility 0.2
  // and horizon 1 give 0.50 - 0.04 = 0.46. A short position moves it up.
  return mid - ((inventory * gamma * volatility * volatility) * time_horizon);
}

double optimal_spread(double volatility, double inventory, double gamma, double kappa, double time_horizon) {
  if (!fin(volatility) || !fin(inventory) || !fin(gamma) || !fin(kappa) || !fin(time_horizon)) return 0.0;
  if (gamma <= 0.0 || kappa <= 0.0) return 0.0;
  // The first term pays for price risk over the horizon, the second for the fill intensity.
  // Volatility 0.2, gamma 0.1, kappa 1.5 and horizon 1 give 0.004 + 20 * ln(1.0667), about 1.295.
  double s = (volatility * gamma * volatility * time_horizon) + (2.0 / gamma) * std::log(gamma / kappa + 1.0);
  return s > 0.0 ? s : 0.0;
}

double competitive_spread(double base_spread, double book_spread, double book_imbalance, double aggression) {
  if (!fin(base_spread)) return 0.04;
  if (!fin(book_spread) || !fin(book_imbalance) || !fin(aggression)) return clamp(base_spread, 0.001, 1.0);
  double a = clamp(aggression, 0.0, 1.0);
  // Aggression 0 keeps the model spread and 1 adopts that of the book. Base 0.04, book 0.02 and
  // aggression 0.5 blend to 0.03; an imbalance of 0.5 then scales by 0.95 to 0.0285.
  double blended = book_spread * a + base_spread * (1.0 - a);
  double ab = std::fabs(book_imbalance);
  // Imbalance of either sign narrows the spread by up to 10 percent, and larger magnitudes are
  // held there.
  double f = ab <= 1.0 ? 1.0 - 0.1 * ab : 0.9;
  return clamp(f * blended, 0.001, 1.0);
}

std::pair<double, double> mm_size(double base_size, double inventory, double max_position, double fill_rate,
                                  double skew_factor) {
  if (!fin(base_size) || !fin(inventory) || !fin(max_position) || !fin(fill_rate) || !fin(skew_factor) ||
      max_position <= 0.0 || base_size <= 0.0)
    return {0.0, 0.0};
  double c = clamp(inventory / max_position, -1.0, 1.0);
  double s = clamp(skew_factor, 0.0, 1.0);
  double m = 1.0 + 0.5 * clamp(fill_rate, 0.0, 1.0);
  // A long position shrinks the bid and leaves the ask whole; a short one does the reverse. Base
  // 100, inventory 50 of 100, full skew and fill rate 0 give a bid of 50 and an ask of 100.
  double bid = m * base_size * (1.0 - s * std::max(c, 0.0));
  double ask = m * base_size * (1.0 + s * std::min(c, 0.0));
  return {std::max(bid, 0.0), std::max(ask, 0.0)};
}

double toxicity_adjusted_spread(double base_spread, double vpin, double sensitivity) {
  double spread = base_spread;
  if (fin(base_spread) && fin(vpin) && fin(sensitivity)) {
    double v = clamp(vpin, 0.0, 1.0);
    double k = clamp(sensitivity, 0.0, 10.0);
    // Base 0.04 with vpin 0.5 and sensitivity 2 doubles to 0.08. When an input is not finite the
    // base goes to the final clamp unwidened.
    spread = base_spread * (1.0 + k * v);
  }
  return clamp(spread, 0.0, 1.0);
}

double estimate_volatility(std::vector<double> prices, bool annualize) {
  if (prices.size() < 2) return 0.0;
  auto r = usable_returns(prices);
  if (r.empty()) return 0.0;
  // Divides by the number of returns, not one less, so a single return gives 0 rather than a
  // division by zero.
  double v = std::sqrt(variance(r.data(), r.size(), double(r.size())));
  return annualize ? v * kSqrt365 : v;
}

double parkinson_vol(std::vector<double> highs, std::vector<double> lows, bool annualize) {
  size_t n = std::min(highs.size(), lows.size());
  if (n == 0) return 0.0;
  // Parkinson scaling, 1 / (4 n ln 2). A skipped bar adds nothing to the sum but stays in n,
  // unlike in garman_klass_vol, which divides by the bars it kept.
  double c = 1.0 / (double(n) * 4.0 * kLn2);
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double h = highs[i], l = lows[i];
    if (!(h > 0.0 && fin(h)) || !usable(l) || l > h) continue;
    double x = std::log(h / l);
    s += x * x;
  }
  double v = std::sqrt(c * s);
  return annualize ? v * kSqrt365 : v;
}

double garman_klass_vol(std::vector<double> opens, std::vector<double> highs, std::vector<double> lows,
                        std::vector<double> closes, bool annualize) {
  size_t n = std::min({opens.size(), highs.size(), lows.size(), closes.size()});
  if (n == 0) return 0.0;
  double sum = 0.0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!usable(opens[i]) || !usable(highs[i]) || !usable(lows[i]) || !usable(closes[i])) continue;
    double hl = std::log(highs[i] / lows[i]);
    double co = std::log(closes[i] / opens[i]);
    sum += 0.5 * (hl * hl) - kTwoLn2Minus1 * (co * co);
    ++count;
  }
  if (count == 0) return 0.0;
  // A bar whose open-to-close move exceeds its high-low range can make the sum negative; the floor
  // keeps the root real.
  double v = std::sqrt(std::max(sum / double(count), 0.0));
  return annualize ? v * kSqrt365 : v;
}

double yang_zhang_vol(std::vector<double> opens, std::vector<double> highs, std::vector<double> lows,
                      std::vector<double> closes, bool annualize) {
  size_t n = std::min({opens.size(), highs.size(), lows.size(), closes.size()});
  if (n <= 1) return 0.0;
  std::vector<double> o, c;
  double rs_sum = 0.0;
  // Starts at the second bar because the overnight return needs the previous close.
  for (size_t t = 1; t < n; ++t) {
    double op = opens[t], hi = highs[t], lo = lows[t], cl = closes[t], pc = closes[t - 1];
    if (!usable(op) || !usable(hi) || !usable(lo) || !usable(cl) || !usable(pc)) continue;
    o.push_back(std::log(op / pc));
    c.push_back(std::log(cl / op));
    // Rogers-Satchell term, which stays unaffected by a drift within the bar.
    rs_sum += std::log(hi / cl) * std::log(hi / op) + std::log(lo / cl) * std::log(lo / op);
  }
  size_t N = o.size();
  if (N == 0) return 0.0;
  double div = N == 1 ? 1.0 : double(N - 1);
  double vo = variance(o.data(), N, div);
  double vc = variance(c.data(), N, div);
  double vrs = rs_sum / double(N);
  double nf = double(N);
  // With 10 bars k is 0.34 / (1.34 + 11 / 9), about 0.133. With one bar the inner division gives
  // infinity, so k is 0 and the Rogers-Satchell term alone remains.
  double k = 0.34 / (1.34 + (nf + 1.0) / (nf - 1.0));
  double s2 = vo + k * vc + (1.0 - k) * vrs;
  double v = std::sqrt(std::max(s2, 0.0));
  return annualize ? v * kSqrt365 : v;
}

double ewma_vol(std::vector<double> prices, uint64_t span, bool annualize) {
  if (prices.size() < 2 || span == 0) return 0.0;
  double alpha = 2.0 / (double(span) + 1.0);
  auto r = usable_returns(prices);
  if (r.empty()) return 0.0;
  // Seeds the average with the first squared return. A span of 9 gives alpha 0.2, and a span of 1
  // gives alpha 1, leaving just the latest return.
  double v = r[0] * r[0];
  for (size_t i = 1; i < r.size(); ++i) v = v * (1.0 - alpha) + alpha * (r[i] * r[i]);
  double out = std::sqrt(std::max(v, 0.0));
  return annualize ? out * kSqrt365 : out;
}

// Every window from its centred sum of squares (util/window_stats.h), in time linear in
// the prices whatever the window. A window holding an infinite return (the ratio of two
// usable prices can overflow) is computed directly, which gives its NaN.
std::vector<double> rolling_vol(std::vector<double> prices, uint64_t window, bool annualize) {
  std::vector<double> out;
  if (window < 2 || prices.size() < 2) return out;
  size_t n = prices.size();
  if (uint64_t(n - 1) < window) return out;
  // The returns, written over the prices (return i once prices i and i + 1 are read).
  std::vector<double>& r = prices;
  // A bad pair becomes a zero return here instead of being dropped, so window positions stay
  // aligned with the prices.
  for (size_t i = 0; i + 1 < n; ++i)
    r[i] = usable(prices[i]) && usable(prices[i + 1]) ? std::log(prices[i + 1] / prices[i]) : 0.0;
  r.pop_back();
  size_t w = size_t(window);
  // There are n - 1 returns and so n - w windows: 100 prices with a window of 20 give 80 values.
  out.reserve(n - w);
  size_t bad = 0;  // infinite returns in the current window
  for (size_t i = 0; i + 1 < w; ++i) bad += !fin(r[i]);
  const double per_w = 1.0 / double(w);
  interrupt::Poll poll;
  vt::window::centred_squares(r.data(), r.size(), w, [&](size_t s, double m2) {
    poll(4);
    // The count slides with the window: the first w - 1 returns were counted above, the entering
    // one is added here and the leaving one removed. This requires windows to arrive in order from
    // s = 0.
    bad += !fin(r[s + w - 1]);
    if (s > 0) bad -= !fin(r[s - 1]);
    double v;
    if (bad) {
      poll(2 * w);
      v = std::sqrt(variance(r.data() + s, w, double(w)));
    } else {
      v = std::sqrt(m2 * per_w);
    }
    out.push_back(annualize ? v * kSqrt365 : v);
  });
  return out;
}

}  // namespace vt::mm
