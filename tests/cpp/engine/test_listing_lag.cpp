// A venue's position listing against the fills booked: the lines it lags behind keep the
// book, the lines it leads are taken with what they counted ahead, which a later fill of
// that line claims once, and a snapshot leaves out; and what taking it back does to a
// line's positions (sides kept apart, or a market's outcomes netted).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/listing_lag.h"

using namespace vt;
using std::chrono::milliseconds;

namespace {

constexpr const char* kVenue = "alpaca";
constexpr double kAsked = 1000.0;  // the wall-clock time the listings are asked for

Position pos(const std::string& market, Side side, double size, double entry, double realized = 0.0) {
  Position p;
  p.market_id = market;
  p.side = side;
  p.size = size;
  p.avg_entry_price = entry;
  p.realized_pnl = realized;
  p.exchange = kVenue;
  return p;
}

ListingLag::Line line(const std::string& market, Side side = Side::Long, bool nets = false) {
  return ListingLag::line_of(kVenue, market, side, nets);
}

// The size of `side` in `positions` for market "m" (0 when absent).
double size_of(const std::vector<Position>& positions, Side side) {
  for (const Position& p : positions)
    if (p.side == side && p.market_id == "m") return p.size;
  return 0.0;
}

struct Lag {
  ListingLag lag;
  ListingLag::Clock::time_point t0 = ListingLag::Clock::now();
  ListingLag::Clock::time_point at(int ms) const { return t0 + milliseconds(ms); }
};

}  // namespace

