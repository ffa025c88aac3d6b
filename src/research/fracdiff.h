#pragma once
// Fractional differencing of price series, a Dickey-Fuller statistic without
// augmenting lags, and the search for the smallest stationary differencing order.
#include <cstdint>
#include <utility>
#include <vector>

namespace vt::fracdiff {

// Weights w_0 = 1, w_k = -w_(k-1) * (d - k + 1) / k until |w_k| drops below the threshold.
std::vector<double> frac_diff_weights(double d, double threshold);
// Fixed-width window transform: n - len(weights) + 1 values.
std::vector<double> frac_diff_ffd(std::vector<double> series, double d, double threshold);
// Expanding window transform: one value per input.
std::vector<double> frac_diff_expanding(std::vector<double> series, double d);
// t-statistic of beta in delta_y[t] = alpha + beta * y[t-1].
double adf_statistic(std::vector<double> series);
// (optimal d, [(d, adf)] for every evaluated grid point).
std::pair<double, std::vector<std::pair<double, double>>> min_frac_diff(std::vector<double> series,
                                                                         double p_threshold, double max_d,
                                                                         uint64_t n_steps, double weight_threshold);

}  // namespace vt::fracdiff
