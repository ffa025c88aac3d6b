#include "exchanges/live/fill_history.h"

#include "util/clock.h"

namespace vt::live {

double fill_history_mark() { return clock::now_secs() - kFillHistoryGraceSecs; }

}  // namespace vt::live
