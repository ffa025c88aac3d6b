/*
 * Turns a price series into labelled events. Prices become log returns, then a rolling deviation
 * aligned with the price index, and that volatility sets the width of the barriers scanned forward
 * from each event. triple_barrier_labels labels the direction of the move, while meta_labels
 * labels whether a given side would have gained; both share the validation, volatility and scan
 * helpers. cusum_filter yields indices that can serve as events, and drop_labels thins out rare
 * classes afterwards. Functions keep no state between calls.
 */
#include "research/labeling.h"

#include <cmath>
#include <map>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::labeling {

std::vector<double> log_returns(const std::vector<double>& p) {
  std::vector<double> r;
  // Must come before the reserve: for an empty series the unsigned size() - 1 would wrap to a huge
  // number.
  if (p.size() < 2) return r;
  r.reserve(p.size() - 1);
  for (size_t i = 0; i + 1 < p.size(); ++i)
    r.push_back(p[i] > 0.0 && p[i + 1] > 0.0 ? std::log(p[i + 1] / p[i]) : 0.0);
  return r;
}

// Index 0 stays 0.0 because both loops start at 1. Below the span the sample deviation of the
// elements so far is used: {1, 3} with span 5 gives sums 4 and 10, mean 2, variance (10 - 8) / 1 =
// 2 and deviation 1.414.
std::vector<double> ewm_std(const std::vector<double>& x, uint64_t span) {
  size_t m = x.size();
  std::vector<double> out(m, 0.0);
  if (m == 0) return out;
  double alpha = 2.0 / (double(span) + 1.0);
  // Expanding window below the span.
  double s1 = x[0], s2 = x[0] * x[0];
  for (size_t i = 1; i < m && i < span; ++i) {
    s1 += x[i];
    s2 += x[i] * x[i];
    double cnt = double(i + 1);
    double mean = s1 / cnt;
    double var = (s2 - mean * cnt * mean) / (cnt - 1.0);
    // Rounding can push the variance of near-constant data slightly below zero; the test turns
    // that, and NaN, into 0.0.
    out[i] = var > 0.0 ? std::sqrt(var) : 0.0;
  }
  if (span >= m) return out;
  // Exponentially weighted recursion over every element from index 1.
  double mu = x[0], v = 0.0;
  // Runs from index 1 although output starts at the span, so mean and variance are already warmed
  // up when first written.
  for (size_t j = 1; j < m; ++j) {
    double d = x[j] - mu;
    // d is measured against the mean before it moves. With span 3, alpha is 0.5, so going from 0
    // to 2 gives d = 2, v = 0.5 * (0 + 0.5 * 4) = 1 and a new mean of 1.
    v = (1.0 - alpha) * (v + alpha * (d * d));
    mu = mu + alpha * d;
    if (j >= span) out[j] = v > 0.0 ? std::sqrt(v) : 0.0;
  }
  return out;
}

