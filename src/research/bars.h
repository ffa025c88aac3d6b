/*
 * Returns each bar series as a fresh vector in tick order, from three parallel vectors of
 * timestamps, prices and volumes. Unequal lengths throw, while empty input or a zero threshold
 * gives no bars.
 */
#pragma once
// Bars sampled from tick data: fixed tick, volume and dollar bars, and the
// information-driven imbalance and run bars whose size adapts to the order flow.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::bars {

struct Bar {
  // Time of the bar's first tick, not of its close.
  double timestamp = 0.0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  // Volume-weighted average price; equals close when the bar has no volume.
  double vwap = 0.0;
  uint64_t n_ticks = 0;
};

// Every bar but possibly the last holds exactly threshold ticks: 10 ticks at a threshold of 4 give
// bars of 4, 4 and 2.
std::vector<Bar> tick_bars(std::vector<double> timestamps, std::vector<double> prices, std::vector<double> volumes,
                           uint64_t threshold);
std::vector<Bar> volume_bars(std::vector<double> timestamps, std::vector<double> prices, std::vector<double> volumes,
                             double threshold);
std::vector<Bar> dollar_bars(std::vector<double> timestamps, std::vector<double> prices, std::vector<double> volumes,
                             double threshold);
// initial_estimate is the closing threshold of the first bar only; later thresholds are learned
// from the bars already closed.
std::vector<Bar> tick_imbalance_bars(std::vector<double> timestamps, std::vector<double> prices,
                                     std::vector<double> volumes, double initial_estimate);
std::vector<Bar> volume_imbalance_bars(std::vector<double> timestamps, std::vector<double> prices,
                                       std::vector<double> volumes, double initial_estimate);
std::vector<Bar> tick_run_bars(std::vector<double> timestamps, std::vector<double> prices,
                               std::vector<double> volumes, double initial_estimate);
std::vector<Bar> volume_run_bars(std::vector<double> timestamps, std::vector<double> prices,
                                 std::vector<double> volumes, double initial_estimate);

std::string repr(const Bar& b);

}  // namespace vt::bars
