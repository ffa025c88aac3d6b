#pragma once
// A venue's fills and position listings in the venue's own order (sync_positions, the fill
// road), line by line: one rule for what a position listing counts.
//
// A line is one number of a venue's positions: a market's side, or, on a venue that nets
// a market's outcomes, its Yes and No together (Yes up, No down). Per line:
// 1. Fill times. A fill stands at its venue time, on the venue's clock, never later than
//    its receipt plus the venue's clock allowance (ListingClock::offset_hi); without a
//    readable venue time, at that latest moment. A time of whole seconds is read as the
//    whole second it names (the true time up to 1 s later). Fills of one time keep the
//    order they were booked in (the venue's listing order).
// 2. A stamped listing (the venue's own stamp of the line, S) counted exactly the fills
//    stamped up to S: one reading.
// 3. An unstamped listing counted every fill wholly before its window W = [asked +
//    offset_lo - lag, answered + offset_hi] (on the venue's clock), none after it, none of
//    an order the engine made after it was answered (nor any after such a fill). Each cut
//    between those is a reading; with no fill inside W, one.
// 4. A listing sets the line at its cut: size (and entry, where it lists a cost) are the
//    venue's, realized P&L stays the fills'.
// 5. Hold-back: while the line's latest listing allows several readings, the line holds,
//    of the sizes the readings leave now, the smallest in the closing direction where all
//    are on one side of 0, else none; its entry stands and nothing is realized. Only a
//    listing with one reading ends it.
// 6. Settling: from a listing with one reading back, each earlier listing's reading is,
//    of its readings, (a) those under which the fills up to the next listing's chosen cut
//    take its size to the next one's, (b) those the fills from the state before it
//    explain (from a reading of the listing before that leaves the entry it lists, where
//    one does), (c) those leaving the entry it lists, (d) the earliest; then the line is
//    replayed forward, each fill realizing against what the chosen readings leave.
//
// Cost: a fill after every kept listing's window and after the line's last fill, on a line
// not held back, goes on top of the book. Any other change replays the line from the latest
// listing with one reading before it (its state is kept as a checkpoint). A held-back line
// keeps the sizes each reading leaves, so that a fill after every window moves each at
// constant cost. A replay takes up, of each listing, what the one before worked out of it
// (where its cuts fell, what the settling made of it, the line after it) wherever nothing
// that hung on changed: it reads again only the listings whose windows hold a fill added
// since, and settles back only as far as those.
//
// Each line keeps its events for kTimelineSecs (engine time), at most kTimelineFills fills
// and kTimelineListings listings; older ones fold into its start: the state after a
// listing with one reading, or, where the line is held back, one state per reading of its
// latest listing, of those leaving one size with the same rules met the earliest (the only
// one the settling can take; nothing comes back by time alone). A fill listed later than that is
// counted by the start where its time is at or before the start's cut (its P&L only), and
// otherwise moves the position there.
//
// What the timeline keeps is written into snapshots (dump) and read back in a recovery
// (load, which refuses a state it cannot trust whole). The timeline writes each line it
// changes into the position book (PositionTracker::rewrite), under its own lock: a line
// another path changed meanwhile (a recovery) is taken as it then stands.
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/positions.h"
#include "trading/types.h"

namespace vt {

// How long a line keeps its fills and listings in order (engine time, seconds).
inline constexpr double kTimelineSecs = 60.0;
// The most fills, and listings, a line keeps in order.
inline constexpr size_t kTimelineFills = 512;
inline constexpr size_t kTimelineListings = 32;

class Timeline {
 public:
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

  // How well a fill's venue time is known: to the millisecond or better, to the whole
  // second it names (as the venue wrote it: Fill::whole_second), or not at all (it stands at
  // the latest moment it can have been made).
  enum class Stamp : uint8_t { Exact, Second, Untimed };
  static Stamp stamp_of(bool readable, bool whole_second);

