/*
 * Groups a tick series into price bars in one forward pass. Each builder feeds ticks to an OpenBar
 * and asks after every tick whether the bar is full; the fixed builders test a constant threshold
 * through build_fixed, the adaptive ones a threshold that build_adaptive revises after each closed
 * bar. Ticks are never split or dropped: the one that reaches the threshold belongs wholly to the
 * bar it closes, and leftover ticks form a last, shorter bar.
 */
#include "research/bars.h"

#include <cmath>

#include "util/error.h"
#include "util/numtext.h"

namespace vt::bars {

namespace {

// Holds references, so the three vectors must outlive it; the builders own them as parameters for
// the whole call.
struct Ticks {
  const std::vector<double>& ts;
  const std::vector<double>& px;
  const std::vector<double>& vol;
};

void check_lengths(const std::vector<double>& ts, const std::vector<double>& px, const std::vector<double>& vol) {
  // Runs before the early returns, so unequal lengths throw even when the threshold would give no
  // bars. Later code indexes all three vectors by one position and relies on this.
  if (ts.size() != px.size() || px.size() != vol.size())
    throw vt::ValueError("timestamps, prices, and volumes must have the same length");
}

// The bar being built: fields of the first tick, then running extremes and sums.
struct OpenBar {
  bool open = false;
  Bar bar;
  double vol_sum = 0.0;
  double pv_sum = 0.0;
  uint64_t ticks = 0;

  void add(const Ticks& t, size_t k) {
    double p = t.px[k], v = t.vol[k];
    // The first tick overwrites the sums instead of adding to them, which is what clears the
    // previous bar's totals.
    if (!open) {
      open = true;
      bar = Bar{};
      bar.timestamp = t.ts[k];
      bar.open = bar.high = bar.low = bar.close = p;
      vol_sum = v;
      pv_sum = p * v;
      ticks = 1;
      return;
    }
    // std::fmax and std::fmin pass over a NaN price, while the close and the price-volume sum take
    // it in.
    bar.high = std::fmax(bar.high, p);
    bar.low = std::fmin(bar.low, p);
    vol_sum += v;
    pv_sum += p * v;
    bar.close = p;
    ++ticks;
  }

