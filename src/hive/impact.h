#pragma once
// The hive's own market impact: a three-coefficient shortfall model learnt from
// reported fills, an impact gate for planned orders, and a book of resting buy and
// sell interest against which opposite orders are netted before they reach a market.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vt::hive {

class SelfImpactModel {
 public:
  // Observations kept for calibration; older ones are dropped.
  static constexpr size_t kMaxFills = 10000;

  struct FillObservation {
    double participation;
    double volatility;
    double shortfall;
  };

  struct PendingCrossOrder {
    std::string market_id;
    std::string side;
    double size;
    double timestamp;
  };

  SelfImpactModel(double impact_gate_margin, bool internal_crossing);
  SelfImpactModel(SelfImpactModel&&) noexcept = default;

  // Throws ValueError, naming the argument, when the fill's observation would not be
  // made of finite numbers (e.g. a negative size with adv > 1e-15); nothing changes then.
  void record_fill(const std::string& market_id, double size, double expected_price, double actual_price,
                   double adv, double volatility);
  void calibrate();
  double predict_impact(const std::string& market_id, double size);
  bool gate_order(const std::string& market_id, double size, double alpha_estimate);
  double submit_for_crossing(const std::string& market_id, const std::string& side, double size);
  void flush_stale(double max_age_seconds);
  std::unordered_map<std::string, double> status();

 private:
  struct Lock;
  // alpha + beta * participation + gamma * volatility, with the defaults of a market
  // never recorded; not floored.
  double raw_prediction(const std::string& market_id, double size) const;

  std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
  bool poisoned_ = false;
  std::deque<FillObservation> fills_;
  std::vector<PendingCrossOrder> pending_;
  std::map<std::string, double> adv_by_market_;
  std::map<std::string, double> vol_by_market_;
  double alpha_ = 1e-4;
  double beta_ = 0.1;
  double gamma_ = 0.01;
  double impact_gate_margin_;
  uint64_t total_fills_ = 0;
  double total_crossed_ = 0.0;
  uint32_t calibration_count_ = 0;
  bool crossing_enabled_;
};

}  // namespace vt::hive
