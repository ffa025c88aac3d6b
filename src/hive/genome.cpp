/*
 * Builds strategy genomes and places them in a grid of behaviour niches. make fills a new genome
 * from its arguments under a fresh id and leaves lineage, performance figures and target exchanges
 * at their defaults. behavior_cell reduces four descriptors to small bin numbers, which text can
 * render as a key.
 */
#include "hive/genome.h"

#include <cmath>

#include "hive/ids.h"

namespace vt::hive {

std::string BehaviorCell::text() const {
  return std::to_string(hp) + "_" + std::to_string(db) + "_" + std::to_string(vp) + "_" + std::to_string(af);
}

StrategyGenome StrategyGenome::make(SpawnSource source, std::optional<StrategyArchetype> archetype,
                                    uint32_t generation, FloatMap hyperparams, double holding_period,
                                    double directional_bias, double volatility_pref, std::string asset_focus,
                                    std::vector<std::string> target_markets, TextMap pipeline_config) {
  StrategyGenome g;
  g.genome_id = make_id("", 12);
  g.source = source;
  g.archetype = archetype;
  g.generation = generation;
  g.hyperparams = std::move(hyperparams);
  g.holding_period = holding_period;
  g.directional_bias = directional_bias;
  g.volatility_pref = volatility_pref;
  g.asset_focus = std::move(asset_focus);
  g.target_markets = std::move(target_markets);
  g.pipeline_config = std::move(pipeline_config);
  return g;
}

namespace {
// Caps at `top` first (a NaN lands there), then floors at 0, then truncates.
uint8_t bin(double q, double top) {
  double c = (q < top) ? q : top;  // NaN compares false: takes the cap
  // Negative values must be raised to 0 before the cast, because converting a double outside the
  // range of uint8_t is undefined.
  if (!(c >= 0.0)) c = 0.0;
  return static_cast<uint8_t>(c);
}
}  // namespace

// A holding period of 302400 s gives 2.5, so bin 2; a bias of 1 gives 5, capped to bin 4; a
// volatility preference of 0.5 gives 1.5, so bin 1. With focus "pm" the cell reads "2_4_1_0".
BehaviorCell StrategyGenome::behavior_cell() const {
  BehaviorCell c;
  c.hp = bin((holding_period / 604800.0) * 5.0, 4.0);
  c.db = bin((directional_bias + 1.0) * 0.5 * 5.0, 4.0);
  c.vp = bin(volatility_pref * 3.0, 2.0);
  // The match is exact and case-sensitive; other texts, including the default "cross", share bin
  // 3.
  if (asset_focus == "pm") c.af = 0;
  else if (asset_focus == "crypto") c.af = 1;
  else if (asset_focus == "equity") c.af = 2;
  else c.af = 3;
  return c;
}

}  // namespace vt::hive
