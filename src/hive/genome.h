#pragma once
// The strategy genome: the heritable description of an agent's strategy.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hive/enums.h"

namespace vt::hive {

// A niche of the MAP-Elites grid: holding-period, directional-bias, volatility
// and asset-focus bins (5 x 5 x 3 x 4 = 300 cells).
struct BehaviorCell {
  uint8_t hp = 0;
  uint8_t db = 0;
  uint8_t vp = 0;
  uint8_t af = 0;

  bool operator==(const BehaviorCell& o) const { return hp == o.hp && db == o.db && vp == o.vp && af == o.af; }
  bool operator!=(const BehaviorCell& o) const { return !(*this == o); }
  // "hp_db_vp_af", e.g. "2_4_1_0".
  std::string text() const;
};

struct BehaviorCellHash {
  std::size_t operator()(const BehaviorCell& c) const noexcept {
    return (std::size_t(c.hp) << 24) | (std::size_t(c.db) << 16) | (std::size_t(c.vp) << 8) | std::size_t(c.af);
  }
};

using FloatMap = std::unordered_map<std::string, double>;
using TextMap = std::unordered_map<std::string, std::string>;

struct StrategyGenome {
  std::string genome_id;
  SpawnSource source = SpawnSource::Template;
  std::optional<StrategyArchetype> archetype;
  uint32_t generation = 0;
  std::vector<std::string> lineage;
  FloatMap hyperparams;
  double holding_period = 0.0;    // seconds
  double directional_bias = 0.0;  // -1 short .. +1 long
  double volatility_pref = 0.5;   // 0 low .. 1 high
  std::string asset_focus = "cross";
  double fitness = 0.0;
  double sharpe = 0.0;
  double max_drawdown = 0.0;
  uint32_t num_trades = 0;
  uint32_t complexity = 0;
  std::vector<std::string> target_markets;
  std::vector<std::string> target_exchanges;
  TextMap pipeline_config;

  // A new genome with a fresh 12-digit id; the arguments in constructor order.
  static StrategyGenome make(SpawnSource source = SpawnSource::Template,
                             std::optional<StrategyArchetype> archetype = std::nullopt, uint32_t generation = 0,
                             FloatMap hyperparams = {}, double holding_period = 0.0, double directional_bias = 0.0,
                             double volatility_pref = 0.5, std::string asset_focus = "cross",
                             std::vector<std::string> target_markets = {}, TextMap pipeline_config = {});

  // Deep copy: the copy shares nothing with this genome.
  StrategyGenome clone() const { return *this; }

  // The genome's MAP-Elites niche.
  BehaviorCell behavior_cell() const;
};

}  // namespace vt::hive
