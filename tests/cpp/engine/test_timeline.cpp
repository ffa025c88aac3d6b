// A venue's fills and position listings in the venue's own time: what a listing counts (by
// its stamp where the venue stamps it, else by its window), what stands as the venue's (what
// no fill explains), the line held back while a listing allows several readings and settled
// by the next listing no fill races, the P&L each fill realizes (as at the venue, in its
// order), and the book the timeline writes: on top as any fill, placed among the events when
// listed late or inside a window, folded past its window, read back from a snapshot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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
constexpr Timeline::Stamp kSecond = Timeline::Stamp::Second;
constexpr Timeline::Stamp kUntimed = Timeline::Stamp::Untimed;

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

// A line's events, written in the venue's time (seconds after kT), its listings read with
// `clock` (unmeasured by default: 2 s either way, no lag).
struct Events {
  Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  Timeline::Start start;
  std::vector<Timeline::Kept> fills;
  std::vector<Timeline::Listed> listings;
  bool shorts = true;
  ListingClock clock;
  bool change_stamps = false;  // the listings stamp each position's last change (else their own moment)
  bool ms_stamps = false;      // the listings' stamps are written to the millisecond, whole ones too

  Events& fill(double at, OrderSide side, double size, double price, double made_at = kNaN, Side on = Side::Long,
               Timeline::Stamp stamp = Timeline::Stamp::Exact) {
    Fill f = fill_of("m", on, side, size, price);
    f.order_made_at = std::isnan(made_at) ? kNaN : kT + made_at;
    fills.push_back(Timeline::Kept::of(f, kT + at, stamp, fills.size() + 1));
    return *this;
  }
  // A listing asked for at `asked`, answered at `answered` (50 ms later by default), stamped
  // by the venue at `stamp` (none by default): a whole number of seconds written so, unless
  // the venue writes milliseconds (ms_stamps).
  Events& listing(double asked, std::vector<Position> listed, double answered = kNaN, double stamp = kNaN) {
    Timeline::Listed l;
    l.asked = kT + asked;
    l.answered = kT + (std::isnan(answered) ? asked + 0.05 : answered);
    l.stamp = std::isnan(stamp) ? kNaN : kT + stamp;
    l.stamp_is_change = change_stamps;
    l.stamp_to_second = !ms_stamps && stamp == std::floor(stamp);
    l.clock = clock;
    l.positions = std::move(listed);
    listings.push_back(std::move(l));
    return *this;
  }
  // Held when the engine met the line (from an earlier run's snapshot).
  Events& held(std::vector<Position> positions) {
    start.branches.front().positions = std::move(positions);
    return *this;
  }
  // The line replayed, its fills in the venue's order and its listings by the time asked.
  Timeline::Replayed replay() {
    std::sort(fills.begin(), fills.end(), [](const auto& a, const auto& b) { return a.before(b); });
    std::stable_sort(listings.begin(), listings.end(), [](const auto& a, const auto& b) { return a.asked < b.asked; });
    return Timeline::replay(line, start, fills, listings, shorts, fill_of("m", line.lane, OrderSide::Buy, 0, 0));
  }
};

// Books one fill of `line` at venue time `at`, received at `now`.
Timeline::Booked book_one(Timeline& t, PositionTracker& book, const Timeline::Line& line, Fill f, double at, double now,
                          Timeline::Stamp stamp = Timeline::Stamp::Exact) {
  f.received_at = now;
  return t.book(book, line, {Timeline::Booking{&f, at, stamp}}, now).front();
}

// Takes a listing of `kVenue` into `book`.
void take(Timeline& t, PositionTracker& book, std::vector<Position> listed, double asked, double answered, double now,
          double stamp = kNaN, ListingClock clock = {}, bool to_second = false) {
  t.take(book, kVenue, false, PositionListing{std::move(listed), stamp, to_second}, clock, book.snapshot_positions(),
         asked, answered, now);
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

// The line's size, entry and realized P&L in `book`.
std::tuple<double, double, double> line_of_book(const PositionTracker& book, const std::string& market = "m") {
  const auto p = book.get(kVenue, market, Side::Long);
  return p ? std::make_tuple(p->size, p->avg_entry_price, p->realized_pnl) : std::make_tuple(0.0, 0.0, 0.0);
}

PositionTracker shortable_book() {
  return PositionTracker([](const std::string&, const std::string&) { return true; });
}

}  // namespace

