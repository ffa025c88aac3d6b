/*
 * Measures how uncertain a statistic is by recomputing it on many random resamples, next to a
 * permutation test and a jackknife. The bootstraps differ mainly in how they draw: resample_single
 * picks values independently, resample_blocks lets a callback copy runs of neighbours so that
 * serial dependence survives, and bootstrap_correlation draws pairs. Their statistics go through
 * summarize, which takes its interval from percentile_interval. Every random routine seeds its own
 * generator, so the order of draws is part of the result: adding, dropping or moving one changes
 * the output for a given seed.
 */
#include "research/bootstrap.h"

#include <algorithm>
#include <cmath>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"
#include "util/rng.h"

namespace vt::bootstrap {

namespace {

using Rng = vt::rng::Xoshiro256pp;

// Truncates toward zero into an index; negative or NaN gives 0, too large saturates.
uint64_t to_index(double p) {
  if (!(p > 0.0)) return 0;
  // The constant is 2^64. Converting a double that large to uint64_t is undefined, so it has to be
  // caught before the cast.
  if (p >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(p);
}

// An index below m from one uniform draw (m > 0).
uint64_t draw_index(Rng& rng, uint64_t m) {
  double u = rng.next_f64();
  // A draw of 0.7 with m = 5 gives 3.5 and so index 3. The remainder keeps the index in range
  // should the product round up to m.
  return to_index(u * double(m)) % m;
}

// Ascending with NaN placed last, so a degenerate input still sorts safely.
bool less_nan_last(double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); }

double mean_of(const double* x, size_t n) {
  if (n == 0) return 0.0;
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += x[i];
  return s / double(n);
}
double mean_of(const std::vector<double>& x) { return mean_of(x.data(), x.size()); }

double sharpe_of(const std::vector<double>& x) {
  size_t n = x.size();
  if (n < 2) return 0.0;
  double m = mean_of(x);
  double ss = 0.0;
  for (double v : x) ss += (v - m) * (v - m);
  double sd = std::sqrt(ss / double(n - 1));
  // A constant series has no usable deviation and reports 0 instead of dividing by it.
  if (sd < 1e-15) return 0.0;
  double r = m / sd;
  return std::isfinite(r) ? r : 0.0;
}

// The value at index min(n - 1, floor(level * n)) of a sorted copy.
double quantile_of(std::vector<double> x, double level) {
  // x is a copy, so sorting it leaves the caller's resample buffer in order. At level 0.05 with
  // 100 values the index is 5, the sixth smallest; level 1 would give n and is cut to the last
  // element.
  size_t n = x.size();
  if (n == 0) return 0.0;
  std::sort(x.begin(), x.end(), less_nan_last);
  uint64_t idx = std::min<uint64_t>(n - 1, to_index(std::floor(level * double(n))));
  return x[idx];
}

double correlation_of(const std::vector<double>& x, const std::vector<double>& y) {
  // The length comes from x alone, so y must hold at least as many values; bootstrap_correlation
  // cuts both to one length first.
  size_t n = x.size();
  if (n < 2) return 0.0;
  double mx = mean_of(x), my = mean_of(y);
  double sxy = 0.0, sxx = 0.0, syy = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  double den = std::sqrt(sxx * syy);
  if (den < 1e-15) return 0.0;
  double r = sxy / den;
  return std::isfinite(r) ? r : 0.0;
}

BootstrapResult zero_result(uint64_t n_resamples) {
  BootstrapResult r;
  r.n_resamples = n_resamples;
  return r;
}

// The size check comes before the reserve because n_resamples is the caller's number. The reserve
// then spares the resampling loops any regrowth.
std::vector<double> stats_buffer(uint64_t n_resamples) {
  vt::check_alloc(n_resamples, sizeof(double), "bootstrap statistics");
  std::vector<double> s;
  s.reserve(size_t(n_resamples));
  return s;
}

// Independent resampling of single values: `stat` is applied to each resample.
template <class Stat>
BootstrapResult resample_single(const std::vector<double>& data, double point, uint64_t n_resamples,
                                double confidence, uint64_t seed, Stat stat) {
  std::vector<double> stats = stats_buffer(n_resamples);
  Rng rng(seed);
  size_t n = data.size();
  // One buffer serves all resamples and is overwritten in full each time, so stat must not keep a
  // reference to it.
  std::vector<double> sample(n);
  interrupt::Poll poll;
  for (uint64_t b = 0; b < n_resamples; ++b) {
    poll(n);
    for (size_t i = 0; i < n; ++i) sample[i] = data[draw_index(rng, n)];
    stats.push_back(stat(sample));
  }
  return summarize(point, stats, confidence, n_resamples);
}

}  // namespace

// Sorts v in place, so callers lose the draw order. The ranks round outwards: with c = 0.5 and 10
// values, a is 0.25 and the ranks 2.5 and 7.5 become indices 2 and 8. At c = 1 the upper rank
// equals m and is cut to the last element.
std::pair<double, double> percentile_interval(std::vector<double>& v, double c) {
  size_t m = v.size();
  if (m == 0) return {0.0, 0.0};
  std::sort(v.begin(), v.end(), less_nan_last);
  double a = (1.0 - c) * 0.5;
  uint64_t lo = std::min<uint64_t>(to_index(std::floor(a * double(m))), m - 1);
  uint64_t hi = std::min<uint64_t>(to_index(std::ceil((1.0 - a) * double(m))), m - 1);
  return {v[lo], v[hi]};
}

// Leaves stats sorted. The mean and the standard error are taken first, in draw order. The error
// is the sample deviation of the statistics themselves, with no further division by the root of
// their number, since each one is already a whole resample's estimate.
BootstrapResult summarize(double point, std::vector<double>& stats, double confidence, uint64_t n_resamples) {
  size_t b = stats.size();
  double mean_s = 0.0;
  if (b > 0) {
    double s = 0.0;
    for (double x : stats) s += x;
    mean_s = s / double(b);
  }
  double se = 0.0;
  if (b >= 2) {
    double ss = 0.0;
    for (double x : stats) ss += (x - mean_s) * (x - mean_s);
    se = std::sqrt(ss / double(b - 1));
  }
  auto [lo, hi] = percentile_interval(stats, confidence);
  double bias = mean_s - point;
  // A NaN or infinite bias is stored as 0, while the point estimate, the error and the interval
  // keep whatever was computed.
  if (!std::isfinite(bias)) bias = 0.0;
  BootstrapResult r;
  r.point_estimate = point;
  r.ci_lower = lo;
  r.ci_upper = hi;
  r.std_error = se;
  r.n_resamples = n_resamples;
  r.bias = bias;
  return r;
}

BootstrapResult bootstrap_mean(std::vector<double> data, uint64_t n_resamples, double confidence, uint64_t seed) {
  if (data.empty()) return zero_result(n_resamples);
  return resample_single(data, mean_of(data), n_resamples, confidence, seed,
                         [](const std::vector<double>& s) { return mean_of(s); });
}

BootstrapResult bootstrap_sharpe(std::vector<double> returns, uint64_t n_resamples, double confidence,
                                 uint64_t seed) {
  // A deviation needs two returns, so a shorter series gets the zero result.
  if (returns.size() < 2) return zero_result(n_resamples);
  return resample_single(returns, sharpe_of(returns), n_resamples, confidence, seed,
                         [](const std::vector<double>& s) { return sharpe_of(s); });
}

BootstrapResult bootstrap_var(std::vector<double> returns, double var_level, uint64_t n_resamples, double confidence,
                              uint64_t seed) {
  if (returns.empty()) return zero_result(n_resamples);
  return resample_single(returns, quantile_of(returns, var_level), n_resamples, confidence, seed,
                         [var_level](const std::vector<double>& s) { return quantile_of(s, var_level); });
}

BootstrapResult bootstrap_correlation(std::vector<double> x, std::vector<double> y, uint64_t n_resamples,
                                      double confidence, uint64_t seed) {
  // Surplus values of the longer series are dropped from its end, so that x[i] and y[i] stay
  // partners.
  size_t n = std::min(x.size(), y.size());
  if (n < 2) return zero_result(n_resamples);
  x.resize(n);
  y.resize(n);
  double point = correlation_of(x, y);
  std::vector<double> stats = stats_buffer(n_resamples);
  Rng rng(seed);
  std::vector<double> rx(n), ry(n);
  interrupt::Poll poll;
  for (uint64_t b = 0; b < n_resamples; ++b) {
    poll(n);
    for (size_t i = 0; i < n; ++i) {
      // One index serves both series. Separate draws would break up the pairs and pull the
      // resampled correlation towards zero.
      uint64_t k = draw_index(rng, n);
      rx[i] = x[k];
      ry[i] = y[k];
    }
    stats.push_back(correlation_of(rx, ry));
  }
  return summarize(point, stats, confidence, n_resamples);
}

BootstrapResult bootstrap_edge(std::vector<double> predictions, std::vector<double> outcomes, uint64_t n_resamples,
                               double confidence, uint64_t seed) {
  size_t n = std::min(predictions.size(), outcomes.size());
  if (n == 0) return zero_result(n_resamples);
  std::vector<double> d(n);
  // Outcome minus prediction, so a positive edge means that outcomes came in above the predictions
  // on average. Resampling the differences keeps each prediction with its outcome.
  for (size_t i = 0; i < n; ++i) d[i] = outcomes[i] - predictions[i];
  return resample_single(d, mean_of(d), n_resamples, confidence, seed,
                         [](const std::vector<double>& s) { return mean_of(s); });
}

// ---------------------------------------------------------------------------
// Block schemes

namespace {

// ceil(n / b) without the overflow of (n + b - 1) / b for a huge b.
uint64_t blocks_per_resample(uint64_t n, uint64_t b) { return n / b + (n % b != 0 ? 1 : 0); }

// fill receives an empty sample and must append data.size() values to it. The mean divides by the
// number actually appended, so a short fill would go unnoticed.
template <class Fill>
BootstrapResult resample_blocks(const std::vector<double>& data, uint64_t n_resamples, double confidence,
                                uint64_t seed, Fill fill) {
  double point = mean_of(data);
  std::vector<double> stats = stats_buffer(n_resamples);
  Rng rng(seed);
  std::vector<double> sample;
  sample.reserve(data.size());
  interrupt::Poll poll;
  for (uint64_t r = 0; r < n_resamples; ++r) {
    poll(data.size());
    // Clearing keeps the reserved capacity, so no resample allocates again.
    sample.clear();
    fill(rng, sample);
    stats.push_back(mean_of(sample));
  }
  return summarize(point, stats, confidence, n_resamples);
}

}  // namespace

BootstrapResult block_bootstrap(std::vector<double> data, uint64_t block_size, uint64_t n_resamples,
                                double confidence, uint64_t seed) {
  uint64_t n = data.size(), b = block_size;
  if (b == 0 || n == 0) return zero_result(n_resamples);
  // For n = 10 and b = 4 this gives 3 blocks; the size test in the inner loop cuts the last one to
  // 2 values.
  uint64_t blocks = blocks_per_resample(n, b);
  // Starts run from 0 to n - b, so a block never reads past the end: n = 10 and b = 4 allow starts
  // 0 to 6. When b covers the whole series there is one start and no draw, each resample equals
  // the data, and the interval shrinks to a point.
  uint64_t starts = b < n ? n - b + 1 : 1;
  return resample_blocks(data, n_resamples, confidence, seed, [&](Rng& rng, std::vector<double>& out) {
    for (uint64_t k = 0; k < blocks; ++k) {
      uint64_t s = b < n ? draw_index(rng, starts) : 0;
      for (uint64_t j = 0; j < b && out.size() < n; ++j) out.push_back(data[s + j]);
    }
  });
}

BootstrapResult circular_block_bootstrap(std::vector<double> data, uint64_t block_size, uint64_t n_resamples,
                                         double confidence, uint64_t seed) {
  uint64_t n = data.size(), b = block_size;
  if (b == 0 || n == 0) return zero_result(n_resamples);
  uint64_t blocks = blocks_per_resample(n, b);
  return resample_blocks(data, n_resamples, confidence, seed, [&](Rng& rng, std::vector<double>& out) {
    for (uint64_t k = 0; k < blocks; ++k) {
      uint64_t s = draw_index(rng, n);
      // Blocks wrap round the end: start 8 with b = 4 and n = 10 reads 8, 9, 0, 1. Any start is
      // therefore allowed, and values near the ends are picked as often as those in the middle,
      // unlike in block_bootstrap.
      for (uint64_t j = 0; j < b && out.size() < n; ++j) out.push_back(data[(s + j) % n]);
    }
  });
}

BootstrapResult stationary_bootstrap(std::vector<double> data, double expected_block_size, uint64_t n_resamples,
                                     double confidence, uint64_t seed) {
  uint64_t n = data.size();
  if (expected_block_size <= 0.0 || n == 0) return zero_result(n_resamples);
  // Chance of starting a new block after each value, which makes block lengths geometric with the
  // requested mean: 5 gives p = 0.2. At an expected size of 1 or less, p is at least 1 and every
  // value is drawn independently.
  double p = 1.0 / expected_block_size;
  return resample_blocks(data, n_resamples, confidence, seed, [&](Rng& rng, std::vector<double>& out) {
    uint64_t c = draw_index(rng, n);
    for (uint64_t i = 0; i < n; ++i) {
      out.push_back(data[c]);
      // Drawn after the last value too, where its outcome goes unused; skipping it there would
      // shift the draws of every later resample.
      double u = rng.next_f64();
      if (u < p) c = draw_index(rng, n);
      else c = (c + 1) % n;
    }
  });
}

// ---------------------------------------------------------------------------
// Permutation test and prediction interval

BootstrapHypothesisResult bootstrap_hypothesis_test(std::vector<double> sample_a, std::vector<double> sample_b,
                                                    uint64_t n_resamples, uint64_t seed) {
  BootstrapHypothesisResult res;
  size_t na = sample_a.size(), nb = sample_b.size();
  if (na == 0 || nb == 0) return res;
  double observed = mean_of(sample_a) - mean_of(sample_b);
  // If both samples came from one distribution, the group labels would be arbitrary, so shuffling
  // the pooled values shows which differences chance alone produces.
  std::vector<double> pooled;
  pooled.reserve(na + nb);
  pooled.insert(pooled.end(), sample_a.begin(), sample_a.end());
  pooled.insert(pooled.end(), sample_b.begin(), sample_b.end());
  size_t total = pooled.size();
  std::vector<double> stats = stats_buffer(n_resamples);
  Rng rng(seed);
  std::vector<double> work(total);
  uint64_t extreme = 0;
  interrupt::Poll poll;
  for (uint64_t k = 0; k < n_resamples; ++k) {
    poll(total);
    // Each shuffle starts again from the pooled order, so a resample depends on its own draws and
    // not on the previous permutation.
    std::copy(pooled.begin(), pooled.end(), work.begin());
    // Shuffles just the first na places, picking each from the values not yet placed; what remains
    // is the second group. With na = 2 and nb = 3 it draws from 5 values, then from 4.
    for (size_t l = 0; l < na; ++l) {
      size_t j = l + size_t(draw_index(rng, total - l));
      std::swap(work[l], work[j]);
    }
    double stat = mean_of(work.data(), na) - mean_of(work.data() + na, nb);
    stats.push_back(stat);
    // Comparing absolute values makes the test two-sided, and a tie with the observed difference
    // counts as extreme.
    if (std::fabs(observed) <= std::fabs(stat)) ++extreme;
  }
  // 30 extreme shuffles out of 1000 give p = 0.03, which rejects at the fixed 0.05 level.
  double p = double(extreme) / double(n_resamples);
  // This interval spans the shuffled differences, so it shows the range expected without an effect
  // and is not centred on the observed one.
  auto [lo, hi] = percentile_interval(stats, 0.95);
  res.test_statistic = observed;
  res.p_value = p;
  res.ci_lower = lo;
  res.ci_upper = hi;
  res.reject = p < 0.05;
  return res;
}

BootstrapResult bootstrap_prediction_interval(std::vector<double> residuals, double point_forecast,
                                              uint64_t n_resamples, double confidence, uint64_t seed) {
  size_t n = residuals.size();
  if (n == 0) {
    // Without residuals there is no spread to simulate, so the interval shrinks to the forecast
    // itself.
    BootstrapResult r;
    r.point_estimate = r.ci_lower = r.ci_upper = point_forecast;
    r.n_resamples = n_resamples;
    return r;
  }
  std::vector<double> sims = stats_buffer(n_resamples);
  Rng rng(seed);
  interrupt::Poll poll;
  for (uint64_t b = 0; b < n_resamples; ++b) {
    // One iteration is a single draw, so the poll is made once per 1024 of them instead of each
    // time.
    if (b % 1024 == 0) poll(1024);
    // Each simulation adds one residual to the forecast, so the interval reflects the spread of
    // single outcomes and not the smaller error of a mean.
    sims.push_back(residuals[draw_index(rng, n)] + point_forecast);
  }
  return summarize(point_forecast, sims, confidence, n_resamples);
}

// ---------------------------------------------------------------------------
// Jackknife

namespace {

// Any name other than "var" or "sharpe" falls back to the mean without an error.
double statistic_by_name(const std::string& name, const std::vector<double>& x) {
  if (name == "var") return quantile_of(x, 0.05);
  if (name == "sharpe") return sharpe_of(x);
  return mean_of(x);
}

}  // namespace

JackknifeResult jackknife_bias(std::vector<double> data, std::string statistic) {
  JackknifeResult r;
  size_t n = data.size();
  // With fewer than two values nothing can be left out, so the estimate is returned with no
  // pseudovalues.
  if (n < 2) {
    r.estimate = statistic_by_name(statistic, data);
    return r;
  }
  double theta = statistic_by_name(statistic, data);
  std::vector<double> loo(n - 1), thetas(n);
  r.pseudovalues.resize(n);
  double fn = double(n), fn1 = double(n - 1);
  interrupt::Poll poll;
  for (size_t i = 0; i < n; ++i) {
    poll(n);
    // Rebuilds the data without element i: for n = 4 and i = 1 the buffer holds elements 0, 2 and
    // 3.
    std::copy(data.begin(), data.begin() + i, loo.begin());
    std::copy(data.begin() + i + 1, data.end(), loo.begin() + i);
    thetas[i] = statistic_by_name(statistic, loo);
    // For the mean, the pseudovalue gives back the omitted element. With {1, 2, 6}, theta is 3 and
    // leaving out 6 gives 1.5, so 3 * 3 - 2 * 1.5 = 6.
    r.pseudovalues[i] = fn * theta - fn1 * thetas[i];
  }
  double mean_t = mean_of(thetas);
  double bias = (mean_t - theta) * fn1;
  double ss = 0.0;
  for (double t : thetas) ss += (t - mean_t) * (t - mean_t);
  // Leave-one-out estimates share nearly all their data and differ little, so their squared
  // deviations are scaled by (n - 1) / n instead of being averaged. For {1, 2, 6} and the mean the
  // sum is 3.5 and the error sqrt(3.5 * 2 / 3), about 1.53, the usual standard error of a mean.
  double se = std::sqrt(ss * fn1 / fn);
  r.estimate = theta;
  r.bias = std::isfinite(bias) ? bias : 0.0;
  r.std_error = std::isfinite(se) ? se : 0.0;
  return r;
}

// ---------------------------------------------------------------------------
// Text forms

std::string repr(const BootstrapResult& r) {
  using vt::num::fixed;
  return "BootstrapResult(est=" + fixed(r.point_estimate, 6) + ", ci=[" + fixed(r.ci_lower, 6) + ", " +
         fixed(r.ci_upper, 6) + "], se=" + fixed(r.std_error, 6) + ", n=" + std::to_string(r.n_resamples) +
         ", bias=" + fixed(r.bias, 6) + ")";
}

std::string repr(const BootstrapHypothesisResult& r) {
  using vt::num::fixed;
  return "BootstrapHypothesisResult(stat=" + fixed(r.test_statistic, 6) + ", p=" + fixed(r.p_value, 6) +
         ", reject=" + vt::num::boolean(r.reject) + ")";
}

std::string repr(const JackknifeResult& r) {
  using vt::num::fixed;
  // n counts pseudovalues, so it reads 0 when the data had fewer than two values.
  return "JackknifeResult(est=" + fixed(r.estimate, 6) + ", bias=" + fixed(r.bias, 6) + ", se=" +
         fixed(r.std_error, 6) + ", n=" + std::to_string(r.pseudovalues.size()) + ")";
}

}  // namespace vt::bootstrap
