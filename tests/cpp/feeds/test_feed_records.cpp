#include <gtest/gtest.h>

#include "feeds/records.h"

TEST(FeedRecords, MetricsRepr) {
  // Counters in plain decimal (the largest one unsigned), the flag as a lower-case word;
  // the last error and the update time are not shown.
  vt::FeedMetrics m;
  m.update_count = 3;
  m.is_connected = true;
  m.reconnect_count = 18446744073709551615ULL;
  m.last_error = "not shown";
  m.last_update_time = 12.5;
  EXPECT_EQ(m.repr(), "FeedMetrics(updates=3, errors=0, connected=true, reconnects=18446744073709551615)");
}
