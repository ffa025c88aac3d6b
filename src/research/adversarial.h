/*
 * Turns market figures into AdversaryAction values, and pairs of profit series into an
 * AdversarialResult, through free functions that keep no state between calls. The structs own
 * their strings, so a result outlives the arguments it was made from. The generators take
 * intensity and sizes as separate arguments rather than an AdversaryConfig.
 */
#pragma once
// Hostile market participants for stress tests: generators of the orders an
// adversary would place, and metrics comparing a baseline run with an
// adversarial one.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::adversarial {

enum class AdversaryType : uint8_t { Whale = 0, FrontRunner = 1, Spoofing = 2, LiquidityDrainer = 3 };

const char* type_name(AdversaryType t);

struct AdversaryConfig {
  AdversaryType adversary_type = AdversaryType::Whale;
  std::string market_id;
  double intensity = 1.0;
  double size_multiplier = 5.0;
};

struct AdversaryAction {
  AdversaryType adversary_type = AdversaryType::Whale;
  std::string market_id;
  std::string side;
  double size = 0.0;
  double price = 0.0;
  // Among the generators here, set just by spoofing_action.
  bool is_cancel = false;
  std::string description;
};

struct SimulationMetrics {
  double total_pnl = 0.0;
  // Largest fall from the running peak, kept as a non-negative amount, so larger is worse.
  double max_drawdown = 0.0;
  double sharpe_ratio = 0.0;
  uint64_t num_trades = 0;
  double win_rate = 0.0;
  double avg_slippage = 0.0;
};

struct AdversarialResult {
  SimulationMetrics baseline;
  SimulationMetrics adversarial;
  // The impacts are adversarial minus baseline: harm shows as a negative profit or Sharpe impact
  // but as a positive drawdown impact.
  double pnl_impact = 0.0;
  double drawdown_impact = 0.0;
  double sharpe_impact = 0.0;
  // From 0 (no loss) to 1, based on total profit alone.
  double vulnerability_score = 0.0;
};

std::string repr(const AdversaryConfig& c);
std::string repr(const AdversaryAction& a);
std::string repr(const SimulationMetrics& m);
std::string repr(const AdversarialResult& r);

AdversaryAction whale_action(const std::string& market_id, double current_price, double avg_size, double intensity,
                             uint64_t seed);
std::vector<AdversaryAction> spoofing_action(const std::string& market_id, double current_price, double spoof_size,
                                             uint32_t levels);
AdversaryAction front_runner_action(const std::string& market_id, const std::string& detected_side,
                                    double detected_price, double detected_size, double edge_bps);
std::vector<AdversaryAction> liquidity_drainer_action(const std::string& market_id, double bid_price,
                                                      double ask_price, double available_size);

SimulationMetrics series_metrics(const std::vector<double>& pnls);
AdversarialResult compute_simulation_metrics(const std::vector<double>& baseline_pnls,
                                             const std::vector<double>& adversarial_pnls);
// Also weighs the Sharpe loss, so it can differ from the vulnerability_score field for the same
// pair of runs.
double vulnerability_score(double baseline_sharpe, double adversarial_sharpe, double baseline_pnl,
                           double adversarial_pnl);

}  // namespace vt::adversarial
