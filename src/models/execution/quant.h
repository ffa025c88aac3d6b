#pragma once
// Order-flow and market-microstructure statistics: spreads, impact and book
// shape, information measures, signal-quality tests, prediction-market greeks,
// tail risk and covariance shrinkage, and four small online estimators.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/row_matrix.h"

namespace vt::quant {

// A mutex owned by one object; moving the object gives the new home a fresh mutex.
struct OwnMutex {
  std::mutex m;
  OwnMutex() = default;
  OwnMutex(OwnMutex&&) noexcept {}
  OwnMutex& operator=(OwnMutex&&) noexcept { return *this; }
};

// Inverse standard normal distribution function (Acklam's rational approximation,
// without a refinement step).
double normal_quantile(double p);

// Information measures.
double shannon_entropy(double p);
double joint_entropy(std::vector<double> probs);
double kl_divergence(std::vector<double> p, std::vector<double> q);
double mutual_information(std::vector<double> x, std::vector<double> y, uint64_t n_bins);
double transfer_entropy(std::vector<double> source, std::vector<double> target, uint64_t lag, uint64_t n_bins);

// Spread, impact and book shape.
double kyles_lambda(std::vector<double> price_changes, std::vector<double> signed_volumes);
double amihud_ratio(std::vector<double> returns, std::vector<double> volumes);
double roll_spread(std::vector<double> returns);
double effective_spread(double fill_price, double mid, bool is_buy);
double realized_spread(double fill_price, double mid_after, bool is_buy);
double lob_imbalance(std::vector<std::pair<double, double>> bids, std::vector<std::pair<double, double>> asks,
                     uint64_t levels);
double weighted_mid(std::vector<std::pair<double, double>> bids, std::vector<std::pair<double, double>> asks);

// Tail risk.
double cornish_fisher_var(std::vector<double> returns, double confidence);
double cornish_fisher_cvar(std::vector<double> returns, double confidence);
std::pair<RowMatrix, double> ledoit_wolf_shrinkage(const FloatColumns& returns);

// Prediction-market greeks.
struct PredictionGreeks {
  double delta = 0.0, gamma = 0.0, theta = 0.0, vega = 0.0;
};
PredictionGreeks prediction_greeks(double price, double size, bool is_yes, double t_hours, double vol);
std::string greeks_repr(const PredictionGreeks& g);

// Signal quality and multiple testing.
std::vector<double> average_ranks(const std::vector<double>& v);
double information_coefficient(std::vector<double> predictions, std::vector<double> outcomes);
double signal_half_life(std::vector<double> values);
double hurst_exponent(std::vector<double> series);
double variance_ratio(std::vector<double> returns, uint64_t period);
double deflated_sharpe(double sharpe, uint64_t n_obs, uint64_t n_trials, double skew, double kurt);
double bonferroni_threshold(double alpha, uint64_t n_trials);
std::vector<bool> benjamini_hochberg(std::vector<double> p_values, double alpha);

// Online estimators; each keeps its state behind its own mutex.
class OfiTracker {
 public:
  double update(double best_bid_qty, double best_ask_qty);
  double cumulative();
  void reset();
  std::string repr();

 private:
  OwnMutex mu_;
  double prev_bid_ = 0.0, prev_ask_ = 0.0, cumulative_ = 0.0;
  bool initialized_ = false;
};

class VpinDetector {
 public:
  VpinDetector(double bucket_volume, uint64_t n_buckets);
  double update(double price, double volume, bool is_buy);
  double current_vpin();
  void reset();
  std::string repr();

 private:
  // The completed buckets' imbalance |buy - sell| and volume buy + sell, oldest first,
  // held as a queue of two stacks so that the sums over the buckets kept cost constant
  // time per bucket: `back_` takes the new buckets (with their running sums), and when
  // the oldest must go and `front_` is empty, `back_` is turned over into `front_`, whose
  // last entry is the oldest bucket and each entry sums itself and the newer entries below
  // it. Each sum only ever adds terms of buckets still kept.
  struct Sums {
    double imbalance, volume;
  };
  size_t kept() const { return front_.size() + back_.size(); }
  void drop_oldest();

  OwnMutex mu_;
  double bucket_volume_;
  uint64_t n_buckets_;
  std::vector<Sums> front_, back_;
  Sums back_total_{0.0, 0.0};
  double buy_ = 0.0, sell_ = 0.0, total_ = 0.0, vpin_ = 0.0;
};

class CusumDetector {
 public:
  CusumDetector(double threshold, double drift);
  bool update(double value);
  double upper();
  double lower();
  void reset();
  std::string repr();

 private:
  OwnMutex mu_;
  double threshold_, drift_;
  uint64_t count_ = 0;
  double mean_ = 0.0, m2_ = 0.0, upper_ = 0.0, lower_ = 0.0;
};

class HawkesProcess {
 public:
  HawkesProcess(double mu, double alpha, double beta, uint64_t max_events);
  void add_event(double timestamp);
  double intensity(double t);
  double intensity_now();
  double expected_events(double t, double horizon);
  double branching_ratio();
  uint64_t event_count();
  void reset();
  std::string repr();

 private:
  double intensity_locked(double t) const;
  OwnMutex mu_;
  double mu_rate_, alpha_, beta_;
  uint64_t max_events_;
  std::deque<double> events_;
};

}  // namespace vt::quant
