/*
 * Checks how AgentFactory mutates a cloned parent's hyperparameters and how it seeds its
 * generator. Seed 1 makes the draws reproducible, so the tests compare child values and generator
 * state exactly; the last test brackets the clock seed between two readings of the system clock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "hive/factory.h"

namespace {

using vt::hive::AgentFactory;
using vt::hive::HiveAgent;
using vt::hive::StrategyGenome;

HiveAgent parent_with(vt::hive::FloatMap h) {
  HiveAgent p = HiveAgent::from_genome(StrategyGenome::make());
  p.hyperparams = std::move(h);
  return p;
}

// Expected figures worked out in plain Python from the generator's definition:
//   s1 = (1 * 6364136223846793005 + 1442695040888963407) mod 2^64 = 7806831264735756412
//   u1 = (s1 >> 11) * 2^-53 = 0.42320917087271326
//   10.0 * ((1 - 0.1) + u1 * 0.2) = 9.846418341745427
//   s2 = 9396908728118811419, u2 = 0.5094074428837206
TEST(HiveFactory, CloneMutationFollowsTheGenerator) {
  // Both signs must give the same child: with -0.1 taken literally the value would be 10 * (1.1 -
  // 0.0846) = 10.1536, not 9.846.
  for (double magnitude : {0.1, -0.1}) {
    AgentFactory f(1);
    HiveAgent child = f.spawn_from_clone(parent_with({{"a", 10.0}}), true, magnitude);
    EXPECT_EQ(child.hyperparams.at("a"), 9.846418341745427);
    EXPECT_EQ(child.genome.hyperparams.at("a"), 9.846418341745427);
    EXPECT_EQ(f.generator_state(), 7806831264735756412ULL);
  }
}

TEST(HiveFactory, OneDrawPerHyperparameter) {
  AgentFactory f(1);
  HiveAgent child = f.spawn_from_clone(parent_with({{"x", 1.0}, {"y", 1.0}}), true, 0.1);
  EXPECT_EQ(f.generator_state(), 9396908728118811419ULL);
  std::vector<double> got{child.hyperparams.at("x"), child.hyperparams.at("y")};
  // Sorting makes the check hold whichever key takes the first draw; u1 < u2 puts 0.9846 before
  // 1.0019.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got[0], 0.9 + 0.42320917087271326 * 0.2);
  EXPECT_EQ(got[1], 0.9 + 0.5094074428837206 * 0.2);
}

TEST(HiveFactory, NoDrawWithoutMutationOrHyperparameters) {
  AgentFactory f(1);
  f.spawn_from_clone(parent_with({{"a", 10.0}}), false, 0.5);
  f.spawn_from_clone(parent_with({}), true, 0.5);
  // The state is still the seed, though both clones count as spawned.
  EXPECT_EQ(f.generator_state(), 1u);
  EXPECT_EQ(f.agents_spawned(), 2u);
}

TEST(HiveFactory, ClockSeedIsNanosecondsPlusOne) {
  auto ns = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  };
  uint64_t before = ns();
  uint64_t seed = AgentFactory::clock_seed();
  uint64_t after = ns();
  EXPECT_GE(seed, before + 1);
  EXPECT_LE(seed, after + 1);
  AgentFactory f;
  // Seeded after the call above, so its state is no smaller unless the system clock is set back.
  EXPECT_GE(f.generator_state(), seed);
}

}  // namespace
