// A venue's fills and position listings in the venue's own time: what a listing counts
// (fills made before its cut, read as of the moment the fills explain it within the band),
// what stands as the venue's (what no fill explains), the P&L each fill realizes (as at
// the venue, in its order), and the book the timeline writes: in order as any fill,
// placed among the events when listed late, folded past its window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/positions.h"
#include "engine/timeline.h"

using namespace vt;

namespace {

constexpr const char* kVenue = "alpaca";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kT = 1'700'000'000.0;  // the venue times below are seconds after this

Fill fill_of(const std::string& market, Side side, OrderSide order_side, double size, double price, double fee = 0.0) {
  static int n = 0;
  Fill f;
  f.fill_id = "f" + std::to_string(++n);
  f.order_id = "o" + std::to_string(n);
  f.market_id = market;
  f.side = side;
  f.order_side = order_side;
  f.size = size;
  f.price = price;
  f.fee = fee;
  f.exchange = kVenue;
  return f;
}

Position pos(const std::string& market, Side side, double size, double entry) {
  Position p;
  p.market_id = market;
  p.side = side;
  p.size = size;
  p.avg_entry_price = entry;
  p.exchange = kVenue;
  return p;
}

// A line's events, written in the venue's time (seconds after kT).
struct Events {
  Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  Timeline::Start start;
  std::vector<Timeline::Kept> fills;
  std::vector<Timeline::Listed> listings;
  bool shorts = true;

  Events& fill(double at, OrderSide side, double size, double price, double made_at = kNaN, Side on = Side::Long) {
    Fill f = fill_of("m", on, side, size, price);
    f.order_made_at = std::isnan(made_at) ? kNaN : kT + made_at;
    f.received_at = kT + at;  // received as the venue stamped it, unless said otherwise
    fills.push_back(Timeline::Kept::of(f, kT + at, fills.size() + 1));
    return *this;
  }
  // The last fill received at `at` (venue time).
  Events& received(double at) {
    fills.back().booked_at = kT + at;
    return *this;
  }
  Events& listing(double asked, std::vector<Position> listed, double answered = kNaN) {
    Timeline::Listed l;
    l.asked = kT + asked;
    l.answered = kT + (std::isnan(answered) ? asked + 0.05 : answered);
    l.positions = std::move(listed);
    listings.push_back(std::move(l));
    return *this;
  }
  // The line replayed, its fills in the venue's order and its listings by the time asked.
  std::vector<Position> replay(std::vector<Timeline::Reading>* readings = nullptr, double band = kListingBandSecs) const {
    std::vector<Timeline::Kept> in = fills;
    std::sort(in.begin(), in.end(), [](const Timeline::Kept& a, const Timeline::Kept& b) { return a.before(b); });
    std::vector<Timeline::Listed> ls = listings;
    std::stable_sort(ls.begin(), ls.end(), [](const auto& a, const auto& b) { return a.asked < b.asked; });
    return Timeline::replay(line, start, in, ls, band, shorts, fill_of("m", Side::Long, OrderSide::Buy, 0, 0), readings);
  }
};

// Books one fill of `line` at venue time `at`, received at `now`.
Timeline::Booked book_one(Timeline& t, PositionTracker& book, const Timeline::Line& line, Fill f, double at,
                          double now) {
  f.received_at = now;
  return t.book(book, line, {Timeline::Booking{&f, at}}, now).front();
}

const Position* side_of(const std::vector<Position>& line, Side side) {
  for (const Position& p : line)
    if (p.side == side) return &p;
  return nullptr;
}

double size_of(const std::vector<Position>& line, Side side = Side::Long) {
  const Position* p = side_of(line, side);
  return p ? p->size : 0.0;
}

double realized_of(const std::vector<Position>& line) {
  double r = 0.0;
  for (const Position& p : line) r += p.realized_pnl;
  return r;
}

}  // namespace

