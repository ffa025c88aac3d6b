#pragma once
// Registration steps of the module, in the order the initialiser runs them.
// A step whose module is not built yet is left undefined (weak) and skipped.
#include "py/bind.h"

#define VT_REGISTRATION_STEPS(X)                                                        \
  X(kelly_sizing) X(signal) X(mm) X(simulation) X(analytics) X(data_fetcher) X(collector) \
  X(markov) X(quant) X(bars) X(labeling) X(fracdiff) X(hrp) X(rewards) X(kalman)          \
  X(particle_filter) X(bocpd) X(lead_lag) X(graph_analysis) X(garleanu_pedersen)          \
  X(almgren_chriss) X(queue_model) X(copula) X(vine_copula) X(cross_impact)              \
  X(entropy_pool) X(robust_portfolio) X(optimal_stop) X(acd) X(elastic_net) X(invariance) \
  X(vol_signature) X(char_pricing) X(hjb_mm) X(hedge) X(index) X(correlation_regime)      \
  X(portable_alpha) X(triggers) X(options_overlay) X(liquidity_agg) X(multi_leg)         \
  X(evolution) X(adversarial) X(bootstrap) X(logit) X(belief_vol_surface)                \
  X(breeden_litzenberger) X(hive)

// The six core enums, the 22 shared classes, the two pairs functions and Engine,
// each its own step so that every class keeps its slot as modules land.
#define VT_CORE_STEPS(X)                                                                      \
  X(Side) X(OrderSide) X(OrderType) X(TimeInForce) X(OrderStatus) X(AlertLevel)                \
  X(AssetClass) X(OptionType) X(Market) X(Quote) X(RiskConfig) X(OrderRequest) X(Order)        \
  X(Position) X(Fill) X(EngineStatus) X(TriggerType) X(ContingentOrder) X(FeedSnapshot)        \
  X(FeedMetrics) X(OrderbookSnapshot) X(Outcome) X(Event) X(ParityResult)                      \
  X(ArbitrageOpportunity) X(EventArbitrageOpportunity) X(ParityArbitrageOpportunity)           \
  X(LatencyArbOpportunity) X(cointegration_test) X(spread_zscore) X(Engine)

namespace vt::py::reg {
#define VT_DECLARE_STEP(name) void name(Module&) __attribute__((weak));
VT_REGISTRATION_STEPS(VT_DECLARE_STEP)
VT_CORE_STEPS(VT_DECLARE_STEP)
#undef VT_DECLARE_STEP
}  // namespace vt::py::reg