// Each case: a line's fills and listings, with the size `positions()` holds, its entry and the
// realized P&L (the venue's own fills' where the listings settle it; worked out by hand,
// average cost). Unstamped listings here are read with the unmeasured clock: their window is
// [asked - 2 s, answered + 2 s]. Where a fill falls inside the latest listing's window, the
// line holds what no reading lets an exit sell past (flat where the readings straddle 0).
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
      // The sale of 12 stamped inside the window: 3, or -9 had the listing not counted it.
      {"the same, long 10, buy 5, sell 12 (the sale inside the window): held flat until a listing settles it",
       [&](Events& e) {
         e.fill(10, B, 10, 100).listing(100, {pos("m", Side::Long, 3, 102)}).fill(97, B, 5, 106).fill(98, S, 12, 99);
       },
       0, 102, -36},
      {"a listing a moment behind the fills booked (the venue's positions lag): the fills stand",
       [&](Events& e) { e.fill(10, B, 10, 100).fill(99.5, S, 4, 95).listing(100, {pos("m", Side::Long, 10, 100)}); }, 6, 100,
       -20},
      {"a buy the venue stamped inside the window (10 had the listing counted it, 15 had it not): 10 until a "
       "listing settles it",
       [&](Events& e) { e.fill(10, B, 10, 100).listing(100, {pos("m", Side::Long, 10, 100)}).fill(100.02, B, 5, 106); },
       10, 100, 0},
      {"the same, and a listing of 15 no fill races: in step",
       [&](Events& e) {
         e.fill(10, B, 10, 100)
             .listing(100, {pos("m", Side::Long, 10, 100)})
             .fill(100.02, B, 5, 106)
             .listing(110, {pos("m", Side::Long, 15, 102)});
       },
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
             .listing(104, {pos("m", Side::Long, 5, 310.0 / 3)});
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
      // Until settled, entry and realized P&L are those of the reading nearest the held size
      // (-1 here: the sale closing 2.5 at 100).
      {"6 held from before, a sale of 3.5 stamped while the listing of the rest was on its way (2.5, or -1 had "
       "the listing not counted it): held flat, never short",
       [&](Events& e) {
         e.fill(90.5, S, 3.5, 110, 50).listing(90, {pos("m", Side::Long, 2.5, 100)}, 91.5);
       },
       0, 0, 25},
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
      {"the same, polled before the asking (receipt tells nothing of the venue's time): held flat",
       [&](Events& e) {
         e.listing(40, {pos("m", Side::Long, 6, 100)})
             .fill(89.5, S, 4, 110, 50)
             .listing(90, {pos("m", Side::Long, 2, 100)}, 91.5);
       },
       0, 100, 40},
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
             .fill(99, S, 3, 0.30)
             .listing(101, {pos("m", Side::Long, -1, 0.30)}, 101.5);
       },
       -1, 0.30, 2 * (0.30 - 0.29)},
      {"3 held from before; a sale of 2 stamped before the first listing (the venue's clock behind), listings of "
       "1 and then -1 after another sale of 2: each listing a sale later, not the first counting one and the "
       "second none",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, 3, 0.30)}, 100.3)
             .fill(99, S, 2, 0.33)
             .listing(100.5, {pos("m", Side::Long, 1, 0.30)}, 101.5)
             .fill(101, S, 2, 0.33)
             .listing(103, {pos("m", Side::Long, -1, 0.33)}, 103.3);
       },
       -1, 0.33, 3 * (0.33 - 0.30)},
      {"3 held from before at 0.55; a buy and a sale of 1 stamped before the first listing (the venue's clock "
       "behind), then a buy of 2: the next listing's entry tells that the first counted neither",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, 3, 0.55)}, 100.2)
             .fill(99, B, 1, 0.54)
             .fill(99.5, S, 1, 0.55)
             .fill(102, B, 2, 0.50)
             .listing(106, {pos("m", Side::Long, 5, 0.5285)});
       },
       5, 0.5285, 0.55 - 0.5475},
      {"a listing counting a sale and a buy of 1, settled by a later flat listing (the venue settled the "
       "market): how far each reading leaves the settlement from explained says nothing of which it was",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, -4, 100)})
             .fill(120, S, 1, 110)
             .fill(121.5, B, 1, 112)
             .listing(120.2, {pos("m", Side::Long, -4, 102)}, 120.3)
             .fill(124, S, 0.5, 113)
             .fill(126, B, 2, 115)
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
             .listing(85.95, {pos("m", Side::Long, 4.5, 442 / 4.5)}, 86.7)
             .fill(85.9, B, 0.5, 92, 57.9)
             .fill(87.15, S, 2, 97)
             .fill(88.55, S, 0.5, 99)
             .listing(89.9, {pos("m", Side::Long, 2.5, 97.6)}, 90.15)
             .listing(115.15, {pos("m", Side::Long, 2.5, 97.6)}, 115.2);
       },
       2.5, 97.6, 2 * (97 - 97.6) + 0.5 * (99 - 97.6)},
      {"a buy of 3 received before two listings of nothing (the venue's positions behind its fills), three sales of "
       "1 and a buy of 1, the listings after counting all but the last sale, then all, twice: the first listings "
       "ran behind the buy, not a short of 3 held from before that it covered (settled by a listing no fill races)",
       [&](Events& e) {
         e.fill(61, B, 3, 0.56, 60.9)
             .listing(61.2, {}, 61.25)
             .listing(61.4, {}, 61.45)
             .fill(61.6, S, 1, 0.62, 61.5)
             .fill(62, S, 1, 0.62, 61.9)
             .fill(62.05, S, 1, 0.62, 61.9)
             .listing(61.95, {pos("m", Side::Long, 1, 0.56)}, 62.1)
             .fill(62.2, B, 1, 0.56, 62.15)
             .listing(62.3, {pos("m", Side::Long, 1, 0.56)}, 62.35)
             .listing(64, {pos("m", Side::Long, 1, 0.56)})
             .listing(70, {pos("m", Side::Long, 1, 0.56)});
       },
       1, 0.56, 3 * (0.62 - 0.56)},
      {"flat, then a buy of 2 received after two listings of 1 (a sale of 1 not listed yet): what no fill explains "
       "so soon is most likely a fill not listed yet, not a correction before the buy: 1",
       [&](Events& e) {
         e.listing(55, {}, 55.05)
             .fill(61.55, B, 2, 100)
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
      // Measured on the venues (issue cases).
      {"a short of 0.004 listed with the venue's stamp, a sale of 0.001 0.3 s after the stamp (inside the "
       "window), then a cover of 0.001: the stamp says the listing counted neither",
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, -0.004, 3000)}, 100.4, 100.2)
             .fill(100.5, S, 0.001, 3010)
             .fill(101, B, 0.001, 3100);
       },
       -0.004, 3002, (3002 - 3100) * 0.001},
      {"6 held and listed, a resting sale of 3.5 at 110 filled while a 1.5 s answer was on its way (the listing "
       "counted it), then a listing no fill races: 2.5, the sale realizing +35 against the 6",
       [&](Events& e) {
         e.listing(40, {pos("m", Side::Long, 6, 100)})
             .fill(90.7, S, 3.5, 110, 50)
             .listing(90, {pos("m", Side::Long, 2.5, 100)}, 91.5)
             .listing(120, {pos("m", Side::Long, 2.5, 100)});
       },
       2.5, 100, 35},
      {"0.002 held from an earlier run (a spot pair), another program's sale of 0.001 stamped 5 s before the "
       "listing was asked for: counted, 0.001",
       [&](Events& e) {
         e.shorts = false;
         e.held({pos("m", Side::Long, 0.002, 60000)}).fill(95, S, 0.001, 61000).listing(100, {pos("m", Side::Long, 0.001, 60000)}, 100.3);
       },
       0.001, 60000, 1},
      {"6 held and listed, a listing of 2 asked for, a sale of 4 stamped 0.5 s later, then a buy of 1 after the "
       "window: 3 or -1, held flat (never 1)",
       [&](Events& e) {
         e.listing(40, {pos("m", Side::Long, 6, 100)})
             .fill(90.5, S, 4, 110, 50)
             .listing(90, {pos("m", Side::Long, 2, 100)}, 91)
             .fill(95, B, 1, 105);
       },
       0, 0, 25},
      {"the same, and a listing of 3 no fill races: 3, the sale realizing against the 6",
       [&](Events& e) {
         e.listing(40, {pos("m", Side::Long, 6, 100)})
             .fill(90.5, S, 4, 110, 50)
             .listing(90, {pos("m", Side::Long, 2, 100)}, 91)
             .fill(95, B, 1, 105)
             .listing(130, {pos("m", Side::Long, 3, 101.6666666666666667)});
       },
       3, 305.0 / 3, 40},
      {"6 held and listed, a sale of 4 stamped before the listing's window and listed seconds after it was "
       "asked for, the listing counting it: 2, the sale realized once",
       [&](Events& e) {
         e.listing(40, {pos("m", Side::Long, 6, 100)}).fill(85, S, 4, 110).listing(90, {pos("m", Side::Long, 2, 100)}, 90.3);
       },
       2, 100, 40},
      // Only the cut after the second buy leaves the 1 at 104 the first listing names; the flat
      // listing after it is read from that cut, not from the earlier flat moment.
      {"flat, then a round trip and another inside two listings' windows, the first listing naming 1 at 104 (held "
       "after the second buy) and the next none: each realizes as at the venue",
       [&](Events& e) {
         e.listing(0, {})
             .fill(10, B, 1, 100)
             .fill(10.2, S, 1, 101)
             .fill(10.4, B, 1, 104)
             .listing(10.5, {pos("m", Side::Long, 1, 104)})
             .fill(10.6, S, 1, 103)
             .listing(10.7, {})
             .listing(20, {});
       },
       0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events e;
    c.make(e);
    const std::vector<Position> out = e.replay().positions;
    EXPECT_NEAR(size_of(out), c.size, 1e-9);
    if (c.size != 0.0) {
      ASSERT_NE(side_of(out, Side::Long), nullptr);
      EXPECT_NEAR(side_of(out, Side::Long)->avg_entry_price, c.entry, 1e-9);
    }
    EXPECT_NEAR(realized_of(out), c.realized, 1e-9);
  }
}

