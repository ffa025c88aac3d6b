#pragma once
// A venue's fills and position listings in the venue's own order (sync_positions, the fill
// road), line by line: one rule for what a position listing counts.
//
// A venue counts a fill in its position listing and lists it among its fills, not always
// at the same moment: its position listing may count a fill its fill listing shows only
// seconds later, or still leave out one the engine has booked; its stamps may be whole
// seconds, and its clock seconds off the engine's. So which of a line's fills a listing
// counted is read from what the engine can know. Per line of positions (a market's side on
// a venue; a market's Yes and No together where the venue nets them, Yes counted up and No
// down):
// - the line's fills are kept in the venue's order: by the venue's stamps compared with
//   each other (a stamp up to kVenueClockSecs later than the engine received the fill
//   too), fills of one stamp in the order the venue listed them. A fill listed late is placed there, and realizes its
//   P&L against the position the fills before it left, as at the venue;
// - a listing counted a prefix of that order: every fill stamped before its band (more
//   than kListingBandSecs before it was asked for), none stamped later than
//   kVenueClockSecs after it was answered, none of an order the engine made after it was
//   answered (nor any after such a fill). Between those, each cut is a reading the numbers
//   allow;
// - the latest listing may be the venue's under the readings the fills explain and the one
//   counting every fill the engine had received when it asked (where the fills explain it
//   under none, under every reading): the line holds what an exit cannot sell past under
//   any of them, the smallest where they leave it on one side of 0, none where they leave it
//   on both (hold_back; the entry stands, nothing is realized), until a later listing tells.
//   Its size, entry and realized P&L are otherwise one reading's: the one of those leaving
//   the line smallest (one on the listing's side where they straddle 0), then the likeliest;
// - the fills explain a listing under a reading where what they leave at its cut is what it
//   lists; the first listing of a line the engine knew nothing of before (no listing, nothing
//   held) only where they leave the entry it lists too, where it lists one (up to the venue's
//   rounding of the cost): its size may be a holding from before that a fill matches by chance;
// - the likeliest reading: where the fills explain the listing under some, those and the one
//   as of the moment it was asked for (of the explained, those at the entry the listing
//   gives, where it gives one); then one the venue would not have refused (where the account
//   cannot be short the line, no later fill selling more than it leaves held), explained, at
//   the listing's entry, counting every fill received before the asking, the nearest to the
//   listing, leaving the line smallest, the earliest;
// - a listing with a later one is settled by it: of its readings, those under which the
//   fills between explain the change to the later one (whether, not how far), then (where
//   the fills explain it under some of them) those leaving the fewest changes unexplained
//   from it on, then without the later one leaving out a fill received before it was asked
//   for (positions lagging the fills list two in a row behind a fill); then those under
//   which the fills after it leave the later one's entry (where it gives one); then those
//   leaving the fewest changes unexplained from it on (its own, and from each later listing
//   to the next, read together), then the fewest later listings read as running behind a
//   fill received before they were asked for, then the changes each where it had the longer
//   time to happen (once every fill made before it is surely listed, a band after, a change
//   no fill explains is the venue's own, which comes at any moment; before, most likely a
//   fill not listed yet). Where the fills explain the listing under some readings, it is
//   read under one of those or the one as asked, unless a reading they do not explain
//   leaves as few changes, no more running behind, and each had four times the time to
//   happen in; then those leaving the least of the change to the later
//   one unexplained; then one under which no later fill sells more than it leaves held where
//   the account cannot be short; then (where the fills explain the listing under some
//   reading) those under which they explain it best, at the listing's entry; then the
//   likeliest;
// - what the listing holds at its cut that the fills do not explain (held before the
//   engine, a correction, a liquidation, an assignment, a settlement that removed a market)
//   is the venue's and stands: it moves the size and entry there and realizes nothing.
//   Realized P&L is the fills' own.
//
// Each line keeps what happened within kTimelineSecs (engine time: when fills were
// received, listings answered) of the newest, at most kTimelineFills fills and
// kTimelineListings listings; older events are folded into its start, their readings fixed
// (a listing folded while the line was held back is taken as read: the hold ends).
// A fill kept takes sizeof(Kept) bytes (80); a listing its positions. A fill listed later
// than that is placed at the start: counted there by a listing folded in whose cut it is
// before (Position::counted_to), else moving the position there.
//
// Booking costs what the fills booked cost where they come after the line's last fill
// and every listing's band, and the latest listing allowed one reading only: each is
// applied on top of the book. Else the batch is placed and the line replayed once, in time
// linear in what it keeps (times its listings).
//
// What the timeline decided (its lines: fills kept, listings and the cuts they were read
// at, starts) is written into snapshots (dump) and read back in a recovery (load): a
// recovered engine counts each fill as the live one did.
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

