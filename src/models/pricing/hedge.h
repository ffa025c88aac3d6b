/*
 * Declares stateless functions that take series by value and return plain numbers or structs, with
 * repr functions that turn those structs into text. HedgeCostTracker alone carries state from one
 * call to the next.
 */
#pragma once
// Hedge ratios, sensitivities and scenarios for a spot position hedged with
// one or several correlated instruments, and a tracker of rebalancing costs.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::hedge {

struct HedgeSensitivities {
  // The first two come from the latest price steps, the other three from log returns inside the
  // window.
  double delta, cross_gamma, beta, tracking_error, hedge_decay;
};
struct ScenarioOutcome {
  // Both moves are fractions, so 0.02 is 2 percent; the last three are money amounts.
  double spot_move_pct, hedge_move_pct, portfolio_pnl, unhedged_pnl, hedge_benefit;
};
struct MultiHedgeResult {
  // Entry i belongs to tickers[i].
  std::vector<double> weights;
  std::vector<std::string> tickers;
  // The tracking error is the annualised square root of portfolio_variance.
  double hedge_effectiveness, portfolio_variance, tracking_error;
};

// Accumulates the absolute costs of hedge rebalancing trades.
class HedgeCostTracker {
 public:
  void record_trade(double notional, double commission, double slippage);
  double total_cost() const;
  double cost_as_pct_of_notional() const;
  double avg_cost_per_rebalance() const;
  std::string repr() const;

 private:
  double commission_total_ = 0.0;
  double slippage_total_ = 0.0;
  // Sum of absolute notionals, so buys and sells do not cancel out.
  double notional_total_ = 0.0;
  uint64_t trades_recorded_ = 0;
};

// Takes prices and derives the returns itself, unlike hedge_effectiveness and basis_risk.
double hedge_ratio_ols(std::vector<double> spot_prices, std::vector<double> hedge_prices, uint64_t window);
// Gives one value per full window, oldest first.
std::vector<double> rolling_correlation(std::vector<double> series_a, std::vector<double> series_b, uint64_t window);
double hedge_effectiveness(std::vector<double> spot_returns, std::vector<double> hedge_returns, double hedge_ratio);
double basis_risk(std::vector<double> spot_returns, std::vector<double> hedge_returns, double hedge_ratio);
double optimal_hedge_size(double spot_notional, double hedge_ratio, double max_hedge_notional);
HedgeSensitivities compute_hedge_sensitivities(std::vector<double> spot_prices, std::vector<double> hedge_prices,
                                               double position_size, uint64_t window);
// Each inner vector is one instrument's whole series, in the order of tickers; a count mismatch
// yields zero weights.
MultiHedgeResult multi_ticker_hedge(std::vector<double> spot_returns,
                                    std::vector<std::vector<double>> hedge_returns_matrix,
                                    std::vector<std::string> tickers);
ScenarioOutcome hedge_scenario(double spot_position, double spot_price, double hedge_position, double hedge_price,
                               double spot_move_pct, double correlation, double hedge_vol, double spot_vol);

HedgeCostTracker make_tracker();
std::string sensitivities_repr(const HedgeSensitivities& s);
std::string scenario_repr(const ScenarioOutcome& s);
std::string multi_hedge_repr(const MultiHedgeResult& r);

}  // namespace vt::hedge