// A stamped listing counted exactly the line's fills stamped up to its stamp: one reading,
// whatever its window. A fill of whole seconds against a finer stamp inside its second, or
// a fill without a venue time near the stamp, leaves it open: the line is held back (or
// read by its window) until a listing settles it.
TEST(Timeline, AStampedListingCountsTheFillsUpToItsStamp) {
  const OrderSide B = OrderSide::Buy, S = OrderSide::Sell;
  struct Case {
    const char* what;
    std::function<void(Events&)> make;
    double size;
    size_t readings;
  };
  const std::vector<Case> cases = {
      {"a sale 1 ms after the stamp, inside the window: not counted",
       [&](Events& e) { e.listing(100, {pos("m", Side::Long, 10, 1)}, 100.5, 100.2).fill(100.201, S, 4, 1); }, 6, 1},
      {"a sale at the stamp of the position's last change: counted (it is that change)",
       [&](Events& e) {
         e.change_stamps = true;
         e.fill(100.2, S, 4, 1).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100.2);
       },
       6, 1},
      {"a sale sharing the listing's own stamp: either way (made just after it, or before)",
       [&](Events& e) { e.fill(100.2, S, 4, 1).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100.2); }, 2, 2},
      {"a sale 1 s before the asking, inside the window: counted",
       [&](Events& e) { e.fill(99, S, 4, 1).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100.2); }, 6, 1},
      {"a sale of the second before the stamp's, both whole seconds: counted",
       [&](Events& e) { e.fill(99, S, 4, 1, kNaN, Side::Long, kSecond).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100); },
       6, 1},
      // The venue may have changed the position again within the second after listing it.
      {"a sale of the stamp's own whole second: either way (6, or 2 now), held at 2",
       [&](Events& e) { e.fill(100, S, 4, 1, kNaN, Side::Long, kSecond).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100); },
       2, 2},
      {"the same, listed well after the second: counted (the window tells)",
       [&](Events& e) { e.fill(100, S, 4, 1, kNaN, Side::Long, kSecond).listing(110, {pos("m", Side::Long, 6, 1)}, 110.5, 100); },
       6, 1},
      {"a sale to the millisecond within a stamp of whole seconds: either way, held at 2",
       [&](Events& e) { e.fill(100.3, S, 4, 1).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100); }, 2, 2},
      {"the same sale after a stamp to the millisecond on the second's start: not counted",
       [&](Events& e) {
         e.ms_stamps = true;
         e.fill(100.3, S, 4, 1).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100);
       },
       2, 1},
      {"a sale of a whole second the stamp falls inside: either way (6, or 2 now), held at 2",
       [&](Events& e) {
         e.fill(100, S, 4, 1, kNaN, Side::Long, kSecond).listing(100, {pos("m", Side::Long, 6, 1)}, 100.9, 100.4);
       },
       2, 2},
      {"a sale without a venue time placed inside the window: read by the window, held at 2",
       [&](Events& e) {
         e.fill(100.3, S, 4, 1, kNaN, Side::Long, kUntimed).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100.2);
       },
       2, 2},
      {"a sale without a venue time placed before the window: counted by it",
       [&](Events& e) {
         e.fill(90, S, 4, 1, kNaN, Side::Long, kUntimed).listing(100, {pos("m", Side::Long, 6, 1)}, 100.5, 100.2);
       },
       6, 1},
      {"buys around the stamp of the position's last change, stamped by the same clock: those up to it counted",
       [&](Events& e) {
         e.change_stamps = true;
         e.fill(99.9, B, 1, 1).fill(100.1, B, 2, 1).fill(100.25, B, 4, 1).fill(100.3, B, 8, 1);
         e.listing(100, {pos("m", Side::Long, 3, 1)}, 100.5, 100.1);
       },
       15, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events e;
    c.make(e);
    const Timeline::Replayed r = e.replay();
    EXPECT_NEAR(size_of(r.positions), c.size, 1e-9);
    EXPECT_EQ(r.choices, c.readings);
    EXPECT_EQ(r.held, c.readings > 1);
  }
}

// A position's own stamp (the last time the venue changed it) reads its line, the whole
// listing's stamp a line it does not name; a line the venue stamps for nothing is read by
// its window.
TEST(Timeline, APositionsOwnStampReadsItsLine) {
  PositionTracker book = shortable_book();
  Timeline t;
  const Timeline::Line a = Timeline::line_of(kVenue, "a", Side::Long, false);
  const Timeline::Line b = Timeline::line_of(kVenue, "b", Side::Long, false);
  book_one(t, book, a, fill_of("a", Side::Long, OrderSide::Buy, 10, 1), kT + 50, kT + 50);
  book_one(t, book, b, fill_of("b", Side::Long, OrderSide::Buy, 10, 1), kT + 50, kT + 50);
  // Sales of 4 on both, stamped inside the next listing's window: "a" last changed at 99.5
  // (counted), "b" listed without its own stamp.
  book_one(t, book, a, fill_of("a", Side::Long, OrderSide::Sell, 4, 1), kT + 99.5, kT + 99.6);
  book_one(t, book, b, fill_of("b", Side::Long, OrderSide::Sell, 4, 1), kT + 99.5, kT + 99.6);
  Position pa = pos("a", Side::Long, 6, 1), pb = pos("b", Side::Long, 6, 1);
  pa.listed_at = kT + 99.5;
  take(t, book, {pa, pb}, kT + 100, kT + 100.1, kT + 100.2);
  EXPECT_EQ(std::get<0>(line_of_book(book, "a")), 6.0);
  EXPECT_EQ(std::get<0>(line_of_book(book, "b")), 2.0);  // 6, or 2 had it not counted the sale: held at 2
  // The whole listing's stamp for "b" (Hyperliquid's `time`), and a later sale of "b" after it.
  Timeline u;
  PositionTracker other = shortable_book();
  book_one(u, other, b, fill_of("b", Side::Long, OrderSide::Buy, 10, 1), kT + 50, kT + 50);
  book_one(u, other, b, fill_of("b", Side::Long, OrderSide::Sell, 4, 1), kT + 100.15, kT + 100.3);
  take(u, other, {pos("b", Side::Long, 10, 1)}, kT + 100, kT + 100.1, kT + 100.2, kT + 100.1);
  EXPECT_EQ(std::get<0>(line_of_book(other, "b")), 6.0);
}

