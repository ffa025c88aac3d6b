#pragma once
// The maps that feed tasks publish into and the engine reads from, keyed by feed
// name (and, for feeds of several instruments, "name:instrument").
//
// Each entry remembers which start of a feed wrote it. A task writes only the
// entries of its own start: once its name has been started again, the new
// feed's records are out of its reach even if the old task is still finishing
// a request.
#include <cstdint>
#include <string>

#include "feeds/records.h"
#include "trading/orderbook.h"
#include "util/sharded_map.h"

namespace vt::feeds {

template <class T>
struct Owned {
  T value;
  uint64_t owner = 0;  // the start that wrote it; starts are numbered from 1 upwards
};

using SnapshotMap = ShardedMap<std::string, Owned<FeedSnapshot>>;
using MetricsMap = ShardedMap<std::string, Owned<FeedMetrics>>;
using BookMap = ShardedMap<std::string, Owned<OrderbookSnapshot>>;

}  // namespace vt::feeds