  // A fill's place in the venue's order: its time, then the order booked.
  struct Key {
    double at = -std::numeric_limits<double>::infinity();
    uint64_t seq = 0;
    bool operator<(const Key& o) const { return at < o.at || (at == o.at && seq < o.seq); }
    bool operator==(const Key& o) const { return at == o.at && seq == o.seq; }
  };
  // A fill kept on its line: its venue time `at`, when the engine made its order
  // (`made_at`, NaN: none it made), what it moves the line by (`amount`: a buy's size less
  // the fee the venue kept in the asset bought), and its place among fills of one time.
  struct Kept {
    double at = 0.0;
    double made_at = std::numeric_limits<double>::quiet_NaN();
    double amount = 0.0;
    double price = 0.0;
    double fee = 0.0;
    double multiplier = 1.0;
    uint64_t seq = 0;
    // How far its venue time is past its receipt (the venue's clock ahead of the engine's,
    // less the fill's flight; negative where that clock is behind; NaN: receipt unknown).
    float lead = std::numeric_limits<float>::quiet_NaN();
    Side side = Side::Yes;
    OrderSide order_side = OrderSide::Buy;
    Stamp stamp = Stamp::Exact;
    static Kept of(const Fill& f, double at, Stamp stamp, uint64_t seq);
    Key key() const { return Key{at, seq}; }
    bool before(const Kept& o) const { return key() < o.key(); }
    // The latest venue time it can have been made at.
    double latest() const { return stamp == Stamp::Second ? at + 1.0 : at; }
  };

  struct Weighed;
  static uint64_t next_serial();
  // A position listing as a line reads it: the line's positions it listed (empty: flat
  // there), asked for and answered at those engine times, its stamp of the line (NaN:
  // none), and the venue's clock as known when it answered. The rest is what the last
  // replay made of it.
  struct Listed {
    double asked = 0.0;
    double answered = 0.0;
    double stamp = std::numeric_limits<double>::quiet_NaN();
    bool stamp_is_change = false;  // the position's last change (else the listing's own moment)
    bool stamp_to_second = false;  // written to the whole second (it names that second)
    ListingClock clock;
    std::vector<Position> positions;
    // Derived: whether it allowed one reading; its chosen cut (the last fill it counted,
    // Key{} none) and that cut's venue moment; the line right after it where exact.
    bool exact = false;
    bool by_stamp = false;  // read by its stamp (else by its window)
    Key cut;
    double cut_at = 0.0;
    std::vector<Position> after;
    // Which listing it is (its copies are it too), and what the replays worked out of the
    // settling's rules (b) and (c) here, kept for the next while what they weighed stands
    // (never written out).
    uint64_t serial = next_serial();
    std::shared_ptr<Weighed> weighed;
    // Where the last replay that read it found its cuts among the line's fills as then
    // numbered (`epoch`, 0: none; `c0`, `j0`: its first fill and listing): as read (`raw_a`,
    // `raw_b`, from the fills up to `end`, or from every one where `open`) and as the
    // listings around it narrowed them (`a`, `b`), after which listing (`before`) and with
    // what shorting; the cut the last replay carrying the line through it chose and the
    // fills applied by then (`cut`, `k`, of `cut_epoch`...); and the last replay in which
    // what `weighed` holds of rule (b) stood (`chain_at`). A replay takes up what nothing it
    // hangs on changed since (never written out).
    struct Memo {
      uint64_t epoch = 0, before = 0, cut_epoch = 0, chain_at = 0;
      size_t c0 = 0, j0 = 0, raw_a = 0, raw_b = 0, end = 0, scan_a = 0, no = 0, a = 0, b = 0, cut_c0 = 0, cut_j0 = 0,
             cut = 0, k = 0;
      bool stamped = false, open = false, shorts = false;
    } memo;
  };
  // What a line starts from: one state (a listing with one reading folded in), or one per
  // reading of a held-back listing folded in (of readings alike, the earliest). `counted_to`: the venue moment its cut
  // counted fills up to; `possible`/`explained`/`priced`: whether the reading it is of is one
  // the venue could have listed and met the settling's rules (b) and (c).
  struct Branch {
    std::vector<Position> positions;
    double counted_to = 0.0;
    bool possible = true;
    bool explained = true;
    bool priced = true;
  };
  struct Start {
    std::vector<Branch> branches{Branch{}};
    Key edge;        // the last fill folded in
    double at = 0.0;  // the engine time up to which events are folded
  };

