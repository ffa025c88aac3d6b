/*
 * Drives SwarmCoordinator through its public calls. One test lets a callback throw inside
 * with_ranked_agents and checks that the three calls made afterwards throw vt::Panic. The other
 * removes agents through kill_agent, remove_agent and tick, and reads the genomes back from the
 * one archive that all three fill.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "hive/coordinator.h"
#include "util/error.h"

namespace {

using vt::hive::HiveAgent;
using vt::hive::StrategyGenome;
using vt::hive::SwarmCoordinator;

TEST(HiveCoordinator, FailureInsideTheLockPoisonsEveryLaterCall) {
  SwarmCoordinator c;
  c.add_agent(HiveAgent::from_genome(StrategyGenome::make()));
  EXPECT_THROW(c.with_ranked_agents([](const std::vector<HiveAgent>&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_THROW(c.agent_count(), vt::Panic);
  EXPECT_THROW(c.tick(), vt::Panic);
  EXPECT_THROW(c.swarm_status(), vt::Panic);
}

TEST(HiveCoordinator, RemovedGenomesAreArchivedInRemovalOrder) {
  SwarmCoordinator c;
  HiveAgent a = HiveAgent::from_genome(StrategyGenome::make());
  HiveAgent b = HiveAgent::from_genome(StrategyGenome::make());
  // Ids made within one clock step can repeat, so the suffixes keep the three agents apart.
  b.agent_id = a.agent_id + "b";
  b.genome.genome_id = "second";
  HiveAgent culled = HiveAgent::from_genome(StrategyGenome::make());
  culled.agent_id = a.agent_id + "c";
  culled.genome.genome_id = "third";
  // The drawdown of 0.5 marks this agent for culling; the other two are gone before tick() runs,
  // so it reports 1.
  culled.max_drawdown = 0.5;
  c.add_agent(a);
  c.add_agent(b);
  c.add_agent(culled);
  EXPECT_TRUE(c.kill_agent(a.agent_id));
  EXPECT_TRUE(c.remove_agent(b.agent_id).has_value());
  EXPECT_FALSE(c.kill_agent(a.agent_id));
  EXPECT_EQ(c.tick().culled, 1u);
  std::vector<StrategyGenome> archive = c.genome_archive();
  ASSERT_EQ(archive.size(), 3u);
  EXPECT_EQ(archive[0].genome_id, a.genome.genome_id);
  EXPECT_EQ(archive[1].genome_id, "second");
  EXPECT_EQ(archive[2].genome_id, "third");
  EXPECT_EQ(c.tick_count(), 1u);
}

}  // namespace
