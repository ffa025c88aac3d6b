#include "research/fracdiff.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/simd.h"

namespace vt::fracdiff {

namespace {

constexpr size_t kMaxWeights = 100001;  // w_0 .. w_100000
constexpr double kAdfCritical5 = -2.862;

double weight_floor(double threshold) {
  if (std::isnan(threshold)) return 1e-15;
  return std::max(std::fabs(threshold), 1e-15);
}

std::vector<double> weights_with_floor(double d, double floor) {
  std::vector<double> w{1.0};
  for (size_t k = 1; w.size() < kMaxWeights; ++k) {
    double c = ((d - double(k)) + 1.0) * (-w.back()) / double(k);
    if (!std::isfinite(c)) break;
    if (std::fabs(c) < floor) break;
    w.push_back(c);
  }
  return w;
}

// out[i] = sum over k = 0 .. len-1, in that order, of w[k] * x[i + len - 1 - k], for every
// window that fits in x. Each output keeps its own sequential sum, so the result is the
// plain loop's to the bit; the speed comes from running many outputs side by side, one
// vector lane each: a block of outputs (eight packs) is held in registers while the
// weights stream past. `out` may be `x` itself: outputs are stored after their block has
// read its windows, and no later window reaches back before its own output.
template <class V>
[[gnu::always_inline]] inline void fixed_window_sums_impl(const double* w, size_t len, const double* x, size_t n,
                                                           double* out) {
  constexpr size_t L = simd::kLanes<V>;
  constexpr size_t kBlock = 8 * L;
  const size_t m = n - len + 1;  // number of outputs; output i ends at x[i + len - 1]
  size_t i = 0;
  for (; i + kBlock <= m; i += kBlock)  // x[t - k] for the block's outputs t, k = 0, 1, ...
    simd::weighted_sum_block<V>(w, len, x + i + len - 1, -1, out + i);
  for (; i < m; ++i) {
    const double* end = x + i + len - 1;
    double y = 0.0;
    for (size_t k = 0; k < len; ++k) y = y + w[k] * end[-ptrdiff_t(k)];
    out[i] = y;
  }
}

VT_SIMD_DISPATCH(fixed_window_sums, (const double* w, size_t len, const double* x, size_t n, double* out),
                 (w, len, x, n, out))

void check_order(double d) {
  if (!std::isfinite(d) || d < 0.0) throw vt::ValueError("d must be a non-negative finite number");
}

}  // namespace

std::vector<double> frac_diff_weights(double d, double threshold) {
  return weights_with_floor(d, weight_floor(threshold));
}

std::vector<double> frac_diff_ffd(std::vector<double> series, double d, double threshold) {
  size_t n = series.size();
  if (n == 0) throw vt::ValueError("series must not be empty");
  check_order(d);
  if (!std::isfinite(threshold) || !(threshold > 0.0))
    throw vt::ValueError("threshold must be a positive finite number");
  std::vector<double> w = frac_diff_weights(d, threshold);
  size_t len = w.size();
  if (n < len) throw vt::ValueError("series too short for the given d and threshold (need more history)");
  // In place, a run of outputs at a time so that a signal can end a long transform:
  // each output keeps its own sum, so the runs give the same bits as one pass, and a
  // run writes only below the windows of the runs after it.
  const size_t m = n - len + 1;
  // (whole blocks of the vector kernel: at least 64 outputs, a multiple of 64).
  const size_t run = ((std::max<size_t>(64, (size_t(1) << 22) / len) + 63) / 64) * 64;
  interrupt::Poll poll;
  for (size_t i = 0; i < m; i += run) {
    poll(run * len);
    const size_t outputs = std::min(run, m - i);
    fixed_window_sums(w.data(), len, series.data() + i, outputs + len - 1, series.data() + i);
  }
  series.resize(n - len + 1);
  for (double& y : series)
    if (!std::isfinite(y)) y = 0.0;
  return series;
}

std::vector<double> frac_diff_expanding(std::vector<double> series, double d) {
  size_t n = series.size();
  if (n == 0) throw vt::ValueError("series must not be empty");
  check_order(d);
  std::vector<double> w(n);
  w[0] = 1.0;
  for (size_t k = 1; k < n; ++k) {
    double c = ((d - double(k)) + 1.0) * (-w[k - 1]) / double(k);
    w[k] = std::isfinite(c) ? c : 0.0;
  }
  std::vector<double> out(n);
  interrupt::Poll poll;
  for (size_t t = 0; t < n; ++t) {
    poll(t + 1);
    double y = 0.0;
    for (size_t k = 0; k <= t; ++k) y = y + w[k] * series[t - k];
    out[t] = std::isfinite(y) ? y : 0.0;
  }
  return out;
}

double adf_statistic(std::vector<double> y) {
  size_t n = y.size();
  if (n < 3) throw vt::ValueError("series must have at least 3 observations for ADF test");
  for (double v : y)
    if (!std::isfinite(v)) throw vt::ValueError("series contains non-finite values (NaN or Inf)");
  size_t m = n - 1;
  double sum_dy = 0.0, sum_x = 0.0;
  for (size_t t = 0; t < m; ++t) {
    sum_dy += y[t + 1] - y[t];
    sum_x += y[t];
  }
  double mean_dy = sum_dy / double(m), mean_x = sum_x / double(m);
  double sxy = 0.0, sxx = 0.0;
  for (size_t t = 0; t < m; ++t) {
    double dx = y[t] - mean_x;
    sxy += dx * ((y[t + 1] - y[t]) - mean_dy);
    sxx += dx * dx;
  }
  double beta = sxy / sxx;
  double alpha = mean_dy - mean_x * beta;
  if (sxx < 1e-30) return -INFINITY;
  double ssr = 0.0;
  for (size_t t = 0; t < m; ++t) {
    double e = ((y[t + 1] - y[t]) - alpha) - y[t] * beta;
    ssr += e * e;
  }
  double df = n == 3 ? 1.0 : double(m - 2);
  double se = std::sqrt(ssr / df / sxx);
  if (se < 1e-30 || !std::isfinite(se)) return -INFINITY;
  double stat = beta / se;
  return std::isfinite(stat) ? stat : 0.0;
}

std::pair<double, std::vector<std::pair<double, double>>> min_frac_diff(std::vector<double> series,
                                                                         double /*p_threshold*/, double max_d,
                                                                         uint64_t n_steps, double weight_threshold) {
  if (series.size() < 10) throw vt::ValueError("series must have at least 10 observations for min_frac_diff");
  if (!std::isfinite(max_d) || !(max_d > 0.0)) throw vt::ValueError("max_d must be a positive finite number");
  uint64_t steps = std::max<uint64_t>(n_steps, 2);
  vt::check_alloc(steps, sizeof(std::pair<double, double>), "grid results");
  double step = max_d / double(steps);
  double wt = weight_floor(weight_threshold);
  double optimal = max_d;
  bool found = false;
  std::vector<std::pair<double, double>> results;
  interrupt::Poll poll;
  for (uint64_t i = 0; i <= steps; ++i) {
    poll(series.size() * 8);
    double d = double(i) * step;
    double adf;
    try {
      if (d < 1e-15) {
        adf = adf_statistic(series);
      } else {
        std::vector<double> fd = frac_diff_ffd(series, d, wt);
        if (fd.size() <= 2) continue;
        adf = adf_statistic(std::move(fd));
      }
    } catch (const vt::ValueError&) {
      continue;
    }
    if (!found && adf < kAdfCritical5) optimal = d;
    results.emplace_back(d, adf);
    found = found || adf < kAdfCritical5;
  }
  return {optimal, std::move(results)};
}

}  // namespace vt::fracdiff
