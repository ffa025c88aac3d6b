#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "engine/positions.h"

using namespace vt;

namespace {

Fill fill(const std::string& market, Side side, OrderSide os, double size, double price, double fee = 0.0,
          double multiplier = 1.0, const std::string& id = "f") {
  Fill f;
  f.fill_id = id;
  f.order_id = "o";
  f.market_id = market;
  f.side = side;
  f.order_side = os;
  f.size = size;
  f.price = price;
  f.fee = fee;
  f.multiplier = multiplier;
  f.exchange = "paper";
  return f;
}

Position pos(const std::string& market, Side side, double size, double avg, double realized = 0.0,
             double unrealized = 0.0) {
  Position p;
  p.market_id = market;
  p.side = side;
  p.size = size;
  p.avg_entry_price = avg;
  p.realized_pnl = realized;
  p.unrealized_pnl = unrealized;
  p.exchange = "paper";
  return p;
}

}  // namespace

TEST(Positions, BuysAverageTheEntryPrice) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.25, 0.1));
  auto p = pt.get("paper", "m1", Side::Yes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, 10);
  EXPECT_EQ(p->avg_entry_price, 0.25);
  EXPECT_DOUBLE_EQ(p->realized_pnl, -0.1);
  EXPECT_EQ(p->exchange, "paper");
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.75));
  p = pt.get("paper", "m1", Side::Yes);
  EXPECT_EQ(p->size, 20);
  EXPECT_EQ(p->avg_entry_price, 0.5);  // (0.75*10 + 10*0.25) / 20
  EXPECT_EQ(pt.total_notional(), 10.0);
  EXPECT_EQ(pt.active_positions(), 1u);
}

TEST(Positions, PartialSellRealizesAndShrinksUnrealized) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.5));
  pt.update_mark_price("m1", Side::Yes, 0.6);  // unrealized (0.6-0.5)*10 = 1.0
  EXPECT_DOUBLE_EQ(pt.get("paper", "m1", Side::Yes)->unrealized_pnl, 1.0);
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Sell, 4, 0.75, 0.25));
  auto p = pt.get("paper", "m1", Side::Yes);
  // realized: (0.75 - 0.5) * 4 - 0.25 = 0.75
  EXPECT_DOUBLE_EQ(p->realized_pnl, 0.75);
  EXPECT_EQ(p->size, 6);
  EXPECT_EQ(p->avg_entry_price, 0.5);
  EXPECT_DOUBLE_EQ(p->unrealized_pnl, 0.6);  // 1.0 * 6 / (4 + 6)
  EXPECT_DOUBLE_EQ(pt.total_realized_pnl(), 0.75);
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), 0.6);
  EXPECT_DOUBLE_EQ(pt.total_notional(), 3.0);
}

TEST(Positions, OversellClosesWithoutGoingShort) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.5));
  pt.update_mark_price("m1", Side::Yes, 0.7);
  EXPECT_EQ(pt.active_positions(), 1u);
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Sell, 15, 0.6));
  auto p = pt.get("paper", "m1", Side::Yes);
  EXPECT_EQ(p->size, 0);
  EXPECT_DOUBLE_EQ(p->realized_pnl, 1.0);  // (0.6-0.5) * 10, not 15
  EXPECT_EQ(p->unrealized_pnl, 0);
  EXPECT_EQ(pt.active_positions(), 0u);
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), 0.0);
  EXPECT_NEAR(pt.total_notional(), 0.0, 1e-15);
  EXPECT_TRUE(pt.positions().empty());
  EXPECT_EQ(pt.snapshot_positions().size(), 1u);  // realized P&L keeps it in snapshots
}