namespace {

std::vector<double> daily_vol(const std::vector<double>& prices, uint64_t span) {
  std::vector<double> sd = ewm_std(log_returns(prices), span);
  std::vector<double> out;
  out.reserve(prices.size());
  // Returns are one shorter than prices; the leading zero lines them up, so entry i uses prices up
  // to i and none later. Entries 0 and 1 are both 0.0, which switches off the price barriers for
  // events there.
  out.push_back(0.0);
  out.insert(out.end(), sd.begin(), sd.end());
  return out;
}

// Timestamps are checked for length only; holding periods count positions in the series, not
// elapsed time.
void check_series(const std::vector<double>& prices, const std::vector<double>& timestamps, uint64_t vol_span) {
  if (prices.size() < 2) throw vt::ValueError("prices must have at least 2 elements");
  if (timestamps.size() != prices.size())
    throw vt::ValueError("timestamps length (" + std::to_string(timestamps.size()) + ") must match prices length (" +
                         std::to_string(prices.size()) + ")");
  // A zero span would make alpha 2 in ewm_std and the weight 1 - alpha negative.
  if (vol_span == 0) throw vt::ValueError("vol_span must be > 0");
}

// Index of the vertical barrier; a holding period past the end (however large) stops at the last price.
uint64_t vertical_index(uint64_t e, uint64_t max_holding, uint64_t n) {
  uint64_t last = n - 1;
  // Compares with the remaining distance because e + max_holding could overflow; needs e <= last.
  // With 10 prices and e = 7, a holding of 1 gives 8, while 5 or 0 (no limit) gives 9.
  if (max_holding == 0 || max_holding >= last - e) return last;
  return e + max_holding;
}

enum class Touch { Upper, Lower, Vertical };

struct Outcome {
  Touch touch;
  uint64_t idx;
  double ret;
};

// Scans e+1..H for the first price at or beyond an active barrier.
Outcome scan(const std::vector<double>& prices, double entry, double vol, uint64_t e, uint64_t h, double up_mult,
             double down_mult) {
  // With zero volatility a barrier would sit on the entry price and a flat price would touch it,
  // so it is disabled. A multiplier of zero or less disables its own side.
  bool up_on = up_mult > 0.0 && vol > 0.0;
  bool down_on = down_mult > 0.0 && vol > 0.0;
  // Entry 100, volatility 0.02 and multipliers of 2 put the barriers at 104 and 96.
  double upper = entry * (1.0 + vol * up_mult);
  double lower = entry * (1.0 - vol * down_mult);
  Touch touch = Touch::Vertical;
  uint64_t t = h;
  for (uint64_t i = e + 1; i <= h; ++i) {
    double p = prices[i];
    if (!std::isfinite(p)) continue;
    if (up_on && p >= upper) { touch = Touch::Upper; t = i; break; }
    if (down_on && p <= lower) { touch = Touch::Lower; t = i; break; }
  }
  // Uses the price reached, not the barrier level: a jump from 100 to 110 past a barrier at 104
  // records ln(1.1). A NaN or non-positive price at t gives 0.0.
  double ret = prices[t] > 0.0 ? std::log(prices[t] / entry) : 0.0;
  return {touch, t, ret};
}

bool usable_entry(double p) { return std::isfinite(p) && p > 0.0; }

// Keeps one output per event, in event order, even when the entry price cannot be used.
BarrierLabel unusable_entry_label(uint64_t e) { return BarrierLabel{e, 0, 0.0, "vb", e}; }

}  // namespace

std::vector<double> get_daily_vol(std::vector<double> prices, uint64_t span) {
  if (prices.size() < 2) throw vt::ValueError("prices must have at least 2 elements");
  if (span == 0) throw vt::ValueError("span must be > 0");
  return daily_vol(prices, span);
}

// Works on price differences, so the threshold is in price units. With threshold 1, prices 10,
// 10.5, 11 raise pos to 0.5 and then 1.0, giving an event at index 2.
std::vector<uint64_t> cusum_filter(std::vector<double> prices, double threshold) {
  std::vector<uint64_t> out;
  if (prices.size() < 2) return out;
  if (!std::isfinite(threshold) || !(threshold > 0.0))
    throw vt::ValueError("threshold must be a positive finite number");
  double pos = 0.0, neg = 0.0;
  for (size_t i = 1; i < prices.size(); ++i) {
    double d = prices[i] - prices[i - 1];
    // A NaN price drops both the step into it and the step out of it, so the move across the gap
    // is not counted.
    if (!std::isfinite(d)) continue;
    pos = std::max(0.0, pos + d);
    neg = std::max(0.0, neg - d);
    if (pos >= threshold || neg >= threshold) {
      out.push_back(i);
      // Both sums restart, so the next event needs a full threshold of new movement.
      pos = neg = 0.0;
    }
  }
  return out;
}

