#pragma once
// Bootstrap statistics: percentile intervals by independent and block resampling,
// a two-sample permutation test, a residual prediction interval and the jackknife.
// Every call is self-contained; random draws come from a generator seeded per call.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vt::bootstrap {

struct BootstrapResult {
  double point_estimate = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double std_error = 0.0;
  uint64_t n_resamples = 0;
  double bias = 0.0;
};

struct BootstrapHypothesisResult {
  double test_statistic = 0.0;
  double p_value = 1.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  bool reject = false;
};

struct JackknifeResult {
  double estimate = 0.0;
  double bias = 0.0;
  double std_error = 0.0;
  std::vector<double> pseudovalues;
};

// (lower, upper) percentile interval of `v` at confidence `c`; sorts `v` in place.
std::pair<double, double> percentile_interval(std::vector<double>& v, double c);
// Builds the result from the point estimate and the resampled statistics (in resample order).
BootstrapResult summarize(double point, std::vector<double>& stats, double confidence, uint64_t n_resamples);

BootstrapResult bootstrap_mean(std::vector<double> data, uint64_t n_resamples, double confidence, uint64_t seed);
BootstrapResult bootstrap_sharpe(std::vector<double> returns, uint64_t n_resamples, double confidence, uint64_t seed);
BootstrapResult bootstrap_var(std::vector<double> returns, double var_level, uint64_t n_resamples, double confidence,
                              uint64_t seed);
BootstrapResult bootstrap_correlation(std::vector<double> x, std::vector<double> y, uint64_t n_resamples,
                                      double confidence, uint64_t seed);
BootstrapResult bootstrap_edge(std::vector<double> predictions, std::vector<double> outcomes, uint64_t n_resamples,
                               double confidence, uint64_t seed);

BootstrapResult block_bootstrap(std::vector<double> data, uint64_t block_size, uint64_t n_resamples,
                                double confidence, uint64_t seed);
BootstrapResult circular_block_bootstrap(std::vector<double> data, uint64_t block_size, uint64_t n_resamples,
                                         double confidence, uint64_t seed);
BootstrapResult stationary_bootstrap(std::vector<double> data, double expected_block_size, uint64_t n_resamples,
                                     double confidence, uint64_t seed);

BootstrapHypothesisResult bootstrap_hypothesis_test(std::vector<double> sample_a, std::vector<double> sample_b,
                                                    uint64_t n_resamples, uint64_t seed);
BootstrapResult bootstrap_prediction_interval(std::vector<double> residuals, double point_forecast,
                                              uint64_t n_resamples, double confidence, uint64_t seed);

JackknifeResult jackknife_bias(std::vector<double> data, std::string statistic);

std::string repr(const BootstrapResult& r);
std::string repr(const BootstrapHypothesisResult& r);
std::string repr(const JackknifeResult& r);

}  // namespace vt::bootstrap