// An unstamped listing counted every fill wholly before its window (when it was asked for,
// less what the venue's clock may be behind and its listing's lag) and none after it (when
// it was answered, plus what the clock may be ahead), nor one of an order the engine made
// after it was answered (nor any fill after that one). A measured clock narrows the window.
TEST(Timeline, AnUnstampedListingIsReadByItsWindow) {
  const OrderSide B = OrderSide::Buy, S = OrderSide::Sell;
  const ListingClock unmeasured, measured{-0.3, 0.4, 0.0}, lagging{-0.3, 0.4, 5.0};
  struct Case {
    const char* what;
    ListingClock clock;
    std::function<void(Events&)> make;
    double size;
    size_t readings;
  };
  const std::vector<Case> cases = {
      {"a sale 1 s before the asking, the clock unmeasured: either way (10, or 6 now)", unmeasured,
       [&](Events& e) { e.fill(10, B, 10, 1).fill(99, S, 4, 2).listing(100, {pos("m", Side::Long, 10, 1)}); }, 6, 2},
      {"the same, the clock measured to 0.3 s: counted (the listing ran behind nothing it lists)", measured,
       [&](Events& e) { e.fill(10, B, 10, 1).fill(99, S, 4, 2).listing(100, {pos("m", Side::Long, 10, 1)}); }, 10,
       1},
      {"the same, the venue's listing lagging its fills by up to 5 s: either way again", lagging,
       [&](Events& e) { e.fill(10, B, 10, 1).fill(99, S, 4, 2).listing(100, {pos("m", Side::Long, 10, 1)}); }, 6, 2},
      {"a buy 1 s after the answer, the clock measured: not counted", measured,
       [&](Events& e) { e.listing(100, {pos("m", Side::Long, 10, 1)}).fill(101.05, B, 5, 2); }, 15, 1},
      {"a sale of the whole second the window opens in: either way", measured,
       [&](Events& e) {
         e.fill(10, B, 10, 1).fill(99, S, 4, 2, kNaN, Side::Long, kSecond).listing(99.5, {pos("m", Side::Long, 10, 1)});
       },
       6, 2},
      {"a sale of the whole second before it: counted", measured,
       [&](Events& e) {
         e.fill(10, B, 10, 1).fill(98, S, 4, 2, kNaN, Side::Long, kSecond).listing(99.5, {pos("m", Side::Long, 6, 1)});
       },
       6, 1},
      {"a buy stamped in the window of an order made after the answer, and a sale after it: neither counted",
       unmeasured,
       [&](Events& e) {
         e.listing(100, {pos("m", Side::Long, 10, 1)}).fill(99.9, B, 3, 1, 100.1).fill(100.5, S, 1, 1);
       },
       12, 1},
      {"a buy and the sale of it, both in the window, listed flat: flat under every reading", unmeasured,
       [&](Events& e) { e.fill(99.5, B, 10, 1).fill(99.8, S, 10, 2).listing(100, {}); }, 0, 3},
      {"no reading explains it (a holding from before): the smallest of them", unmeasured,
       [&](Events& e) { e.fill(99.9, B, 10, 1).listing(100, {pos("m", Side::Long, 4, 1)}); }, 4, 2},
      {"read as of the moment it was asked for (a window shut to it): one reading", ListingClock{0.0, -0.05, 0.0},
       [&](Events& e) { e.fill(10, B, 10, 1).fill(99.9, S, 4, 2).listing(100, {pos("m", Side::Long, 10, 1)}); }, 10,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events e;
    e.clock = c.clock;
    c.make(e);
    const Timeline::Replayed r = e.replay();
    EXPECT_NEAR(size_of(r.positions), c.size, 1e-9);
    EXPECT_EQ(r.choices, c.readings);
  }
}

// A fill stands no later than its receipt plus what the listing's clock, as then measured,
// lets the venue be ahead: a stamp further ahead than that (booked while the clock was
// unmeasured) is read as that latest moment. A venue clock behind the engine's keeps its
// stamps as they are. The listing is asked for at 100 and answered at 100.2 (engine time);
// the buy of 5 of a line holding 10 was received at `received`, stamped `at` (venue time).
TEST(Timeline, AFillStandsNoLaterThanItsReceiptByTheListingsClock) {
  struct Case {
    const char* what;
    double received, at;
    ListingClock clock;
    double size;
  };
  const ListingClock ahead{0.0, 0.5, 0.0}, behind{-3.0, -2.0, 0.0};
  const std::vector<Case> cases = {
      {"received before the asking, stamped 4 s ahead, the clock at most 0.5 s ahead: counted", 99.0, 103.0, ahead,
       10},
      {"received after the answer, stamped within the clock: not counted", 101.0, 101.3, ahead, 15},
      {"the same stamp with the clock unmeasured: either way (10 held)", 101.0, 101.3, ListingClock{}, 10},
      {"the venue 2-3 s behind, received after the answer: not counted (its stamp is not moved)", 101.0, 98.5,
       behind, 15},
      {"the venue 2-3 s behind, received before the asking: counted", 99.0, 96.5, behind, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Events e;
    e.clock = c.clock;
    e.fill(10, OrderSide::Buy, 10, 1);
    Fill f = fill_of("m", Side::Long, OrderSide::Buy, 5, 2);
    f.received_at = kT + c.received;
    e.fills.push_back(Timeline::Kept::of(f, kT + c.at, Timeline::Stamp::Exact, e.fills.size() + 1));
    e.listing(100, {pos("m", Side::Long, 10, 1)}, 100.2);
    EXPECT_NEAR(size_of(e.replay().positions), c.size, 1e-9);
  }
}

// A later listing is never read as of before an earlier one's cut: a correction listed
// after a listing in step stands, even where undoing the newest fills would explain it.
TEST(Timeline, ALaterListingDoesNotReachBackPastAnEarlierCut) {
  Events e;
  e.fill(99.9, OrderSide::Buy, 10, 1)
      .listing(100, {pos("m", Side::Long, 10, 1)})
      .listing(101, {});  // liquidated
  EXPECT_EQ(size_of(e.replay().positions), 0.0);
  ASSERT_EQ(e.listings.size(), 2u);
  EXPECT_GE(e.listings[1].cut_at, e.listings[0].cut_at);
  EXPECT_FALSE(e.listings[1].cut < e.listings[0].cut);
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
  const std::vector<Position> out = e.replay().positions;
  EXPECT_NEAR(size_of(out, Side::No), 2.0, 1e-12);
  EXPECT_NEAR(size_of(out, Side::Yes), 0.0, 1e-12);
  EXPECT_NEAR(realized_of(out), 10 * (1 - 0.45 - 0.40), 1e-12);
  EXPECT_NEAR(Timeline::value_of(e.line, out), -2.0, 1e-12);
}

// On a netted line stamped in whole seconds (Kalshi), 1 Yes held at 0.30, then a buy of 1 at
// 0.50 and a sale of 1 at 0.60 of one second, listed a poll apart with a listing stamped
// with that second taken between: never past the venue meanwhile, and once a later listing
// settles the line, booked in the venue's order: the buy first realizes 0.20 (against 0.40)
// and leaves the entry at 0.40; the sale first, 0.30, and 0.50.
TEST(Timeline, FillsOfOneSecondKeepTheVenuesOrder) {
  for (const bool buy_first : {true, false}) {
    SCOPED_TRACE(buy_first ? "the buy first" : "the sale first");
    PositionTracker book;
    Timeline t;
    const Timeline::Line line = Timeline::line_of("kalshi", "K", Side::Yes, true);
    auto listed = [](double size, double entry, double stamp) {
      Position p = pos("K", Side::Yes, size, entry);
      p.exchange = "kalshi";
      p.listed_at = kT + stamp;
      return PositionListing{{p}};
    };
    auto take_at = [&](const PositionListing& l, double asked) {
      t.take(book, "kalshi", true, l, {}, book.snapshot_positions(), kT + asked, kT + asked + 0.1, kT + asked + 0.1);
    };
    auto line_now = [&] {
      double v = 0.0, realized = 0.0, entry = 0.0;
      for (const Position& p : book.snapshot_positions()) {
        v += p.side == Side::No ? -p.size : p.size;
        realized += p.realized_pnl;
        if (p.side == Side::Yes) entry = p.avg_entry_price;
      }
      return std::tuple{v, realized, entry};
    };
    take_at(listed(1, 0.30, 150), 150);
    Fill buy = fill_of("K", Side::Yes, OrderSide::Buy, 1, 0.50), sale = fill_of("K", Side::Yes, OrderSide::Sell, 1, 0.60);
    buy.exchange = sale.exchange = "kalshi";
    book_one(t, book, line, buy_first ? buy : sale, kT + 200, kT + 200.4, kSecond);
    take_at(buy_first ? listed(2, 0.40, 200) : listed(0, 0, 200), 200.5);
    book_one(t, book, line, buy_first ? sale : buy, kT + 200, kT + 201.4, kSecond);
    // The venue holds 1 Yes: the book never more, never No.
    EXPECT_GE(std::get<0>(line_now()), -1e-12);
    EXPECT_LE(std::get<0>(line_now()), 1.0 + 1e-12);
    take_at(listed(1, buy_first ? 0.40 : 0.50, 200), 230);
    EXPECT_NEAR(std::get<0>(line_now()), 1.0, 1e-12);
    EXPECT_NEAR(std::get<1>(line_now()), buy_first ? 0.20 : 0.30, 1e-12);
    EXPECT_NEAR(std::get<2>(line_now()), buy_first ? 0.40 : 0.50, 1e-12);
  }
}

// The book the timeline writes: without a listing between them, fills move the line in the
// venue's order (by its stamps, ties as listed), whatever order they are listed in: the
// same sizes, entries and P&L as the tracker's own apply_fill in that order.
TEST(Timeline, FillsMoveTheLineInTheVenuesOrder) {
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  auto check = [&](const std::vector<std::pair<Fill, double>>& listed, double size, double entry, double realized) {
    // `listed`: each fill and its stamp, in the order the venue lists them.
    std::vector<size_t> venue_order(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) venue_order[i] = i;
    std::stable_sort(venue_order.begin(), venue_order.end(),
                     [&](size_t a, size_t b) { return listed[a].second < listed[b].second; });
    PositionTracker direct = shortable_book(), booked = shortable_book();
    for (size_t i : venue_order) direct.apply_fill(listed[i].first);
    Timeline t;
    // Each received a moment after the latest stamp so far (listed late against the others,
    // not against the line's window).
    double latest = 0.0;
    for (size_t i = 0; i < listed.size(); ++i) {
      latest = std::max(latest, listed[i].second);
      book_one(t, booked, line, listed[i].first, listed[i].second, latest + 0.5);
    }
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

// A listing whose window a fill falls inside holds the line back, whichever came first (the
// fill booked before the listing was taken, or after), recomputed from the readings at every
// fill (never a size no reading allows), held past any time (nothing comes back by time
// alone, however long the line keeps its events) and settled by the next listing no fill
// races, the fills then realizing as at the venue.
TEST(Timeline, AHeldBackLineStaysHeldUntilAListingSettlesIt) {
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  for (const bool polled_first : {true, false}) {
    SCOPED_TRACE(polled_first ? "the sale polled before the listing's answer" : "the sale polled after it");
    PositionTracker book = shortable_book();
    Timeline t;
    take(t, book, {pos("m", Side::Long, 6, 100)}, kT + 40, kT + 40.1, kT + 40.1);
    const Fill sale = fill_of("m", Side::Long, OrderSide::Sell, 4, 110);
    if (polled_first) book_one(t, book, line, sale, kT + 90.5, kT + 90.8);
    take(t, book, {pos("m", Side::Long, 2, 100)}, kT + 90, kT + 91, kT + 91);
    if (!polled_first) book_one(t, book, line, sale, kT + 90.5, kT + 92);
    EXPECT_EQ(std::get<0>(line_of_book(book)), 0.0) << "2, or -2 had the listing not counted the sale";
    book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Buy, 1, 105), kT + 95, kT + 95.1);
    EXPECT_EQ(std::get<0>(line_of_book(book)), 0.0) << "3, or -1: never 1";
    // Minutes pass with fills after every window (the line's events fold): still held.
    for (int i = 0; i < 40; ++i) {
      const OrderSide side = i % 2 ? OrderSide::Sell : OrderSide::Buy;
      book_one(t, book, line, fill_of("m", Side::Long, side, 1, 105), kT + 100 + 5 * i, kT + 100 + 5 * i);
    }
    EXPECT_EQ(std::get<0>(line_of_book(book)), 0.0);
    // A listing no fill races: 3, and the fills realized as the venue's: the sale against
    // the 6, the later round trips against the entry the buys made.
    PositionTracker venue = shortable_book();
    venue.restore({pos("m", Side::Long, 6, 100)});
    venue.apply_fill(sale);
    venue.apply_fill(fill_of("m", Side::Long, OrderSide::Buy, 1, 105));
    for (int i = 0; i < 40; ++i) venue.apply_fill(fill_of("m", Side::Long, i % 2 ? OrderSide::Sell : OrderSide::Buy, 1, 105));
    const auto [held, held_entry, venue_realized] = line_of_book(venue);
    ASSERT_EQ(held, 3.0);
    take(t, book, {pos("m", Side::Long, held, held_entry)}, kT + 400, kT + 400.1, kT + 400.1);
    EXPECT_EQ(std::get<0>(line_of_book(book)), 3.0);
    EXPECT_NEAR(std::get<2>(line_of_book(book)), venue_realized, 1e-9);
  }
}

// What a held-back line keeps is bounded whatever comes meanwhile: fills after every window
// move each reading's state, and past the line's caps (or its time) the line keeps one
// state per reading, not every fill.
TEST(Timeline, AHeldBackLineKeepsOneStatePerReading) {
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  PositionTracker book = shortable_book();
  Timeline t;
  take(t, book, {pos("m", Side::Long, 6, 100)}, kT + 40, kT + 40.1, kT + 40.1);
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Sell, 4, 110), kT + 90.5, kT + 90.8);
  take(t, book, {pos("m", Side::Long, 2, 100)}, kT + 90, kT + 91, kT + 91);
  for (int i = 0; i < 3000; ++i)
    book_one(t, book, line, fill_of("m", Side::Long, i % 2 ? OrderSide::Sell : OrderSide::Buy, 1, 105),
             kT + 100 + 0.01 * i, kT + 100 + 0.01 * i);
  const nlohmann::json kept = nlohmann::json::parse(t.dump());
  ASSERT_EQ(kept["lines"].size(), 1u);
  EXPECT_LE(kept["lines"][0]["fills"].size(), kTimelineFills);
  EXPECT_LE(kept["lines"][0]["start"]["branches"].size(), 2u);
  EXPECT_EQ(std::get<0>(line_of_book(book)), 0.0);
  // Settled: the fills realize against the reading the listing bears out (the sale counted).
  PositionTracker venue = shortable_book();
  venue.restore({pos("m", Side::Long, 6, 100)});
  venue.apply_fill(fill_of("m", Side::Long, OrderSide::Sell, 4, 110));
  for (int i = 0; i < 3000; ++i)
    venue.apply_fill(fill_of("m", Side::Long, i % 2 ? OrderSide::Sell : OrderSide::Buy, 1, 105));
  take(t, book, {pos("m", Side::Long, 2, std::get<1>(line_of_book(venue)))}, kT + 200, kT + 200.1, kT + 200.1);
  EXPECT_EQ(std::get<0>(line_of_book(book)), 2.0);
  EXPECT_NEAR(std::get<2>(line_of_book(book)), std::get<2>(line_of_book(venue)), 1e-6);
}

