// Python surface of the parity check, the arbitrage records and the pairs functions.
// Each class and function has its own slot among the core registration steps.
#include "trading/parity.h"
#include "py/registry.h"

namespace vt::py::reg {

// Exposes plain C++ records and two statistics functions to Python; the calculations live in vt,
// and this code only ties names to them. Each record's function chains its fields onto a Class
// description and hands it to the module with finish. No constructor is registered for these
// records, unlike TriggerRule. The Python name is a string apart from the member pointer beside
// it, so renaming a C++ member leaves the Python attribute as it was, while changing the string
// breaks Python callers.
void ParityResult(Module& m) {
  // The vt:: prefix is needed because the plain name means the registration function here. By the
  // documented formula, YES 0.62 and NO 0.41 sum to 1.03, a deviation of 0.03. When the NO price
  // is itself taken as 1.0 - yes_price, the deviation is 0 apart from rounding, so only an actual
  // NO price can reveal a gap.
  Class<vt::ParityResult>("ParityResult", "Result of a YES/NO parity check for a single market.")
      .field<&vt::ParityResult::market_id>("market_id")
      .field<&vt::ParityResult::yes_price>("yes_price", "Best YES price (ask for buying YES, or feed price).")
      .field<&vt::ParityResult::no_price>("no_price",
                                          "Best NO price (1.0 - yes_price, or actual NO price if available).")
      .field<&vt::ParityResult::deviation>("deviation", "Deviation from parity: |yes + no - 1.0|.")
      .field<&vt::ParityResult::is_violation>("is_violation", "True if deviation exceeds threshold.")
      .field<&vt::ParityResult::exchange>("exchange", "The exchange this data is from.")
      .repr<&vt::ParityResult::repr>()
      .finish(m);
}

void ArbitrageOpportunity(Module& m) {
  using R = vt::ArbitrageOpportunity;
  // With an ask of 0.50 on the buy exchange and a bid of 0.55 on the sell exchange, the raw edge
  // is 0.05. Estimated fees of 0.02 would leave a net edge of 0.03, which is executable only if
  // max_size is also above 0.
  Class<R>("ArbitrageOpportunity", "A detected arbitrage opportunity across exchanges.")
      .field<&R::market_id>("market_id")
      .field<&R::buy_exchange>("buy_exchange", "Exchange where you would buy.")
      .field<&R::sell_exchange>("sell_exchange", "Exchange where you would sell.")
      .field<&R::buy_price>("buy_price", "Price to buy at (ask on buy exchange).")
      .field<&R::sell_price>("sell_price", "Price to sell at (bid on sell exchange).")
      .field<&R::raw_edge>("raw_edge", "Raw edge before fees: sell_price - buy_price.")
      .field<&R::net_edge>("net_edge", "Net edge after estimated fees.")
      .field<&R::max_size>("max_size", "Maximum executable size (min of available liquidity on both sides).")
      .field<&R::is_executable>("is_executable",
                                "Whether this opportunity is executable (net_edge > 0 and max_size > 0).")
      .repr<&R::repr>()
      .finish(m);
}

void EventArbitrageOpportunity(Module& m) {
  using R = vt::EventArbitrageOpportunity;
  // Outcome prices 0.40, 0.35 and 0.20 sum to 0.95: the overround is -0.05 and the direction
  // "buy_all". Prices 0.50, 0.40 and 0.20 sum to 1.10, giving an overround of 0.10 and "sell_all".
  Class<R>("EventArbitrageOpportunity", "A detected arbitrage opportunity within a multi-outcome event.")
      .field<&R::event_id>("event_id")
      .field<&R::exchange>("exchange")
      .field<&R::price_sum>("price_sum", "Sum of all outcome YES prices.")
      .field<&R::overround>("overround", "Overround: sum - 1.0.")
      .field<&R::direction>("direction",
                            "\"buy_all\" if sum < 1 (outcomes underpriced), \"sell_all\" if sum > 1.")
      .field<&R::net_edge>("net_edge")
      .field<&R::is_executable>("is_executable")
      .repr<&R::repr>()
      .finish(m);
}

void ParityArbitrageOpportunity(Module& m) {
  using R = vt::ParityArbitrageOpportunity;
  // Asks of 0.46 for YES and 0.51 for NO cost 0.97 together. One of the two pays 1.0, which leaves
  // 0.03 before fees.
  Class<R>("ParityArbitrageOpportunity",
           "A detected parity arbitrage opportunity on a single exchange.\n"
           "YES_ask + NO_ask < 1.0 means buying both locks in guaranteed profit.")
      .field<&R::market_id>("market_id")
      .field<&R::exchange>("exchange")
      .field<&R::yes_ask>("yes_ask")
      .field<&R::no_ask>("no_ask")
      .field<&R::total_cost>("total_cost")
      .field<&R::raw_edge>("raw_edge")
      .field<&R::net_edge>("net_edge")
      .field<&R::max_size>("max_size")
      .field<&R::is_executable>("is_executable")
      .repr<&R::repr>()
      .finish(m);
}

void LatencyArbOpportunity(Module& m) {
  using R = vt::LatencyArbOpportunity;
  // Unlike the other opportunity records here, this one has neither a market or event id nor an
  // is_executable flag, so a caller has to remember which market it asked about and judge the edge
  // itself.
  Class<R>("LatencyArbOpportunity", "A detected latency arbitrage opportunity.")
      .field<&R::direction>("direction", "\"buy\" or \"sell\"")
      .field<&R::expected_price>("expected_price")
      .field<&R::market_price>("market_price")
      .field<&R::edge>("edge")
      .field<&R::staleness_ms>("staleness_ms")
      .field<&R::ref_price_change>("ref_price_change")
      .repr<&R::repr>()
      .finish(m);
}

void cointegration_test(Module& m) {
  // The two series are not interchangeable, since beta divides by the variance of prices_b. For b
  // = 1, 2, 3 and a = 3, 5, 7, beta is 2 and the documented a - beta*b gives residuals 1, 1, 1: a
  // constant offset stays in them.
  m.def<&vt::cointegration_test>("cointegration_test", {arg("prices_a"), arg("prices_b")},
                                 "OLS cointegration test for two price series.\n"
                                 "\n"
                                 "Returns (hedge_ratio, residuals, adf_statistic).\n"
                                 "hedge_ratio: OLS beta (cov(a,b)/var(b)).\n"
                                 "residuals: a - beta*b.\n"
                                 "adf_statistic: ADF test statistic on residuals (more negative = more stationary).");
}

void spread_zscore(Module& m) {
  // Fits the second element of cointegration_test's result. The window includes the value being
  // scored: for residuals 0, 0, 3 and lookback 3 the mean is 1, so the last value lies 2 above it
  // before the division by the deviation.
  m.def<&vt::spread_zscore>("spread_zscore", {arg("residuals"), arg("lookback")},
                            "Compute z-score of the latest residual given a lookback window.\n"
                            "\n"
                            "Uses the last `lookback` values of `residuals` to compute rolling mean/std,\n"
                            "then z-scores the final value.");
}

}  // namespace vt::py::reg
