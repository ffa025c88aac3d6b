/*
 * Drives an OpenOrderTracker directly, with no venue or network: order ids go in under a market,
 * leave by id, by market, by fills or by overflow, and each test reads back which ids and markets
 * remain. Ids within one market are compared in tracking order, while lists spanning several
 * markets are sorted first. Much of the checking concerns when an emptied market stops being
 * listed, since that depends on the call that emptied it. Each test builds its own tracker; the
 * overflow test also reads the log, so it starts a capture before the calls it judges.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "log_capture.h"
#include "exchanges/live/order_tracker.h"

using vt::OpenOrderTracker;
using Ids = std::vector<std::string>;

namespace {
// Takes its list by value, so the caller's copy keeps its order. It is for results that span
// markets, where these tests fix the members but not their sequence.
Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}
// The search resumes one character after each hit, so overlapping matches would count separately:
// "aa" occurs twice in "aaa".
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}
}  // namespace

TEST(OpenOrderTracker, TrackUntrackAndMarketLists) {
  OpenOrderTracker t("polymarket", 10000);
  t.track("m1", "a");
  t.track("m1", "b");
  t.track("m2", "c");
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"a", "b"}));
  EXPECT_EQ(t.orders_for_market("never"), Ids{});
  EXPECT_EQ(sorted(t.all_order_ids()), (Ids{"a", "b", "c"}));
  EXPECT_EQ(sorted(t.markets()), (Ids{"m1", "m2"}));

  t.untrack("a");
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"b"}));
  t.untrack_many({"b", "c"});
  EXPECT_TRUE(t.markets().empty());
  EXPECT_TRUE(t.all_order_ids().empty());
}

TEST(OpenOrderTracker, DuplicateIdsAreKeptAndUntrackedTogether) {
  OpenOrderTracker t("kalshi", 10000);
  t.track("m1", "x");
  t.track("m1", "y");
  t.track("m1", "x");
  t.track("m2", "x");
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"x", "y", "x"}));
  t.untrack("x");
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"y"}));
  // m2's list is empty but the market stays until the next track or untrack_many.
  EXPECT_EQ(sorted(t.markets()), (Ids{"m1", "m2"}));
  EXPECT_EQ(t.orders_for_market("m2"), Ids{});
  t.track("m3", "z");
  EXPECT_EQ(sorted(t.markets()), (Ids{"m1", "m3"}));
}

TEST(OpenOrderTracker, UntrackManyDropsEmptyMarketsEvenWithNoIds) {
  OpenOrderTracker t("limitless", 10000);
  t.track("m1", "a");
  t.track("m2", "b");
  t.untrack("b");
  // m2 has no ids left but is still listed, which gives the empty untrack_many below something to
  // sweep.
  EXPECT_EQ(t.markets().size(), 2u);
  t.untrack_many({});
  EXPECT_EQ(t.markets(), (Ids{"m1"}));
  // Order of the survivors is kept; ids not tracked (and the empty id) are harmless.
  t.track("m1", "c");
  t.track("m1", "d");
  t.untrack_many({"c", "", "zz"});
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"a", "d"}));
}

TEST(OpenOrderTracker, RemoveForMarket) {
  OpenOrderTracker t("polymarket", 10000);
  t.track("m1", "a");
  t.track("m1", "b");
  t.track("m1", "a");
  t.track("m2", "a");
  t.remove_for_market("m1", {});
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"a", "b", "a"}));
  t.remove_for_market("m1", {"a"});  // every occurrence, only in this market
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"b"}));
  EXPECT_EQ(t.orders_for_market("m2"), (Ids{"a"}));
  t.remove_for_market("nope", {"a"});
  EXPECT_EQ(sorted(t.markets()), (Ids{"m1", "m2"}));
  // Removing m1's last id drops the market in the same call, unlike a plain untrack; the unknown
  // "q" is ignored.
  t.remove_for_market("m1", {"b", "q"});
  EXPECT_EQ(t.markets(), (Ids{"m2"}));
}

TEST(OpenOrderTracker, ClearKeepsNameAndCap) {
  OpenOrderTracker t("coinbase", 7);
  t.track("m1", "a");
  t.track("m2", "b");
  t.clear();
  EXPECT_TRUE(t.markets().empty());
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(t.name(), "coinbase");
  EXPECT_EQ(t.cap(), 7u);
}

TEST(OpenOrderTracker, OverflowForgetsTheOldestIdsWithOneWarning) {
  OpenOrderTracker t("polymarket", 10000);
  vt::test_support::capture_log();
  // Odd numbers go to m1 and even ones to m2, 5000 each, so o0 is both the oldest id and the first
  // of m2. Reaching the cap exactly must not warn.
  for (int i = 0; i < 10000; ++i) t.track(i % 2 ? "m1" : "m2", "o" + std::to_string(i));
  std::string out = vt::test_support::captured_log();
  EXPECT_EQ(out, "");
  EXPECT_EQ(t.all_order_ids().size(), 10000u);

  vt::test_support::capture_log();
  t.track("m3", "last");
  out = vt::test_support::captured_log();
  EXPECT_EQ(count_of(out, "polymarket: open_orders tracking exceeds 10k, clearing stale entries"), 1u) << out;
  EXPECT_NE(out.find("_vantrel::exchanges::order_tracker"), std::string::npos) << out;
  EXPECT_NE(out.find("WARN"), std::string::npos) << out;
  // Only the oldest id (o0, market m2) is forgotten; every newer order stays cancelable.
  EXPECT_EQ(t.size(), 10000u);
  EXPECT_EQ(t.orders_for_market("m3"), (Ids{"last"}));
  Ids m2 = t.orders_for_market("m2");
  // m2 held the 5000 even ids; losing o0 leaves 4999, starting at o2.
  EXPECT_EQ(m2.size(), 4999u);
  EXPECT_EQ(m2.front(), "o2");
  EXPECT_EQ(t.orders_for_market("m1").front(), "o1");
  // An id that is not tracked reads as -1, which keeps it distinct from an order with nothing
  // left.
  EXPECT_EQ(t.remaining("o0"), -1.0);

  // The cap shows in whole thousands (2500 / 1000 = 2); the oldest goes even when
  // the new id repeats it.
  OpenOrderTracker small("kalshi", 2500);
  for (int i = 0; i < 2500; ++i) small.track("m", "o" + std::to_string(i));
  vt::test_support::capture_log();
  small.track("m", "o0");
  out = vt::test_support::captured_log();
  EXPECT_NE(out.find("kalshi: open_orders tracking exceeds 2k, clearing stale entries"), std::string::npos) << out;
  Ids ids = small.orders_for_market("m");
  // One o0 leaves the front and the new one joins the back, so the count stays at the cap.
  EXPECT_EQ(ids.size(), 2500u);
  EXPECT_EQ(ids.front(), "o1");
  EXPECT_EQ(ids.back(), "o0");
}

TEST(OpenOrderTracker, PartlyFilledOrdersStayUntilFillsReachTheirSize) {
  OpenOrderTracker t("kalshi", 10000);
  t.track("m1", "a", 10.0);
  t.track("m1", "b", 0.3);
  t.track("m2", "c");  // size unknown: leaves at its first fill
  auto fill = [](const char* order, double size) {
    vt::Fill f;
    f.order_id = order;
    f.size = size;
    return f;
  };
  // 0.1 + 0.2 in binary floating point is just above 0.3: still counts as filled.
  EXPECT_EQ(t.apply_fills({fill("a", 4.0), fill("b", 0.1), fill("zz", 5.0)}), Ids{});
  // 10 - 4 = 6; the fill for the untracked "zz" is ignored.
  EXPECT_EQ(t.remaining("a"), 6.0);
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"a", "b"}));
  // Closed ids come back in the order of their fills. a goes from 6 to 1 and stays open, so it is
  // not reported.
  EXPECT_EQ(t.apply_fills({fill("b", 0.2), fill("c", 1.0), fill("a", 5.0)}), (Ids{"b", "c"}));
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"a"}));
  // Closing c emptied m2, and apply_fills dropped that market itself.
  EXPECT_EQ(t.markets(), (Ids{"m1"}));
  // Fills beyond the size, or two fills closing it in one batch, report it once.
  EXPECT_EQ(t.apply_fills({fill("a", 0.5), fill("a", 0.5), fill("a", 7.0)}), (Ids{"a"}));
  // a had 1 left: the two 0.5 fills close it, and the 7.0 then finds no order.
  EXPECT_TRUE(t.markets().empty());
  // A NaN or negative fill size changes nothing.
  t.track("m", "d", 1.0);
  EXPECT_EQ(t.apply_fills({fill("d", std::nan("")), fill("d", -3.0)}), Ids{});
  EXPECT_EQ(t.remaining("d"), 1.0);
}

TEST(OpenOrderTracker, RetainOnlyKeepsTheListedIdsWithTheirMarkets) {
  OpenOrderTracker t("kalshi", 10000);
  t.track("m1", "a", 2.0);
  t.track("m1", "b");
  t.track("m2", "c");
  // "zz" was never tracked and is not added; a and c go, and m2 goes with c.
  t.retain_only({"b", "zz"});
  EXPECT_EQ(t.markets(), (Ids{"m1"}));
  EXPECT_EQ(t.orders_for_market("m1"), (Ids{"b"}));
  EXPECT_EQ(t.remaining("a"), -1.0);
  // An empty list means keep nothing, whereas an empty list given to untrack_many removes no ids.
  t.retain_only({});
  EXPECT_TRUE(t.all_order_ids().empty());
}
