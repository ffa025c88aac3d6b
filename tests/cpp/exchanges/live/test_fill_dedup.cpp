#include <gtest/gtest.h>

#include <string>

#include "exchanges/live/fill_dedup.h"

using vt::FillDeduper;

TEST(FillDeduper, EachKeyPassesOnce) {
  FillDeduper d(10000);
  EXPECT_FALSE(d.contains("t1"));
  EXPECT_TRUE(d.insert("t1"));
  EXPECT_TRUE(d.contains("t1"));
  EXPECT_FALSE(d.insert("t1"));
  // The empty key is a key like any other.
  EXPECT_TRUE(d.insert(""));
  EXPECT_FALSE(d.insert(""));
  EXPECT_EQ(d.size(), 2u);
}

TEST(FillDeduper, ContainsChangesNothing) {
  FillDeduper d(2);
  d.insert("a");
  d.insert("b");
  EXPECT_TRUE(d.contains("a"));
  EXPECT_FALSE(d.contains("c"));
  // Asking does not refresh "a": it is still the oldest and goes first.
  EXPECT_TRUE(d.insert("c"));
  EXPECT_FALSE(d.contains("a"));
  EXPECT_TRUE(d.contains("b"));
  EXPECT_TRUE(d.contains("c"));
}

TEST(FillDeduper, OldestKeysAreForgottenPastCapacity) {
  FillDeduper d(10000);
  for (int i = 0; i < 10001; ++i) ASSERT_TRUE(d.insert("k" + std::to_string(i)));
  EXPECT_EQ(d.size(), 10000u);
  EXPECT_FALSE(d.contains("k0"));
  EXPECT_TRUE(d.contains("k1"));
  EXPECT_FALSE(d.insert("k10000"));
  // k0 comes back as new and pushes out k1, the next oldest.
  EXPECT_TRUE(d.insert("k0"));
  EXPECT_FALSE(d.contains("k1"));
  EXPECT_TRUE(d.contains("k2"));
  EXPECT_EQ(d.size(), 10000u);
}

TEST(FillDeduper, RejectedDuplicateDoesNotReorder) {
  FillDeduper d(2);
  d.insert("a");
  d.insert("b");
  EXPECT_FALSE(d.insert("a"));  // seen: nothing changes, "a" stays the oldest
  d.insert("c");
  EXPECT_FALSE(d.contains("a"));
  EXPECT_TRUE(d.contains("b"));
}
