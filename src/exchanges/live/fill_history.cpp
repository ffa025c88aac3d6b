#include "exchanges/live/fill_history.h"

#include "util/clock.h"

namespace vt::live {

double fill_history_mark() { return clock::now_secs() - kFillHistoryGraceSecs; }

double clamp_to_clock(double venue_time) {
  return std::min(venue_time, clock::now_secs() + kFillClockToleranceSecs);
}

}  // namespace vt::live
