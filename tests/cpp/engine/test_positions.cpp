#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "engine/position_math.h"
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

// An empty report is a flat account: every position of that venue goes to size 0,
// its realized P&L kept (it leaves positions(), not the totals); another venue's stay.
TEST(Positions, AnEmptyReportFlattensThatVenueOnly) {
  PositionTracker pt;
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Buy, 10, 0.5));
  pt.apply_fill(fill("m1", Side::Yes, OrderSide::Sell, 4, 0.75));  // realized 1.0
  pt.apply_fill(fill("m2", Side::No, OrderSide::Buy, 3, 0.2));
  Fill elsewhere = fill("m1", Side::Yes, OrderSide::Buy, 2, 0.6);
  elsewhere.exchange = "kalshi";
  pt.apply_fill(elsewhere);
  pt.update_mark_price("m1", Side::Yes, 0.7);
  pt.reconcile({}, std::string("paper"));
  EXPECT_FALSE(pt.get("paper", "m2", Side::No));  // nothing realized: gone
  const auto m1 = pt.get("paper", "m1", Side::Yes);
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size, 0.0);
  EXPECT_EQ(m1->unrealized_pnl, 0.0);
  const auto held = pt.positions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].exchange, "kalshi");
  EXPECT_EQ(held[0].size, 2.0);
  EXPECT_EQ(pt.active_positions(), 1u);
  EXPECT_DOUBLE_EQ(pt.total_realized_pnl(), 1.0);
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), (0.7 - 0.6) * 2);
  EXPECT_DOUBLE_EQ(pt.total_notional(), 2 * 0.6);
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

// ---------------------------------------------------------------------------
// Positions per venue, shorts, fees taken in the asset bought, reconciliation

namespace {

Fill at(const std::string& venue, const std::string& market, OrderSide os, double size, double price,
        double fee = 0.0, double base_fee = 0.0) {
  Fill f = fill(market, Side::Long, os, size, price, fee);
  f.exchange = venue;
  f.base_fee = base_fee;
  return f;
}

// A listing without a cost (Coinbase accounts, Hyperliquid spot balances) names no price
// either.
Position listed(const std::string& venue, const std::string& market, double size, double avg, bool cost = true) {
  Position p = pos(market, Side::Long, size, avg);
  p.exchange = venue;
  p.cost_listed = cost;
  p.mark_listed = cost;
  return p;
}

// The incremental totals agree with a recount from the book.
void expect_totals_recount(PositionTracker& pt) {
  const double r = pt.total_realized_pnl(), u = pt.total_unrealized_pnl(), n = pt.total_notional();
  const uint32_t active = pt.active_positions();
  pt.recompute_totals();
  EXPECT_NEAR(r, pt.total_realized_pnl(), 1e-9);
  EXPECT_NEAR(u, pt.total_unrealized_pnl(), 1e-9);
  EXPECT_NEAR(n, pt.total_notional(), 1e-9);
  EXPECT_EQ(active, pt.active_positions());
}

// Hyperliquid's perpetuals can be short; its spot pairs cannot.
bool hl_shorts(const std::string& venue, const std::string& market) {
  return venue == "hyperliquid" && market.find('/') == std::string::npos;
}

}  // namespace

TEST(PositionsPerVenue, OneMarketOnTwoVenuesIsTwoPositions) {
  PositionTracker pt;
  pt.apply_fill(at("coinbase", "BTC-USD", OrderSide::Buy, 0.01, 60000.0, 0.6));
  pt.apply_fill(at("robinhood", "BTC-USD", OrderSide::Buy, 0.001, 61000.0));
  ASSERT_TRUE(pt.get("coinbase", "BTC-USD", Side::Long));
  EXPECT_EQ(pt.get("coinbase", "BTC-USD", Side::Long)->size, 0.01);
  EXPECT_EQ(pt.get("coinbase", "BTC-USD", Side::Long)->avg_entry_price, 60000.0);
  EXPECT_EQ(pt.get("robinhood", "BTC-USD", Side::Long)->size, 0.001);
  EXPECT_EQ(pt.get("robinhood", "BTC-USD", Side::Long)->avg_entry_price, 61000.0);
  EXPECT_EQ(pt.positions().size(), 2u);
  EXPECT_EQ(pt.market_positions("BTC-USD").size(), 2u);
  EXPECT_EQ(pt.active_positions(), 2u);
  // The market's aggregates count both venues: 0.011 held at (600 + 61) / 0.011.
  EXPECT_DOUBLE_EQ(pt.market_size("BTC-USD"), 0.011);
  EXPECT_DOUBLE_EQ(pt.market_avg_entry_price("BTC-USD"), 661.0 / 0.011);
  auto e = pt.exposure("robinhood", "BTC-USD", Side::Long);
  EXPECT_DOUBLE_EQ(e.market, 0.011);
  EXPECT_EQ(e.held, 0.001);
  EXPECT_DOUBLE_EQ(e.notional, 600.0 + 61.0);

  // Robinhood's sale realizes against Robinhood's entry only: (61500 - 61000) x 0.001.
  pt.apply_fill(at("robinhood", "BTC-USD", OrderSide::Sell, 0.001, 61500.0));
  EXPECT_EQ(pt.get("robinhood", "BTC-USD", Side::Long)->size, 0.0);
  EXPECT_DOUBLE_EQ(pt.get("robinhood", "BTC-USD", Side::Long)->realized_pnl, 0.5);
  EXPECT_EQ(pt.get("coinbase", "BTC-USD", Side::Long)->size, 0.01);
  EXPECT_DOUBLE_EQ(pt.total_realized_pnl(), 0.5 - 0.6);

  // A mark revalues the side on every venue that holds it.
  pt.update_mark_price("BTC-USD", Side::Long, 62000.0);
  EXPECT_DOUBLE_EQ(pt.get("coinbase", "BTC-USD", Side::Long)->unrealized_pnl, 20.0);  // 2000 x 0.01
  EXPECT_DOUBLE_EQ(pt.market_unrealized_pnl("coinbase", "BTC-USD"), 20.0);
  EXPECT_EQ(pt.market_unrealized_pnl("robinhood", "BTC-USD"), 0.0);

  // One venue's listing replaces that venue's positions only.
  pt.reconcile({listed("coinbase", "BTC-USD", 0.02, 59000.0)}, std::string("coinbase"));
  EXPECT_EQ(pt.get("coinbase", "BTC-USD", Side::Long)->size, 0.02);
  EXPECT_DOUBLE_EQ(pt.get("coinbase", "BTC-USD", Side::Long)->realized_pnl, -0.6);
  EXPECT_DOUBLE_EQ(pt.get("robinhood", "BTC-USD", Side::Long)->realized_pnl, 0.5);
  expect_totals_recount(pt);
}