// A listing taken: the sizes are the venue's, the realized P&L the fills'; a fill the
// listing counted and listed after it realizes once; one listed later than the window is
// counted still (the position keeps the listing's cut); a path that changes the book behind
// the timeline's back (a recovery) is taken as it stands.
TEST(Timeline, TakeThenLateFillsThenFoldAndAForeignChange) {
  PositionTracker book = shortable_book();
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Buy, 10, 100), kT + 10, kT + 10.1);
  // The venue then sold 4 at 95 (listed late, stamped before the listing's window) and
  // counts it, beside 20 held from before: 16 no fill explains until the sale is listed.
  const auto read = t.take(book, kVenue, false, PositionListing{{pos("m", Side::Long, 26, 100)}}, {},
                           book.positions(), kT + 100, kT + 100.1, kT + 100.2);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_NEAR(read[0].listed - read[0].explained, 16.0, 1e-9);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->size, 26.0, 1e-12);
  const Timeline::Booked b = book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Sell, 4, 95), kT + 85, kT + 101);
  EXPECT_TRUE(b.placed && b.counted);
  auto held = book.get(kVenue, "m", Side::Long);
  EXPECT_NEAR(held->size, 26.0, 1e-12);
  EXPECT_NEAR(held->realized_pnl, -20.0, 1e-12);
  EXPECT_NEAR(book.total_realized_pnl(), -20.0, 1e-12);
  // Long after: the line is folded; a fill made before the cut, listed now, is counted
  // still; one made after it moves the size.
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Sell, 1, 110), kT + 97, kT + 500);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->size, 26.0, 1e-12);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->realized_pnl, -20.0 + 10.0, 1e-9);
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Sell, 1, 110), kT + 150, kT + 501);
  EXPECT_NEAR(book.get(kVenue, "m", Side::Long)->size, 25.0, 1e-12);
  // Another path sets the line (a recovery): the next fill goes on top of it.
  book.restore({pos("m", Side::Long, 3, 90)});
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Buy, 1, 90), kT + 502, kT + 502);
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
  t.take(book, "kalshi", true, PositionListing{{listed}}, {}, book.positions(), kT + 100, kT + 100.1, kT + 100.2);
  EXPECT_NEAR(book.get("kalshi", "K", Side::Yes)->unrealized_pnl, (0.55 - 0.45) * 12, 1e-12);
  EXPECT_NEAR(book.total_unrealized_pnl(), (0.55 - 0.45) * 12, 1e-12);
  listed.mark_listed = true;
  listed.unrealized_pnl = 0.9;
  t.take(book, "kalshi", true, PositionListing{{listed}}, {}, book.positions(), kT + 101, kT + 101.1, kT + 101.2);
  EXPECT_NEAR(book.get("kalshi", "K", Side::Yes)->unrealized_pnl, 0.9, 1e-12);
  EXPECT_NEAR(book.get("kalshi", "K", Side::Yes)->mark_price, 0.45 + 0.9 / 12, 1e-12);
}