  // The line replayed from `start` through `fills` (in the venue's order) and `listings`
  // (by the time asked for), as the rule says. `shorts`: whether the account can be short
  // the line's market; `proto`: the line's fill (its market, venue and token); `marks`: the
  // latest mark of each side (a listing that values no position keeps it).
  // What a line keeps of its latest listing's readings while it is held back.
  struct Readings {
    bool held = false;
    // The cut of each and the size it leaves now.
    std::vector<size_t> reading_cuts;
    std::vector<double> reading_values;
    // Whether each is one the venue could have listed, and the settling's rules (b), (c) keep it.
    std::vector<char> reading_possible, reading_explained, reading_priced;
    size_t shown = 0;               // which reading `unheld` is
    std::vector<Position> unheld;   // the line before the hold-back (the reading giving the held size)
  };
  struct Replayed : Readings {
    std::vector<Position> positions;  // held back where the latest listing allows several readings
    double hold = 0.0;
    // The latest listing: its number, what the fills left at its cut, its readings.
    double listed = 0.0;
    double explained = 0.0;
    size_t choices = 0;
  };
  static Replayed replay(const Line& line, const Start& start, const std::vector<Kept>& fills,
                         std::vector<Listed>& listings, bool shorts, const Fill& proto,
                         const std::vector<Position>* marks = nullptr);

  // A fill of a line to book: `at`, its venue time (its latest, where untimed).
  struct Booking {
    const Fill* fill = nullptr;
    double at = 0.0;
    Stamp stamp = Stamp::Exact;
  };
  // How a fill was booked: `placed` among the line's events (listed after later fills, or
  // within or before a listing's window), else on top of the line as any fill; `counted`:
  // in a listing taken already, whose size holds it.
  struct Booked {
    bool placed = false;
    bool counted = false;
  };
  // Books the fills of one line (of one poll) into `book`. `now`: the engine time of the
  // booking (what folds the line's old events).
  std::vector<Booked> book(PositionTracker& book, const Line& line, const std::vector<Booking>& fills, double now);

  // Takes a listing of `exchange` (every position the venue listed; empty: the account
  // holds nothing there), asked for at `asked` and answered at `answered` (engine times),
  // with the venue's clock as then known, into `book`, whose positions of that venue are
  // `held`. Returns the lines where what it lists is not what the fills explain (the
  // venue's, taken): (line, listed, explained).
  struct Unexplained {
    Line line;
    double listed = 0.0;
    double explained = 0.0;
  };
  std::vector<Unexplained> take(PositionTracker& book, const std::string& exchange, bool nets,
                                const PositionListing& listing, const ListingClock& clock,
                                const std::vector<Position>& held, double asked, double answered, double now);

  // The clock a venue's listings and fill times are read with: its own, or the test
  // override (set_listing_window).
  ListingClock clock_for(const ListingClock& venue) const;

  // Every line kept, as text (a snapshot keeps it), and back: `load` replaces what is kept
  // by what `text` holds; false, keeping nothing, where the text is not a state this
  // timeline wrote or holds a number no live answer could (refused whole).
  std::string dump() const;
  bool load(const std::string& text);
  void clear();
  // A listing with its stamp and the venue's clock as text (the journal keeps listings so),
  // and back: also a bare list of positions (as earlier builds journalled them: unstamped,
  // the clock unmeasured). Nothing where the text is neither.
  struct ListingText {
    PositionListing listing;
    ListingClock clock;
  };
  static std::string listing_text(const PositionListing& listing, const ListingClock& clock);
  static std::optional<ListingText> listing_from_text(const std::string& text);

  // Test-only: every listing read within `seconds` of the moment it was asked for (0: as of
  // that moment) in place of the venues' clocks; nothing restores the venues' own. And how
  // long lines keep their events (kTimelineSecs).
  void set_listing_window(double seconds);
  void set_window(double secs);
  // Logs nothing of the lines it holds back or settles (a replay apart from the engine's).
  void set_quiet() { quiet_ = true; }