TEST(Positions, SellWithoutPositionCreatesZeroSizeEntry) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::No, OrderSide::Sell, 5, 0.4, 0.02));
  auto p = pt.get("paper", "m1", Side::No);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size, 0);
  EXPECT_EQ(p->avg_entry_price, 0.4);
  EXPECT_DOUBLE_EQ(p->realized_pnl, -0.02);
  EXPECT_EQ(pt.active_positions(), 0u);
  EXPECT_TRUE(pt.positions().empty());
  EXPECT_EQ(pt.snapshot_positions().size(), 1u);
  // Without a fee the zero-size entry is not snapshotted either.
  pt.apply_fill(fill("m2", Side::No, OrderSide::Sell, 5, 0.4, 0.0));
  EXPECT_EQ(pt.snapshot_positions().size(), 1u);
}

TEST(Positions, ZeroBuyOnZeroPositionAndNonFiniteFills) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Sell, 5, 0.4));
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 0, 0.7));
  auto p = pt.get("paper", "m1", Side::Yes);
  EXPECT_EQ(p->size, 0);
  EXPECT_EQ(p->avg_entry_price, 0);

  vt::test_support::capture_log();
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 5, std::nan(""), 0, 1, "bad"));
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, INFINITY, 0.5));
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 5, 0.5, NAN));
  std::string out = vt::test_support::captured_log();
  EXPECT_NE(out.find("rejecting fill with non-finite numeric field"), std::string::npos);
  EXPECT_NE(out.find("_vantrel::positions"), std::string::npos);
  EXPECT_EQ(pt.get("paper", "m1", Side::Yes)->size, 0);
  EXPECT_EQ(pt.active_positions(), 0u);

  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 5, 0.0));  // price 0 is applied
  EXPECT_EQ(pt.get("paper", "m1", Side::Yes)->size, 5);
}

// A position reopened at price 0 has zero notional but a positive size; closing it
// again must not push the open count below zero.
TEST(Positions, OpenCountFollowsSizeAndNeverWraps) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.5));
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Sell, 10, 0.5));
  EXPECT_EQ(pt.active_positions(), 0u);
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.0));
  EXPECT_EQ(pt.active_positions(), 1u);
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Sell, 10, 0.0));
  EXPECT_EQ(pt.active_positions(), 0u);
  pt.recompute_totals();
  EXPECT_EQ(pt.active_positions(), 0u);
  // A new position from a buy of size 0 is not open.
  pt.apply_fill(fill("m2", Side::Yes, OrderSide::Buy, 0, 0.5));
  EXPECT_EQ(pt.active_positions(), 0u);
}

TEST(Positions, MarketAggregates) {
  PositionTracker pt;
  EXPECT_EQ(pt.market_avg_entry_price("m1"), 0.0);
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.4));
  pt.apply_fill(fill("m1", Side::No, OrderSide::Buy, 30, 0.6));
  pt.apply_fill(fill("m2", Side::Yes, OrderSide::Buy, 5, 0.5));
  // (10*0.4 + 30*0.6) / 40 = 22 / 40 = 0.55
  EXPECT_DOUBLE_EQ(pt.market_avg_entry_price("m1"), 0.55);
  EXPECT_EQ(pt.market_size("m1"), 40);
  auto [size, notional] = pt.market_size_and_notional("m1");
  EXPECT_EQ(size, 40);
  EXPECT_DOUBLE_EQ(notional, 4 + 18 + 2.5);
  pt.update_mark_price("m1", Side::Yes, 0.5);  // +1
  pt.update_mark_price("m1", Side::No, 0.5);   // -3
  EXPECT_DOUBLE_EQ(pt.market_unrealized_pnl("m1"), -2.0);
}