// Each case: a line's fills and one listing, with the size, the entry and the realized
// P&L the venue's own fills leave (worked out by hand, average cost).
TEST(Timeline, AListingCountsWhatItCouldHaveSeenAndWhatNoFillExplainsStands) {
  const OrderSide B = OrderSide::Buy, S = OrderSide::Sell;
  struct Case {
    const char* what;
    std::function<void(Events&)> make;
    double size, entry, realized;
  };
  const std::vector<Case> cases = {
      {"held from before the engine: a sale after the listing closes part of it",
       [&](Events& e) { e.listing(100, {pos("m", Side::Long, 100, 150)}).fill(105, S, 10, 160); }, 90, 150, 100},
      {"another client's buy after the listing adds to it",
       [&](Events& e) { e.listing(100, {pos("m", Side::Long, 100, 150)}).fill(103, B, 5, 156); }, 105, 150.2857142857143,
       0},
      {"another client's buy stamped within a venue clock's reach of the answer may be in it: read as the "
       "smaller (the next listing settles it)",
       [&](Events& e) { e.listing(100, {pos("m", Side::Long, 100, 150)}).fill(101, B, 5, 156); }, 100, 150, 0},
      {"a correction the listing shows (10 held, listed 0): a buy after it holds 5, not 15",
       [&](Events& e) { e.fill(50, B, 10, 1).listing(100, {}).fill(103, B, 5, 2); }, 5, 2, 0},
      {"a settlement that removed the market, its fills long before", [&](Events& e) { e.fill(20, B, 10, 0.4).listing(100, {}); },
       0, 0, 0},
      {"fills made before the listing and listed after it realize once, as at the venue (long 10, sell 4, buy 2)",
       [&](Events& e) {
         e.fill(10, B, 10, 100).listing(100, {pos("m", Side::Long, 8, 102.5)}).fill(97, S, 4, 95).fill(98, B, 2, 110);
       },
       8, 102.5, -20},
      {"the same, long 10, buy 5, sell 12", [&](Events& e) {
         e.fill(10, B, 10, 100).listing(100, {pos("m", Side::Long, 3, 102)}).fill(97, B, 5, 106).fill(98, S, 12, 99);
       },
       3, 102, -36},
      {"a listing a moment behind the fills booked (the venue's positions lag): the fills stand",
       [&](Events& e) { e.fill(10, B, 10, 100).fill(99.5, S, 4, 95).listing(100, {pos("m", Side::Long, 10, 100)}); }, 6, 100,
       -20},
      {"a fill the venue stamped after the listing was asked for moves it (in step)",
       [&](Events& e) { e.fill(10, B, 10, 100).listing(100, {pos("m", Side::Long, 10, 100)}).fill(100.02, B, 5, 106); },
       15, 102, 0},
      {"a fill stamped just after the asking that the listing counts (the venue's clock ahead)",
       [&](Events& e) { e.fill(10, B, 10, 100).listing(100, {pos("m", Side::Long, 15, 102)}).fill(100.5, B, 5, 106); },
       15, 102, 0},
      {"a fill of an order made after the listing was answered is never in it",
       [&](Events& e) {
         e.fill(10, B, 10, 100).listing(100, {pos("m", Side::Long, 15, 100)}).fill(99.9, B, 3, 100, 100.2);
       },
       18, 100, 0},
      {"nor one of an order made as its answer came",
       [&](Events& e) {
         e.fill(10, B, 10, 100).listing(100, {pos("m", Side::Long, 15, 100)}).fill(99.9, B, 3, 100, 100.05);
       },
       18, 100, 0},
      {"a fill of an order made while the listing was on its way may be in it (the venue counts as it answers): "
       "short 2, a buy of 3 covers them and holds 1",
       [&](Events& e) {
         e.fill(99, S, 1, 208.45)
             .fill(99.5, S, 1, 208.45)
             .listing(100, {pos("m", Side::Long, 1, 189.5)}, 100.05)
             .fill(100.03, B, 3, 189.5, 100.01);
       },
       1, 189.5, 2 * (208.45 - 189.5)},
      {"a listing behind a buy the fills list reads as asked (holding less) until a later one confirms the buy: "
       "a sale between realizes as at the venue",
       [&](Events& e) {
         e.fill(10, B, 10, 100)
             .fill(99.5, B, 5, 110)
             .listing(100, {pos("m", Side::Long, 10, 100)})
             .fill(101, S, 10, 120)
             .listing(103, {pos("m", Side::Long, 5, 310.0 / 3)});
       },
       5, 310.0 / 3, 10 * (120 - 310.0 / 3)},
      {"a short listed, covered after the listing", [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, -4, 200)}).fill(103, B, 10, 190);
       },
       6, 190, 40},
      // Where the readings leave the line on both sides of 0, an exit could trade past the
      // venue's position under either: the line is held flat until a later listing tells.
      {"a short listed and a buy within the band (short 4 or long 6): held flat, neither turned long nor left short",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, -4, 200)}).fill(101, B, 10, 190);
       },
       0, 0, 0},
      {"6 held from before, a sale of 3.5 stamped while the listing of the rest was on its way (2.5, or -1 had "
       "the listing not counted it): held flat, never short",
       [&](Events& e) {
         e.fill(90.5, S, 3.5, 110, 50).listing(90, {pos("m", Side::Long, 2.5, 100)}, 91.5);
       },
       0, 0, 0},
      {"the same, and a later listing of the rest: 2.5",
       [&](Events& e) {
         e.fill(90.5, S, 3.5, 110, 50)
             .listing(90, {pos("m", Side::Long, 2.5, 100)}, 91.5)
             .listing(120, {pos("m", Side::Long, 2.5, 100)});
       },
       2.5, 100, 0},
      {"the same, stamped just before the asking and received after it, and a listing after its receipt: 2.5",
       [&](Events& e) {
         e.fill(89.5, S, 3.5, 110)
             .received(92)
             .listing(90, {pos("m", Side::Long, 2.5, 100)}, 91.5)
             .listing(93, {pos("m", Side::Long, 2.5, 100)});
       },
       2.5, 100, 0},
      {"the same after a listing of the 6 (received after the asking: 2, or -2 had the listing not counted it): held "
       "flat, the sale realizing against the 6",
       [&](Events& e) {
         e.listing(40, {pos("m", Side::Long, 6, 100)})
             .fill(90.5, S, 4, 110, 50)
             .listing(90, {pos("m", Side::Long, 2, 100)}, 91.5);
       },
       0, 0, 40},
      {"the same, received before the asking: 2",
       [&](Events& e) {
         e.listing(40, {pos("m", Side::Long, 6, 100)})
             .fill(89.5, S, 4, 110, 50)
             .received(89.6)
             .listing(90, {pos("m", Side::Long, 2, 100)}, 91.5);
       },
       2, 100, 40},
      {"the same, received after the asking, and a later listing of the rest: 2",
       [&](Events& e) {
         e.listing(40, {pos("m", Side::Long, 6, 100)})
             .fill(90.5, S, 4, 110, 50)
             .listing(90, {pos("m", Side::Long, 2, 100)}, 91.5)
             .listing(120, {pos("m", Side::Long, 2, 100)});
       },
       2, 100, 40},
      // A first listing's size may be a holding from before that a fill only matches by chance.
      {"1 held from before at 0.30; a buy of 1 at 0.28 made after the first listing, stamped before it (the "
       "venue's clock behind), then a sale of 3: the listing is the holding, not the buy (its entry says so)",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, 1, 0.30)}, 100.2)
             .fill(99, B, 1, 0.28)
             .received(101)
             .fill(99, S, 3, 0.30)
             .received(104)
             .listing(101, {pos("m", Side::Long, -1, 0.30)}, 101.5);
       },
       -1, 0.30, 2 * (0.30 - 0.29)},
      {"3 held from before; a sale of 2 stamped before the first listing (the venue's clock behind), listings of "
       "1 and then -1 after another sale of 2: each listing a sale later, not the first counting one and the "
       "second none",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, 3, 0.30)}, 100.3)
             .fill(99, S, 2, 0.33)
             .received(103)
             .listing(100.5, {pos("m", Side::Long, 1, 0.30)}, 101.5)
             .fill(101, S, 2, 0.33)
             .received(103)
             .listing(103, {pos("m", Side::Long, -1, 0.33)}, 103.3);
       },
       -1, 0.33, 3 * (0.33 - 0.30)},
      {"3 held from before at 0.55; a buy and a sale of 1 stamped before the first listing (the venue's clock "
       "behind), then a buy of 2: the next listing's entry tells that the first counted neither",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, 3, 0.55)}, 100.2)
             .fill(99, B, 1, 0.54)
             .received(105)
             .fill(99.5, S, 1, 0.55)
             .received(105)
             .fill(102, B, 2, 0.50)
             .received(105)
             .listing(106, {pos("m", Side::Long, 5, 0.5285)});
       },
       5, 0.5285, 0.55 - 0.5475},
      {"a listing counting a sale and a buy of 1, settled by a later flat listing (the venue settled the "
       "market): how far each reading leaves the settlement from explained says nothing of which it was",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, -4, 100)})
             .fill(120, S, 1, 110)
             .received(125)
             .fill(121.5, B, 1, 112)
             .received(125)
             .listing(120.2, {pos("m", Side::Long, -4, 102)}, 120.3)
             .fill(124, S, 0.5, 113)
             .received(130)
             .fill(126, B, 2, 115)
             .received(130)
             .listing(140, {});
       },
       0, 0, (102 - 112) + 2 * (464.5 / 4.5 - 115)},
      {"3.5 held; a correction of +0.5 at 92 half a minute before the listing of 4, then two buys of 0.5 at 92, "
       "each stamped just before the listing after it was asked for (the venue's clock behind), and two sales: "
       "the buys are not read a listing early, moving the correction to the second before the last listing",
       [&](Events& e) {
         e.listing(52.8, {pos("m", Side::Long, 3.5, 100)}, 53.0)
             .listing(84.1, {pos("m", Side::Long, 4, 99)}, 84.15)
             .fill(83.55, B, 0.5, 92, 57.9)
             .received(85.95)
             .listing(85.95, {pos("m", Side::Long, 4.5, 442 / 4.5)}, 86.7)
             .fill(85.9, B, 0.5, 92, 57.9)
             .received(88.3)
             .fill(87.15, S, 2, 97)
             .received(88.3)
             .fill(88.55, S, 0.5, 99)
             .received(89.9)
             .listing(89.9, {pos("m", Side::Long, 2.5, 97.6)}, 90.15)
             .listing(115.15, {pos("m", Side::Long, 2.5, 97.6)}, 115.2);
       },
       2.5, 97.6, 2 * (97 - 97.6) + 0.5 * (99 - 97.6)},
      {"a buy of 3 received before two listings of nothing (the venue's positions behind its fills), three sales of "
       "1 and a buy of 1, the listings after counting all but the last sale, then all, twice: the first listings "
       "ran behind the buy, not a short of 3 held from before that it covered",
       [&](Events& e) {
         e.fill(61, B, 3, 0.56, 60.9)
             .received(61.1)
             .listing(61.2, {}, 61.25)
             .listing(61.4, {}, 61.45)
             .fill(61.6, S, 1, 0.62, 61.5)
             .received(61.65)
             .fill(62, S, 1, 0.62, 61.9)
             .received(63)
             .fill(62.05, S, 1, 0.62, 61.9)
             .received(63)
             .listing(61.95, {pos("m", Side::Long, 1, 0.56)}, 62.1)
             .fill(62.2, B, 1, 0.56, 62.15)
             .received(63)
             .listing(62.3, {pos("m", Side::Long, 1, 0.56)}, 62.35)
             .listing(64, {pos("m", Side::Long, 1, 0.56)});
       },
       1, 0.56, 3 * (0.62 - 0.56)},
      {"flat, then a buy of 2 received after two listings of 1 (a sale of 1 not listed yet): what no fill explains "
       "so soon is most likely a fill not listed yet, not a correction before the buy: 1",
       [&](Events& e) {
         e.listing(55, {}, 55.05)
             .fill(61.55, B, 2, 100)
             .received(68.5)
             .listing(63.1, {pos("m", Side::Long, 1, 100)}, 63.6)
             .listing(64.15, {pos("m", Side::Long, 1, 100)}, 64.35);
       },
       1, 100, 0},
      {"6 held from before, the listing asked early in a second and a sale of 4 made after it answered, stamped "
       "with the whole second: 2, not 6",
       [&](Events& e) {
         e.listing(200.1, {pos("m", Side::Long, 6, 100)}, 200.3).fill(200, S, 4, 110, 150);
       },
       2, 100, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events e;
    c.make(e);
    const std::vector<Position> out = e.replay();
    EXPECT_NEAR(size_of(out), c.size, 1e-9);
    if (c.size != 0.0) {
      ASSERT_NE(side_of(out, Side::Long), nullptr);
      EXPECT_NEAR(side_of(out, Side::Long)->avg_entry_price, c.entry, 1e-9);
    }
    EXPECT_NEAR(realized_of(out), c.realized, 1e-9);
  }
}

