#pragma once
// A venue's position listing and its fill listing a few seconds apart (sync_positions).
//
// A venue counts a fill in its positions and lists it among its fills, not always at the
// same moment: a listing of its positions may still leave out a fill the engine booked
// from its fill listing (it lags), or count one its fill listing does not show yet (it
// leads). Taken as it stands, the first undoes a booked fill and the second has the fill
// move the size twice once it is listed. So, per line of positions (a market's side on a
// venue; a market's Yes and No together where the venue nets them):
// - the fills booked are kept for kListingsApart; a listing whose line differs from the
//   book by exactly what the newest of them moved (it counts none of those, or the older
//   ones only) lags behind them: the book's line is kept, and a later listing is read. A
//   line read so for longer than kListingsApart (each listing explained by newer fills) is
//   apart for another reason: its listing is then taken as it stands;
// - a listing that differs by anything else is taken, and what it counts beyond the book
//   is held as counted ahead for kListingsApart. The fills it counted are the first of that
//   line listed after those booked, in the venue's order, either way: the first of them
//   listed meanwhile (of an order made before the listing was asked for, or of none the
//   engine made) takes back all the listing counted, so that each fill moves the size once
//   and realizes its P&L as it did at the venue, against the entry the book held. What is
//   still counted ahead after kListingsApart stays taken: the fill that comes later is
//   booked on top of it.
// A market the venue names one way in its fills and another in its positions (names alike
// but for punctuation and case: Alpaca's "BTCUSD" and "BTC/USD") is one line, taken under
// the listing's name when together its lines are in step. A position snapshot leaves out
// what is counted ahead (a fill journalled after it then brings it back), so that recovery
// counts such a fill once too.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "trading/types.h"

namespace vt {

// How far apart a venue's position listing and its fill listing may be (see above).
inline constexpr std::chrono::milliseconds kListingsApart{30000};

class ListingLag {
 public:
  using Clock = std::chrono::steady_clock;

  // One number of a venue's positions: a market's side (its signed size), or, on a venue
  // that nets the outcomes, the market's Yes and No together (Yes up, No down; `lane` Yes).
  struct Line {
    std::string exchange;
    std::string market_id;
    Side lane = Side::Yes;
    bool nets = false;
    bool operator==(const Line& o) const {
      return lane == o.lane && nets == o.nets && market_id == o.market_id && exchange == o.exchange;
    }
  };
  static Line line_of(const std::string& exchange, const std::string& market_id, Side side, bool nets);
  // The sides of the book the line's positions are under.
  static std::vector<Side> sides_of(const Line& line);
  // The line's number in `positions` (those of other lines are left out).
  static double value_of(const Line& line, const std::vector<Position>& positions);
  // Which way and how far a fill moves its line, before the book's bounds (a sale where
  // nothing is held may move nothing).
  static double move_of(const Fill& fill, bool nets);

  // A listing as it is taken: the positions that replace the venue's (the listing's, and
  // the book's on the lines the listing lags behind), and the lines it lags or leads.
  struct Taken {
    struct Apart {
      Line line;
      double listed = 0.0;
      double booked = 0.0;
    };
    std::vector<Position> positions;
    std::vector<Apart> behind;  // lines whose book is kept
    std::vector<Apart> ahead;   // lines taken, their difference counted ahead
  };
  // Takes the listing `listed` of `exchange` (asked for at the wall-clock time `asked_at`),
  // against `book`, the book's positions of that venue.
  Taken take(const std::string& exchange, bool nets, const std::vector<Position>& book,
             const std::vector<Position>& listed, double asked_at, Clock::time_point now);

  // Records that a fill booked at `now` moved `line` by `move`.
  void booked(const Line& line, double move, Clock::time_point now);

  // Whether a listing taken counted `line` ahead of its fills (asked first, so that what
  // `claim` needs of the fill's order is read only then).
  bool counts_ahead(const Line& line, Clock::time_point now);
  // What a fill of `line` finds counted ahead of it there (signed), all of it, which is then
  // no longer counted; nothing when none is, or the fill's order was made after the listing
  // was asked for. `created_at`: the wall-clock creation of the fill's order when the
  // engine made it. `before` is told the position the book held on that line when the
  // listing was taken (its entry prices what is taken back).
  std::optional<double> claim(const Line& line, std::optional<double> created_at, Clock::time_point now,
                              std::optional<Position>& before);
  // What a listing taken counts ahead on `line` (signed) and the wall-clock time it was
  // asked for; nothing when none is, or its window has passed. Claims nothing.
  struct Counted {
    double counted = 0.0;
    double asked_at = 0.0;
  };
  std::optional<Counted> counted_ahead(const Line& line, Clock::time_point now) const;

  // `positions` with what is counted ahead taken back on every line: what the fills
  // booked leave there (a snapshot's positions). Positions that end with no size and no
  // realized P&L are left out.
  std::vector<Position> uncounted(std::vector<Position> positions, Clock::time_point now);

  // Test-only: how far apart the listings may be (kListingsApart by default).
  void set_window(std::chrono::milliseconds window);

 private:
  struct LineHash {
    size_t operator()(const Line& l) const;
  };
  struct Move {
    Clock::time_point at;
    double move = 0.0;
  };
  struct Ahead {
    double counted = 0.0;  // signed: what the book holds beyond what its fills left there
    Clock::time_point taken;
    double asked_at = 0.0;
    std::optional<Position> before;
  };
  // Drops what is older than the window (mu_ held); logs what counted ahead went unclaimed.
  void prune(Clock::time_point now);

  mutable std::mutex mu_;
  std::chrono::milliseconds window_ = kListingsApart;
  std::unordered_map<Line, std::deque<Move>, LineHash> moves_;
  std::unordered_map<Line, Ahead, LineHash> ahead_;
  // When a listing was first read as behind the fills of a line, until one is in step or taken.
  std::unordered_map<Line, Clock::time_point, LineHash> behind_since_;
};

// Takes `amount` (signed) back off `line`'s positions `positions` (the whole line, as the
// book holds it): the line's number moves by -amount, without realizing anything. What
// moves it towards 0 takes off the position held (its entry stays, its unrealized P&L
// shrinks with it); what moves it away from 0 adds at the entry of `before`, the position
// the book held that way when the listing was taken (else the held one's own entry).
void take_back(const ListingLag::Line& line, std::vector<Position>& positions, double amount,
               const std::optional<Position>& before);

}  // namespace vt