// Syncs many times a second while the line trades, the venue stamping each listing (more
// listings than a line keeps, folded as it goes): after every step the book is what the
// venue's fills left, and has realized what they realized.
TEST(Timeline, ManyStampedListingsInStepFoldAndKeepTheFills) {
  std::mt19937 rng(11);
  PositionTracker venue = shortable_book(), book = shortable_book();
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  for (int i = 0; i < 400; ++i) {
    SCOPED_TRACE(i);
    const double at = kT + 0.05 * i;
    Fill f = fill_of("m", Side::Long, rng() % 2 ? OrderSide::Buy : OrderSide::Sell, double(1 + rng() % 3),
                     double(100 + rng() % 10));
    venue.apply_fill(f);
    book_one(t, book, line, f, at, at + 0.01);
    if (i % 3 == 0) take(t, book, venue.positions(), at + 0.02, at + 0.03, at + 0.04, at + 0.025);
    const auto a = venue.get(kVenue, "m", Side::Long), b = book.get(kVenue, "m", Side::Long);
    ASSERT_TRUE(a && b);
    ASSERT_NEAR(b->size, a->size, 1e-9);
    ASSERT_NEAR(b->realized_pnl, a->realized_pnl, 1e-9);
  }
}

// A poll's fills of a line booked together leave what the same fills booked one by one
// leave, listings with fills in their windows and fills listed late included.
TEST(Timeline, ABatchBooksAsItsFillsOneByOne) {
  std::mt19937 rng(5);
  PositionTracker one = shortable_book(), batched = shortable_book();
  Timeline a, b;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  double t = kT;
  for (int poll = 0; poll < 20; ++poll) {
    std::vector<Fill> fills;
    for (int i = 0; i < 25; ++i) {
      Fill f = fill_of("m", Side::Long, rng() % 2 ? OrderSide::Buy : OrderSide::Sell, double(1 + rng() % 4),
                       double(100 + rng() % 10));
      f.received_at = t + 1;
      // Stamped up to 8 s back: late, and inside the windows of the listings around them.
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
    take(a, one, listed, t + 1.2, t + 1.4, t + 1.5);
    take(b, batched, listed, t + 1.2, t + 1.4, t + 1.5);
    ASSERT_EQ(line_of_book(one), line_of_book(batched)) << poll;
    t += 1.5;
  }
}

// What a line keeps between replays (its listings' weighing, where each listing's cuts fell
// among the fills, the line after each) is taken up only where nothing it hung on changed: a
// timeline taking listings raced by fills received late (inside the windows of the listings
// before them) holds, after every step, what a timeline read back from its text before that
// step (keeping none of it) holds after the same step: the book's line and everything the
// timeline writes of it.
struct Raced {
  unsigned seed;
  double gap;        // the most between two fills, by the venue's clock
  double late;       // the most a fill is received after the venue made it
  double every;      // between listings asked for
  double answer;     // how long each listing's answer takes
  bool shorts;       // whether the account can be short the market
  int fills;
  double made = 0.0;     // the share of fills of orders the engine made (just before each)
  double seconds = 0.0;  // the share of fills stamped to the whole second
  double stale = 0.0;    // the share of fills received four times as late
  bool stamped = false;  // listings stamped by the venue at the moment asked for, to the whole second
};

class KeptWork : public ::testing::TestWithParam<Raced> {};

TEST_P(KeptWork, DecidesAsWorkDoneAfresh) {
  const Raced& c = GetParam();
  std::mt19937 rng(c.seed);
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  auto book_of = [&] { return PositionTracker([shorts = c.shorts](const std::string&, const std::string&) { return shorts; }); };
  // The venue's fills (by venue time; a sale past what is held is refused where the account
  // cannot be short) and when the engine receives each.
  struct Made {
    Fill fill;
    double received;
    bool second = false;
  };
  std::vector<Made> made;
  double at = kT, held = 0.0;
  for (int i = 0; i < c.fills; ++i) {
    at += double(rng() % 1000) / 1000.0 * c.gap;
    const OrderSide side = rng() % 2 ? OrderSide::Buy : OrderSide::Sell;
    const double size = double(1 + rng() % 3);
    const double price = double(100 + rng() % 10);
    if (!c.shorts && side == OrderSide::Sell && size > held) continue;
    held += side == OrderSide::Buy ? size : -size;
    Made m{fill_of("m", Side::Long, side, size, price), 0.0};
    m.fill.timestamp = at;
    m.received = at + double(rng() % 1000) / 1000.0 * c.late * (double(rng() % 1000) < c.stale * 1000 ? 4.0 : 1.0);
    m.fill.received_at = m.received;
    if (double(rng() % 1000) < c.made * 1000) m.fill.order_made_at = at - 0.2;
    m.second = double(rng() % 1000) < c.seconds * 1000;
    made.push_back(m);
  }
  // Events by engine time: each fill received, and each listing answered (of what the
  // venue's fills up to its asking leave, at their average cost).
  struct Event {
    double now;
    const Made* fill;  // null: a listing asked for at now - answer
  };
  std::vector<Event> events;
  for (const Made& m : made) events.push_back({m.received, &m});
  for (double t = kT + 1; t < at; t += c.every) events.push_back({t + c.answer, nullptr});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.now < b.now; });

  auto line_json = [](const Timeline& t) {
    nlohmann::json lines = nlohmann::json::parse(t.dump())["lines"];
    return lines.empty() ? nlohmann::json() : lines[0];
  };
  PositionTracker live = book_of();
  Timeline t;
  size_t most_listings = 0, with_listings = 0, held_back = 0;
  for (size_t step = 0; step < events.size(); ++step) {
    PositionTracker afresh = book_of();
    afresh.restore(live.snapshot_positions());
    Timeline back;
    ASSERT_TRUE(back.load(t.dump()));
    const Event& e = events[step];
    std::vector<Position> listed;
    if (!e.fill) {
      PositionTracker venue = book_of();
      for (const Made& m : made)
        if (m.fill.timestamp <= e.now - c.answer) venue.apply_fill(m.fill);
      if (auto p = venue.get(kVenue, "m", Side::Long); p && p->size != 0.0)
        listed.push_back(pos("m", Side::Long, p->size, p->avg_entry_price));
    }
    for (auto [timeline, book] : {std::pair{&t, &live}, std::pair{&back, &afresh}}) {
      if (e.fill && e.fill->second)
        book_one(*timeline, *book, line, e.fill->fill, std::floor(e.fill->fill.timestamp), e.now, kSecond);
      else if (e.fill)
        book_one(*timeline, *book, line, e.fill->fill, e.fill->fill.timestamp, e.now);
      else
        take(*timeline, *book, listed, e.now - c.answer, e.now, e.now, c.stamped ? e.now - c.answer : kNaN, {},
             c.stamped);
    }
    ASSERT_EQ(line_of_book(live), line_of_book(afresh)) << "step " << step;
    const nlohmann::json kept = line_json(t), redone = line_json(back);
    for (const char* part : {"written", "held", "start", "fills", "listings"})
      ASSERT_EQ(kept.value(part, nlohmann::json()), redone.value(part, nlohmann::json())) << part << " at step " << step;
    if (kept.is_null()) continue;
    most_listings = std::max(most_listings, kept["listings"].size());
    with_listings += kept["listings"].empty() ? 0 : 1;
    held_back += kept["held"].get<bool>() ? 1 : 0;
  }
  // The replays weighed several listings at once, raced by fills, the line held back often.
  EXPECT_GE(most_listings, 3u);
  EXPECT_GT(with_listings, events.size() / 2);
  EXPECT_GT(held_back, events.size() / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Timeline, KeptWork,
    ::testing::Values(
        // Received up to 9 s late, a listing every 2 s.
        Raced{11, 0.4, 9.0, 2.0, 0.1, true, 300},
        // As a busy market polled often: fills up to 2 s late, a listing every 1.25 s, each
        // fill inside the windows of the last few.
        Raced{5, 0.1, 2.0, 1.25, 0.05, true, 500},
        // Answers slower than the listings come (each asked before the one before answered),
        // on an account that cannot be short (sales past a reading's size rule it out).
        Raced{7, 0.3, 3.0, 0.7, 1.5, false, 300},
        // Fills of the engine's own orders (none counted by a listing answered before the
        // order was made), fills stamped to the second, and a few received far later.
        Raced{13, 0.2, 2.5, 1.0, 0.3, true, 400, 0.3, 0.3, 0.05},
        // Listings the venue stamps, on an account that cannot be short.
        Raced{17, 0.2, 2.0, 1.0, 0.1, false, 400, 0.2, 0.0, 0.05, true},
        // The same where the line folds a listing into its start while the book's mark has
        // moved since the replay that worked out the line after it (a kept line holds no mark
        // of the moment it was worked out).
        Raced{1017, 0.2, 2.0, 1.0, 0.1, false, 400, 0.2, 0.0, 0.05, true}),
    [](const ::testing::TestParamInfo<Raced>& i) { return "seed" + std::to_string(i.param.seed); });

