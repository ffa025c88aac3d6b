#pragma once
// How close the traded markets are to a critical state: fifteen indicators built
// from price, volume and spread data, and an avalanche capital reserve released in
// proportion to how far a drawdown exceeds its threshold.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hive/records.h"

namespace vt::hive {

namespace criticality {

using SeriesMap = std::map<std::string, std::vector<double>>;

// Inputs prepared once per report, every list in byte-wise market order.
struct Prepared {
  std::vector<std::vector<double>> returns;  // log returns of markets with two or more prices
  std::vector<std::vector<double>> volumes;  // volume lists of price markets that have one
  std::vector<double> pooled;                // all return series concatenated
};

Prepared prepare(const SeriesMap& prices, const SeriesMap& volumes);

// Cross-market indicators.
double pairwise_correlation(const std::vector<double>& a, const std::vector<double>& b);
double correlation_convergence(const std::vector<std::vector<double>>& returns);
double contagion_score(const std::vector<std::vector<double>>& returns);
bool regime_shift(double convergence, double previous);
double symbolic_transfer_entropy(const std::vector<double>& source, const std::vector<double>& target);
double transfer_entropy_surge(const std::vector<std::vector<double>>& returns);
double amihud_ratio(const std::vector<std::vector<double>>& returns, const std::vector<std::vector<double>>& volumes);

// Indicators of the pooled returns.
double sampled_volatility(const std::vector<double>& x, size_t step);
double vol_signature_noise(const std::vector<double>& x);
double two_scale_vol_ratio(const std::vector<double>& x);
double hurst_exponent(const std::vector<double>& x);
double market_entropy(const std::vector<double>& x);
uint32_t cusum_trigger_count(const std::vector<double>& x);

// Spread indicators; the history holds at most this many mean spreads.
constexpr size_t kSpreadHistory = 120;
// Liquidity score of the spreads and their mean (0.0 without spreads).
std::pair<double, double> liquidity_score(const std::map<std::string, double>& spreads);
// Appends the mean spread to the history and returns the slope of the history.
double spread_widening(std::deque<double>& history, double mean_spread);

}  // namespace criticality

class CriticalityMonitor {
 public:
  CriticalityMonitor(double avalanche_reserve_pct, double avalanche_deploy_threshold, double total_capital);
  CriticalityMonitor(CriticalityMonitor&&) noexcept = default;

  CriticalityReport compute_report(const criticality::SeriesMap& price_series,
                                   const criticality::SeriesMap& volume_series,
                                   const std::map<std::string, double>& feed_spreads, double vpin_aggregate,
                                   double bocpd_probability, double vine_tail_risk);
  double avalanche_check(double market_drawdown);
  void replenish_reserve(double amount);
  double reserve_remaining();

 private:
  struct Lock;

  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool poisoned_ = false;
  std::deque<double> spread_history_;
  double previous_correlation_ = 0.0;
  double reserve_;
  double avalanche_reserve_pct_;
  double avalanche_deploy_threshold_;
  double total_capital_;
};

}  // namespace vt::hive
