/*
 * Scores probability forecasts against outcomes and shows how the average edge of trades varies
 * with the time left to resolution. calibration_curve and edge_decay share one pattern: validate,
 * raise a bin count of zero to one, check the memory needed, gather sums and counts per bin, then
 * average. Index saturation and a cap at the last bin keep each sample inside the arrays. The
 * functions keep no results between calls.
 */
#include "models/portfolio/analytics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <unistd.h>

#include "util/error.h"

namespace vt::analytics {
namespace {

// Refuses a caller-sized working array that could never fit in memory.
void check_size(uint64_t count, size_t elem_size, const char* what) {
  check_alloc(count, elem_size, what);
  static const uint64_t phys = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  // Dividing the limit avoids overflow in count * elem_size. The limit is half the physical
  // memory: with 16 GiB and 8-byte elements, 2^30 elements pass.
  if (phys != 0 && count > phys / 2 / elem_size) throw MemoryError(std::string("cannot allocate ") + what);
}

// These bounds keep both log(p) and log(1 - p) finite. A forecast of 0 for an event that happened
// costs about 34.5 instead of infinity.
constexpr double kProbLo = 1e-15;
constexpr double kProbHi = 0.999999999999999;

// Clamp that keeps NaN as NaN.
double clamp_keep_nan(double x, double lo, double hi) {
  if (std::isnan(x)) return x;
  return x < lo ? lo : (x > hi ? hi : x);
}

// Float to unsigned index with saturation (negative and NaN give 0).
uint64_t sat_index(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(x);
}

void check_forecasts(const std::vector<double>& p, const std::vector<double>& y) {
  if (p.size() != y.size())
    throw ValueError("predictions (" + std::to_string(p.size()) + ") and outcomes (" + std::to_string(y.size()) +
                     ") must have same length");
  // An empty input would make the averages divide by zero.
  if (p.empty()) throw ValueError("predictions must not be empty");
}

}  // namespace

double log_loss(const std::vector<double>& predictions, const std::vector<double>& outcomes) {
  check_forecasts(predictions, outcomes);
  double sum = 0.0;
  for (size_t i = 0; i < predictions.size(); ++i) {
    double p = clamp_keep_nan(predictions[i], kProbLo, kProbHi);
    double y = clamp_keep_nan(outcomes[i], 0.0, 1.0);
    sum -= y * std::log(p) + (1.0 - y) * std::log(1.0 - p);
  }
  return sum / double(predictions.size());
}

CalibrationResult calibration_curve(const std::vector<double>& predictions, const std::vector<double>& outcomes,
                                    uint64_t n_bins) {
  check_forecasts(predictions, outcomes);
  uint64_t B = std::max<uint64_t>(n_bins, 1);
  // per bin: working sums and count, the result tuple, and its Python tuple of three numbers
  check_size(B, 2 * sizeof(double) + sizeof(uint32_t) + sizeof(std::tuple<double, double, uint32_t>) + 160,
              "calibration bins");
  std::vector<double> psum(B, 0.0), ysum(B, 0.0);
  std::vector<uint32_t> count(B, 0);
  double brier = 0.0, ll = 0.0;
  const double n = double(predictions.size());
  for (size_t i = 0; i < predictions.size(); ++i) {
    double p = clamp_keep_nan(predictions[i], kProbLo, kProbHi);
    // With 10 bins, p = 0.37 goes to bin 3. The cap covers a product that rounds up to B, and NaN
    // lands in bin 0.
    uint64_t k = std::min(sat_index(std::floor(p * double(B))), B - 1);
    double y = clamp_keep_nan(outcomes[i], 0.0, 1.0);
    psum[k] += p;
    ysum[k] += y;
    count[k] += 1;
    brier += (p - y) * (p - y);
    ll -= y * std::log(p) + (1.0 - y) * std::log(1.0 - p);
  }
  CalibrationResult r;
  r.brier_score = brier / n;
  r.log_loss = ll / n;
  r.bins.reserve(B);
  double ece = 0.0;
  for (uint64_t k = 0; k < B; ++k) {
    double centre = (double(k) + 0.5) / double(B);
    uint32_t c = count[k];
    if (c > 0) {
      double freq = ysum[k] / double(c);
      // Each bin adds its gap between mean forecast and observed frequency, weighted by its share
      // of samples: 20 of 100 samples at 0.7 against 0.6 add 0.1 * 0.2 = 0.02.
      ece += std::abs(psum[k] / double(c) - freq) * (double(c) / n);
      r.bins.emplace_back(centre, freq, c);
    } else {
      // Empty bins stay in the result, so it has B entries; the count of 0 tells this frequency
      // from an observed one.
      r.bins.emplace_back(centre, 0.0, 0u);
    }
  }
  r.ece = ece;
  return r;
}

EdgeDecayResult edge_decay(const std::vector<double>& entry_prices, const std::vector<double>& outcomes,
                           const std::vector<double>& entry_ts, const std::vector<double>& resolution_ts,
                           uint64_t n_buckets) {
  size_t n = entry_prices.size();
  if (outcomes.size() != n || entry_ts.size() != n || resolution_ts.size() != n)
    throw ValueError("all input vectors must have the same length");
  EdgeDecayResult r;
  if (n == 0) return r;
  uint64_t K = std::max<uint64_t>(n_buckets, 1);
  check_size(K, 2 * sizeof(double) + sizeof(uint32_t) + sizeof(std::pair<double, double>) + 128,
             "edge-decay buckets");
  std::vector<double> hours(n), edge(n);
  // The range covers at least one hour, which keeps the bucket width above zero when all trades
  // have zero duration.
  double R = 1.0;
  for (size_t i = 0; i < n; ++i) {
    double d = resolution_ts[i] - entry_ts[i];
    // A resolution before the entry, or a NaN time, counts as zero hours and falls in the first
    // bucket.
    if (std::isnan(d) || d < 0.0) d = 0.0;
    hours[i] = d / 3600.0;
    edge[i] = outcomes[i] - entry_prices[i];
    if (hours[i] > R) R = hours[i];
  }
  double w = R / double(K);
  std::vector<double> sum(K, 0.0);
  std::vector<uint32_t> count(K, 0);
  for (size_t i = 0; i < n; ++i) {
    // With R = 48 and K = 4 the width is 12: 30 hours go to bucket 2, while 48 hours give 4 and
    // are capped to 3.
    uint64_t k = std::min(sat_index(std::floor(hours[i] / w)), K - 1);
    sum[k] += edge[i];
    count[k] += 1;
  }
  r.decay_curve.reserve(K);
  double G = 0.0;
  for (uint64_t k = 0; k < K; ++k) {
    double avg = count[k] > 0 ? sum[k] / double(count[k]) : 0.0;
    r.decay_curve.emplace_back((double(k) + 0.5) * w, avg);
    // G is the largest average edge in absolute value, the level from which halving is measured.
    if (count[k] > 0 && !std::isnan(avg) && std::abs(avg) > G) G = std::abs(avg);
  }
  // Without a nonzero edge there is nothing to halve, so the half-life is 0.
  if (!(G > 0.0)) {
    r.half_life_hours = 0.0;
    return r;
  }
  // Buckets without trades carry no evidence about the edge, so they are passed
  // over when looking for the first bucket whose edge has halved.
  double hl = R;
  for (uint64_t k = 0; k < K; ++k) {
    if (count[k] == 0) continue;
    // Averages of 0.10, 0.06 and 0.04 give G / 2 = 0.05, first reached in bucket 2; at width 12
    // its midpoint is 30 hours. If no bucket qualifies, the full range R is returned.
    if (std::abs(r.decay_curve[k].second) <= G / 2.0) {
      hl = r.decay_curve[k].first;
      break;
    }
  }
  r.half_life_hours = hl;
  return r;
}

}  // namespace vt::analytics
