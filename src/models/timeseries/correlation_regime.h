#pragma once
// Correlation monitoring across markets: live matrices, regime shifts, contagion,
// diversifiers and running correlation updates.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace vt::correlation_regime {

struct CorrelationEntry {
  std::string market_a;
  std::string market_b;
  double correlation = 0.0;
  uint64_t num_observations = 0;
};

struct RegimeShiftResult {
  bool shifted = false;
  double old_mean_corr = 0.0;
  double new_mean_corr = 0.0;
  double change_magnitude = 0.0;
  double confidence = 0.0;
};

struct ContagionAlert {
  std::string source_market;
  std::vector<std::string> affected_markets;
  double contagion_score = 0.0;
  double avg_correlation = 0.0;
};

struct DecorrelationResult {
  std::string market_id;
  double avg_correlation = 0.0;
  double max_correlation = 0.0;
  double diversification_score = 0.0;
};

std::string repr(const CorrelationEntry& e);
std::string repr(const RegimeShiftResult& r);
std::string repr(const ContagionAlert& a);
std::string repr(const DecorrelationResult& d);

std::vector<CorrelationEntry> live_correlation_matrix(const std::vector<std::string>& market_ids,
                                                      const std::vector<std::vector<double>>& returns_matrix);
RegimeShiftResult detect_regime_shift(const std::vector<double>& historical_corrs,
                                      const std::vector<double>& recent_corrs, double threshold);
ContagionAlert contagion_score(const std::string& source_market, const std::vector<std::string>& market_ids,
                               const std::vector<double>& correlations, const std::vector<double>& price_changes,
                               double threshold);
std::vector<DecorrelationResult> find_decorrelated(const std::vector<std::string>& market_ids,
                                                   const std::vector<std::vector<double>>& returns_matrix,
                                                   uint64_t top_n);
std::tuple<uint64_t, double, double, double, double, double, double> incremental_correlation_update(
    uint64_t n, double sum_x, double sum_y, double sum_xy, double sum_x2, double sum_y2, double new_x, double new_y);

}  // namespace vt::correlation_regime