TEST(ListingLag, ALineTheNewestFillsExplainKeepsTheBookAndAnyOtherIsTaken) {
  struct Case {
    const char* what;
    std::vector<double> moves;  // booked, oldest first
    double booked, listed;
    bool behind, ahead;
  };
  const std::vector<Case> cases = {
      {"in step", {10.0}, 10.0, 10.0, false, false},
      {"behind the one fill", {10.0}, 10.0, 0.0, true, false},
      {"behind the newest of two", {10.0, -4.0}, 6.0, 10.0, true, false},
      {"behind both", {10.0, -4.0}, 6.0, 0.0, true, false},
      {"no run of the newest explains it", {10.0, -4.0}, 6.0, 2.0, false, true},
      {"ahead with no fill booked", {}, 10.0, 15.0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lag l;
    for (size_t i = 0; i < c.moves.size(); ++i) l.lag.booked(line("m"), c.moves[i], l.at(int(i)));
    const std::vector<Position> book = {pos("m", Side::Long, c.booked, 100.0, 7.0)};
    const std::vector<Position> listed = c.listed == 0.0 ? std::vector<Position>{}
                                                         : std::vector<Position>{pos("m", Side::Long, c.listed, 101.0)};
    const ListingLag::Taken taken = l.lag.take(kVenue, false, book, listed, kAsked, l.at(100));
    EXPECT_EQ(taken.behind.size(), c.behind ? 1u : 0u);
    EXPECT_EQ(taken.ahead.size(), c.ahead ? 1u : 0u);
    EXPECT_DOUBLE_EQ(size_of(taken.positions, Side::Long), c.behind ? c.booked : c.listed);
    // Counted ahead: the difference, and nothing else.
    EXPECT_EQ(l.lag.counts_ahead(line("m"), l.at(101)), c.ahead);
  }
}

TEST(ListingLag, AMarketNamedTwoWaysIsOneLineUnderTheListingsName) {
  struct Case {
    const char* booked_as;
    double listed;
    bool one_market;  // taken as listed, nothing behind or ahead
  };
  for (const Case& c : {Case{"BTCUSD", 0.5, true}, Case{"btc-usd", 0.5, true}, Case{"BTCUSD", 0.7, false},
                        Case{"BTCUSDT", 0.5, false}}) {
    SCOPED_TRACE(c.booked_as);
    Lag l;
    l.lag.booked(ListingLag::line_of(kVenue, c.booked_as, Side::Long, false), 0.5, l.at(0));
    const auto taken = l.lag.take(kVenue, false, {pos(c.booked_as, Side::Long, 0.5, 100.0)},
                                  {pos("BTC/USD", Side::Long, c.listed, 100.0)}, kAsked, l.at(1));
    EXPECT_EQ(taken.behind.empty(), c.one_market);
    EXPECT_EQ(taken.ahead.empty(), c.one_market);
    EXPECT_EQ(taken.positions.size(), c.one_market ? 1u : 2u);
  }
}

TEST(ListingLag, ALineBehindOnceCountsTheOlderFillsFromThen) {
  Lag l;
  l.lag.booked(line("m"), 10.0, l.at(0));
  l.lag.booked(line("m"), -4.0, l.at(1));
  // The listing counts the buy, not the sale: behind; the buy is counted from then on.
  auto taken = l.lag.take(kVenue, false, {pos("m", Side::Long, 6.0, 100.0)}, {pos("m", Side::Long, 10.0, 100.0)},
                          kAsked, l.at(2));
  ASSERT_EQ(taken.behind.size(), 1u);
  // So 0 no longer reads as behind both: taken, as a sale of 6 counted ahead.
  taken = l.lag.take(kVenue, false, {pos("m", Side::Long, 6.0, 100.0)}, {}, kAsked, l.at(3));
  EXPECT_TRUE(taken.behind.empty());
  ASSERT_EQ(taken.ahead.size(), 1u);
  std::optional<Position> before;
  EXPECT_EQ(l.lag.claim(line("m"), std::nullopt, l.at(4), before), std::optional<double>(-6.0));
}

TEST(ListingLag, ALineReadAsBehindForLongerThanTheWindowIsTakenAsItStands) {
  // A difference of 1 that the newest fill explains at every listing (the fills of an
  // active line keep coming): behind at first, taken once it has lasted past the window.
  Lag l;
  const int w = int(kListingsApart.count());
  const auto at = [&](int ms, double booked, double listed) {
    l.lag.booked(line("m"), 1.0, l.at(ms));
    return l.lag.take(kVenue, false, {pos("m", Side::Long, booked, 100.0)}, {pos("m", Side::Long, listed, 100.0)},
                      kAsked, l.at(ms + 1));
  };
  EXPECT_EQ(at(0, 1.0, 0.0).behind.size(), 1u);
  EXPECT_EQ(at(w / 2, 2.0, 1.0).behind.size(), 1u);
  const auto late = at(w + 2, 3.0, 2.0);
  EXPECT_TRUE(late.behind.empty());
  ASSERT_EQ(late.ahead.size(), 1u);
  EXPECT_DOUBLE_EQ(size_of(late.positions, Side::Long), 2.0);
  // Taken as it stands: nothing counted ahead for a fill to claim.
  EXPECT_FALSE(l.lag.counts_ahead(line("m"), l.at(w + 3)));
  // In step, the line starts afresh.
  EXPECT_TRUE(at(w + 4, 3.0, 3.0).behind.empty());
  EXPECT_EQ(at(w + 5, 4.0, 3.0).behind.size(), 1u);
}

TEST(ListingLag, WhatIsCountedAheadIsClaimedWholeByTheFirstFillOfAnOrderMadeBeforeTheListing) {
  struct Case {
    const char* what;
    std::optional<double> created_at;  // of the first fill's order (none: not the engine's)
  };
  const std::vector<Case> cases = {
      {"an order made before the listing was asked for", kAsked - 0.5},
      {"no order the engine made", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lag l;
    l.lag.take(kVenue, false, {pos("m", Side::Long, 10.0, 100.0)}, {pos("m", Side::Long, 15.0, 104.0)}, kAsked,
               l.at(0));
    std::optional<Position> before;
    // A fill of an order made after the listing was asked for claims nothing.
    EXPECT_EQ(l.lag.claim(line("m"), kAsked + 0.5, l.at(1), before), std::nullopt);
    EXPECT_TRUE(l.lag.counts_ahead(line("m"), l.at(1)));
    // The first that may be counted claims all 5, with the position the book held.
    EXPECT_EQ(l.lag.claim(line("m"), c.created_at, l.at(2), before), std::optional<double>(5.0));
    ASSERT_TRUE(before);
    EXPECT_DOUBLE_EQ(before->size, 10.0);
    EXPECT_DOUBLE_EQ(before->avg_entry_price, 100.0);
    EXPECT_FALSE(l.lag.counts_ahead(line("m"), l.at(3)));
    EXPECT_EQ(l.lag.claim(line("m"), std::nullopt, l.at(3), before), std::nullopt);
    // Another line of the venue, and the other side of the market, were never counted ahead.
    EXPECT_FALSE(l.lag.counts_ahead(line("other"), l.at(3)));
  }
}

TEST(ListingLag, PastTheWindowNothingIsKeptOrCountedAhead) {
  Lag l;
  l.lag.booked(line("m"), 10.0, l.at(0));
  l.lag.take(kVenue, false, {pos("n", Side::Long, 10.0, 100.0)}, {pos("n", Side::Long, 15.0, 104.0)}, kAsked,
             l.at(0));
  const auto late = l.at(int(kListingsApart.count()) + 1);
  EXPECT_FALSE(l.lag.counts_ahead(line("n"), late));
  const auto taken = l.lag.take(kVenue, false, {pos("m", Side::Long, 10.0, 100.0)}, {}, kAsked, late);
  EXPECT_TRUE(taken.behind.empty());
  EXPECT_DOUBLE_EQ(size_of(taken.positions, Side::Long), 0.0);
  // A window of 0 holds nothing at all.
  Lag none;
  none.lag.set_window(milliseconds(0));
  none.lag.booked(line("m"), 10.0, none.at(0));
  EXPECT_TRUE(none.lag.take(kVenue, false, {pos("m", Side::Long, 10.0, 100.0)}, {}, kAsked, none.at(0)).behind.empty());
  none.lag.take(kVenue, false, {pos("n", Side::Long, 10.0, 100.0)}, {pos("n", Side::Long, 15.0, 104.0)}, kAsked,
                none.at(0));
  EXPECT_FALSE(none.lag.counts_ahead(line("n"), none.at(0)));
}

TEST(ListingLag, TakingBackMovesTheLineWithoutRealizingAtTheEntryTheBookHeld) {
  struct Case {
    const char* what;
    bool nets;
    std::vector<Position> line;  // the line as the listing left it
    double amount;               // taken back
    std::optional<Position> before;
    double yes_or_long, no;      // sizes after
    double entry;                // the entry of the position held after
  };
  const Side L = Side::Long, Y = Side::Yes, N = Side::No;
  const std::vector<Case> cases = {
      {"a sale counted ahead: back to what was held, at its entry", false, {pos("m", L, 5.0, 100.0)}, -5.0,
       pos("m", L, 10.0, 100.0), 10.0, 0.0, 100.0},
      {"a sale of all counted ahead: the line held nothing", false, {}, -10.0, pos("m", L, 10.0, 100.0), 10.0, 0.0,
       100.0},
      {"a buy counted ahead from flat: nothing held", false, {pos("m", L, 5.0, 120.0)}, 5.0, std::nullopt, 0.0, 0.0,
       120.0},
      {"a buy counted ahead of a long: the entry stays", false, {pos("m", L, 15.0, 104.0)}, 5.0,
       pos("m", L, 10.0, 100.0), 10.0, 0.0, 104.0},
      {"a sale past 0 counted ahead: the short goes, the long comes back", false, {pos("m", L, -2.0, 110.0)}, -5.0,
       pos("m", L, 3.0, 100.0), 3.0, 0.0, 100.0},
      {"netted: a Yes sale past 0 (No held) counted ahead", true, {pos("m", N, 5.0, 0.44)}, -15.0,
       pos("m", Y, 10.0, 0.56), 10.0, 0.0, 0.56},
      {"netted: a No buy counted ahead while Yes is held", true, {pos("m", Y, 7.0, 0.56)}, -3.0,
       pos("m", Y, 10.0, 0.56), 10.0, 0.0, 0.56},
      {"netted: a Yes buy counted ahead of No held", true, {pos("m", N, 2.0, 0.40)}, 3.0, pos("m", N, 5.0, 0.40),
       0.0, 5.0, 0.40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Position> positions = c.line;
    for (Position& p : positions) p.realized_pnl = 3.0;
    const ListingLag::Line ln = line("m", c.nets ? Y : L, c.nets);
    const double was = ListingLag::value_of(ln, positions);
    take_back(ln, positions, c.amount, c.before);
    EXPECT_NEAR(ListingLag::value_of(ln, positions), was - c.amount, 1e-12);
    EXPECT_NEAR(size_of(positions, c.nets ? Y : L), c.yes_or_long, 1e-12);
    EXPECT_NEAR(size_of(positions, N), c.no, 1e-12);
    for (const Position& p : positions) {
      if (p.size == 0.0) continue;
      EXPECT_NEAR(p.avg_entry_price, c.entry, 1e-12);
      // Nothing realized: what the positions had stays, a new one has none.
      EXPECT_DOUBLE_EQ(p.realized_pnl, c.line.empty() || (c.nets && p.side != c.line.front().side) ? 0.0 : 3.0);
    }
  }
}

TEST(ListingLag, ASnapshotLeavesOutWhatIsCountedAhead) {
  Lag l;
  const std::vector<Position> book = {pos("m", Side::Long, 10.0, 100.0, 2.0), pos("k", Side::Long, 4.0, 50.0)};
  const std::vector<Position> listed = {pos("m", Side::Long, 15.0, 104.0), pos("k", Side::Long, 4.0, 50.0),
                                        pos("new", Side::Long, 3.0, 9.0)};
  l.lag.take(kVenue, false, book, listed, kAsked, l.at(0));
  std::vector<Position> held = listed;
  held[0].realized_pnl = 2.0;
  const std::vector<Position> snap = l.lag.uncounted(held, l.at(1));
  // "m" as its fills left it, "k" as listed, "new" (counted ahead from nothing) left out.
  ASSERT_EQ(snap.size(), 2u);
  for (const Position& p : snap) {
    if (p.market_id == "m") {
      EXPECT_DOUBLE_EQ(p.size, 10.0);
      EXPECT_DOUBLE_EQ(p.realized_pnl, 2.0);
    } else {
      EXPECT_EQ(p.market_id, "k");
      EXPECT_DOUBLE_EQ(p.size, 4.0);
    }
  }
}
