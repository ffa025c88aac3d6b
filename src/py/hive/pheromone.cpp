// Python faces of the pheromone field and the consensus engine.
#include "hive/consensus.h"
#include "hive/pheromone.h"
#include "py/hive/registry.h"

namespace vt::py::reg::hive_classes {

namespace {

using Field = vt::hive::PheromoneField;
using Engine = vt::hive::ConsensusEngine;

// The ctor binding takes a function address as its template argument, and C++ offers no way to
// take the address of a constructor, so a plain function builds the object and returns it by
// value.
Field make_field() { return Field(); }
Engine make_engine() { return Engine(); }

// The fusion methods touch no engine state; they hang off the object for callers' convenience.
double ic_weighted_combine(Engine&, const Engine::FloatMap& signals, const Engine::FloatMap& ics) {
  // Called through the class name, since no engine object is involved. By the formula in the
  // docstring, signals {a: 0.5, b: -1.0} with ics {a: 0.1, b: -0.3} give (0.05 + 0.3) / 0.4 =
  // 0.875: a negative ic flips its signal's sign but still adds to the divisor.
  return Engine::ic_weighted_combine(signals, ics);
}
// The unnamed first parameter receives the Python object, which lets a static function be bound as
// a method. Under the documented softmax, mean returns 0.02 and 0.01 at temperature 0.01 become
// exp(2) and exp(1), so the weights are about 0.73 and 0.27; a higher temperature evens them out.
Engine::FloatMap compute_expert_weights(Engine&, const Engine::ReturnsMap& agent_returns, double temperature) {
  return Engine::compute_expert_weights(agent_returns, temperature);
}
Engine::FloatMap dempster_shafer_combine(Engine&, const std::vector<Engine::FloatMap>& beliefs) {
  return Engine::dempster_shafer_combine(beliefs);
}

}  // namespace

// hive() reaches this function through a macro that pastes the class name into hive_classes::name,
// so the function must keep the name its entry has in VT_HIVE_CLASSES. It shares that name with
// the C++ class; the Field alias keeps the two apart.
void PheromoneField(Module& m) {
  // Argument names pair with the C++ parameters by position, so a reordering in Field must be
  // repeated here. With avg_fitness left at 1.0, agent_fitness is a direct multiplier: by the
  // docstring, amount 0.5, deposit_weight 1 and fitness 2 deposit 1.0 before clamping. An
  // evaporation rate of 0.1 over dt 10 leaves exp(-1), about 37%, of a value.
  Class<Field>("PheromoneField",
               "Stigmergic pheromone field over market space.\n\n"
               "Each market carries 9 pheromone channels (bullish, bearish, volatility,\n"
               "crowding, opportunity, toxicity, liquidity, regime_trend, regime_mr).\n"
               "Agents deposit signals scaled by fitness; signals evaporate, diffuse to\n"
               "neighbors, and saturate to prevent runaway accumulation.")
      .ctor<&make_field>({})
      .method<&Field::deposit>(
          "deposit",
          {arg("market_id"), arg("channel"), arg("amount"), arg("agent_fitness"), arg("avg_fitness", 1.0)},
          "Deposit pheromone on a market channel, scaled by agent fitness.\n\n"
          "effective = amount * cfg.deposit_weight * (agent_fitness / avg_fitness)\n"
          "Result is clamped to [0, saturation].")
      .method<&Field::evaporate>("evaporate", {arg("dt")},
                                 "Evaporate all channels: value *= exp(-rate * dt). Snap to 0 if < 1e-10.")
      .method<&Field::diffuse>(
          "diffuse", {arg("neighbors")},
          "Diffuse pheromone to neighbor markets weighted by relationship strength.\n\n"
          "`neighbors` maps market_id -> Vec<(neighbor_id, weight)>.\n"
          "For each channel with diffusion_radius > 0, a fraction of the source\n"
          "value flows to each neighbor proportional to weight.")
      .method<&Field::update_crowding>(
          "update_crowding", {arg("agent_markets"), arg("max_per_market")},
          "Update crowding channel based on agent density per market.\n\n"
          "`agent_markets` maps agent_id -> Vec<market_id>.\n"
          "crowding = (n_agents / max_per_market) * saturation, clamped.")
      .method<&Field::sense>("sense", {arg("market_id")},
                             "Sense pheromone readings for a single market. Returns zeros if unknown.")
      .method<&Field::snapshot>("snapshot", {},
                                "Serialize entire field to nested dict: market_id -> channel_name -> value.")
      .method<&Field::clear>("clear", {}, "Reset all pheromone data.")
      .method<&Field::tick>("tick",
                            {arg("dt"), arg("neighbors"), arg("agent_markets"), arg("max_per_market")},
                            "Single tick: evaporate + diffuse + update_crowding.")
      .method<&Field::crowded_markets>("crowded_markets", {arg("threshold")},
                                       "Markets where crowding exceeds threshold * saturation.")
      .method<&Field::opportunity_markets>("opportunity_markets", {arg("threshold")},
                                           "Markets where opportunity exceeds threshold * saturation.")
      .method<&Field::aggregate_toxicity>("aggregate_toxicity", {}, "Mean toxicity pheromone across all markets.")
      .method<&Field::aggregate_opportunity>("aggregate_opportunity", {},
                                             "Mean opportunity pheromone across all markets.")
      .finish(m);
}

// Two kinds of binding meet here: the market calls go to Engine members, while the three fusion
// calls at the end go to the wrappers above, whose first parameter takes the engine.
void ConsensusEngine(Module& m) {
  // By the documented stake formula, probability 0.7 with confidence 0.5 and capital_weight 100
  // stakes 10, probability 0.3 stakes -10 and probability 0.5 stakes nothing: the sign carries the
  // side, and the distance from 0.5 the strength.
  Class<Engine>("ConsensusEngine",
                "Internal prediction markets, IC-weighted signal combination, and\n"
                "Dempster-Shafer belief fusion for swarm consensus.")
      .ctor<&make_engine>({})
      .method<&Engine::create_market>("create_market", {arg("question"), arg("deadline")},
                                      "Create an internal prediction market. Returns market_id.")
      .method<&Engine::submit_view>(
          "submit_view",
          {arg("market_id"), arg("agent_id"), arg("probability"), arg("confidence"), arg("capital_weight")},
          "Submit an agent's view to an internal market.\n\n"
          "stake = (probability - 0.5) * confidence * capital_weight")
      .method<&Engine::consensus_probability>("consensus_probability", {arg("market_id")},
                                              "Weighted average probability for a market.")
      .method<&Engine::active_markets>("active_markets", {}, "All unresolved internal markets.")
      .method<&Engine::expire_markets>("expire_markets", {}, "Resolve all past-deadline markets as outcome=false.")
      .method<&Engine::resolve_market>(
          "resolve_market", {arg("market_id"), arg("outcome")},
          "Resolve a market and compute payouts.\n\n"
          "Returns agent_id -> payout. Agents on the correct side share the\n"
          "losing side's total stake proportionally.")
      .method<&ic_weighted_combine>("ic_weighted_combine", {arg("signals"), arg("ics")},
                                    "IC-weighted signal combination.\n\n"
                                    "result = sum(ic_i * signal_i) / sum(|ic_i|)\n"
                                    "Returns 0.0 if no signals or all ICs are zero.")
      .method<&compute_expert_weights>(
          "compute_expert_weights", {arg("agent_returns"), arg("temperature")},
          "Compute expert weights via softmax over mean returns.\n\n"
          "weight_i = exp(mean_return_i / temperature) / sum(exp(mean_return_j / temperature))")
      .method<&dempster_shafer_combine>(
          "dempster_shafer_combine", {arg("beliefs")},
          "Dempster-Shafer belief combination with normalization.\n\n"
          "Iteratively combines mass functions. Each belief map is\n"
          "hypothesis -> mass (must sum to <= 1.0). Conflict mass is\n"
          "redistributed proportionally (normalization).")
      .finish(m);
}

}  // namespace vt::py::reg::hive_classes
