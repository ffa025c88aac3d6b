#include <gtest/gtest.h>

#include <string>

#include "hive/consensus.h"

namespace {

// Ids come from the clock and the thread, so two markets made within one clock
// step repeat an id; this source repeats its first id once, as such a clock would.
std::string repeating_ids() {
  static int calls = 0;
  const char* seq[] = {"cm-aaaaaaaaaaaa", "cm-aaaaaaaaaaaa", "cm-bbbbbbbbbbbb", "cm-cccccccccccc"};
  return seq[calls++ % 4];
}

TEST(HiveConsensus, RepeatedIdDoesNotReplaceAMarket) {
  vt::hive::ConsensusEngine e(&repeating_ids);
  EXPECT_EQ(e.create_market("first", 0.0), "cm-aaaaaaaaaaaa");
  e.submit_view("cm-aaaaaaaaaaaa", "agent", 0.9, 1.0, 1.0);
  EXPECT_EQ(e.create_market("second", 0.0), "cm-bbbbbbbbbbbb");
  auto open = e.active_markets();
  ASSERT_EQ(open.size(), 2u);
  for (const auto& m : open) {
    if (m.market_id == "cm-aaaaaaaaaaaa") {
      EXPECT_EQ(m.question, "first");
      EXPECT_DOUBLE_EQ(m.consensus_probability, 0.9);
    } else {
      EXPECT_EQ(m.market_id, "cm-bbbbbbbbbbbb");
      EXPECT_EQ(m.question, "second");
    }
  }
}

}  // namespace