// A listing is read as of the moment it was asked for, or as of another moment of its
// band where the line's fills left what it lists, when that leaves the line smaller.
TEST(Timeline, AListingIsReadAsOfTheMomentItsFillsExplainNearestToIt) {
  const OrderSide B = OrderSide::Buy, S = OrderSide::Sell;
  struct Case {
    const char* what;
    std::function<void(Events&)> make;
    double size;
    double cut;  // after kT
  };
  const std::vector<Case> cases = {
      {"behind a sale just booked: as of before it, holding less",
       [&](Events& e) { e.fill(10, B, 10, 1).fill(99.9, S, 4, 2).listing(100, {pos("m", Side::Long, 10, 1)}); }, 6,
       99.9 - 1e-6},
      {"behind a buy just booked, or flat as asked (a liquidation): as asked, holding less",
       [&](Events& e) { e.fill(99.9, B, 10, 1).listing(100, {}); }, 0, 100},
      {"a buy and the sale of it, both in the band, listed flat: as of after both",
       [&](Events& e) { e.fill(99.5, B, 10, 1).fill(99.8, S, 10, 2).listing(100, {}); }, 0, 100},
      {"no moment explains it: as of the asking, the rest the venue's",
       [&](Events& e) { e.fill(99.9, B, 10, 1).listing(100, {pos("m", Side::Long, 4, 1)}); }, 4, 100},
      {"past the band a fill is counted whatever the listing says",
       [&](Events& e) { e.fill(80, B, 10, 1).listing(100, {}); }, 0, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events e;
    c.make(e);
    std::vector<Timeline::Reading> readings;
    const std::vector<Position> out = e.replay(&readings);
    EXPECT_NEAR(size_of(out), c.size, 1e-9);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_NEAR(readings[0].cut - kT, c.cut, 1e-6);
  }
  // Without a band every listing is read as of its asking.
  Events e;
  e.fill(10, OrderSide::Buy, 10, 1).fill(99.9, OrderSide::Sell, 4, 2).listing(100, {pos("m", Side::Long, 10, 1)});
  EXPECT_EQ(size_of(e.replay(nullptr, 0.0)), 10.0);
}

// Of the reading the fills explain and the one as asked, the one holding less; where no
// reading is explained, of them all the one holding less.
TEST(Timeline, OfTheReadingsTheSmaller) {
  Events e;
  e.fill(10, OrderSide::Buy, 10, 100).fill(99.5, OrderSide::Buy, 5, 110).listing(100, {pos("m", Side::Long, 10, 100)});
  EXPECT_EQ(size_of(e.replay()), 10.0);  // behind the buy (15), or as asked (10)
  Events none;  // 20 held from before and a buy of 5 in the band: counted or not
  none.fill(99.5, OrderSide::Buy, 5, 110).listing(100, {pos("m", Side::Long, 25, 100)});
  EXPECT_EQ(size_of(none.replay()), 25.0);
}

// A later listing is never read as of before an earlier one's cut: a correction listed
// after a listing in step stands, even where undoing the newest fills would explain it.
TEST(Timeline, ALaterListingDoesNotReachBackPastAnEarlierCut) {
  Events e;
  e.fill(99.9, OrderSide::Buy, 10, 1)
      .listing(100, {pos("m", Side::Long, 10, 1)})
      .listing(101, {});  // liquidated
  std::vector<Timeline::Reading> readings;
  EXPECT_EQ(size_of(e.replay(&readings)), 0.0);
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_GE(readings[1].cut, readings[0].cut);
}

// A venue that nets a market's outcomes (Yes up, No down): its listing sets the one
// position; fills made before it and listed after realize at their outcome's price.
TEST(Timeline, ANettedMarketIsOneLine) {
  Events e;
  e.line = Timeline::line_of(kVenue, "m", Side::Yes, true);
  e.shorts = false;
  e.fill(10, OrderSide::Buy, 10, 0.40, kNaN, Side::Yes);
  e.listing(100, {pos("m", Side::No, 2, 0.45)});
  e.fill(99, OrderSide::Buy, 12, 0.45, kNaN, Side::No);  // closes 10 Yes, opens 2 No
  const std::vector<Position> out = e.replay();
  EXPECT_NEAR(size_of(out, Side::No), 2.0, 1e-12);
  EXPECT_NEAR(size_of(out, Side::Yes), 0.0, 1e-12);
  EXPECT_NEAR(realized_of(out), 10 * (1 - 0.45 - 0.40), 1e-12);
  EXPECT_NEAR(Timeline::value_of(e.line, out), -2.0, 1e-12);
}

// The book the timeline writes: without a listing between them, fills move the line in the
// venue's order (by its stamps, ties as listed), whatever order they are listed in: the
// same sizes, entries and P&L as the tracker's own apply_fill in that order.
TEST(Timeline, FillsMoveTheLineInTheVenuesOrder) {
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  const auto shortable = [](const std::string&, const std::string&) { return true; };
  auto check = [&](const std::vector<std::pair<Fill, double>>& listed, double size, double entry, double realized) {
    // `listed`: each fill and its stamp, in the order the venue lists them.
    std::vector<size_t> venue_order(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) venue_order[i] = i;
    std::stable_sort(venue_order.begin(), venue_order.end(),
                     [&](size_t a, size_t b) { return listed[a].second < listed[b].second; });
    PositionTracker direct(shortable), booked(shortable);
    for (size_t i : venue_order) direct.apply_fill(listed[i].first);
    Timeline t;
    for (size_t i = 0; i < listed.size(); ++i) book_one(t, booked, line, listed[i].first, listed[i].second, kT + 100 + i);
    const auto a = direct.get(kVenue, "m", Side::Long), b = booked.get(kVenue, "m", Side::Long);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(b->size, a->size, 1e-12);
    EXPECT_NEAR(b->avg_entry_price, a->avg_entry_price, 1e-9);
    EXPECT_NEAR(b->realized_pnl, a->realized_pnl, 1e-9);
    EXPECT_NEAR(booked.total_realized_pnl(), direct.total_realized_pnl(), 1e-9);
    EXPECT_NEAR(booked.total_notional(), direct.total_notional(), 1e-6);
    EXPECT_EQ(booked.active_positions(), direct.active_positions());
    if (!std::isnan(size)) {
      EXPECT_NEAR(b->size, size, 1e-12);
      EXPECT_NEAR(b->avg_entry_price, entry, 1e-9);
      EXPECT_NEAR(b->realized_pnl, realized, 1e-9);
    }
  };
  {
    SCOPED_TRACE("long 2, a sale of 3 listed 8 s late, then a buy of 4 and a sale of 1");
    const Fill buy2 = fill_of("m", Side::Long, OrderSide::Buy, 2, 189.41);
    const Fill sell3 = fill_of("m", Side::Long, OrderSide::Sell, 3, 189.20);
    const Fill buy4 = fill_of("m", Side::Long, OrderSide::Buy, 4, 189.50);
    const Fill sell1 = fill_of("m", Side::Long, OrderSide::Sell, 1, 189.30);
    // In the venue's order: 2 closed at 189.20 (-0.42), a short of 1 opened and covered at
    // 189.50 (-0.30), 3 held at 189.50, 1 sold at 189.30 (-0.20).
    check({{buy2, kT + 1}, {buy4, kT + 10}, {sell1, kT + 11}, {sell3, kT + 2}}, 2, 189.50, -0.92);
  }
  {
    SCOPED_TRACE("fills of one stamp keep the order listed (a reversal after the trade it takes back)");
    check({{fill_of("m", Side::Long, OrderSide::Buy, 5, 100), kT + 1},
           {fill_of("m", Side::Long, OrderSide::Sell, 5, 100), kT + 1},
           {fill_of("m", Side::Long, OrderSide::Buy, 2, 101), kT + 0.5}},
          2, 702.0 / 7, (100 - 702.0 / 7) * 5);
  }
  std::mt19937 rng(7);
  std::vector<std::pair<Fill, double>> listed;
  for (int i = 0; i < 60; ++i) {
    Fill f = fill_of("m", Side::Long, rng() % 3 ? OrderSide::Buy : OrderSide::Sell, double(1 + rng() % 5),
                     double(100 + rng() % 10), 0.01);
    listed.emplace_back(f, kT + (i % 2 ? i - 1.5 : i));  // every other one listed after a later one
  }
  SCOPED_TRACE("60 fills, every other listed late");
  check(listed, kNaN, kNaN, kNaN);
}

// A listing taken: the sizes are the venue's, the realized P&L the fills'; a fill the
// listing counted and listed after it realizes once; one listed later than the window
// is counted still (the position keeps the listing's cut); a path that changes the book
// behind the timeline's back (a recovery) is taken as it stands.
TEST(Timeline, TakeThenLateFillsThenFoldAndAForeignChange) {
  PositionTracker book([](const std::string&, const std::string&) { return true; });
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  Fill buy = fill_of("m", Side::Long, OrderSide::Buy, 10, 100);
  book_one(t, book, line, buy, kT + 10, kT + 10.1);
  // The venue then sold 4 at 95 (listed late, stamped before the listing's band) and
  // counts it, beside 20 held from before: 16 no fill explains until the sale is listed.
  const auto read = t.take(book, kVenue, false, {pos("m", Side::Long, 26, 100)}, book.positions(), kT + 100, kT + 100.1,
                           kT + 100.2);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NEAR(read[0].second.listed - read[0].second.explained, 16.0, 1e-9);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->size, 26.0, 1e-12);
  Fill sale = fill_of("m", Side::Long, OrderSide::Sell, 4, 95);
  const Timeline::Booked b = book_one(t, book, line, sale, kT + 85, kT + 101);
  EXPECT_TRUE(b.placed && b.counted);
  auto held = book.get(kVenue, "m", Side::Long);
  EXPECT_NEAR(held->size, 26.0, 1e-12);
  EXPECT_NEAR(held->realized_pnl, -20.0, 1e-12);
  EXPECT_NEAR(book.total_realized_pnl(), -20.0, 1e-12);
  EXPECT_NEAR(held->counted_to, kT + 100, 1e-9);
  // Long after: the line is folded; a fill made before the cut, listed now, is counted
  // still; one made after it moves the size.
  Fill older = fill_of("m", Side::Long, OrderSide::Sell, 1, 110);
  book_one(t, book, line, older, kT + 98, kT + 500);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->size, 26.0, 1e-12);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->realized_pnl, -20.0 + 10.0, 1e-9);
  Fill newer = fill_of("m", Side::Long, OrderSide::Sell, 1, 110);
  book_one(t, book, line, newer, kT + 150, kT + 501);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->size, 25.0, 1e-12);
  // Another path sets the line (a recovery): the next fill goes on top of it.
  book.restore({pos("m", Side::Long, 3, 90)});
  Fill after = fill_of("m", Side::Long, OrderSide::Buy, 1, 90);
  book_one(t, book, line, after, kT + 502, kT + 502);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->size, 4.0, 1e-12);
}

