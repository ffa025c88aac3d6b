/*
 * Declares stateless scoring functions and the result structures they fill by binning.
 */
#pragma once
// Forecast-quality analytics: log-loss, calibration curves and edge decay.
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

namespace vt::analytics {

struct CalibrationResult {
  // Bin centre, observed outcome frequency and sample count, in ascending order of centre.
  std::vector<std::tuple<double, double, uint32_t>> bins;
  double brier_score = 0.0;
  double log_loss = 0.0;
  // Mean gap between forecast and frequency, weighted by bin count.
  double ece = 0.0;
};

struct EdgeDecayResult {
  // Bucket midpoint in hours and average edge; a bucket without trades shows 0.
  std::vector<std::pair<double, double>> decay_curve;
  // A bucket midpoint, the full time range if the edge never halves, or 0 without any edge.
  double half_life_hours = 0.0;
};

double log_loss(const std::vector<double>& predictions, const std::vector<double>& outcomes);
CalibrationResult calibration_curve(const std::vector<double>& predictions, const std::vector<double>& outcomes,
                                    uint64_t n_bins);
EdgeDecayResult edge_decay(const std::vector<double>& entry_prices, const std::vector<double>& outcomes,
                           const std::vector<double>& entry_ts, const std::vector<double>& resolution_ts,
                           uint64_t n_buckets);

}  // namespace vt::analytics
