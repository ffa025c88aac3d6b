#include "research/fracdiff.h"

#include <algorithm>
#include <cmath>

#include "util/error.h"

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
  std::vector<double> out(n - len + 1);
  // Each output sums its lags in order; four outputs advance side by side so the
  // additions of different outputs overlap without changing any output's order.
  const double* x = series.data();
  size_t t = len - 1;
  for (; t + 3 < n; t += 4) {
    double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0;
    for (size_t k = 0; k < len; ++k) {
      double wk = w[k];
      const double* xk = x + (t - k);
      y0 = y0 + wk * xk[0];
      y1 = y1 + wk * xk[1];
      y2 = y2 + wk * xk[2];
      y3 = y3 + wk * xk[3];
    }
    size_t i = t - (len - 1);
    out[i] = std::isfinite(y0) ? y0 : 0.0;
    out[i + 1] = std::isfinite(y1) ? y1 : 0.0;
    out[i + 2] = std::isfinite(y2) ? y2 : 0.0;
    out[i + 3] = std::isfinite(y3) ? y3 : 0.0;
  }
  for (; t < n; ++t) {
    double y = 0.0;
    for (size_t k = 0; k < len; ++k) y = y + w[k] * x[t - k];
    out[t - (len - 1)] = std::isfinite(y) ? y : 0.0;
  }
  return out;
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
  for (size_t t = 0; t < n; ++t) {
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
  for (uint64_t i = 0; i <= steps; ++i) {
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
