/*
 * Exposes index construction and upkeep to Python. Weights come from one of the compute_weights
 * functions or from the caller, compute_index_level turns them and the prices into a level, and
 * rebalance_weights lists the moves towards new targets. index_tracking_error and index_arb_signal
 * then compare the index with a portfolio or with its own components. The functions work on
 * parallel lists, so element i must mean the same component in each list of a call.
 */
#include "models/pricing/index.h"
#include "py/registry.h"

namespace vt::py::reg {

void index(Module& m) {
  namespace x = vt::index;
  // Custom has no compute_weights function beside it here, unlike the other three methods; such
  // weights are supplied by the caller.
  Enum<x::WeightingMethod>("WeightingMethod", "Weighting method for index construction.")
      .value("Equal", x::WeightingMethod::Equal)
      .value("InverseVol", x::WeightingMethod::InverseVol)
      .value("Liquidity", x::WeightingMethod::Liquidity)
      .value("Custom", x::WeightingMethod::Custom)
      .finish(m);
  // The one class in this group with a constructor, so Python code can build weights itself; the
  // other three are registered for reading results.
  Class<x::IndexWeight>("IndexWeight", "A single component weight in the index.")
      .ctor<&x::make_index_weight>({arg("market_id"), arg("weight")})
      .field<&x::IndexWeight::market_id>("market_id")
      .field<&x::IndexWeight::weight>("weight")
      .repr<&x::weight_repr>()
      .finish(m);
  Class<x::IndexLevel>("IndexLevel", "Computed index level.")
      .field<&x::IndexLevel::level>("level")
      .field<&x::IndexLevel::timestamp>("timestamp")
      .field<&x::IndexLevel::num_components>("num_components")
      .field<&x::IndexLevel::total_weight>("total_weight")
      .repr<&x::level_repr>()
      .finish(m);
  // Carries the market id with both weights, so an action can be used without going back to the
  // input lists.
  Class<x::IndexRebalanceAction>("IndexRebalanceAction", "Rebalance action for a single component.")
      .field<&x::IndexRebalanceAction::market_id>("market_id")
      .field<&x::IndexRebalanceAction::current_weight>("current_weight")
      .field<&x::IndexRebalanceAction::target_weight>("target_weight")
      .field<&x::IndexRebalanceAction::delta>("delta")
      .repr<&x::action_repr>()
      .finish(m);
  Class<x::IndexArbSignal>("IndexArbSignal", "Arbitrage signal between index level and component prices.")
      .field<&x::IndexArbSignal::index_level>("index_level")
      .field<&x::IndexArbSignal::fair_level>("fair_level")
      .field<&x::IndexArbSignal::deviation>("deviation")
      .field<&x::IndexArbSignal::signal_strength>("signal_strength")
      .repr<&x::signal_repr>()
      .finish(m);
  m.def<&x::compute_index_level>("compute_index_level", {arg("prices"), arg("weights"), arg("base_level", 100.0)},
                                 "Compute index level as weighted sum of prices.\n\n"
                                 "prices[i] corresponds to the component with weights[i].\n"
                                 "Returns an IndexLevel.");
  // Needs just the component count: n = 4 gives 0.25 each.
  m.def<&x::compute_weights_equal>("compute_weights_equal", {arg("n")}, "Compute equal weights for N components.");
  // Volatilities of 0.1 and 0.2 have inverses of 10 and 5, so the first component gets twice the
  // weight of the second. A zero volatility has no finite inverse, so inputs should be positive.
  m.def<&x::compute_weights_inverse_vol>("compute_weights_inverse_vol", {arg("volatilities")},
                                         "Compute inverse-volatility weights.\n\n"
                                         "Components with lower volatility get higher weight.");
  m.def<&x::compute_weights_liquidity>("compute_weights_liquidity", {arg("volumes")},
                                       "Compute liquidity-weighted weights.\n\n"
                                       "Components with higher volume get higher weight.");
  // The ids come first and label the two weight lists by position; a component missing from one
  // side should be given with weight 0 to keep the lists aligned.
  m.def<&x::rebalance_weights>("rebalance_weights", {arg("market_ids"), arg("current_weights"), arg("target_weights")},
                               "Compute rebalance actions to move from current to target weights.");
  // A standard deviation ignores a constant gap: a portfolio that beats the index by 0.001 in
  // every period has an error of 0. The formula has no annualising factor, so the result is per
  // period of the input returns.
  m.def<&x::index_tracking_error>("index_tracking_error", {arg("portfolio_returns"), arg("index_returns")},
                                  "Compute tracking error between portfolio and index returns.\n\n"
                                  "Tracking error = std(portfolio_returns - index_returns)");
  // index_level is the level observed by the caller, while the fair level is worked out from
  // prices and weights in the same call, so both must be from the same moment to be comparable.
  m.def<&x::index_arb_signal>("index_arb_signal",
                              {arg("index_level"), arg("prices"), arg("weights"), arg("threshold", 0.01)},
                              "Detect arbitrage signal between index and components.\n\n"
                              "Compares a tracked index level to the fair level computed from component prices.");
}

}  // namespace vt::py::reg
