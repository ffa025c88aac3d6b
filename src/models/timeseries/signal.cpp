/*
 * Small stateless helpers that smooth, standardise, age and merge signal values. Unusable input
 * mostly leads to 0.0 instead of an exception. combine_signals filters its value and weight pairs
 * before handing them to one of three combiners, which therefore see at least one pair and
 * positive weights.
 */
#include "models/timeseries/signal_utils.h"

#include <algorithm>
#include <cmath>

namespace vt::signal {

// Span 3 gives alpha 0.5, so 1, 2, 3 yields 1.5 and then 2.25. Later non-finite values are
// skipped; a non-finite first value starts the average at 0.
double ema(const std::vector<double>& values, uint64_t span) {
  if (values.empty() || span == 0) return 0.0;
  const double alpha = 2.0 / (double(span) + 1.0);
  double avg = std::isfinite(values[0]) ? values[0] : 0.0;
  for (size_t i = 1; i < values.size(); ++i) {
    const double v = values[i];
    if (!std::isfinite(v)) continue;
    avg = avg * (1.0 - alpha) + v * alpha;
  }
  return avg;
}

double zscore(double value, double mean, double std) {
  if (!std::isfinite(value) || !std::isfinite(mean) || !std::isfinite(std)) return 0.0;
  // Avoids huge scores from a spread that is practically zero.
  if (std::fabs(std) < 1e-12) return 0.0;
  return (value - mean) / std;
}

double decay_weight(double age_secs, double half_life_secs) {
  if (!std::isfinite(age_secs) || age_secs < 0.0) return 0.0;
  if (!(half_life_secs > 0.0) || !std::isfinite(half_life_secs)) return 0.0;
  // The constant is -ln 2, so an age of one half-life gives 0.5 and two give 0.25.
  return std::exp(age_secs * (-0.6931471805599453 / half_life_secs));
}

namespace {

double weight_sum(const std::vector<std::pair<double, double>>& s) {
  double w = 0.0;
  for (auto& p : s) w += p.second;
  return w;
}

double weighted_average(const std::vector<std::pair<double, double>>& s) {
  const double w = weight_sum(s);
  if (w <= 0.0) return 0.0;
  double acc = 0.0;
  for (auto& p : s) acc += p.first * p.second;
  return acc / w;
}

double rank_combine(const std::vector<std::pair<double, double>>& s) {
  const size_t n = s.size();
  // A single value has no rank, and n - 1 would divide by zero.
  if (n == 1) return s[0].first;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return s[a].first < s[b].first; });
  std::vector<double> rank(n);
  // Ranks run from 0 to 1: values 5, 1, 3 get 1, 0 and 0.5. Equal values get different ranks in
  // input order.
  for (size_t p = 0; p < n; ++p) rank[order[p]] = double(p) / double(n - 1);
  const double w = weight_sum(s);
  if (w <= 0.0) return 0.0;
  double acc = 0.0;
  for (size_t i = 0; i < n; ++i) acc += rank[i] * s[i].second;
  return acc / w;
}

double zscore_combine(const std::vector<std::pair<double, double>>& s) {
  const double n = double(s.size());
  double sum = 0.0;
  for (auto& p : s) sum += p.first;
  const double mean = sum / n;
  double ss = 0.0;
  for (auto& p : s) ss += (p.first - mean) * (p.first - mean);
  const double sd = std::sqrt(ss / n);
  // Nearly equal values have no meaningful score, so their mean is returned on the input scale.
  if (sd < 1e-12) return mean;
  const double w = weight_sum(s);
  if (w <= 0.0) return 0.0;
  double f = 0.0;
  for (auto& p : s) f += p.second * ((p.first - mean) / sd);
  // The logistic curve maps the weighted average score to between 0 and 1, with 0 becoming 0.5.
  return 1.0 / (1.0 + std::exp(-f / w));
}

}  // namespace

double combine_signals(const std::vector<std::pair<double, double>>& signals, const std::string& method) {
  std::vector<std::pair<double, double>> valid;
  for (auto& p : signals) {
    if (std::isfinite(p.first) && p.second > 0.0 && std::isfinite(p.second)) valid.push_back(p);
  }
  if (valid.empty()) return 0.0;
  if (method == "zscore") return zscore_combine(valid);
  if (method == "rank") return rank_combine(valid);
  // Any other method name ends up here as well.
  return weighted_average(valid);
}

}  // namespace vt::signal
