/*
 * Builds one-line texts of a snapshot and of the health counters; the snapshot's text leaves out
 * its timestamp and last-trade fields, the counters' text leaves out last_update_time and
 * last_error.
 */
#include "feeds/records.h"

#include "util/numtext.h"

namespace vt {

std::string FeedSnapshot::repr() const {
  return "FeedSnapshot(price=" + num::fixed(price, 4) + ", source='" + source + "', bid=" + num::fixed(bid, 4) +
         ", ask=" + num::fixed(ask, 4) + ", vol=" + num::fixed(volume_24h, 0) + ")";
}

std::string FeedMetrics::repr() const {
  return "FeedMetrics(updates=" + std::to_string(update_count) + ", errors=" + std::to_string(error_count) +
         ", connected=" + num::boolean(is_connected) + ", reconnects=" + std::to_string(reconnect_count) + ")";
}

}  // namespace vt