// A sync keeps a position's mark where the listing names no price: its unrealized P&L at
// the last mark, at the listed size and entry; a listing that values it sets its own.
TEST(Timeline, AListingWithoutAPriceKeepsTheMark) {
  PositionTracker book;
  Timeline t;
  const Timeline::Line line = Timeline::line_of("kalshi", "K", Side::Yes, true);
  Fill buy = fill_of("K", Side::Yes, OrderSide::Buy, 10, 0.40);
  buy.exchange = "kalshi";
  book_one(t, book, line, buy, kT + 1, kT + 1);
  book.update_mark_price("K", Side::Yes, 0.55);
  EXPECT_NEAR(book.total_unrealized_pnl(), 1.5, 1e-12);
  Position listed = pos("K", Side::Yes, 12, 0.45);
  listed.exchange = "kalshi";
  listed.mark_listed = false;
  t.take(book, "kalshi", true, {listed}, book.positions(), kT + 100, kT + 100.1, kT + 100.2);
  EXPECT_NEAR(book.get("kalshi", "K", Side::Yes)->unrealized_pnl, (0.55 - 0.45) * 12, 1e-12);
  EXPECT_NEAR(book.total_unrealized_pnl(), (0.55 - 0.45) * 12, 1e-12);
  listed.mark_listed = true;
  listed.unrealized_pnl = 0.9;
  t.take(book, "kalshi", true, {listed}, book.positions(), kT + 101, kT + 101.1, kT + 101.2);
  EXPECT_NEAR(book.get("kalshi", "K", Side::Yes)->unrealized_pnl, 0.9, 1e-12);
  EXPECT_NEAR(book.get("kalshi", "K", Side::Yes)->mark_price, 0.45 + 0.9 / 12, 1e-12);
}

