// The fill sweep's mark: read back by the overlap, never before a start-up mark, and
// never moved past the local clock. A venue's fill time is taken only when plausible.
#include <gtest/gtest.h>

#include <limits>

#include "exchanges/live/fill_history.h"
#include "util/clock.h"

using vt::live::FillSweep;

TEST(FillSweep, ReadsBackTheOverlapButNotPastTheStartUpMark) {
  EXPECT_FALSE(FillSweep{}.from());  // no mark: the whole listing
  FillSweep resumed{1000.0};
  EXPECT_EQ(resumed.from(), 1000.0 - vt::live::kFillOverlapSecs);
  FillSweep started = FillSweep::history_from(1000.0);
  EXPECT_EQ(started.from(), 1000.0);
  started.saw(1030.0);
  started.finish();
  EXPECT_EQ(started.mark, 1030.0);
  EXPECT_EQ(started.from(), 1000.0);  // 1030 - 60 reaches before the start: history
  started.saw(1100.0);
  started.finish();
  EXPECT_EQ(started.from(), 1040.0);
}

TEST(FillSweep, FinishMovesTheMarkNoFurtherThanTheClock) {
  const double now = vt::clock::now_secs();
  FillSweep sweep{now - 100.0};
  sweep.cursor = "p2";
  sweep.saw(now + 3 * 3600.0);
  sweep.finish();
  ASSERT_TRUE(sweep.mark);
  EXPECT_GE(*sweep.mark, now);
  EXPECT_LE(*sweep.mark, vt::clock::now_secs() + vt::live::kFillClockToleranceSecs);
  EXPECT_FALSE(sweep.cursor);
  // A sweep that saw only older fills leaves the mark where it is.
  const double mark = *sweep.mark;
  sweep.saw(now - 500.0);
  sweep.finish();
  EXPECT_EQ(sweep.mark, mark);
}

TEST(FillTime, PlausibleFromTheYear2000ToADayPastTheClock) {
  using vt::live::plausible_fill_time;
  const double now = 1.7e9;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double t : {946684800.0, now, now + 86400.0}) EXPECT_TRUE(plausible_fill_time(t, now)) << t;
  // 2000-01-01T00:00:00Z less a second, a day and a second ahead, no time at all, absurd ones.
  for (double t : {946684799.0, now + 86401.0, 0.0, -1.0, nan, inf, -inf, 1e308, 18446744073709551616.0})
    EXPECT_FALSE(plausible_fill_time(t, now)) << t;
}