// Hand-computed: entry and realized P&L of each sequence, multiplier 1.
TEST(PositionsPerVenue, ShortsWhereTheVenueAllowsThem) {
  struct Step {
    OrderSide side;
    double size, price, fee;
  };
  struct Case {
    const char* name;
    const char* market;  // "ETH" can be short at Hyperliquid, "PURR/USDC" cannot
    std::vector<Step> steps;
    double size, avg, realized, notional;
    uint32_t active;
  };
  const auto B = OrderSide::Buy, S = OrderSide::Sell;
  const std::vector<Case> cases = {
      // 1 x (3000 - 2900) less both fees.
      {"open and close a short", "ETH", {{S, 1, 3000, 1.5}, {B, 1, 2900, 1.45}}, 0.0, 3000.0, 97.05, 0.0, 0},
      // 2 x (12 - 10) - 0.1 realized; the other 3 open a short at 12.
      {"a sale past a long opens a short", "ETH", {{B, 2, 10, 0}, {S, 5, 12, 0.1}}, -3.0, 12.0, 3.9, 36.0, 1},
      // 3 x (12 - 10) - 0.1 realized; the other 2 open a long at 10.
      {"a buy past a short opens a long", "ETH", {{S, 3, 12, 0}, {B, 5, 10, 0.1}}, 2.0, 10.0, 5.9, 20.0, 1},
      // (2 x 10 + 2 x 14) / 4.
      {"sales add to a short at their average", "ETH", {{S, 2, 10, 0}, {S, 2, 14, 0}}, -4.0, 12.0, 0.0, 48.0, 1},
      // 1 x (10 - 11).
      {"a partial cover at a loss", "ETH", {{S, 4, 10, 0}, {B, 1, 11, 0}}, -3.0, 10.0, -1.0, 30.0, 1},
      // Only the 2 held realize: 2 x (12 - 10); nothing opens.
      {"a spot sale past the holding opens nothing", "PURR/USDC", {{B, 2, 10, 0}, {S, 5, 12, 0}}, 0.0, 10.0, 4.0,
       0.0, 0},
      {"a spot sale with nothing held", "PURR/USDC", {{S, 5, 12, 0.1}}, 0.0, 12.0, -0.1, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionTracker pt(hl_shorts);
    for (const Step& s : c.steps) pt.apply_fill(at("hyperliquid", c.market, s.side, s.size, s.price, s.fee));
    auto p = pt.get("hyperliquid", c.market, Side::Long);
    ASSERT_TRUE(p);
    EXPECT_DOUBLE_EQ(p->size, c.size);
    EXPECT_DOUBLE_EQ(p->avg_entry_price, c.avg);
    EXPECT_NEAR(p->realized_pnl, c.realized, 1e-12);
    EXPECT_NEAR(pt.total_realized_pnl(), c.realized, 1e-12);
    EXPECT_NEAR(pt.total_notional(), c.notional, 1e-12);
    EXPECT_EQ(pt.active_positions(), c.active);
    EXPECT_EQ(pt.positions().size(), c.active);
    EXPECT_DOUBLE_EQ(pt.market_size(c.market), std::fabs(c.size));
    expect_totals_recount(pt);
  }
}

TEST(PositionsPerVenue, AShortGainsAsTheMarkFallsAndACoverScalesItsUnrealized) {
  PositionTracker pt(hl_shorts);
  pt.apply_fill(at("hyperliquid", "ETH", OrderSide::Sell, 4, 10.0));
  pt.update_mark_price("ETH", Side::Long, 8.0);  // (8 - 10) x -4
  EXPECT_DOUBLE_EQ(pt.get("hyperliquid", "ETH", Side::Long)->unrealized_pnl, 8.0);
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), 8.0);
  pt.apply_fill(at("hyperliquid", "ETH", OrderSide::Buy, 1, 9.0));  // covers 1 of 4: +1 realized
  auto p = pt.get("hyperliquid", "ETH", Side::Long);
  EXPECT_DOUBLE_EQ(p->realized_pnl, 1.0);
  EXPECT_DOUBLE_EQ(p->unrealized_pnl, 6.0);  // 8 x 3 / 4
  EXPECT_DOUBLE_EQ(pt.total_unrealized_pnl(), 6.0);
  expect_totals_recount(pt);
}

