// The fill sweep's mark: read back by the overlap, never before a start-up mark, and
// never moved past the local clock.
#include <gtest/gtest.h>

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