TEST(Positions, MarkPriceUsesMultiplier) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Long, OrderSide::Buy, 10, 0.5, 0.0, 100.0));
  pt.update_mark_price("m1", Side::Long, 0.75);
  EXPECT_DOUBLE_EQ(pt.get("paper", "m1", Side::Long)->unrealized_pnl, 250.0);  // 0.25 * 10 * 100
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), 250.0);
  pt.update_mark_price("m1", Side::Long, 0.6);
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), 100.0);
  pt.update_mark_price("nope", Side::Yes, 0.9);
  EXPECT_FALSE(pt.get("paper", "nope", Side::Yes));
  vt::test_support::capture_log();
  pt.update_mark_price("m1", Side::Long, NAN);
  std::string out = vt::test_support::captured_log();
  EXPECT_NE(out.find("ignoring non-finite mark price"), std::string::npos);
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), 100.0);
  // A later fill's multiplier is not looked at.
  pt.apply_fill(fill("m1", Side::Long, OrderSide::Buy, 10, 0.5, 0.0, 1.0));
  EXPECT_EQ(pt.get("paper", "m1", Side::Long)->multiplier, 100.0);
}

TEST(Positions, ReconcileKeepsRealizedAndDropsUnreported) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.5));
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Sell, 4, 0.75));  // realized 1.0
  pt.apply_fill(fill("m2", Side::Yes, OrderSide::Buy, 3, 0.2));
  vt::test_support::capture_log();
  pt.reconcile({});
  std::string out = vt::test_support::captured_log();
  EXPECT_NE(out.find("reconcile called with empty positions, skipping"), std::string::npos);
  EXPECT_EQ(pt.positions().size(), 2u);

  pt.reconcile({pos("m1", Side::Yes, 7, 0.45, 99.0, 0.3), pos("m3", Side::No, 2, 0.5, 5.0)});
  EXPECT_FALSE(pt.get("paper", "m2", Side::Yes));
  auto p = pt.get("paper", "m1", Side::Yes);
  EXPECT_EQ(p->size, 7);
  EXPECT_EQ(p->avg_entry_price, 0.45);
  EXPECT_DOUBLE_EQ(p->realized_pnl, 1.0);  // the book's realized P&L survives
  EXPECT_EQ(pt.get("paper", "m3", Side::No)->realized_pnl, 5.0);
  EXPECT_EQ(pt.active_positions(), 2u);
  EXPECT_DOUBLE_EQ(pt.total_realized_pnl(), 6.0);
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), 0.3);
  EXPECT_DOUBLE_EQ(pt.total_notional(), 7 * 0.45 + 1.0);
}

TEST(Positions, RestoreReplacesKeysAndRecounts) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.5));
  pt.apply_fill(fill("m2", Side::Yes, OrderSide::Buy, 4, 0.25));
  pt.restore({pos("m1", Side::Yes, 2, 0.4, 1.5), pos("m9", Side::No, 0, 0.4, -0.5)});
  EXPECT_EQ(pt.get("paper", "m1", Side::Yes)->size, 2);
  EXPECT_EQ(pt.get("paper", "m2", Side::Yes)->size, 4);  // other keys stay
  EXPECT_EQ(pt.active_positions(), 2u);
  EXPECT_DOUBLE_EQ(pt.total_realized_pnl(), 1.0);
  EXPECT_DOUBLE_EQ(pt.total_notional(), 0.8 + 1.0);
}

TEST(Positions, ConcurrentFillsKeepTotalsConsistent) {
  PositionTracker pt;
  auto worker = [&](int t) {
    for (int i = 0; i < 500; ++i) {
      std::string m = "m" + std::to_string(i % 7);
      pt.apply_fill(fill(m, Side::Yes, OrderSide::Buy, 2, 0.5));
      pt.apply_fill(fill(m, Side::Yes, OrderSide::Sell, 1, 0.5, 0.0));
      (void)t;
    }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back(worker, t);
  for (auto& t : ts) t.join();
  const double notional = pt.total_notional();
  const uint32_t active = pt.active_positions();
  pt.recompute_totals();
  EXPECT_NEAR(notional, pt.total_notional(), 1e-9);
  EXPECT_EQ(active, pt.active_positions());
  EXPECT_EQ(pt.market_size("m0") + pt.market_size("m1") + pt.market_size("m2") + pt.market_size("m3") +
                pt.market_size("m4") + pt.market_size("m5") + pt.market_size("m6"),
            4 * 500);
}