// Syncs many times a second while the line trades (more listings than a line keeps, folded
// as it goes): after every step the book is what the venue's fills left, and has realized
// what they realized.
TEST(Timeline, ManyListingsInStepFoldAndKeepTheFills) {
  std::mt19937 rng(11);
  PositionTracker venue([](const std::string&, const std::string&) { return true; });
  PositionTracker book([](const std::string&, const std::string&) { return true; });
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    const double at = kT + 0.05 * i;
    Fill f = fill_of("m", Side::Long, rng() % 2 ? OrderSide::Buy : OrderSide::Sell, double(1 + rng() % 3),
                     double(100 + rng() % 10));
    venue.apply_fill(f);
    book_one(t, book, line, f, at, at + 0.01);
    if (i % 3 == 0) t.take(book, kVenue, false, venue.positions(), book.snapshot_positions(), at + 0.02, at + 0.03, at + 0.04);
    const auto a = venue.get(kVenue, "m", Side::Long), b = book.get(kVenue, "m", Side::Long);
    ASSERT_TRUE(a && b);
    ASSERT_NEAR(b->size, a->size, 1e-9);
    ASSERT_NEAR(b->realized_pnl, a->realized_pnl, 1e-9);
  }
}

namespace {
// The line's size, entry and realized P&L in `book`.
std::tuple<double, double, double> line_of_book(const PositionTracker& book) {
  const auto p = book.get(kVenue, "m", Side::Long);
  return p ? std::make_tuple(p->size, p->avg_entry_price, p->realized_pnl) : std::make_tuple(0.0, 0.0, 0.0);
}
}  // namespace

