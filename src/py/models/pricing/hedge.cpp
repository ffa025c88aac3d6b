/*
 * Exposes hedge analysis to Python in two forms. The free functions take price series, return
 * series or position figures and compute ratios, risk measures, sizes and scenarios in one call,
 * without an object to carry between calls. A ratio from hedge_ratio_ols can be passed on to
 * hedge_effectiveness, basis_risk and optimal_hedge_size. HedgeCostTracker is the stateful part:
 * record_trade adds to it and the other methods summarise what has been recorded.
 */
#include "models/pricing/hedge.h"
#include "py/registry.h"

#include <cfloat>

namespace vt::py::reg {
namespace {
// Methods without parameters are bound as free functions of the tracker.
double tracker_total_cost(const vt::hedge::HedgeCostTracker& t) { return t.total_cost(); }
// The tracker wrappers take a const reference, so reading a figure cannot change the recorded
// costs.
double tracker_cost_pct(const vt::hedge::HedgeCostTracker& t) { return t.cost_as_pct_of_notional(); }
double tracker_avg_cost(const vt::hedge::HedgeCostTracker& t) { return t.avg_cost_per_rebalance(); }
std::string tracker_repr(const vt::hedge::HedgeCostTracker& t) { return t.repr(); }
}  // namespace

void hedge(Module& m) {
  namespace h = vt::hedge;
  // Takes prices, not returns, and the window counts prices: 60 prices give 59 one-step returns.
  // The cast gives the default window an unsigned 64-bit type.
  m.def<&h::hedge_ratio_ols>("hedge_ratio_ols", {arg("spot_prices"), arg("hedge_prices"), arg("window", uint64_t(60))},
                             "OLS hedge ratio: h* = Cov(dS, dF) / Var(dF)\n\n"
                             "Uses rolling returns computed from the last `window` prices.\n"
                             "The minimum-variance hedge ratio minimizes the variance of the hedged portfolio.");
  // The first window - 1 points have too little history to yield a value, so two series of 100
  // points with a window of 60 give 41 correlations.
  m.def<&h::rolling_correlation>("rolling_correlation",
                                 {arg("series_a"), arg("series_b"), arg("window", uint64_t(60))},
                                 "Rolling Pearson correlation between two series.\n\n"
                                 "Returns a correlation for each point where at least `window` values exist.");
  // Takes returns, unlike hedge_ratio_ols, so prices must be converted first. If the spot variance
  // is 0.0004 and the hedged variance 0.0001, the result is 1 - 0.25 = 0.75. It turns negative
  // when the hedge adds variance.
  m.def<&h::hedge_effectiveness>("hedge_effectiveness", {arg("spot_returns"), arg("hedge_returns"), arg("hedge_ratio")},
                                 "Hedge effectiveness: HE = 1 - Var(hedged) / Var(unhedged)\n\n"
                                 "Where hedged_return = spot_return - h * hedge_return.\n"
                                 "Values close to 1.0 indicate the hedge explains most of the spot variance.");
  // This is the numerator of the ratio in hedge_effectiveness, left in squared return units, so
  // values compare well just between hedges of the same spot series.
  m.def<&h::basis_risk>("basis_risk", {arg("spot_returns"), arg("hedge_returns"), arg("hedge_ratio")},
                        "Basis risk: Var(spot_return - h * hedge_return)\n\n"
                        "The residual variance after hedging. Lower is better.");
  // A notional of 100000 at a ratio of 0.8 asks for 80000; a cap of 50000 reduces that to 50000.
  // DBL_MAX makes "no cap" an ordinary number, so the function needs no separate case for a
  // missing argument, and the "..." keeps its long digits out of the signature.
  m.def<&h::optimal_hedge_size>("optimal_hedge_size",
                                {arg("spot_notional"), arg("hedge_ratio"), arg("max_hedge_notional", DBL_MAX, "...")},
                                "Optimal hedge size given spot notional and hedge ratio.\n\n"
                                "Caps at `max_hedge_notional` if provided.\n"
                                "max_hedge_notional defaults to the largest float (shown as ...): no cap.");
  m.def<&h::compute_hedge_sensitivities>(
      "compute_hedge_sensitivities",
      {arg("spot_prices"), arg("hedge_prices"), arg("position_size", 1.0), arg("window", uint64_t(60))},
      "Compute Greeks-style hedge sensitivities from price series.");
  // Cholesky decomposition needs Sigma_FF to be positive definite. Two hedge instruments whose
  // returns are exact multiples of each other make it singular, so the inputs should be linearly
  // independent and have more observations than instruments.
  m.def<&h::multi_ticker_hedge>("multi_ticker_hedge", {arg("spot_returns"), arg("hedge_returns_matrix"), arg("tickers")},
                                "Multi-ticker hedge optimization via OLS.\n\n"
                                "Solves: w = Sigma_FF^{-1} * Sigma_FS using Cholesky decomposition\n"
                                "for the case of multiple hedge instruments.");
  // hedge_vol comes before spot_vol, which matters for positional calls. Both default to 0.2, so
  // their ratio is 1 and the correlation alone scales the spot move until a caller sets one of
  // them.
  m.def<&h::hedge_scenario>("hedge_scenario",
                            {arg("spot_position"), arg("spot_price"), arg("hedge_position"), arg("hedge_price"),
                             arg("spot_move_pct"), arg("correlation", 0.8), arg("hedge_vol", 0.2),
                             arg("spot_vol", 0.2)},
                            "Run a scenario analysis on a hedged position.\n\n"
                            "Models the hedge instrument's expected move given a spot move,\n"
                            "using correlation and relative volatilities.");

  // The factor sqrt(252) turns a daily deviation into a yearly one, so it assumes daily prices:
  // daily residuals of 0.01 become about 0.159.
  Class<h::HedgeSensitivities>("HedgeSensitivities", "Greeks-style sensitivities for a hedged position.")
      .field<&h::HedgeSensitivities::delta>("delta", "dV/dS \u2014 sensitivity of hedge PnL to spot price change")
      .field<&h::HedgeSensitivities::cross_gamma>("cross_gamma", "d2V/dSdF \u2014 cross-gamma between spot and hedge")
      .field<&h::HedgeSensitivities::beta>("beta", "OLS beta of hedge returns on spot returns")
      .field<&h::HedgeSensitivities::tracking_error>("tracking_error",
                                                     "Annualized tracking error: std(residuals) * sqrt(252)")
      .field<&h::HedgeSensitivities::hedge_decay>("hedge_decay",
                                                  "How much the hedge ratio has drifted from its rolling average")
      .repr<&h::sensitivities_repr>()
      .finish(m);
  // weights and tickers are parallel lists: the weight at position i belongs to the ticker at
  // position i, so sorting or filtering one without the other breaks the pairing.
  Class<h::MultiHedgeResult>("MultiHedgeResult", "Multi-ticker hedge optimization result.")
      .field<&h::MultiHedgeResult::weights>("weights", "Optimal weights for each hedge ticker")
      .field<&h::MultiHedgeResult::tickers>("tickers", "Ticker names corresponding to weights")
      .field<&h::MultiHedgeResult::hedge_effectiveness>("hedge_effectiveness", "Hedge effectiveness (R-squared)")
      .field<&h::MultiHedgeResult::portfolio_variance>("portfolio_variance", "Portfolio variance with hedge")
      .field<&h::MultiHedgeResult::tracking_error>("tracking_error", "Annualized tracking error")
      .repr<&h::multi_hedge_repr>()
      .finish(m);
  // Holds the result with and without the hedge side by side, so one scenario can be judged
  // without a second run.
  Class<h::ScenarioOutcome>("ScenarioOutcome", "Scenario analysis outcome.")
      .field<&h::ScenarioOutcome::spot_move_pct>("spot_move_pct", "Spot price move percentage")
      .field<&h::ScenarioOutcome::hedge_move_pct>("hedge_move_pct", "Expected hedge instrument move percentage")
      .field<&h::ScenarioOutcome::portfolio_pnl>("portfolio_pnl", "Portfolio P&L (spot + hedge)")
      .field<&h::ScenarioOutcome::unhedged_pnl>("unhedged_pnl", "Unhedged P&L (spot only)")
      .field<&h::ScenarioOutcome::hedge_benefit>("hedge_benefit",
                                                 "Benefit of hedging (unhedged_pnl - portfolio_pnl when adverse)")
      .repr<&h::scenario_repr>()
      .finish(m);
  // Starts empty, as its constructor takes no arguments. record_trade is the one method registered
  // with Access::Exclusive, since it changes the totals the others read. A trade of notional 10000
  // with commission 5 and slippage 3 adds 8 to the total cost; the notional matters for the
  // percentage, not for the cost itself.
  Class<h::HedgeCostTracker>("HedgeCostTracker", "Tracks cumulative hedge trading costs for rebalancing analysis.")
      .ctor<&h::make_tracker>({})
      .method<&h::HedgeCostTracker::record_trade>("record_trade",
                                                  {arg("notional"), arg("commission"), arg("slippage")},
                                                  "Record a trade's cost components.", Access::Exclusive)
      .method<&tracker_total_cost>("total_cost", {}, "Total cost (commission + slippage).")
      .method<&tracker_cost_pct>("cost_as_pct_of_notional", {},
                                                             "Total cost as a percentage of total notional traded.")
      .method<&tracker_avg_cost>("avg_cost_per_rebalance", {},
                                                            "Average cost per rebalance trade.")
      .repr<&tracker_repr>()
      .finish(m);
}

}  // namespace vt::py::reg
