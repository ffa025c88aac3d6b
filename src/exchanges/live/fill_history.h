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
#include <optional>
#include <string>

namespace vt::live {

inline constexpr double kFillHistoryGraceSecs = 5.0;

// Now, less the grace, in seconds since the Unix epoch.
double fill_history_mark();

// A sweep of a fill listing that the venue pages newest first behind a cursor, down to
// a time mark (less the venue's overlap). A sweep cut short (a page cap, a failure)
// goes on from its cursor at the next poll, under the same mark: only a sweep that has
// read the last page moves the mark, to the newest fill time it saw, so that the older
// pages past a cut are never skipped.
struct FillSweep {
  std::optional<double> mark;         // nothing: the whole listing
  std::optional<std::string> cursor;  // where an unfinished sweep goes on
  double newest = 0.0;                // the newest fill time the unfinished sweep saw

  void saw(double time) {
    if (time > newest) newest = time;
  }
  // The sweep has read the last page: the mark moves to the newest fill time it saw
  // when that is later, and the next sweep starts from the first page.
  void finish() {
    if (newest > mark.value_or(0.0)) mark = newest;
    cursor.reset();
    newest = 0.0;
  }
};

}  // namespace vt::live