  Bar finish() {
    bar.volume = vol_sum;
    // Prices 10 and 20 with volumes 1 and 3 give 70 / 4 = 17.5. Without volume there is nothing to
    // weight by, so the close stands in.
    bar.vwap = vol_sum > 0.0 ? pv_sum / vol_sum : bar.close;
    bar.n_ticks = ticks;
    open = false;
    return bar;
  }
};

// Walks the ticks once; `closes(bar)` is asked after every added tick.
template <class Closes>
std::vector<Bar> build_fixed(const Ticks& t, size_t capacity, Closes closes) {
  std::vector<Bar> out;
  out.reserve(capacity);
  OpenBar cur;
  for (size_t k = 0; k < t.px.size(); ++k) {
    cur.add(t, k);
    // With volumes 60 and 60 and a threshold of 100, the bar closes at 120 and the extra 20 does
    // not carry over.
    if (closes(cur)) out.push_back(cur.finish());
  }
  if (cur.open) out.push_back(cur.finish());
  return out;
}

// The statistic each information-driven builder accumulates over a bar.
enum class Flow { TickImbalance, VolumeImbalance, TickRun, VolumeRun };

// Shared by the four information-driven builders. Each tick is signed by the direction of the last
// price change, and the signed flow is compared with a threshold that moves towards the length of
// recent bars.
std::vector<Bar> build_adaptive(const std::vector<double>& ts, const std::vector<double>& px,
                                const std::vector<double>& vol, double initial_estimate, Flow flow) {
  check_lengths(ts, px, vol);
  size_t n = px.size();
  if (n == 0 || initial_estimate <= 0.0) return {};
  Ticks t{ts, px, vol};
  std::vector<Bar> out;
  out.reserve(n / 100 + 1);
  double expected = initial_estimate, span = initial_estimate;
  // Kept outside the loop so that an unchanged price repeats the last direction, even across a bar
  // boundary. Ticks before the first price change count as buys.
  double sign = 1.0;
  double theta = 0.0, buy = 0.0, sell = 0.0;
  OpenBar cur;
  for (size_t k = 0; k < n; ++k) {
    cur.add(t, k);
    if (k > 0) {
      if (px[k] > px[k - 1]) sign = 1.0;
      else if (px[k] < px[k - 1]) sign = -1.0;
    }
    bool closes = false;
    switch (flow) {
      case Flow::TickImbalance:
        // Opposite ticks cancel: up, up, down leaves 1, so only a lasting one-sided flow reaches
        // the threshold.
        theta += sign;
        closes = std::fabs(theta) >= expected;
        break;
      case Flow::VolumeImbalance:
        theta += sign * vol[k];
        closes = std::fabs(theta) >= expected;
        break;
      case Flow::TickRun:
        (sign > 0 ? buy : sell) += 1.0;
        // Buys and sells add up separately and do not cancel: up, down, up gives 2 against 1. The
        // ticks of one side need not be consecutive.
        closes = std::fmax(buy, sell) >= expected;
        break;
      case Flow::VolumeRun:
        (sign > 0 ? buy : sell) += vol[k];
        closes = std::fmax(buy, sell) >= expected;
        break;
    }
    if (closes) {
      Bar b = cur.finish();
      double ticks = double(b.n_ticks);
      out.push_back(b);
      // The smoothing weight comes from the previous bar's length. With an estimate of 10 and a
      // bar of 4 ticks, alpha is 2/11 and the threshold drops to about 8.91; span becomes 4, so
      // the next alpha is 0.4.
      double alpha = 2.0 / (span + 1.0);
      expected = (1.0 - alpha) * expected + alpha * ticks;
      span = ticks;
      theta = buy = sell = 0.0;
    }
  }
  if (cur.open) out.push_back(cur.finish());
  return out;
}

}  // namespace

std::vector<Bar> tick_bars(std::vector<double> timestamps, std::vector<double> prices, std::vector<double> volumes,
                           uint64_t threshold) {
  check_lengths(timestamps, prices, volumes);
  if (prices.empty() || threshold == 0) return {};
  Ticks t{timestamps, prices, volumes};
  // Equality is enough because the count rises by one and is tested after each tick. The zero
  // check above also protects this division.
  return build_fixed(t, prices.size() / threshold + 1, [threshold](const OpenBar& b) { return b.ticks == threshold; });
}

std::vector<Bar> volume_bars(std::vector<double> timestamps, std::vector<double> prices, std::vector<double> volumes,
                             double threshold) {
  check_lengths(timestamps, prices, volumes);
  if (prices.empty() || threshold <= 0.0) return {};
  Ticks t{timestamps, prices, volumes};
  return build_fixed(t, prices.size() / 100 + 1, [threshold](const OpenBar& b) { return b.vol_sum >= threshold; });
}

std::vector<Bar> dollar_bars(std::vector<double> timestamps, std::vector<double> prices, std::vector<double> volumes,
                             double threshold) {
  check_lengths(timestamps, prices, volumes);
  if (prices.empty() || threshold <= 0.0) return {};
  Ticks t{timestamps, prices, volumes};
  // pv_sum adds price times volume, the traded value of the bar so far.
  return build_fixed(t, prices.size() / 100 + 1, [threshold](const OpenBar& b) { return b.pv_sum >= threshold; });
}

// This builder and the three after it differ just in the Flow they pass; length checks and empty
// input are handled in build_adaptive.
std::vector<Bar> tick_imbalance_bars(std::vector<double> timestamps, std::vector<double> prices,
                                     std::vector<double> volumes, double initial_estimate) {
  return build_adaptive(timestamps, prices, volumes, initial_estimate, Flow::TickImbalance);
}
std::vector<Bar> volume_imbalance_bars(std::vector<double> timestamps, std::vector<double> prices,
                                       std::vector<double> volumes, double initial_estimate) {
  return build_adaptive(timestamps, prices, volumes, initial_estimate, Flow::VolumeImbalance);
}
std::vector<Bar> tick_run_bars(std::vector<double> timestamps, std::vector<double> prices,
                               std::vector<double> volumes, double initial_estimate) {
  return build_adaptive(timestamps, prices, volumes, initial_estimate, Flow::TickRun);
}
std::vector<Bar> volume_run_bars(std::vector<double> timestamps, std::vector<double> prices,
                                 std::vector<double> volumes, double initial_estimate) {
  return build_adaptive(timestamps, prices, volumes, initial_estimate, Flow::VolumeRun);
}

std::string repr(const Bar& b) {
  using vt::num::fixed;
  return "Bar(ts=" + fixed(b.timestamp, 3) + ", o=" + fixed(b.open, 6) + ", h=" + fixed(b.high, 6) +
         ", l=" + fixed(b.low, 6) + ", c=" + fixed(b.close, 6) + ", vol=" + fixed(b.volume, 2) +
         ", vwap=" + fixed(b.vwap, 6) + ", ticks=" + std::to_string(b.n_ticks) + ")";
}

}  // namespace vt::bars
