#pragma once
// Event selection and labelling of price series: EWM daily volatility, the
// symmetric CUSUM filter, triple-barrier labels, meta labels and rare-class dropping.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vt::labeling {

struct BarrierLabel {
  uint64_t event_idx = 0;
  int32_t label = 0;
  double ret = 0.0;
  std::string barrier;
  uint64_t touch_idx = 0;
};

// ln(p[i+1] / p[i]), or 0.0 when either price is not positive.
std::vector<double> log_returns(const std::vector<double>& prices);
// Expanding sample deviation below `span`, exponentially weighted deviation from `span` on.
std::vector<double> ewm_std(const std::vector<double>& x, uint64_t span);

std::vector<double> get_daily_vol(std::vector<double> prices, uint64_t span);
std::vector<uint64_t> cusum_filter(std::vector<double> prices, double threshold);
std::vector<BarrierLabel> triple_barrier_labels(std::vector<double> prices, std::vector<double> timestamps,
                                                std::vector<uint64_t> events, std::pair<double, double> pt_sl,
                                                double min_ret, uint64_t max_holding, uint64_t vol_span);
std::vector<BarrierLabel> meta_labels(std::vector<double> prices, std::vector<double> timestamps,
                                      std::vector<std::pair<uint64_t, int32_t>> primary_signals,
                                      std::pair<double, double> pt_sl, uint64_t max_holding, uint64_t vol_span);
std::vector<BarrierLabel> drop_labels(std::vector<BarrierLabel> labels, double min_pct);

std::string repr(const BarrierLabel& l);

}  // namespace vt::labeling
