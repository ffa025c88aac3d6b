/*
 * Tests the plain records of the hive: the warning rules of CriticalityReport, the independence of
 * a cloned HiveAgent, and the text and hash of a BehaviorCell. The report tests share one table of
 * setters with a value at each limit and one past it, and run through it for the strict
 * comparisons, for NaN and for all warnings at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hive/agent.h"
#include "hive/records.h"

namespace {

using vt::hive::CriticalityReport;

// One numeric field of the report with its setter. The values pass through double, so the integer
// counter fits the same table.
struct Threshold {
  const char* name;
  std::function<void(CriticalityReport&, double)> set;
  double quiet;  // at the threshold: no warning (strict comparisons)
  double loud;   // just past it
};

// Holds the fourteen numeric fields; regime_shift_detected is a bool and is set separately. For
// market_entropy and liquidity_score the loud value lies below the quiet one, because these warn
// when they fall under 0.3. A new numeric warning needs a row here and a higher total in the tests
// below.
std::vector<Threshold> thresholds() {
  return {
      {"correlation_convergence", [](CriticalityReport& r, double v) { r.correlation_convergence = v; }, 0.7, 0.7000001},
      {"contagion_score", [](CriticalityReport& r, double v) { r.contagion_score = v; }, 0.7, 0.71},
      {"hurst_exponent", [](CriticalityReport& r, double v) { r.hurst_exponent = v; }, 0.7, 0.7000001},
      {"vol_signature_noise", [](CriticalityReport& r, double v) { r.vol_signature_noise = v; }, 0.5, 0.51},
      {"two_scale_vol_ratio", [](CriticalityReport& r, double v) { r.two_scale_vol_ratio = v; }, 2.0, 2.01},
      {"market_entropy", [](CriticalityReport& r, double v) { r.market_entropy = v; }, 0.3, 0.29},
      {"transfer_entropy_surge", [](CriticalityReport& r, double v) { r.transfer_entropy_surge = v; }, 0.7, 0.8},
      {"vpin_aggregate", [](CriticalityReport& r, double v) { r.vpin_aggregate = v; }, 0.7, 0.8},
      {"liquidity_score", [](CriticalityReport& r, double v) { r.liquidity_score = v; }, 0.3, 0.29},
      {"spread_widening", [](CriticalityReport& r, double v) { r.spread_widening = v; }, 0.5, 0.6},
      {"amihud_ratio", [](CriticalityReport& r, double v) { r.amihud_ratio = v; }, 0.7, 0.8},
      {"bocpd_probability", [](CriticalityReport& r, double v) { r.bocpd_probability = v; }, 0.7, 0.8},
      {"cusum_trigger_count", [](CriticalityReport& r, double v) { r.cusum_trigger_count = uint32_t(v); }, 5, 6},
      {"vine_tail_risk", [](CriticalityReport& r, double v) { r.vine_tail_risk = v; }, 0.1, 0.11},
  };
}

TEST(HiveCriticalityReport, EachThresholdIsStrict) {
  for (const auto& t : thresholds()) {
    // A fresh report for each row keeps warnings from adding up, and shows that the untouched
    // defaults raise none.
    CriticalityReport r;
    t.set(r, t.quiet);
    EXPECT_EQ(r.warning_count(), 0u) << t.name;
    t.set(r, t.loud);
    EXPECT_EQ(r.warning_count(), 1u) << t.name;
    EXPECT_TRUE(r.is_critical(1)) << t.name;
    EXPECT_FALSE(r.is_critical(2)) << t.name;
  }
  CriticalityReport r;
  r.regime_shift_detected = true;
  EXPECT_EQ(r.warning_count(), 1u);
}

TEST(HiveCriticalityReport, NaNNeverWarns) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& t : thresholds()) {
    // This setter converts to uint32_t, and converting NaN to an integer is undefined behaviour.
    if (std::string(t.name) == "cusum_trigger_count") continue;
    CriticalityReport r;
    t.set(r, nan);
    // Comparisons with NaN are false in both directions, so neither the upper nor the lower limits
    // fire.
    EXPECT_EQ(r.warning_count(), 0u) << t.name;
  }
}

TEST(HiveCriticalityReport, AllFifteenAndDict) {
  CriticalityReport r;
  for (const auto& t : thresholds()) t.set(r, t.loud);
  r.regime_shift_detected = true;
  EXPECT_EQ(r.warning_count(), 15u);
  EXPECT_TRUE(r.is_critical(15));
  EXPECT_FALSE(r.is_critical(16));
  // The count is compared as at least the minimum, so a minimum of 0 is met by whatever count
  // there is.
  EXPECT_TRUE(r.is_critical(0));
  auto d = r.to_dict();
  EXPECT_EQ(d.size(), 15u);
  EXPECT_EQ(d.at("cusum_trigger_count"), 6.0);
  // The dictionary holds doubles, so the bool comes out as 1.0 and the counter as 6.0.
  EXPECT_EQ(d.at("regime_shift_detected"), 1.0);
  EXPECT_EQ(d.count("timestamp"), 0u);
}

TEST(HiveAgentRecord, CloneSharesNothing) {
  auto g = vt::hive::StrategyGenome::make();
  g.hyperparams["a"] = 1.0;
  g.lineage.push_back("p");
  auto a = vt::hive::HiveAgent::from_genome(g);
  EXPECT_EQ(a.lifecycle, vt::hive::AgentLifecycle::Spawned);
  EXPECT_EQ(a.genome.genome_id, g.genome_id);
  auto b = a.clone();
  b.genome.hyperparams["a"] = 2.0;
  b.genome.lineage.push_back("q");
  b.markets.push_back("m");
  b.promotion_history.push_back({{"from", "paper"}});
  EXPECT_EQ(a.genome.hyperparams.at("a"), 1.0);
  EXPECT_EQ(a.genome.lineage.size(), 1u);
  EXPECT_TRUE(a.markets.empty());
  EXPECT_TRUE(a.promotion_history.empty());
  // A clone keeps the agent id, so an id alone does not tell copy and original apart.
  EXPECT_EQ(b.agent_id, a.agent_id);
}

TEST(HiveBehaviorCell, TextAndHash) {
  vt::hive::BehaviorCell c{2, 4, 1, 0};
  EXPECT_EQ(c.text(), "2_4_1_0");
  vt::hive::BehaviorCellHash h;
  // The same numbers in another order must hash differently here, which a plain sum or xor of the
  // fields would fail.
  EXPECT_NE(h(c), h(vt::hive::BehaviorCell{2, 4, 0, 1}));
  EXPECT_EQ(c, (vt::hive::BehaviorCell{2, 4, 1, 0}));
}

}  // namespace