// A timeline read back from what another wrote (a snapshot's) decides every later fill and
// listing as the one that wrote it: a fill its listing counted is counted once, a line held
// back stays so.
TEST(Timeline, ALoadedTimelineDecidesAsTheOneThatWroteIt) {
  PositionTracker live = shortable_book();
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  book_one(t, live, line, fill_of("m", Side::Long, OrderSide::Buy, 10, 100), kT + 1, kT + 1.1);
  // The venue counts a buy of 5 stamped inside the window, listed later (15, or 20: 15).
  take(t, live, {pos("m", Side::Long, 15, 101)}, kT + 10, kT + 10.2, kT + 10.3);
  const Fill late = fill_of("m", Side::Long, OrderSide::Buy, 5, 103);
  book_one(t, live, line, late, kT + 10.5, kT + 11);
  PositionTracker recovered = shortable_book();
  recovered.restore(live.snapshot_positions());
  Timeline back;
  ASSERT_TRUE(back.load(t.dump()));
  const Fill after = fill_of("m", Side::Long, OrderSide::Sell, 3, 104);
  for (auto* pair : {&live, &recovered}) {
    Timeline& which = pair == &live ? t : back;
    book_one(which, *pair, line, after, kT + 20, kT + 20.1);
    EXPECT_NEAR(std::get<0>(line_of_book(*pair)), 12.0, 1e-12);
    take(which, *pair, {pos("m", Side::Long, 12, 101)}, kT + 30, kT + 30.1, kT + 30.2);
  }
  EXPECT_EQ(line_of_book(live), line_of_book(recovered));
  EXPECT_NEAR(std::get<0>(line_of_book(recovered)), 12.0, 1e-12);
}

