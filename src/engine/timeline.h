#pragma once
// A venue's fills and position listings in the venue's own time (sync_positions, the fill
// road), line by line: one rule for what a position listing counts.
//
// A venue counts a fill in its position listing and lists it among its fills, not always
// at the same moment: its position listing may count a fill its fill listing shows only
// seconds later, or still leave out one the engine has booked. So a listing is read for
// what it could have counted, by the venue's own fill times and the wall-clock times it
// was asked for and answered. Per line of positions (a market's side on a venue; a
// market's Yes and No together where the venue nets them, Yes counted up and No down):
// - the line is what its fills left, in the order they were booked (the venue's listing
//   order); a listing's cut puts each fill before or after it by the venue time it was made
//   (no later than the engine received it);
// - a position listing sets the line to what it lists, at its cut: the venue time it is
//   read as of. The cut is the moment the listing was asked for: it counts every fill made
//   before then and none after. Within the band (kListingBandSecs before it was asked to
//   kListingBandSecs after it was answered: clock skew, the venue's stamping, a position
//   listing a few seconds behind its fills), it is read as of another moment instead
//   where the line's fills left exactly what it lists there and that leaves the line
//   smaller (the nearer to the listing on a tie): of two readings the numbers allow, the
//   book takes the one holding less, so that an exit never sells past the venue's
//   position. Once a later listing is taken, the reading under which the fills explain
//   the latest one as asked is taken instead, where only some do (the line is replayed:
//   the fills between realize as at the venue). The cut never passes a fill of an order the
//   engine made after the listing was answered, nor goes back before the cut of the
//   listing taken before it;
// - what the listing holds at its cut that the fills do not explain (held before the
//   engine, a correction, a liquidation, an assignment, a settlement that removed a
//   market) is the venue's and stands: it moves the size and entry there and realizes
//   nothing. Realized P&L is the fills' own: the book's realized P&L stays (the venue's
//   figure counts only for a position the book never held).
// So a fill the venue made before a listing's cut and listed after it is in the listing's
// size already: booked, it is placed before the listing (after the fills booked before
// it), realizes its P&L against the position they left, and moves the size only up to the
// listing's cut, which sets it again. A fill made after the cut moves the position as any
// fill does.
//
// Each line keeps what happened within kTimelineSecs of the newest (at most
// kTimelineFills fills and kTimelineListings listings); older events are folded into its
// start. A fill listed later than that is placed at the start: it is counted by a listing
// taken after it (Position::counted_to, which snapshots keep) and otherwise moves the
// position there. A side a listing left flat stays in the book at size 0 with its cut
// (so that a snapshot holds it) until the window has passed.
//
// The timeline writes each line it changes into the position book (PositionTracker::
// rewrite), under its own lock: a line another path changed meanwhile (a recovery) is
// taken as it then stands.
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/positions.h"
#include "trading/types.h"

namespace vt {

// How far apart a listing's cut and the moment it was asked for (or answered) may be.
inline constexpr double kListingBandSecs = 10.0;
// How long a line keeps its fills and listings in order (venue time, seconds).
inline constexpr double kTimelineSecs = 60.0;
// The most fills, and listings, a line keeps in order.
inline constexpr size_t kTimelineFills = 512;
inline constexpr size_t kTimelineListings = 32;

class Timeline {
 public:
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
  // Whether `p` is a position of `line`.
  static bool on_line(const Line& line, const Position& p);
  // The line's number in `positions` (those of other lines are left out).
  static double value_of(const Line& line, const std::vector<Position>& positions);
  // Whether a fill the venue made at `at` is in a position listed as counting up to
  // `counted_to` (Position::counted_to; 0: counted by no listing).
  static bool counted(double counted_to, double at) { return counted_to > 0.0 && at > 0.0 && at <= counted_to; }

