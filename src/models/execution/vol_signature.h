/*
 * Declares functions that work from the price vector alone and keep nothing between calls.
 */
#pragma once
// Volatility signature and noise-robust realized volatility of tick prices.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vt::vol_signature {

struct SignaturePlot {
  // Sampling steps in ticks, strictly increasing; realized_vols has the matching volatility at
  // each index.
  std::vector<uint64_t> frequencies;
  std::vector<double> realized_vols;
  uint64_t optimal_frequency = 1;
  // A volatility, with the square root already taken, whereas noise_variance is a variance.
  double two_scale_rv = 0.0;
  double noise_variance = 0.0;
};

SignaturePlot volatility_signature(std::vector<double> prices, std::optional<uint64_t> max_freq, uint64_t n_points);
double two_scale_realized_vol(std::vector<double> prices, uint64_t slow_freq);
double noise_variance_estimate(std::vector<double> prices);
uint64_t optimal_sampling_frequency(std::vector<double> prices);
std::string plot_repr(const SignaturePlot& p);

}  // namespace vt::vol_signature
