#pragma once
// The walk of Coinbase's fill listing. The venue lists an account's fills newest first,
// a page at a time behind cursors, filtered by the time each fill was listed
// (start_sequence_timestamp, end_sequence_timestamp). New fills arrive at the top while
// a walk goes down, between its pages and between polls, and a poll is bounded
// (live::FillPoll: 50 pages, 5,000 fills); so the listing is read as stretches:
//
// - the head: each poll begins at the first page and walks down until it reaches fills
//   it read before, listed at or below the ground (the newest listing time read so
//   far), or else the end of the listing above the ground less the overlap for late
//   listings (the start mark before anything was read; the whole listing when there is
//   none). Done, it moves the ground up to the newest time it read (never past the
//   local clock, live::clamp_to_clock). So once caught up, a poll reads the page or two
//   that hold what is new.
// - a stretch left behind: a walk that stopped before the end of its part of the
//   listing (a bound of the poll, a refused or broken page, a cursor that repeats)
//   keeps its lower bound and its cursor, and the next polls go on from there after
//   their head, newest stretch first, until it reaches its lower bound. So a bound hit
//   mid-walk never skips the older remainder, and fills that arrive meanwhile are read
//   by the heads of the next polls.
//
// A cursor is only ever sent with the query it came with. A stretch whose cursor cannot
// be followed (the venue refuses the page, or the listing names a page this walk asked
// for already) starts again at the first page of its own part of the listing: the
// listing from its lower bound to the oldest time it read (plus the overlap), never the
// pages above it that were read already. The fills read twice that way, or by the
// overlap, are dropped by the connector's de-duplicator.
//
// Not thread-safe: the connector walks one poll at a time.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exchanges/live/fill_pages.h"

namespace vt::coinbase {

// The query of one page of the fill listing.
struct FillQuery {
  std::optional<double> start;        // start_sequence_timestamp, seconds
  std::optional<double> end;          // end_sequence_timestamp, seconds
  std::optional<std::string> cursor;  // the page after the one that named it
};

// What one page request gave.
struct FillPageRead {
  enum class Status {
    Read,     // the page was read to its end
    Refused,  // a status other than 2xx: nothing of it read
    Broken,   // not read to its end: a bound of the poll stopped inside it, or its body broke off
  };
  Status status = Status::Read;
  std::size_t listed = 0;             // entries the page listed (Read)
  std::optional<std::string> next;    // the page's non-empty cursor (Read)
  std::optional<double> newest;       // the newest listing time among the entries read
  std::optional<double> oldest;       // the oldest
  std::optional<double> oldest_known; // the oldest among the entries read before (the de-duplicator knew them)
};

// Asks for one page and reads its entries into the poll; throws EngineError when there
// is no answer, or an answer that is not JSON before any entry of it was read.
using FetchFillPage = std::function<FillPageRead(const FillQuery&)>;

class FillWalk {
 public:
  // Stretches kept at most: while this many are left, polls skip their head and read
  // the stretches (no fill is skipped: the ground stays where it is).
  static constexpr std::size_t kMaxStretches = 16;

  // The ground from a store's mark: fills listed from `mark` less the overlap on.
  void resume(double mark);
  // The ground and its floor from a start-up mark: what was listed before `mark` is
  // history, never read (the overlap does not reach back past it).
  void start(double mark);

  // One poll: the head, then the stretches left behind, newest first, while the poll has
  // room. A failure (fetch throws) ends the walk where it was, the stretches keeping
  // their place; it is thrown on when the poll took no fill, else logged at warn.
  void run(live::FillPoll& poll, const FetchFillPage& fetch);

  // For tests and diagnostics.
  std::optional<double> ground() const { return ground_; }
  std::size_t stretches() const { return pending_.size(); }

 private:
  // A part of the listing not read to its end.
  struct Stretch {
    std::optional<double> from;          // its lower bound (start filter); nothing: the listing's start
    std::optional<double> to;            // its upper bound (end filter) once it starts again
    std::optional<std::string> cursor;   // the next page; nothing: its first page
    std::optional<double> bottom;        // the oldest listing time read of it
  };
  enum class Walked { Finished, Looped, Stopped };

  // Walks `s` from where it is until it ends (or, given `known_ground`, reaches a fill
  // read before listed at or below it), its cursor repeats, or a page is refused, breaks
  // off or does not fit the poll. `top` takes the newest listing time read.
  Walked walk(Stretch& s, live::FillPoll& poll, const FetchFillPage& fetch, std::optional<double> known_ground,
              std::optional<double>& top, std::exception_ptr& failure);
  // A stretch that cannot go on from its cursor starts again below what it read, from a
  // second above it (fills listed within the same second as the oldest read).
  static void restart(Stretch& s);
  static constexpr double kRestartMarginSecs = 1.0;

  std::optional<double> ground_;
  std::optional<double> floor_;
  std::vector<Stretch> pending_;  // newest first
};

}  // namespace vt::coinbase