std::vector<BarrierLabel> triple_barrier_labels(std::vector<double> prices, std::vector<double> timestamps,
                                                std::vector<uint64_t> events, std::pair<double, double> pt_sl,
                                                double min_ret, uint64_t max_holding, uint64_t vol_span) {
  check_series(prices, timestamps, vol_span);
  uint64_t n = prices.size();
  // Checked up front because the loop below reads prices[e] and vol[e] and computes the unsigned n
  // - e.
  for (uint64_t e : events)
    if (e >= n)
      throw vt::ValueError("event index " + std::to_string(e) + " is out of bounds (prices length " +
                           std::to_string(n) + ")");
  std::vector<double> vol = daily_vol(prices, vol_span);
  std::vector<BarrierLabel> out;
  out.reserve(events.size());
  interrupt::Poll poll;
  for (uint64_t e : events) {
    poll(n - e);
    double entry = prices[e];
    if (!usable_entry(entry)) {
      out.push_back(unusable_entry_label(e));
      continue;
    }
    Outcome o = scan(prices, entry, vol[e], e, vertical_index(e, max_holding, n), pt_sl.first, pt_sl.second);
    double a = std::fabs(o.ret);
    int32_t label = 0;
    const char* name = "vb";
    switch (o.touch) {
      case Touch::Upper:
        name = "pt";
        // A touch whose return is smaller than min_ret gets label 0 but still reports its barrier
        // name.
        label = a >= min_ret ? 1 : 0;
        break;
      case Touch::Lower:
        name = "sl";
        label = a >= min_ret ? -1 : 0;
        break;
      case Touch::Vertical:
        // With min_ret 0.01, a drift of 0.005 by the vertical barrier is 0, 0.02 is 1 and -0.02 is
        // -1.
        label = a < min_ret ? 0 : (o.ret > 0.0 ? 1 : -1);
        break;
    }
    out.push_back(BarrierLabel{e, label, o.ret, name, o.idx});
  }
  return out;
}

std::vector<BarrierLabel> meta_labels(std::vector<double> prices, std::vector<double> timestamps,
                                      std::vector<std::pair<uint64_t, int32_t>> primary_signals,
                                      std::pair<double, double> pt_sl, uint64_t max_holding, uint64_t vol_span) {
  check_series(prices, timestamps, vol_span);
  uint64_t n = prices.size();
  for (auto [e, side] : primary_signals) {
    if (e >= n)
      throw vt::ValueError("signal index " + std::to_string(e) + " is out of bounds (prices length " +
                           std::to_string(n) + ")");
    if (side != 1 && side != -1) throw vt::ValueError("signal side must be +1 or -1, got " + std::to_string(side));
  }
  std::vector<double> vol = daily_vol(prices, vol_span);
  std::vector<BarrierLabel> out;
  out.reserve(primary_signals.size());
  interrupt::Poll poll;
  for (auto [e, side] : primary_signals) {
    poll(n - e);
    double entry = prices[e];
    if (!usable_entry(entry)) {
      out.push_back(unusable_entry_label(e));
      continue;
    }
    bool lng = side == 1;
    // A short profits below the entry, so its multipliers swap: entry 100, volatility 0.02 and
    // pt_sl {2, 1} put the stop at 102 and the target at 96.
    double up_mult = lng ? pt_sl.first : pt_sl.second;
    double down_mult = lng ? pt_sl.second : pt_sl.first;
    Outcome o = scan(prices, entry, vol[e], e, vertical_index(e, max_holding, n), up_mult, down_mult);
    const char* name = "vb";
    if (o.touch == Touch::Upper) name = lng ? "pt" : "sl";
    else if (o.touch == Touch::Lower) name = lng ? "sl" : "pt";
    // Only the gain in the signal's direction counts. The stored return keeps the price's own
    // sign, so a winning short has label 1 and a negative ret.
    int32_t label = double(side) * o.ret > 0.0 ? 1 : 0;
    out.push_back(BarrierLabel{e, label, o.ret, name, o.idx});
  }
  return out;
}

std::vector<BarrierLabel> drop_labels(std::vector<BarrierLabel> labels, double min_pct) {
  // Written as a negated range test so that NaN is rejected too.
  if (!(min_pct >= 0.0 && min_pct <= 1.0)) throw vt::ValueError("min_pct must be in [0.0, 1.0]");
  if (labels.empty()) return {};
  std::map<int32_t, uint64_t> counts;
  for (const auto& l : labels) ++counts[l.label];
  // Shares refer to the input before dropping: 0.05 of 30 labels is 1.5, rounded up to 2, so a
  // class seen once is removed.
  double kf = std::ceil(min_pct * double(labels.size()));
  uint64_t k = uint64_t(kf);
  std::vector<BarrierLabel> out;
  out.reserve(labels.size());
  for (auto& l : labels)
    if (counts[l.label] >= k) out.push_back(std::move(l));
  return out;
}

std::string repr(const BarrierLabel& l) {
  return "BarrierLabel(event_idx=" + std::to_string(l.event_idx) + ", label=" + std::to_string(l.label) +
         ", ret=" + vt::num::fixed(l.ret, 6) + ", barrier=\"" + l.barrier + "\", touch_idx=" +
         std::to_string(l.touch_idx) + ")";
}

}  // namespace vt::labeling