// A poll's fills of a line booked together leave what the same fills booked one by one
// leave, listings in their bands and fills listed late included.
TEST(Timeline, ABatchBooksAsItsFillsOneByOne) {
  std::mt19937 rng(5);
  const auto shortable = [](const std::string&, const std::string&) { return true; };
  PositionTracker one(shortable), batched(shortable);
  Timeline a, b;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  double t = kT;
  for (int poll = 0; poll < 20; ++poll) {
    std::vector<Fill> fills;
    for (int i = 0; i < 25; ++i) {
      Fill f = fill_of("m", Side::Long, rng() % 2 ? OrderSide::Buy : OrderSide::Sell, double(1 + rng() % 4),
                       double(100 + rng() % 10));
      f.received_at = t + 1;
      // Stamped up to 8 s back: late, and inside the band of the listings around them.
      f.timestamp = t - double(rng() % 8000) / 1000.0;
      fills.push_back(f);
    }
    std::vector<Timeline::Booking> all;
    for (const Fill& f : fills) {
      a.book(one, line, {Timeline::Booking{&f, f.timestamp}}, t + 1);
      all.push_back(Timeline::Booking{&f, f.timestamp});
    }
    b.book(batched, line, all, t + 1);
    ASSERT_EQ(line_of_book(one), line_of_book(batched)) << poll;
    const std::vector<Position> listed{pos("m", Side::Long, double(rng() % 20), 100)};
    a.take(one, kVenue, false, listed, one.snapshot_positions(), t + 1.2, t + 1.4, t + 1.5);
    b.take(batched, kVenue, false, listed, batched.snapshot_positions(), t + 1.2, t + 1.4, t + 1.5);
    ASSERT_EQ(line_of_book(one), line_of_book(batched)) << poll;
    t += 1.5;
  }
}

