/*
 * Exposes forecast calibration and edge-decay analysis to Python. The two local helpers turn
 * result structs into short one-line texts, and the registration function attaches them to the
 * classes before it binds the computing functions. No state is kept here: data passes from the
 * Python arguments to the bound function and returns as a result object or a number.
 */
#include "models/portfolio/analytics.h"

#include "py/registry.h"
#include "util/numtext.h"

namespace vt::py::reg {
namespace {
using namespace vt::analytics;

// Shows how many bins there are, not their contents, so the text stays short for a large n_bins.
std::string calib_repr(const CalibrationResult& r) {
  return "CalibrationResult(bins=" + std::to_string(r.bins.size()) + ", brier=" + num::fixed(r.brier_score, 4) +
         ", log_loss=" + num::fixed(r.log_loss, 4) + ", ece=" + num::fixed(r.ece, 4) + ")";
}
// The curve is again reduced to its length, and the trailing h marks the half-life as hours.
std::string decay_repr(const EdgeDecayResult& r) {
  return "EdgeDecayResult(buckets=" + std::to_string(r.decay_curve.size()) +
         ", half_life=" + num::fixed(r.half_life_hours, 1) + "h)";
}
}  // namespace

void analytics(Module& m) {
  Class<CalibrationResult>("CalibrationResult", "Result of calibration curve computation.")
      .field<&CalibrationResult::bins>("bins", "(bin_center, actual_frequency, count) per bin.")
      .field<&CalibrationResult::brier_score>("brier_score", "Brier score: mean of (p - y)^2.")
      .field<&CalibrationResult::log_loss>("log_loss", "Mean log-loss.")
      .field<&CalibrationResult::ece>("ece", "Expected calibration error.")
      .repr<&calib_repr>()
      .finish(m);
  Class<EdgeDecayResult>("EdgeDecayResult", "Result of edge decay analysis.")
      .field<&EdgeDecayResult::decay_curve>("decay_curve", "(hours_to_resolution, avg_edge) per bucket.")
      .field<&EdgeDecayResult::half_life_hours>("half_life_hours", "Estimated half-life of the edge in hours.")
      .repr<&decay_repr>()
      .finish(m);
  // A prediction of 0.8 with outcome 1 adds (0.8 - 1)^2 = 0.04 to the Brier sum before averaging.
  m.def<&vt::analytics::calibration_curve>(
      "calibration_curve", {arg("predictions"), arg("outcomes"), arg("n_bins", uint64_t(10))},
      "Compute a calibration (reliability) curve.\n\n"
      "Predictions are bucketed into n_bins bins and the actual outcome frequency is\n"
      "computed per bin. The Brier score, log-loss and expected calibration error (ECE)\n"
      "are computed in the same single pass.");
  // Without the clamp, a prediction of 0 for an event that happens would need ln(0), which is
  // infinite. With it, the worst single loss is about -ln(1e-15) = 34.5.
  m.def<&vt::analytics::log_loss>(
      "log_loss", {arg("predictions"), arg("outcomes")},
      "Compute log-loss: -1/N * sum(y*ln(p) + (1-y)*ln(1-p)).\n"
      "Predictions clamped to [1e-15, 1-1e-15] for numerical stability.");
  // The four lists are parallel, so index i must mean the same trade in each. An entry at 0.40 has
  // edge 0.60 if the outcome is 1 and -0.40 if it is 0.
  m.def<&vt::analytics::edge_decay>(
      "edge_decay",
      {arg("entry_prices"), arg("outcomes"), arg("entry_ts"), arg("resolution_ts"), arg("n_buckets", uint64_t(20))},
      "Analyse how trading edge decays with time to resolution.\n\n"
      "Trades are grouped by hours to resolution and the average edge is computed per\n"
      "bucket, with edge = outcome - entry_price per trade.\n\n"
      "Args:\n"
      "    entry_prices: entry price of each trade\n"
      "    outcomes: outcome of each trade (0.0 or 1.0)\n"
      "    entry_ts: UNIX timestamp of each entry\n"
      "    resolution_ts: UNIX timestamp of each resolution\n"
      "    n_buckets: number of time buckets");
}

}  // namespace vt::py::reg