// How far before the moment it was asked for a listing may be read as of (a venue's
// positions behind its fills, its clock behind the engine's).
inline constexpr double kListingBandSecs = 10.0;
// How far a venue's clock may be ahead of the engine's: a listing counts no fill stamped
// later than this after it was answered.
inline constexpr double kVenueClockSecs = 2.0;
// How long a line keeps its fills and listings in order (engine time, seconds).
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

  // A fill kept on its line: what moves the position, its venue time `at`, the wall-clock
  // time the engine made its order (`made_at`, NaN: none the engine made) and received it
  // (`booked_at`), and `seq`, its place among fills of one time (the order booked).
  struct Kept {
    double at = 0.0;
    double made_at = std::numeric_limits<double>::quiet_NaN();
    double booked_at = 0.0;
    uint64_t seq = 0;
    double size = 0.0;
    double price = 0.0;
    double fee = 0.0;
    double base_fee = 0.0;
    double multiplier = 1.0;
    Side side = Side::Yes;
    OrderSide order_side = OrderSide::Buy;
    static Kept of(const Fill& f, double at, uint64_t seq);
    // The venue's order: by time, then as booked.
    bool before(const Kept& o) const { return at < o.at || (at == o.at && seq < o.seq); }
  };
  // A position listing of the venue: the line's positions it listed (empty: flat there),
  // asked for and answered at those wall-clock times (`taken`: when the engine took it).
  // `fixed`: read already (folded), counting the fills up to (cut_at, cut_seq) in the
  // venue's order; `cut`: the venue time it was read as of.
  struct Listed {
    double asked = 0.0;
    double answered = 0.0;
    std::vector<Position> positions;
    bool fixed = false;
    double cut_at = -std::numeric_limits<double>::infinity();
    uint64_t cut_seq = 0;
    double cut = std::numeric_limits<double>::quiet_NaN();
    size_t counted = 0;  // how many of the fills given the last replay read it as counting
  };
  // A line's state with everything before folded in; `counted_to`: the cut of the latest
  // listing folded in (or the one its positions carried).
  struct Start {
    std::vector<Position> positions;
    double at = 0.0;
    double counted_to = 0.0;
  };
  // How a listing was read on a line: its number, what the fills left at its cut, the cut
  // (venue time), and `counted`, how many of the line's fills it counted.
  struct Reading {
    double listed = 0.0;
    double explained = 0.0;
    double cut = 0.0;
    double asked = 0.0;
    size_t index = 0;  // of the listing, in the order given
    size_t counted = 0;
    size_t choices = 1;  // the readings it allowed
  };
  // The line's positions from `start`, its fills (`fills`, in the venue's order: sorted by
  // Kept::before) and listings (sorted by the time they were asked for; each gets the cut it
  // was read at), as the rule above says. `shorts`: whether the account can be short the
  // line's market. `proto`: the line's fill (its market, venue and token). `readings`
  // (when given) gets how each listing was read. `marks`: the latest price each side of
  // the line was marked at, which a listing that values no position keeps (NaN where none).
  static std::vector<Position> replay(const Line& line, const Start& start, const std::vector<Kept>& fills,
                                      std::vector<Listed>& listings, double band, bool shorts, const Fill& proto,
                                      std::vector<Reading>* readings = nullptr,
                                      const std::vector<Position>* marks = nullptr);

  // How a fill was booked: `placed` among the line's events (listed after later fills,
  // or within or before a listing's band), else on top of the line as any fill;
  // `counted`: in a listing taken already, whose size holds it.
  struct Booked {
    bool placed = false;
    bool counted = false;
  };
  // A fill of a line to book: `at`, its venue time (or its receipt where it has none); its order's
  // making time is fill->order_made_at, its receipt fill->received_at.
  struct Booking {
    const Fill* fill = nullptr;
    double at = 0.0;
  };
  // Books the fills of one line (of one poll), into `book`. `now`: the engine time of the
  // booking (what folds the line's old events).
  std::vector<Booked> book(PositionTracker& book, const Line& line, const std::vector<Booking>& fills, double now);

  // Takes a listing of `exchange` (every position the venue listed, `listed`; empty: the
  // account holds nothing there), asked for at `asked` and answered at `answered`, into
  // `book`, whose positions of that venue are `held` (a copy). Returns how it was read on
  // each line where it holds what the fills do not explain or is read as of another
  // moment than it was asked for.
  std::vector<std::pair<Line, Reading>> take(PositionTracker& book, const std::string& exchange, bool nets,
                                             const std::vector<Position>& listed, const std::vector<Position>& held,
                                             double asked, double answered, double now);

  // Every line kept, as text (a snapshot keeps it), and back: `load` replaces what is kept
  // by what `text` holds (lines whose book another path changes are met as they stand);
  // false, keeping nothing, where the text is not a state this timeline wrote.
  std::string dump() const;
  bool load(const std::string& text);
  void clear();
  // A listing's positions as text (the journal keeps listings so), and back (nothing where
  // the text is not such a list).
  static std::string positions_text(const std::vector<Position>& positions);
  static std::optional<std::vector<Position>> positions_from_text(const std::string& text);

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
    std::vector<Kept> fills;        // in the venue's order
    std::vector<Listed> listings;   // by the time asked for
    Fill proto;                     // the line's market, venue and token
    // What this timeline last wrote of the line (its sizes, entries and realized P&L are
    // the book's unless another path changed them).
    std::vector<Position> written;
    bool fresh = true;
    // Its latest listing was read among several readings (which the fills booked after it
    // weigh): each fill is placed and the line replayed until it is settled or folded.
    bool open = false;
    double newest = 0.0;  // the latest engine time of its events
  };
  struct VenueListing {
    double asked = 0.0;
    double answered = 0.0;
  };

  // Brings `st` to the book's line `cur` where the book is not what it wrote (mu_ held).
  void meet(const Line& line, State& st, const std::vector<Position>& cur, double now);
  // Replays the line, writing the result into `cur` (its valuation kept where it stands,
  // unless `taken`: a listing just taken values what it lists); returns the readings.
  std::vector<Reading> rebuild(const Line& line, State& st, std::vector<Position>& cur, PositionTracker& book,
                               bool taken);
  // The upper end of listing `l`'s band.
  double band_end(const Listed& l) const;
  // Folds what is older than the window (or past the caps) into the start; false when
  // nothing is left.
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
