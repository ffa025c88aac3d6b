/*
 * Weights a basket of markets, prices it as an index, and measures how far a portfolio or a quoted
 * level strays from it. Input vectors are paired by position and cut to the shortest one, so
 * surplus entries are ignored. The two data-driven weightings fall back to equal weights when no
 * input is usable. The functions keep no state between calls, and the clock is read only to stamp
 * an index level. The text helpers at the end format the result records.
 */
#include "models/pricing/index.h"

#include <cmath>

#include "util/clock.h"
#include "util/error.h"
#include "util/numtext.h"

namespace vt::index {
namespace {

double fin(double x) { return std::isfinite(x) ? x : 0.0; }
bool usable(double x) { return std::isfinite(x) && x > 0.0; }

// The sign test reads the formatted text, not v, so text that already starts with a minus never
// gets a plus as well. NaN is left unsigned.
std::string signed_fixed(double v, int n) {
  std::string s = vt::num::fixed(v, n);
  if (!std::isnan(v) && s[0] != '-') s = "+" + s;
  return s;
}

}  // namespace

IndexWeight make_index_weight(std::string market_id, double weight) { return {std::move(market_id), weight}; }

IndexLevel compute_index_level(std::vector<double> prices, std::vector<double> weights, double base_level) {
  size_t n = prices.size() < weights.size() ? prices.size() : weights.size();
  double ts = vt::clock::now_secs();
  if (n == 0) return {base_level, ts, 0, 0.0};
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) total += weights[i];
  // A total of zero or less can't serve as a divisor, so the base level is returned and the total
  // is reported as 0. The component count still says how many pairs were read.
  if (total <= 0.0) return {base_level, ts, uint64_t(n), 0.0};
  double dot = 0.0;
  for (size_t i = 0; i < n; ++i) dot += weights[i] * prices[i];
  // With base 100, prices 0.4 and 0.6 and weights 1 and 3, dot is 2.2 and total 4, so the level is
  // 55.
  return {fin((base_level * dot) / total), ts, uint64_t(n), fin(total)};
}

std::vector<double> compute_weights_equal(uint64_t n) {
  // Runs before the vector is built, because n comes straight from the caller.
  vt::check_alloc(size_t(n), sizeof(double), "equal weights");
  if (n == 0) return {};
  return std::vector<double>(size_t(n), 1.0 / double(n));
}

std::vector<double> compute_weights_liquidity(std::vector<double> volumes) {
  size_t n = volumes.size();
  if (n == 0) return {};
  double s = 0.0;
  for (double v : volumes)
    if (usable(v)) s += v;
  // Reached when no volume is finite and positive. Otherwise volumes 300, 100 and NaN give weights
  // 0.75, 0.25 and 0.
  if (s <= 0.0) return compute_weights_equal(n);
  std::vector<double> out(n, 0.0);
  for (size_t i = 0; i < n; ++i)
    if (usable(volumes[i])) out[i] = fin(volumes[i] / s);
  return out;
}

std::vector<double> compute_weights_inverse_vol(std::vector<double> vols) {
  size_t n = vols.size();
  if (n == 0) return {};
  std::vector<double> inv(n, 0.0);
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // A zero, negative or non-finite volatility keeps weight 0 instead of an infinite inverse.
    // Volatilities 0.1 and 0.3 invert to 10 and 3.33, which normalise to 0.75 and 0.25.
    if (usable(vols[i])) inv[i] = 1.0 / vols[i];
    s += inv[i];
  }
  if (s <= 0.0) return compute_weights_equal(n);
  for (auto& v : inv) v = fin(v / s);
  return inv;
}

std::vector<IndexRebalanceAction> rebalance_weights(std::vector<std::string> ids, std::vector<double> cur,
                                                    std::vector<double> tgt) {
  size_t n = ids.size();
  if (cur.size() < n) n = cur.size();
  if (tgt.size() < n) n = tgt.size();
  std::vector<IndexRebalanceAction> out;
  out.reserve(n);
  // A positive delta means the weight has to rise to reach its target.
  for (size_t i = 0; i < n; ++i) out.push_back({ids[i], cur[i], tgt[i], fin(tgt[i] - cur[i])});
  return out;
}

double index_tracking_error(std::vector<double> port, std::vector<double> idx) {
  size_t n = port.size() < idx.size() ? port.size() : idx.size();
  // The sample variance below divides by n - 1, so one pair isn't enough.
  if (n < 2) return 0.0;
  std::vector<double> d(n);
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    d[i] = port[i] - idx[i];
    sum += d[i];
  }
  // Removing the mean makes a constant gap count as zero error. Differences of 0.01 and 0.03 give
  // about 0.0141.
  double mean = sum / double(n), ss = 0.0;
  for (double x : d) ss += (x - mean) * (x - mean);
  return fin(std::sqrt(ss / double(n - 1)));
}

// The strength is the relative deviation in units of the threshold, capped at
// 10. A zero threshold makes any deviation infinitely strong, which caps at 10
// rather than reading as no signal.
IndexArbSignal index_arb_signal(double index_level, std::vector<double> prices, std::vector<double> weights,
                                double threshold) {
  size_t n = prices.size() < weights.size() ? prices.size() : weights.size();
  if (n == 0) return {index_level, index_level, 0.0, 0.0};
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += weights[i];
  // Without a positive weight sum the fair level stays equal to the index level, which yields zero
  // deviation and zero strength.
  double fair = index_level;
  if (sum > 0.0) {
    double dot = 0.0;
    for (size_t i = 0; i < n; ++i) dot += prices[i] * weights[i];
    fair = fin(dot / sum);
  }
  double deviation = fin(index_level - fair);
  double strength = 0.0;
  // Skips the relative deviation when the fair level is too close to zero to divide by. For level
  // 0.55, fair 0.5 and threshold 0.02, x is 0.1 and the strength 5.
  if (std::fabs(fair) > 1e-10) {
    double x = std::fabs(deviation / fair);
    if (x > threshold) {
      double q = x / threshold;
      if (std::isnan(q)) q = 0.0;
      strength = q < 10.0 ? q : 10.0;
    }
  }
  return {index_level, fair, deviation, strength};
}

std::string weight_repr(const IndexWeight& w) {
  return "IndexWeight(market='" + w.market_id + "', weight=" + vt::num::fixed(w.weight, 4) + ")";
}
std::string level_repr(const IndexLevel& l) {
  return "IndexLevel(level=" + vt::num::fixed(l.level, 4) + ", components=" + std::to_string(l.num_components) +
         ", total_weight=" + vt::num::fixed(l.total_weight, 4) + ")";
}
std::string action_repr(const IndexRebalanceAction& a) {
  return "IndexRebalanceAction(market='" + a.market_id + "', delta=" + signed_fixed(a.delta, 4) + ")";
}
std::string signal_repr(const IndexArbSignal& s) {
  using vt::num::fixed;
  return "IndexArbSignal(index=" + fixed(s.index_level, 4) + ", fair=" + fixed(s.fair_level, 4) +
         ", dev=" + signed_fixed(s.deviation, 4) + ", strength=" + fixed(s.signal_strength, 4) + ")";
}

}  // namespace vt::index