  // A fill of the line at its venue time `at`. `made_at`: the wall-clock time the engine
  // made its order (NaN: an order the engine did not make, or does not hold).
  struct Placed {
    Fill fill;
    double at = 0.0;
    double made_at = 0.0;
    uint64_t seq = 0;  // the order it was booked in, for fills of one time
  };
  // A position listing of the venue: the line's positions it listed (empty: flat there),
  // asked for and answered at those wall-clock times.
  struct Listed {
    double asked = 0.0;
    double answered = 0.0;
    std::vector<Position> positions;
    // The cut the line's last replay read it at (NaN: not read yet); a replay given a
    // listing with `fixed` reads it there (a line folding what it read already).
    double cut = std::numeric_limits<double>::quiet_NaN();
    bool fixed = false;
  };
  // A line's state at `at`, everything before folded in; `counted_to`: the cut of the
  // latest listing folded in (or the one its positions carried).
  struct Start {
    std::vector<Position> positions;
    double at = 0.0;
    double counted_to = 0.0;
  };
  // How a listing was read on a line: its number, what the fills left at its cut, and
  // the cut.
  struct Reading {
    double listed = 0.0;
    double explained = 0.0;
    double cut = 0.0;
    double asked = 0.0;
    size_t index = 0;  // of the listing, in the order given
  };
  // The line's positions from `start`, its fills (in booking order) and listings (in the
  // order taken), as the rule above says. `shorts`: whether the account can be short the
  // line's market. `readings` (when given) gets how each listing was read, in the order
  // they were asked for.
  // `marks`: the latest price each side of the line was marked at, which a listing that
  // values no position keeps (NaN where none).
  static std::vector<Position> replay(const Line& line, const Start& start, std::vector<const Placed*> fills,
                                      const std::vector<Listed>& listings, double band,
                                      const std::function<bool()>& shorts, std::vector<Reading>* readings = nullptr,
                                      const std::vector<Position>* marks = nullptr);

  // How a fill was booked: `placed` among the line's events (listed after later fills,
  // or within or before a listing's band), else on top of the line as any fill;
  // `counted`: before the cut of a listing taken, whose size holds it.
  struct Booked {
    bool placed = false;
    bool counted = false;
  };
  // Books `fill` (of `line`) made at venue time `at` into `book`; `made_at` is asked
  // (once at most) for the wall-clock time the engine made its order, NaN for none.
  // `now`: the wall-clock time.
  Booked book(PositionTracker& book, const Line& line, const Fill& fill, double at,
              const std::function<double()>& made_at, double now);

  // Takes a listing of `exchange` (every position the venue listed, `listed`; empty: the
  // account holds nothing there), asked for at `asked` and answered at `answered`, into
  // `book`, whose positions of that venue are `held` (a copy). Returns how it was read on
  // each line where it holds what the fills do not explain or is read as of another
  // moment than it was asked for.
  std::vector<std::pair<Line, Reading>> take(PositionTracker& book, const std::string& exchange, bool nets,
                                             const std::vector<Position>& listed, const std::vector<Position>& held,
                                             double asked, double answered, double now);

  // Test-only: the band (kListingBandSecs by default; 0: every listing is read as of the
  // moment it was asked for) and how long lines keep their events (kTimelineSecs).
  void set_band(double secs);
  void set_window(double secs);

 private:
  struct LineHash {
    size_t operator()(const Line& l) const;
  };
  struct State {
    Start start;
    std::deque<Placed> fills;  // in booking order
    std::vector<Listed> listings;
    // What this timeline last wrote of the line (its sizes, entries and realized P&L are
    // the book's unless another path changed them).
    std::vector<Position> written;
    bool fresh = true;
    // The oldest of the fills' times and the listings' bands' ends (whether the line has
    // anything to fold), and when to try again where nothing could fold.
    double oldest = std::numeric_limits<double>::infinity();
    double fold_after = 0.0;
  };
  struct VenueListing {
    double asked = 0.0;
    double answered = 0.0;
  };

  // Brings `st` to the book's line `cur` where the book is not what it wrote (mu_ held).
  void meet(const Line& line, State& st, const std::vector<Position>& cur, double now);
  // Replays the line, writing the result into `cur` (its valuation kept where it stands,
  // unless `taken`: a listing just taken values what it lists) and the cut each listing
  // was read at into `st`; returns the readings.
  std::vector<Reading> rebuild(const Line& line, State& st, std::vector<Position>& cur, PositionTracker& book,
                               bool taken);
  // Folds what is older than the window into the start; false when nothing is left.
  bool fold(const Line& line, State& st, PositionTracker& book, double now);
  // fold; where nothing is left, drops the line's flat sides whose listing is older than
  // the window from the book and gives false (the line's state may go).
  bool keeps(const Line& line, State& st, PositionTracker& book, double now);
  void sweep(PositionTracker& book, double now);

  mutable std::mutex mu_;
  double band_ = kListingBandSecs;
  double window_ = kTimelineSecs;
  uint64_t seq_ = 0;
  double swept_at_ = 0.0;
  std::unordered_map<Line, State, LineHash> lines_;
  // Each venue's listings taken within the window: a line first met after one of them was
  // flat then (the listing named it not).
  std::unordered_map<std::string, std::deque<VenueListing>> venue_listings_;
};

}  // namespace vt