// A timeline read back from what another wrote (a snapshot's) decides every later fill and
// listing as the one that wrote it: a fill its listing counted is counted once.
TEST(Timeline, ALoadedTimelineDecidesAsTheOneThatWroteIt) {
  const auto shortable = [](const std::string&, const std::string&) { return true; };
  PositionTracker live(shortable);
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  book_one(t, live, line, fill_of("m", Side::Long, OrderSide::Buy, 10, 100), kT + 1, kT + 1.1);
  // The venue counts a buy of 5 stamped after the listing was asked for, listed later.
  t.take(live, kVenue, false, {pos("m", Side::Long, 15, 101)}, live.snapshot_positions(), kT + 10, kT + 10.2,
         kT + 10.3);
  PositionTracker recovered(shortable);
  recovered.restore(live.snapshot_positions());
  Timeline back;
  ASSERT_TRUE(back.load(t.dump()));
  EXPECT_FALSE(Timeline().load("{\"version\": 99}"));
  EXPECT_FALSE(Timeline().load("not a state"));
  const Fill late = fill_of("m", Side::Long, OrderSide::Buy, 5, 103);
  const Fill after = fill_of("m", Side::Long, OrderSide::Sell, 3, 104);
  for (auto* pair : {&live, &recovered}) {
    Timeline& which = pair == &live ? t : back;
    book_one(which, *pair, line, late, kT + 10.5, kT + 12);
    book_one(which, *pair, line, after, kT + 20, kT + 20.1);
  }
  EXPECT_EQ(line_of_book(live), line_of_book(recovered));
  EXPECT_NEAR(std::get<0>(line_of_book(recovered)), 12.0, 1e-12);
}
