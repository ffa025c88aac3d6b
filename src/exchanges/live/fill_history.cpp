/*
 * Ties venue fill times and the marks of sweeps to the local clock, in epoch seconds.
 */
#include "exchanges/live/fill_history.h"

#include <cmath>

#include "util/clock.h"

namespace vt::live {

bool plausible_fill_time(double venue_time, double now) {
  return std::isfinite(venue_time) && venue_time >= kEarliestFillTime && venue_time <= now + kFillTimeAheadSecs;
}

double fill_history_mark() { return clock::now_secs() - kFillHistoryGraceSecs; }

double clamp_to_clock(double venue_time) {
  // With the clock at 1000, 1007 becomes 1005 and 990 stays 990.
  return std::min(venue_time, clock::now_secs() + kFillClockToleranceSecs);
}

}  // namespace vt::live
