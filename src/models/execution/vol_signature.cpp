/*
 * Measures how the realized volatility of a price series depends on the sampling step, and
 * estimates the part due to price noise. volatility_signature lays out a grid of steps, computes a
 * volatility for each and hands the step with the lowest one to the two-scale estimator as its
 * slow scale. The other entry points use the same helpers singly. Results cover the whole series
 * and are not annualised.
 */
#include "models/execution/vol_signature.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::vol_signature {
namespace {

double clean(double x) { return std::isfinite(x) ? x : 0.0; }

// Nearest integer, halves away from zero, saturating into 0 .. 2^64 - 1.
uint64_t round_to_u64(double x) {
  double r = std::round(x);
  // Written as a negation so that NaN gives 0 too; the upper test must precede the cast, which is
  // undefined outside the range.
  if (!(r > 0.0)) return 0;
  if (r >= 18446744073709551616.0) return UINT64_MAX;
  return uint64_t(r);
}

// Squared log return of a pair, counted only when the earlier price is positive.
void add_term(double a, double b, double& sum) {
  if (a > 0.0) {
    double l = std::log(b / a);
    sum += l * l;
  }
}

// Grand total of the subsampled squared returns at frequency k, over all offsets.
double subsampled_total(const std::vector<double>& p, uint64_t k) {
  // Seven prices with k = 3 give the pairs (0,3), (3,6), (1,4) and (2,5). Dividing the total by k,
  // as the callers do, averages over the k offset grids.
  size_t n = p.size();
  double total = 0.0;
  for (uint64_t j = 0; j < k && j < n; ++j)
    for (uint64_t i = j; i + k < n; i += k) add_term(p[i], p[i + k], total);
  return total;
}

double rv(const std::vector<double>& p, uint64_t k) { return clean(subsampled_total(p, k) / double(k)); }

double rv_all(const std::vector<double>& p) {
  double s = 0.0;
  for (size_t i = 0; i + 1 < p.size(); ++i) add_term(p[i], p[i + 1], s);
  return clean(s);
}

// Noise in one price enters two neighbouring returns with opposite signs, so it shows up as
// negative covariance between them. Returns 0.01, -0.01, 0.01, -0.01 have mean 0 and products
// summing to -0.0003, hence 0.0003 / 3 = 0.0001. A positive covariance gives 0.
double noise_var(const std::vector<double>& p) {
  if (p.size() < 3) return 0.0;
  std::vector<double> r;
  for (size_t j = 1; j < p.size(); ++j)
    if (p[j - 1] > 0.0 && p[j] > 0.0) r.push_back(std::log(p[j] / p[j - 1]));
  size_t m = r.size();
  if (m < 2) return 0.0;
  double mean = 0.0;
  for (double x : r) mean += x;
  mean /= double(m);
  double s = 0.0;
  for (size_t i = 1; i < m; ++i) s += (r[i - 1] - mean) * (r[i] - mean);
  double w = -s / double(m - 1);
  return w > 0.0 ? w : 0.0;
}

double tsrv(const std::vector<double>& p, uint64_t k) {
  uint64_t n = p.size();
  if (k >= n) return 0.0;  // fewer than K + 1 prices
  double all = rv_all(p);
  double avg = clean(subsampled_total(p, k) / double(k));
  // Works out to 1 / k: 101 prices with k = 5 give 20 / 100 = 0.2. This share of the every-tick
  // variance is subtracted as noise.
  double ratio = (double(n - 1) / double(k)) / double(n - 1);
  // The subtraction can go below zero, which the square root could not take.
  double var = std::max(avg - ratio * all, 0.0);
  return std::sqrt(var);
}

}  // namespace

SignaturePlot volatility_signature(std::vector<double> prices, std::optional<uint64_t> max_freq, uint64_t n_points) {
  uint64_t n = prices.size();
  if (n < 10) throw vt::ValueError("need at least 10 prices for signature plot");
  uint64_t m = max_freq ? *max_freq : n / 4;
  m = std::max<uint64_t>(m, 2);
  m = std::min<uint64_t>(m, n / 2);
  // m is at least 2 here, so pts is too and the division by pts - 1 below is sound.
  uint64_t pts = std::min<uint64_t>(std::max<uint64_t>(n_points, 3), m);
  SignaturePlot plot;
  double lm = std::log(double(m));
  for (uint64_t i = 0; i < pts; ++i) {
    // Steps are evenly spaced in logarithm: m = 25 with 5 points gives 1, 2, 5, 11, 25.
    uint64_t k = round_to_u64(std::exp((double(i) / double(pts - 1)) * lm));
    k = std::min<uint64_t>(std::max<uint64_t>(k, 1), m);
    // The steps never decrease, so comparing with the last one removes all duplicates.
    if (plot.frequencies.empty() || plot.frequencies.back() != k) plot.frequencies.push_back(k);
  }
  double best = DBL_MAX;
  uint64_t kstar = 1;
  interrupt::Poll poll;
  for (uint64_t k : plot.frequencies) {
    poll(n * 4);
    double v = rv(prices, k);
    double vol = clean(std::sqrt(v));
    plot.realized_vols.push_back(vol);
    // A zero variance would always win the minimum, so it is passed over. On a tie the smaller
    // step stays.
    if (vol < best && v > 0.0) {
      best = vol;
      kstar = k;
    }
  }
  plot.optimal_frequency = kstar;
  plot.noise_variance = clean(noise_var(prices));
  // At k = 1 both scales coincide and the difference would be zero, hence the floor of 2.
  plot.two_scale_rv = clean(tsrv(prices, std::max<uint64_t>(kstar, 2)));
  return plot;
}

double two_scale_realized_vol(std::vector<double> prices, uint64_t slow_freq) {
  if (prices.size() < 10) throw vt::ValueError("need at least 10 prices");
  return clean(tsrv(prices, std::max<uint64_t>(slow_freq, 2)));
}

double noise_variance_estimate(std::vector<double> prices) { return clean(noise_var(prices)); }

uint64_t optimal_sampling_frequency(std::vector<double> prices) {
  uint64_t n = prices.size();
  if (n < 10) return 1;
  double w = noise_var(prices);
  if (w <= 1e-15) return 1;
  double r = rv_all(prices);
  double q = r * r / double(std::max<uint64_t>(n, 1));
  if (q <= 1e-15) return 1;
  // Cube root of noise against squared variance: n = 1000, w = 1e-6 and r = 0.01 give q = 1e-7,
  // then 10000^(1/3) = 21.5, so 22. The final cap of n / 4 is at least 2 because n >= 10.
  uint64_t k = round_to_u64(std::pow(w * double(n) / q, 0.3333333333333333));
  k = std::max<uint64_t>(k, 1);
  return std::min<uint64_t>(k, n / 4);
}

std::string plot_repr(const SignaturePlot& p) {
  return "SignaturePlot(n_points=" + std::to_string(p.frequencies.size()) +
         ", optimal_freq=" + std::to_string(p.optimal_frequency) + ", tsrv=" + num::fixed(p.two_scale_rv, 6) +
         ", noise_var=" + num::fixed(p.noise_variance, 8) + ")";
}

}  // namespace vt::vol_signature