 private:
  struct LineHash {
    size_t operator()(const Line& l) const;
  };
  struct State : Readings {
    Start start;
    std::vector<Kept> fills;       // in the venue's order
    std::vector<Listed> listings;  // by the time asked for
    Fill proto;                    // the line's market, venue and token
    // What this timeline last wrote of the line (its sizes, entries and realized P&L are
    // the book's unless another path changed them).
    std::vector<Position> written;
    bool fresh = true;
    // Loaded from a snapshot: its readings are worked out again, from its start, at its
    // next event.
    bool stale = false;
    // (Readings: held back, the latest listing's readings and the line under the one shown.)
    double newest = 0.0;  // the latest engine time of its events
    // The numbering of its fills (a new one wherever fills leave the front or the start
    // changes: what a replay kept on the listings is then worked out afresh), and the first
    // fill added since the last replay from the start (none: none added).
    uint64_t epoch = next_serial();
    std::optional<Key> added;
    uint64_t replayed = 0;  // the last replay of its numbering
    // Starts a new numbering.
    void renumber() {
      epoch = next_serial();
      added.reset();
    }
    void add(const Key& k) {
      if (!added || k < *added) added = k;
    }
  };
  struct VenueListing {
    double asked = 0.0;
    double answered = 0.0;
    double stamp = std::numeric_limits<double>::quiet_NaN();
    ListingClock clock;
    bool to_second = false;  // the stamp written to the whole second
  };
  // What a change to a line wants said once it is written (logged outside the locks).
  struct Note {
    Line line;
    bool held = false;  // held back now (else: settled)
    double size = 0.0;
    std::vector<double> readings;
  };

  // Brings `st` to the book's line `cur` where the book is not what it wrote (mu_ held).
  void meet(const Line& line, State& st, const std::vector<Position>& cur, double now);
  // Replays the line from the latest checkpoint before `dirty` (a fill's key; Key{} from the
  // start), writing the result into `cur`; `taken`: a listing was just taken (it values what
  // it lists).
  Replayed rebuild(const Line& line, State& st, std::vector<Position>& cur, PositionTracker& book, bool taken,
                   std::optional<Key> dirty, size_t from_listing);
  // Keeps what a replay found of the readings (the book left as it stands).
  static void keep_readings(State& st, const Replayed& r);
  // Writes a replay's outcome into the state and `cur`.
  void settle_state(const Line& line, State& st, const Replayed& r, std::vector<Position>& cur, bool taken);
  // Writes the line's positions (as the state's readings leave them) into `cur`.
  static void write_line(const State& st, std::vector<Position> out, std::vector<Position>& cur, bool taken);
  // A fill after every kept window on a held-back line: each reading moves.
  void move_held(const Line& line, State& st, const Kept& k, const Fill& f, std::vector<Position>& cur,
                 PositionTracker& book);
  // Folds what is older than the window (or past the caps) into the start; false when
  // nothing is left.
  bool fold(const Line& line, State& st, PositionTracker& book, double now);
  bool keeps(const Line& line, State& st, PositionTracker& book, double now);
  void sweep(PositionTracker& book, double now);
  // The listing as the line reads it (its clock overridden in tests).
  Listed listed_for(double asked, double answered, double stamp, const ListingClock& clock) const;
  void note(State& st, const Line& line, bool was_held);
  static void log_notes(std::vector<Note>& notes);

  mutable std::mutex mu_;
  std::optional<double> override_secs_;
  double window_ = kTimelineSecs;
  uint64_t seq_ = 0;
  double swept_at_ = 0.0;
  std::unordered_map<Line, State, LineHash> lines_;
  // Each venue's listings taken within the window: a line first met after one of them was
  // flat then (the listing named it not).
  std::unordered_map<std::string, std::deque<VenueListing>> venue_listings_;
  std::vector<Note> notes_;
  std::unordered_map<std::string, bool> stamp_warned_;  // venues whose unreadable stamp was logged
  bool quiet_ = false;
};

}  // namespace vt
