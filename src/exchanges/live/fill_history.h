#pragma once
// Where a connector's fills begin. Venues list past executions again and again (the
// trades of the last days, all filled orders, the activity history); a connector that
// has just started must not hand them to the engine as new fills, or the engine would
// count positions that the venue already holds a second time. Without a store,
// executions from before the connector started are therefore history. With one, the
// engine moves the mark back to where the store's knowledge of the venue ends
// (Exchange::resume_fill_history), so what the venue executed while no engine ran is
// reported; the engine drops what it has journalled already. Either mark sits a few
// seconds early, so that a fill is not lost to a local clock running a little ahead of
// the venue's (or to a venue that writes whole seconds).
//
// A mark that follows the venue's fill times never trusts them beyond the local clock:
// a fill stamped hours ahead moves it no further than now (plus a small tolerance), so
// the fills that come after it are still asked for. And each sweep reads again the
// window before its mark, so that a fill the venue lists late, after fills stamped
// later than it, is still read; the de-duplicators (and, with a store, the journal)
// drop what was reported already.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace vt::live {

inline constexpr double kFillHistoryGraceSecs = 5.0;
// How far before its mark each sweep reads again: a fill listed up to this long after a
// later-stamped one is still read.
inline constexpr double kFillOverlapSecs = 60.0;
// How far past the local clock a mark may follow the venue's fill times.
inline constexpr double kFillClockToleranceSecs = 5.0;

// The span of a venue's fill time that is taken as given: from 2000-01-01T00:00:00Z
// to a day past the local clock. A time outside it (or not a number) is no time of
// a fill: the frame books the fill at its local receive time instead, so that the
// journal, which needs a time, keeps every fill once.
inline constexpr double kEarliestFillTime = 946684800.0;
inline constexpr double kFillTimeAheadSecs = 86400.0;
bool plausible_fill_time(double venue_time, double now);

// Now, less the grace, in seconds since the Unix epoch.
double fill_history_mark();

// A venue's fill time (seconds since the Unix epoch) as a mark: never beyond the local
// clock plus the tolerance.
double clamp_to_clock(double venue_time);

// A sweep of a fill listing down to (or up from) a time mark less the overlap. A sweep
// cut short (a bound of its poll, FillPoll; a failure) goes on from its cursor at the
// next poll, under the same mark: only a sweep that has read the last page moves the
// mark, to the newest fill time it saw (clamped to the local clock), so that the pages
// past a cut are never skipped and a wider overlap never makes a poll read the same
// pages again and again.
struct FillSweep {
  std::optional<double> mark;         // nothing: the whole listing
  std::optional<std::string> cursor;  // where an unfinished sweep goes on
  double newest = 0.0;                // the newest fill time the unfinished sweep saw
  // The connector's start-up mark: what the venue executed before it is history, so
  // the overlap never reaches back past it. Nothing for a mark resumed from a store
  // (the journal drops what it already holds).
  std::optional<double> floor;

  // A start-up mark: executions before `at` are history.
  static FillSweep history_from(double at) { return FillSweep{at, std::nullopt, 0.0, at}; }

  // Where the listing is read from: the mark less the overlap, never before the floor.
  std::optional<double> from(double overlap = kFillOverlapSecs) const {
    if (!mark) return std::nullopt;
    return std::max(*mark - overlap, floor.value_or(-std::numeric_limits<double>::infinity()));
  }
  void saw(double time) {
    if (time > newest) newest = time;
  }
  // The sweep has read the last page: the mark moves to the newest fill time it saw
  // (no later than the local clock allows) when that is later, and the next sweep
  // starts from the first page.
  void finish() {
    const double next = clamp_to_clock(newest);
    if (next > mark.value_or(0.0)) mark = next;
    cursor.reset();
    newest = 0.0;
  }
};

}  // namespace vt::live
