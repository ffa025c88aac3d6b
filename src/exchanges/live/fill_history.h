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
namespace vt::live {

inline constexpr double kFillHistoryGraceSecs = 5.0;

// Now, less the grace, in seconds since the Unix epoch.
double fill_history_mark();

}  // namespace vt::live