// A snapshot's timeline row is refused whole where it is not one this timeline wrote or
// holds what no live answer could: a size of 1e308, a price that is no number, fills out
// of the venue's order, a start of no state, a position of another market.
TEST(Timeline, ADamagedRowIsRefusedWhole) {
  PositionTracker book = shortable_book();
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Buy, 10, 100), kT + 1, kT + 1.1);
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Sell, 2, 101), kT + 2, kT + 2.1);
  take(t, book, {pos("m", Side::Long, 8, 100)}, kT + 2.5, kT + 2.6, kT + 2.7);
  const nlohmann::json good = nlohmann::json::parse(t.dump());
  ASSERT_TRUE(Timeline().load(good.dump()));
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> damage;
  };
  const std::vector<Case> cases = {
      {"not a state", [](nlohmann::json& j) { j = "not a state"; }},
      {"another version", [](nlohmann::json& j) { j["version"] = 1; }},
      {"a kept fill of 1e308", [](nlohmann::json& j) { j["lines"][0]["fills"][0][2] = 1e308; }},
      {"a kept fill priced at no number", [](nlohmann::json& j) { j["lines"][0]["fills"][0][3] = nullptr; }},
      {"a kept fill of a side no venue has", [](nlohmann::json& j) { j["lines"][0]["fills"][0][7] = 7; }},
      {"fills out of order", [](nlohmann::json& j) { std::swap(j["lines"][0]["fills"][0], j["lines"][0]["fills"][1]); }},
      {"a listed size of 1e308",
       [](nlohmann::json& j) { j["lines"][0]["listings"][0]["positions"][0]["size"] = 1e308; }},
      {"a start of no state", [](nlohmann::json& j) { j["lines"][0]["start"]["branches"] = nlohmann::json::array(); }},
      {"a written position of another market",
       [](nlohmann::json& j) { j["lines"][0]["written"][0]["market"] = "other"; }},
      {"a clock of hours", [](nlohmann::json& j) { j["lines"][0]["listings"][0]["clock"][1] = 1e6; }},
      {"a kept fill of a negative size", [](nlohmann::json& j) { j["lines"][0]["fills"][1][2] = -2.0; }},
      {"a kept fill of no size", [](nlohmann::json& j) { j["lines"][0]["fills"][1][2] = nullptr; }},
      {"a kept fill stamped 1e308 s past its receipt", [](nlohmann::json& j) { j["lines"][0]["fills"][0][10] = 1e308; }},
      {"a listed size of no number",
       [](nlohmann::json& j) { j["lines"][0]["listings"][0]["positions"][0]["size"] = nullptr; }},
      {"a start's size of 1e308",
       [](nlohmann::json& j) {
         j["lines"][0]["start"]["branches"][0]["positions"] = j["lines"][0]["written"];
         j["lines"][0]["start"]["branches"][0]["positions"][0]["size"] = -1e308;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    nlohmann::json bad = good;
    c.damage(bad);
    Timeline u;
    ASSERT_TRUE(u.load(good.dump()));
    EXPECT_FALSE(u.load(bad.dump()));
    EXPECT_TRUE(nlohmann::json::parse(u.dump())["lines"].empty()) << "a refused row leaves nothing kept";
  }
}

// Whatever number of a row is damaged (a held-back line with its readings, fills and
// listings), the row is refused or the line it loads goes on within the bounds of a live
// answer: the next fill and listing are booked, nothing crashes, no size is out of bounds.
TEST(Timeline, ARowDamagedAnywhereIsRefusedOrStaysInBounds) {
  PositionTracker book = shortable_book();
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  take(t, book, {pos("m", Side::Long, 6, 100)}, kT + 40, kT + 40.1, kT + 40.1);
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Sell, 4, 110), kT + 90.5, kT + 90.8);
  take(t, book, {pos("m", Side::Long, 2, 100)}, kT + 90, kT + 91, kT + 91);
  book_one(t, book, line, fill_of("m", Side::Long, OrderSide::Buy, 1, 105), kT + 95, kT + 95.1);
  const nlohmann::json good = nlohmann::json::parse(t.dump());
  // Every number of the row, by its path.
  std::vector<nlohmann::json::json_pointer> numbers;
  const nlohmann::json flat = good.flatten();
  for (const auto& [path, v] : flat.items())
    if (v.is_number()) numbers.emplace_back(path);
  ASSERT_GT(numbers.size(), 50u);
  const std::vector<double> damages = {1e308, -1e308, -1.0, 0.0, 1e15, -5e9, 3.0, 1e-300};
  std::mt19937 rng(113);
  size_t loaded = 0, refused = 0;
  for (int round = 0; round < 600; ++round) {
    nlohmann::json bad = good;
    const auto& where = numbers[rng() % numbers.size()];
    bad[where] = damages[rng() % damages.size()];
    if (rng() % 3 == 0) bad[numbers[rng() % numbers.size()]] = nullptr;
    PositionTracker b = shortable_book();
    b.restore(book.snapshot_positions());
    Timeline u;
    if (!u.load(bad.dump())) {
      ++refused;
      continue;
    }
    ++loaded;
    SCOPED_TRACE(where.to_string());
    book_one(u, b, line, fill_of("m", Side::Long, OrderSide::Sell, 1, 104), kT + 120, kT + 120.1);
    take(u, b, {pos("m", Side::Long, 2, 100)}, kT + 130, kT + 130.1, kT + 130.1);
    for (const Position& p : b.snapshot_positions()) {
      EXPECT_TRUE(std::isfinite(p.size) && std::fabs(p.size) < 1e9) << p.size;
      EXPECT_TRUE(std::isfinite(p.realized_pnl)) << p.realized_pnl;
    }
  }
  EXPECT_GT(loaded, 0u);
  EXPECT_GT(refused, 0u);
}

// A row written before fills kept how far their stamp was past their receipt loads: those
// fills read as ones of an unknown receipt, and the line goes on as the live one does.
TEST(Timeline, ARowOfTheBuildBeforeLeadsLoads) {
  PositionTracker live = shortable_book();
  Timeline t;
  const Timeline::Line line = Timeline::line_of(kVenue, "m", Side::Long, false);
  book_one(t, live, line, fill_of("m", Side::Long, OrderSide::Buy, 10, 100), kT + 1, kT + 1.1);
  take(t, live, {pos("m", Side::Long, 15, 101)}, kT + 10, kT + 10.2, kT + 10.3);
  book_one(t, live, line, fill_of("m", Side::Long, OrderSide::Buy, 5, 103), kT + 10.1, kT + 11);
  nlohmann::json row = nlohmann::json::parse(t.dump());
  ASSERT_FALSE(row["lines"][0]["fills"].empty());
  for (auto& f : row["lines"][0]["fills"]) {
    ASSERT_EQ(f.size(), 11u);
    f.erase(10);
  }
  PositionTracker recovered = shortable_book();
  recovered.restore(live.snapshot_positions());
  Timeline back;
  ASSERT_TRUE(back.load(row.dump()));
  for (auto* b : {&live, &recovered}) {
    Timeline& which = b == &live ? t : back;
    book_one(which, *b, line, fill_of("m", Side::Long, OrderSide::Sell, 3, 104), kT + 20, kT + 20.1);
    take(which, *b, {pos("m", Side::Long, 12, 101)}, kT + 30, kT + 30.1, kT + 30.2);
  }
  EXPECT_EQ(line_of_book(live), line_of_book(recovered));
  EXPECT_NEAR(std::get<0>(line_of_book(recovered)), 12.0, 1e-12);
}

// A listing journalled with its stamp and the venue's clock reads back as written; a row an
// earlier build journalled (a bare list of positions) reads as unstamped, the clock
// unmeasured; anything else not at all.
TEST(Timeline, AJournalledListingReadsBack) {
  Position p = pos("K", Side::No, 3, 0.4);
  p.listed_at = kT + 5.25;
  Position q = pos("L", Side::Yes, 1, 0.5);
  q.listed_at = kT + 5;
  q.listed_to_second = true;
  const std::string text = Timeline::listing_text(PositionListing{{p, q}, kT + 6}, ListingClock{-0.5, 1.5, 2});
  const auto back = Timeline::listing_from_text(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->listing.positions.size(), 2u);
  EXPECT_EQ(back->listing.positions[0].listed_at, kT + 5.25);
  EXPECT_EQ(back->listing.positions[0].side, Side::No);
  EXPECT_EQ(back->listing.stamp, kT + 6);
  // Each stamp as the venue wrote it: to the millisecond on a whole second, or to the second.
  EXPECT_FALSE(back->listing.stamp_to_second);
  EXPECT_FALSE(back->listing.positions[0].listed_to_second);
  EXPECT_TRUE(back->listing.positions[1].listed_to_second);
  // Written before stamps said so: a stamp on a whole second reads as one of whole seconds,
  // as the builds that wrote it read it.
  nlohmann::json before = nlohmann::json::parse(text);
  before.erase("to_second");
  for (auto& x : before["positions"]) x.erase("listed_to_second");
  const auto then = Timeline::listing_from_text(before.dump());
  ASSERT_TRUE(then);
  EXPECT_TRUE(then->listing.stamp_to_second);
  EXPECT_FALSE(then->listing.positions[0].listed_to_second);
  EXPECT_TRUE(then->listing.positions[1].listed_to_second);
  EXPECT_EQ(back->clock.offset_lo, -0.5);
  EXPECT_EQ(back->clock.offset_hi, 1.5);
  EXPECT_EQ(back->clock.lag, 2.0);
  const std::string earlier =
      R"([{"market":"m","exchange":"alpaca","side":2,"size":6.0,"entry":100.0,"realized":0.0,"unrealized":0.0,)"
      R"("token":null,"multiplier":1.0,"cost_listed":true,"mark_listed":true,"mark":null,"counted_to":0.0}])";
  const auto old = Timeline::listing_from_text(earlier);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->listing.positions.size(), 1u);
  EXPECT_EQ(old->listing.positions[0].size, 6.0);
  EXPECT_TRUE(std::isnan(old->listing.stamp));
  EXPECT_EQ(old->clock.offset_hi, kUnmeasuredClockSecs);
  EXPECT_FALSE(Timeline::listing_from_text("{\"positions\": 3}"));
  EXPECT_FALSE(Timeline::listing_from_text("[{\"market\": \"m\"}]"));
}
