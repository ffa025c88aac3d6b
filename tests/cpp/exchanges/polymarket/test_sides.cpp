/*
 * Checks the bounded memory of which side each order and token was recorded on, and how recording,
 * overwriting and forgetting affect orders and tokens separately.
 */
#include <gtest/gtest.h>

#include <string>

#include "exchanges/polymarket/sides.h"

using vt::PolymarketSideRecords;
using vt::Side;

TEST(PolymarketSides, NewestTenThousandOrdersKept) {
  PolymarketSideRecords s;
  // The loop runs 10001 times, one more than is kept, so o10000 pushes out the oldest, o0.
  for (int i = 0; i <= 10000; ++i) s.record("o" + std::to_string(i), Side::Yes, std::nullopt);
  EXPECT_EQ(s.order_sizes(), std::make_pair(size_t{10000}, size_t{10000}));
  EXPECT_FALSE(s.order_side("o0"));
  EXPECT_TRUE(s.order_side("o1"));
  EXPECT_EQ(s.order_queue().front(), "o1");
  EXPECT_EQ(s.token_sizes(), std::make_pair(size_t{0}, size_t{0}));  // no token named
}

TEST(PolymarketSides, OverwriteKeepsOneQueueEntry) {
  PolymarketSideRecords s;
  s.record("o1", Side::Yes, std::string("T"));
  s.record("o2", Side::No, std::string("T"));
  // Recording o1 again changes its side but not its place in the queue. Without a token, T keeps
  // the side o2 gave it.
  s.record("o1", Side::No, std::nullopt);
  EXPECT_EQ(s.token_side("T"), Side::No);
  EXPECT_EQ(s.token_sizes(), std::make_pair(size_t{1}, size_t{1}));
  EXPECT_EQ(s.order_side("o1"), Side::No);
  EXPECT_EQ(s.order_queue(), (std::vector<std::string>{"o1", "o2"}));
}

TEST(PolymarketSides, ForgettingOrdersLeavesTokens) {
  PolymarketSideRecords s;
  for (const char* id : {"a", "b", "c", "d"}) s.record(id, Side::Yes, std::string("T"));
  // Empty and unknown ids are ignored.
  s.forget_orders({"b", "c", "", "zz"});
  EXPECT_EQ(s.order_queue(), (std::vector<std::string>{"a", "d"}));
  std::vector<std::string> own;
  for (const char* id : {"x", "d", "b", "a"})
    if (s.own_order(id)) own.push_back(id);
  EXPECT_EQ(own, (std::vector<std::string>{"d", "a"}));
  s.forget_orders({"a", "d"});
  EXPECT_EQ(s.order_sizes(), std::make_pair(size_t{0}, size_t{0}));
  EXPECT_EQ(s.token_side("T"), Side::Yes);
}