// The venue's rule is asked only when a sale goes past what is held (not on the fill
// path otherwise).
TEST(PositionsPerVenue, TheShortsRuleIsAskedOnlyForASalePastTheHolding) {
  int asked = 0;
  PositionTracker pt([&](const std::string& venue, const std::string& market) {
    ++asked;
    return hl_shorts(venue, market);
  });
  pt.apply_fill(at("hyperliquid", "ETH", OrderSide::Buy, 3, 10.0));
  pt.apply_fill(at("hyperliquid", "ETH", OrderSide::Sell, 2, 10.0));
  pt.apply_fill(at("hyperliquid", "ETH", OrderSide::Buy, 1, 10.0));
  EXPECT_EQ(asked, 0);
  pt.apply_fill(at("hyperliquid", "ETH", OrderSide::Sell, 5, 10.0));  // 2 held: 3 go short
  EXPECT_EQ(asked, 1);
  pt.apply_fill(at("hyperliquid", "ETH", OrderSide::Sell, 1, 10.0));  // adds to the short
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(pt.get("hyperliquid", "ETH", Side::Long)->size, -4.0);
}

TEST(PositionsPerVenue, AFeeTakenInTheAssetBoughtLowersWhatTheBuyAdds) {
  struct Case {
    const char* name;
    double base_fee, size;
  };
  const Case cases[] = {
      {"the venue kept 0.007 of 10", 0.007, 9.993},
      {"none", 0.0, 10.0},
      {"no amount: ignored", std::nan(""), 10.0},
      {"below 0: ignored", -1.0, 10.0},
      {"all of it", 12.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionTracker pt(hl_shorts);
    pt.apply_fill(at("hyperliquid", "@107", OrderSide::Buy, 10.0, 20.0, 0.14, c.base_fee));
    auto p = pt.get("hyperliquid", "@107", Side::Long);
    EXPECT_DOUBLE_EQ(p->size, c.size);
    EXPECT_DOUBLE_EQ(p->realized_pnl, -0.14);  // the fee's value stays booked as the fill's fee
    EXPECT_DOUBLE_EQ(pt.total_notional(), c.size * 20.0);
    expect_totals_recount(pt);
  }
  // A sale of what the venue holds leaves the position flat; a sale's base fee is no part of it.
  PositionTracker pt(hl_shorts);
  pt.apply_fill(at("hyperliquid", "@107", OrderSide::Buy, 10.0, 20.0, 0.0, 0.007));
  pt.apply_fill(at("hyperliquid", "@107", OrderSide::Sell, 9.993, 21.0, 0.0, 0.5));
  auto p = pt.get("hyperliquid", "@107", Side::Long);
  EXPECT_EQ(p->size, 0.0);
  EXPECT_NEAR(p->realized_pnl, 9.993, 1e-9);  // 9.993 x (21 - 20)
  EXPECT_EQ(pt.active_positions(), 0u);
}

TEST(PositionsPerVenue, AListingWithoutCostKeepsTheBooksEntryPrice) {
  // buy 0.01 ETH at 3,000, sync (no cost listed), sell at 3,010: +0.10 less the sale's fee.
  PositionTracker pt;
  pt.apply_fill(at("coinbase", "ETH-USD", OrderSide::Buy, 0.01, 3000.0, 0.18));
  pt.update_mark_price("ETH-USD", Side::Long, 3020.0);  // unrealized 0.2
  pt.reconcile({listed("coinbase", "ETH-USD", 0.01, 0.0, false)}, std::string("coinbase"));
  auto p = pt.get("coinbase", "ETH-USD", Side::Long);
  EXPECT_EQ(p->avg_entry_price, 3000.0);
  EXPECT_NEAR(p->unrealized_pnl, 0.2, 1e-12);
  pt.apply_fill(at("coinbase", "ETH-USD", OrderSide::Sell, 0.01, 3010.0, 0.1806));
  EXPECT_NEAR(pt.get("coinbase", "ETH-USD", Side::Long)->realized_pnl, -0.18 + 0.10 - 0.1806, 1e-12);

  struct Case {
    const char* name;
    double held;  // the book's size before the listing (0: none)
    double listed_size;
    double avg, unrealized;
  };
  const Case cases[] = {
      {"held: its entry, the unrealized P&L scaled to the listed size", 2.0, 3.0, 50.0, 15.0},
      {"not held: 0", 0.0, 3.0, 0.0, 0.0},
      {"held on the other side of 0: 0", -2.0, 3.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionTracker book(hl_shorts);
    if (c.held != 0.0)
      book.apply_fill(at("hyperliquid", "ETH", c.held > 0 ? OrderSide::Buy : OrderSide::Sell, std::fabs(c.held), 50.0));
    book.update_mark_price("ETH", Side::Long, 55.0);  // 10 on a long of 2
    book.reconcile({listed("hyperliquid", "ETH", c.listed_size, 0.0, false)}, std::string("hyperliquid"));
    auto q = book.get("hyperliquid", "ETH", Side::Long);
    EXPECT_EQ(q->size, c.listed_size);
    EXPECT_EQ(q->avg_entry_price, c.avg);
    EXPECT_DOUBLE_EQ(q->unrealized_pnl, c.unrealized);
    expect_totals_recount(book);
  }
}

TEST(PositionsPerVenue, APositionTheVenueNoLongerListsStaysFlatWithItsRealizedPnl) {
  PositionTracker pt;
  pt.apply_fill(at("kalshi", "K1", OrderSide::Buy, 10, 0.4));
  pt.apply_fill(at("kalshi", "K1", OrderSide::Sell, 4, 0.5));  // realized 0.4
  pt.apply_fill(at("kalshi", "K2", OrderSide::Buy, 3, 0.2));   // no realized P&L
  pt.apply_fill(at("polymarket", "K1", OrderSide::Buy, 1, 0.3));
  pt.reconcile({listed("kalshi", "K3", 5, 0.6)}, std::string("kalshi"));
  auto k1 = pt.get("kalshi", "K1", Side::Long);
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->size, 0.0);
  EXPECT_EQ(k1->unrealized_pnl, 0.0);
  EXPECT_DOUBLE_EQ(k1->realized_pnl, 0.4);
  EXPECT_FALSE(pt.get("kalshi", "K2", Side::Long));           // flat with nothing realized: gone
  EXPECT_EQ(pt.get("polymarket", "K1", Side::Long)->size, 1.0);  // another venue's: untouched
  EXPECT_DOUBLE_EQ(pt.total_realized_pnl(), 0.4);
  EXPECT_EQ(pt.positions().size(), 2u);           // K3 and Polymarket's K1
  EXPECT_EQ(pt.snapshot_positions().size(), 3u);  // and the flat K1 with its P&L
  EXPECT_EQ(pt.active_positions(), 2u);
}

// A venue's short taken in by a listing is traded as a short: a sale adds to it, a buy
// covers it (the listing of the venue short 0.004 BTC at 61,200).
TEST(PositionsPerVenue, AListedShortIsTradedAsAShort) {
  PositionTracker pt(hl_shorts);
  pt.reconcile({listed("hyperliquid", "BTC", -0.004, 61200.0)}, std::string("hyperliquid"));
  EXPECT_EQ(pt.positions().size(), 1u);
  EXPECT_DOUBLE_EQ(pt.total_notional(), 0.004 * 61200.0);
  pt.apply_fill(at("hyperliquid", "BTC", OrderSide::Sell, 0.001, 62212.0, 0.01));
  auto p = pt.get("hyperliquid", "BTC", Side::Long);
  EXPECT_DOUBLE_EQ(p->size, -0.005);
  EXPECT_DOUBLE_EQ(p->realized_pnl, -0.01);  // the fee only
  const double avg = (0.004 * 61200.0 + 0.001 * 62212.0) / 0.005;  // 61402.4
  EXPECT_NEAR(p->avg_entry_price, avg, 1e-9);
  pt.apply_fill(at("hyperliquid", "BTC", OrderSide::Buy, 0.001, 61840.0, 0.01));
  p = pt.get("hyperliquid", "BTC", Side::Long);
  EXPECT_NEAR(p->size, -0.004, 1e-15);
  EXPECT_NEAR(p->realized_pnl, -0.01 + (avg - 61840.0) * 0.001 - 0.01, 1e-9);
  expect_totals_recount(pt);
}

// ---------------------------------------------------------------------------
// A venue that keeps one position per market across YES and NO (Kalshi).

namespace {

bool kalshi_nets(const std::string& venue) { return venue == "kalshi"; }

Fill outcome_fill(const std::string& venue, Side side, OrderSide os, double size, double price, double fee = 0.0) {
  Fill f = fill("KX", side, os, size, price, fee);
  f.exchange = venue;
  return f;
}

// (size, entry) of a venue's position on one outcome of KX; (0, 0) when it holds none.
std::pair<double, double> held_on(const PositionTracker& pt, const std::string& venue, Side side) {
  auto p = pt.get(venue, "KX", side);
  return p ? std::make_pair(p->size, p->size > 0.0 ? p->avg_entry_price : 0.0) : std::make_pair(0.0, 0.0);
}

}  // namespace

// Each sequence worked out by hand, per contract: a NO bought at q against YES held at A
// realizes 1 - q - A; a YES sold at p is a NO bought at 1 - p; a NO sold at q is a YES
// bought at 1 - q.
TEST(PositionsNetted, AFillOnTheOtherOutcomeClosesWhatIsHeldFirst) {
  constexpr Side Y = Side::Yes, N = Side::No;
  constexpr OrderSide B = OrderSide::Buy, S = OrderSide::Sell;
  struct Step { Side side; OrderSide os; double size, price, fee; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::pair<double, double> yes, no;  // (size, entry)
    double realized, notional;
    uint32_t active;
  };
  const Case cases[] = {
      // 10 x (1 - 0.45 - 0.40) = 1.50: the venue is flat.
      {"NO bought against as much YES", {{Y, B, 10, 0.40, 0}, {N, B, 10, 0.45, 0}}, {0, 0}, {0, 0}, 1.50, 0.0, 0},
      // 10 close YES (1.50), 5 open NO at 0.45.
      {"more NO than YES", {{Y, B, 10, 0.40, 0}, {N, B, 15, 0.45, 0}}, {0, 0}, {5, 0.45}, 1.50, 2.25, 1},
      // 4 x (1 - 0.45 - 0.40) = 0.60; 6 YES left at 0.40.
      {"a part of the YES", {{Y, B, 10, 0.40, 0}, {N, B, 4, 0.45, 0}}, {6, 0.40}, {0, 0}, 0.60, 2.40, 1},
      // The fees of both fills come off: 1.50 - 0.07 - 0.07.
      {"with fees", {{Y, B, 10, 0.40, 0.07}, {N, B, 10, 0.45, 0.07}}, {0, 0}, {0, 0}, 1.36, 0.0, 0},
      // 4 x (1 - 0.65 - 0.30) = 0.20; 2 NO left at 0.30.
      {"YES bought against NO", {{N, B, 6, 0.30, 0}, {Y, B, 4, 0.65, 0}}, {0, 0}, {2, 0.30}, 0.20, 0.60, 1},
      // A YES sale with nothing held is a NO bought at 0.40.
      {"YES sold with nothing held", {{Y, S, 5, 0.60, 0}}, {0, 0}, {5, 0.40}, 0.0, 2.0, 1},
      // 3 YES at 1 - 0.45 join 2 at 0.50: 5 at (1.00 + 1.65) / 5.
      {"NO sold with YES held", {{Y, B, 2, 0.50, 0}, {N, S, 3, 0.45, 0}}, {5, 0.53}, {0, 0}, 0.0, 2.65, 1},
      // 2 x (0.40 - 0.30) = 0.20.
      {"NO sold from NO held", {{N, B, 5, 0.30, 0}, {N, S, 2, 0.40, 0}}, {0, 0}, {3, 0.30}, 0.20, 0.90, 1},
      // 2 close at 0.40 (0.20), 3 open YES at 0.60.
      {"NO sold past NO held", {{N, B, 2, 0.30, 0}, {N, S, 5, 0.40, 0}}, {3, 0.60}, {0, 0}, 0.20, 1.80, 1},
      // 4 x (0.55 - 0.40) = 0.60, then 8 NO at 0.45 close the 6 YES left (6 x 0.15 = 0.90)
      // and open 2 NO.
      {"back and forth",
       {{Y, B, 10, 0.40, 0}, {Y, S, 4, 0.55, 0}, {N, B, 8, 0.45, 0}},
       {0, 0},
       {2, 0.45},
       1.50,
       0.90,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionTracker pt({}, kalshi_nets);
    for (const Step& s : c.steps) pt.apply_fill(outcome_fill("kalshi", s.side, s.os, s.size, s.price, s.fee));
    const auto yes = held_on(pt, "kalshi", Y), no = held_on(pt, "kalshi", N);
    EXPECT_DOUBLE_EQ(yes.first, c.yes.first);
    EXPECT_NEAR(yes.second, c.yes.second, 1e-12);
    EXPECT_DOUBLE_EQ(no.first, c.no.first);
    EXPECT_NEAR(no.second, c.no.second, 1e-12);
    EXPECT_NEAR(pt.total_realized_pnl(), c.realized, 1e-12);
    EXPECT_NEAR(pt.total_notional(), c.notional, 1e-12);
    EXPECT_EQ(pt.active_positions(), c.active);
    EXPECT_TRUE(yes.first == 0.0 || no.first == 0.0);  // never both, as at the venue
    expect_totals_recount(pt);
  }
  // A venue that holds YES and NO as two tokens keeps them apart: nothing realizes
  // between them.
  PositionTracker apart({}, kalshi_nets);
  apart.apply_fill(outcome_fill("polymarket", Side::Yes, OrderSide::Buy, 10, 0.40));
  apart.apply_fill(outcome_fill("polymarket", Side::No, OrderSide::Buy, 10, 0.45));
  EXPECT_EQ(held_on(apart, "polymarket", Side::Yes), std::make_pair(10.0, 0.40));
  EXPECT_EQ(held_on(apart, "polymarket", Side::No), std::make_pair(10.0, 0.45));
  EXPECT_EQ(apart.total_realized_pnl(), 0.0);
  EXPECT_EQ(apart.market_size("KX"), 20.0);
}

// A close scales the unrealized P&L of what is left, as a sale does.
TEST(PositionsNetted, AClosingFillScalesTheUnrealizedPnlOfWhatIsLeft) {
  PositionTracker pt({}, kalshi_nets);
  pt.apply_fill(outcome_fill("kalshi", Side::Yes, OrderSide::Buy, 10, 0.40));
  pt.update_mark_price("KX", Side::Yes, 0.50);  // 1.00
  pt.apply_fill(outcome_fill("kalshi", Side::No, OrderSide::Buy, 4, 0.45));
  EXPECT_NEAR(pt.get("kalshi", "KX", Side::Yes)->unrealized_pnl, 0.60, 1e-12);
  EXPECT_NEAR(pt.total_unrealized_pnl(), 0.60, 1e-12);
  pt.apply_fill(outcome_fill("kalshi", Side::No, OrderSide::Buy, 6, 0.45));
  EXPECT_EQ(pt.get("kalshi", "KX", Side::Yes)->unrealized_pnl, 0.0);
  expect_totals_recount(pt);
}

// What the risk check reads: the net seen from the order's outcome, so that a NO order
// against YES held reduces it.
TEST(PositionsNetted, TheExposureOfAnOrderIsTheNetSeenFromItsOutcome) {
  PositionTracker pt({}, kalshi_nets);
  pt.apply_fill(outcome_fill("kalshi", Side::Yes, OrderSide::Buy, 10, 0.40));
  pt.apply_fill(outcome_fill("polymarket", Side::Yes, OrderSide::Buy, 3, 0.30));
  struct Case { const char* venue; Side side; double held, held_price; };
  for (const Case& c : {Case{"kalshi", Side::Yes, 10.0, 0.40}, Case{"kalshi", Side::Long, 10.0, 0.40},
                        Case{"kalshi", Side::No, -10.0, 0.40}, Case{"polymarket", Side::No, 0.0, 0.0},
                        Case{"polymarket", Side::Yes, 3.0, 0.30}}) {
    const PositionTracker::Exposure e = pt.exposure(c.venue, "KX", c.side);
    EXPECT_EQ(e.held, c.held) << c.venue << " " << int(c.side);
    EXPECT_DOUBLE_EQ(e.held_price, c.held_price) << c.venue << " " << int(c.side);
    EXPECT_EQ(e.market, 13.0);
  }
  pt.apply_fill(outcome_fill("kalshi", Side::No, OrderSide::Buy, 15, 0.45));  // NO 5 at 0.45 now
  const PositionTracker::Exposure yes = pt.exposure("kalshi", "KX", Side::Yes);
  EXPECT_EQ(yes.held, -5.0);
  EXPECT_DOUBLE_EQ(yes.held_price, 0.45);
  EXPECT_EQ(yes.market, 8.0);
}

// A sync takes the venue's net position; the realized P&L stays what the fills booked:
// the venue's figure for a market the book held on either outcome does not come in.
TEST(PositionsNetted, ASyncTakesTheNetAndKeepsTheRealizedPnlOfTheFills) {
  auto listed_on = [](Side side, double size, double avg, double realized) {
    Position p = pos("KX", side, size, avg, realized);
    p.exchange = "kalshi";
    return p;
  };
  {
    // YES 10 at 0.40, NO 15 at 0.45: 1.50 realized, NO 5 held; the venue lists NO 5 with
    // its realized 1.50 for the market.
    PositionTracker pt({}, kalshi_nets);
    pt.apply_fill(outcome_fill("kalshi", Side::Yes, OrderSide::Buy, 10, 0.40));
    pt.apply_fill(outcome_fill("kalshi", Side::No, OrderSide::Buy, 15, 0.45));
    pt.reconcile({listed_on(Side::No, 5, 0.45, 1.50)}, std::string("kalshi"));
    EXPECT_EQ(held_on(pt, "kalshi", Side::No), std::make_pair(5.0, 0.45));
    EXPECT_EQ(pt.get("kalshi", "KX", Side::Yes)->size, 0.0);
    EXPECT_NEAR(pt.total_realized_pnl(), 1.50, 1e-12);
  }
  {
    // The book holds YES 10 (the NO fill not booked yet); the venue nets to NO 5: the
    // position comes from the venue, the P&L from the fill when it is booked.
    PositionTracker pt({}, kalshi_nets);
    pt.apply_fill(outcome_fill("kalshi", Side::Yes, OrderSide::Buy, 10, 0.40));
    pt.reconcile({listed_on(Side::No, 5, 0.45, 1.50)}, std::string("kalshi"));
    EXPECT_EQ(held_on(pt, "kalshi", Side::No), std::make_pair(5.0, 0.45));
    EXPECT_FALSE(pt.get("kalshi", "KX", Side::Yes));  // flat, nothing realized: gone
    EXPECT_NEAR(pt.total_realized_pnl(), 0.0, 1e-12);
  }
  {
    // A market the book never held comes with the venue's figure.
    PositionTracker pt({}, kalshi_nets);
    pt.reconcile({listed_on(Side::No, 5, 0.45, 1.50)}, std::string("kalshi"));
    EXPECT_NEAR(pt.get("kalshi", "KX", Side::No)->realized_pnl, 1.50, 1e-12);
  }
}

namespace {

// Fills on one line of a venue whose increment of the market's sizes is `step`, and what
// the line holds after them.
struct LineCase {
  const char* name;
  const char* venue;
  const char* market;
  Side side;
  double step;                // the venue's increment of the market's sizes (0: not known)
  std::vector<double> fills;  // signed: a buy above 0, a sale below
  double left;                // the line's size after them (Yes above 0, No below on kalshi)
};

// What the line holds after the case's fills, booked by a tracker of the case's increment
// (Hyperliquid's perpetuals short, Kalshi netted): Yes (and Long) above 0, No below.
double held_after(const LineCase& c, PositionTracker& pt) {
  for (double q : c.fills) {
    Fill f = fill(c.market, c.side, q > 0.0 ? OrderSide::Buy : OrderSide::Sell, std::fabs(q), 0.5);
    f.exchange = c.venue;
    pt.apply_fill(f);
  }
  double held = 0.0;
  for (const Position& p : pt.positions()) held += p.side == Side::No ? -p.size : p.size;
  return held;
}

}  // namespace

// What fills leave of a line within the venue's size increment of 0 (or, where the
// increment is not known, within a billionth of the sizes) is flat: the venue's decimal
// sizes leave nothing where binary ones leave 1.7e-18. One increment is a position.
TEST(PositionsDust, ARestWithinTheIncrementIsFlatAndOneIncrementIsKept) {
  using Case = LineCase;
  constexpr Side L = Side::Long, Y = Side::Yes;
  const Case cases[] = {
      {"a perpetual, sold in two", "hyperliquid", "BTC", L, 1e-5, {0.04, -0.03, -0.01}, 0.0},
      {"the same, increment not known", "hyperliquid", "BTC", L, 0.0, {0.04, -0.03, -0.01}, 0.0},
      {"a short covered in two", "hyperliquid", "BTC", L, 0.0, {-0.04, 0.03, 0.01}, 0.0},
      {"a sale past 0.1 + 0.2 that opens no short", "hyperliquid", "BTC", L, 1e-5, {0.1, 0.2, -0.3}, 0.0},
      {"a spot pair", "hyperliquid", "PURR/USDC", L, 0.0, {0.1, 0.2, -0.3}, 0.0},
      {"netted YES", "kalshi", "KX", Y, 0.0, {0.04, -0.03, -0.01}, 0.0},
      {"netted, closed from NO", "kalshi", "KX", Side::No, 0.0, {0.1, 0.2, -0.3}, 0.0},
      {"one increment kept", "hyperliquid", "BTC", L, 1e-5, {0.00003, -0.00002}, 0.00001},
      {"one increment of a short kept", "hyperliquid", "BTC", L, 1e-5, {-0.04, 0.03, 0.00999}, -0.00001},
      {"a tiny holding of its own kept", "hyperliquid", "BTC", L, 0.0, {1e-8}, 1e-8},
      {"one contract kept", "kalshi", "KX", Y, 1.0, {3.0, -2.0}, 1.0},
      {"what rounds to one increment kept", "hyperliquid", "ETH", L, 1e-4, {0.0301, -0.03}, 0.0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionTracker pt(hl_shorts, kalshi_nets, [&](const std::string&, const std::string&) { return c.step; });
    const double held = held_after(c, pt);
    if (c.left == 0.0) {
      EXPECT_TRUE(pt.positions().empty()) << held;
      EXPECT_EQ(pt.active_positions(), 0u);
      EXPECT_EQ(pt.market_size(c.market), 0.0);
    } else {
      EXPECT_NEAR(held, c.left, 1e-15);
      EXPECT_EQ(pt.active_positions(), 1u);
    }
    expect_totals_recount(pt);
  }
}

TEST(PositionsDust, SettledReadsTheIncrementElseTheScale) {
  using position_math::settled;
  EXPECT_EQ(settled(1.7e-18, 0.04, 0.0), 0.0);
  EXPECT_EQ(settled(-4e-10, 1.0, 0.0), 0.0);
  EXPECT_EQ(settled(2e-9, 1.0, 0.0), 2e-9);
  EXPECT_EQ(settled(4e-6, 1.0, 1e-5), 0.0);       // below half an increment
  EXPECT_EQ(settled(0.6e-5, 1.0, 1e-5), 0.6e-5);  // nearer one increment than none
  EXPECT_EQ(settled(-1e-5, 1e6, 1e-5), -1e-5);    // one increment, however large the line
}

// ---------------------------------------------------------------------------
// Sizes on the venue's increment: fills whose sizes do not add up in binary floating point
// leave the line on the multiple of the increment the venue holds, to the bit (the decimal's
// nearest double), fill after fill; where no increment is known, today's rule stands.

TEST(PositionsOnIncrement, FillsThatDoNotAddUpInBinaryLeaveTheVenuesMultiple) {
  using Case = LineCase;  // `left`: exactly
  constexpr Side L = Side::Long, Y = Side::Yes;
  const Case cases[] = {
      // 5.86 + 2.9 is 8.76, less 2.9 is 5.859999999999999 in binary; in token units, 5.86.
      {"polymarket shares", "polymarket", "TOKEN", Y, 1e-6, {5.86, 2.9, -2.9}, 5.86},
      {"polymarket, sold down in parts", "polymarket", "TOKEN", Y, 1e-6, {8.76, -2.9, -0.01, -0.99}, 4.86},
      {"tenths", "paper", "M", Y, 0.1, {0.1, 0.2}, 0.3},  // 0.30000000000000004 in binary
      {"coinbase base increment", "coinbase", "BTC-USD", L, 1e-8, {0.1, 0.2, -0.3, 0.7, -0.4}, 0.3},
      {"coinbase, a coarse increment", "coinbase", "DOGE-USD", L, 0.1, {1.1, 2.2}, 3.3},
      {"hyperliquid szDecimals 4", "hyperliquid", "ETH", L, 1e-4, {0.1, 0.2, 0.0301, -0.03}, 0.3001},
      {"hyperliquid, a short", "hyperliquid", "BTC", L, 1e-5, {-0.1, -0.2}, -0.3},
      {"hyperliquid, past 0 to a short", "hyperliquid", "BTC", L, 1e-5, {0.1, 0.2, -0.6}, -0.3},
      {"kalshi hundredths, netted", "kalshi", "KX", Y, 0.01, {0.1, 0.2, 5.86, -0.3}, 5.86},
      {"kalshi, closed from NO", "kalshi", "KX", Side::No, 0.01, {0.1, 0.2, -2.0}, 1.7},
      // No increment known: the binary sum, as before.
      {"no increment", "paper", "M", Y, 0.0, {5.86, 2.9, -2.9}, 5.86 + 2.9 - 2.9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PositionTracker pt(hl_shorts, kalshi_nets, [&](const std::string&, const std::string&) { return c.step; });
    const double held = held_after(c, pt);
    EXPECT_EQ(held, c.left);
    EXPECT_EQ(pt.active_positions(), 1u);
    expect_totals_recount(pt);
  }
}

TEST(PositionsOnIncrement, OnlyFloatNoiseMovesASize) {
  using position_math::on_step;
  // Within 10^-12 of the scale of a multiple: the multiple, exactly.
  EXPECT_EQ(on_step(5.86 + 2.9 - 2.9, 8.76, 0.01), 5.86);
  EXPECT_EQ(on_step(1000.01 - 999.99, 1000.01, 0.01), 0.02);  // the noise of the larger size
  EXPECT_EQ(on_step(-(0.1 + 0.2), 0.3, 1e-6), -0.3);
  // A real rest stays as it is: a venue stating a holding off its increment holds it so,
  // and the book never counts more than is held.
  EXPECT_EQ(on_step(5.855, 5.855, 0.01), 5.855);
  EXPECT_EQ(on_step(0.123456789, 0.123456789, 1e-8), 0.123456789);
  EXPECT_EQ(on_step(5.859999999999999, 5.86, 0.0), 5.859999999999999);  // no increment known
}

TEST(PositionsOnIncrement, AMultipleIsTheDecimalsNearestDouble) {
  using position_math::multiple_of;
  EXPECT_EQ(multiple_of(586, 0.01), 5.86);  // 586 x 0.01 is 5.86 + 1 ulp in binary
  EXPECT_EQ(multiple_of(3, 0.1), 0.3);      // 0.30000000000000004
  EXPECT_EQ(multiple_of(-3, 0.1), -0.3);
  EXPECT_EQ(multiple_of(7, 0.0025), 0.0175);
  EXPECT_EQ(multiple_of(123456789, 1e-8), 1.23456789);
  EXPECT_EQ(multiple_of(3, 0.3), 0.9);      // not 1/k: through its decimal (0.8999999999999999 in binary)
  EXPECT_EQ(multiple_of(7, 2.5), 17.5);
  EXPECT_EQ(multiple_of(3, 25.0), 75.0);
}

TEST(PositionsOnIncrement, ListingsRestoresAndRewritesLandOnTheIncrementToo) {
  auto polymarket = [](const std::string& venue, const std::string&) { return venue == "polymarket" ? 1e-6 : 0.0; };
  auto on = [](const char* venue, double size) {
    Position p = pos("TOKEN", Side::Yes, size, 0.5);
    p.exchange = venue;
    return p;
  };
  const double noisy = 5.86 + 2.9 - 2.9;
  {
    // A listing summed in binary by whoever wrote it: its noise goes; a holding off the
    // increment by more stays as listed.
    PositionTracker pt({}, {}, polymarket);
    pt.reconcile({on("polymarket", noisy)}, std::string("polymarket"));
    EXPECT_EQ(pt.get("polymarket", "TOKEN", Side::Yes)->size, 5.86);
    pt.reconcile({on("polymarket", 5.8600004)}, std::string("polymarket"));
    EXPECT_EQ(pt.get("polymarket", "TOKEN", Side::Yes)->size, 5.8600004);
  }
  {
    // A snapshot an earlier build wrote; a venue with no increment keeps its sizes.
    PositionTracker pt({}, {}, polymarket);
    pt.restore({on("polymarket", noisy), on("paper", noisy)});
    EXPECT_EQ(pt.get("polymarket", "TOKEN", Side::Yes)->size, 5.86);
    EXPECT_EQ(pt.get("paper", "TOKEN", Side::Yes)->size, noisy);
  }
  {
    // A line's fills replayed, and a listing taken, in a rewrite: on the line's increment
    // however they are applied (the fills name none); outside a rewrite, none.
    PositionTracker pt({}, {}, polymarket);
    auto f = [](OrderSide os, double size) {
      Fill x = fill("TOKEN", Side::Yes, os, size, 0.5);
      x.exchange = "polymarket";
      return x;
    };
    auto replay = [&](std::vector<Position>& line) {
      for (const Fill& x : {f(OrderSide::Buy, 5.86), f(OrderSide::Buy, 2.9), f(OrderSide::Sell, 2.9)})
        position_math::apply_to_line(x, false, line, [] { return false; });
    };
    pt.rewrite("polymarket", "TOKEN", {Side::Yes}, replay);
    EXPECT_EQ(pt.get("polymarket", "TOKEN", Side::Yes)->size, 5.86);
    pt.rewrite("polymarket", "TOKEN", {Side::Yes}, [&](std::vector<Position>& line) {
      line = {listed_over(on("polymarket", noisy + 1.0), nullptr, false)};
    });
    EXPECT_EQ(pt.get("polymarket", "TOKEN", Side::Yes)->size, 6.86);
    std::vector<Position> outside;
    replay(outside);
    EXPECT_EQ(outside.at(0).size, noisy);
    expect_totals_recount(pt);
  }
}
