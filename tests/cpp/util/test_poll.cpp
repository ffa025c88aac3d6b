// Polls of long computations: they end a call that a signal interrupted, and nothing else.
#include <gtest/gtest.h>

#include <atomic>

#include "util/interrupt.h"

using namespace vt;

namespace {
std::atomic<int> g_checks{0};
std::atomic<bool> g_signal{false};
bool test_check() {
  ++g_checks;
  return g_signal.load();
}

struct SignalCheck : ::testing::Test {
  void SetUp() override {
    g_checks = 0;
    g_signal = false;
    interrupt::set_signal_check(&test_check);
  }
  void TearDown() override { interrupt::set_signal_check(nullptr); }
};
}  // namespace

TEST_F(SignalCheck, OutsideACallNothingEndsAComputation) {
  g_signal = true;
  interrupt::Poll poll;
  for (int i = 0; i < 64; ++i) poll(interrupt::Poll::kBudget);
  EXPECT_EQ(g_checks.load(), 0);
}

TEST_F(SignalCheck, ASignalEndsTheCallAtTheNextCheck) {
  interrupt::CallScope call;
  interrupt::Poll poll;
  // Small polls add up to the budget before the first check.
  for (uint64_t i = 0; i + 1 < interrupt::Poll::kBudget; ++i) poll();
  EXPECT_EQ(g_checks.load(), 0);
  poll(1);
  EXPECT_EQ(g_checks.load(), 1);  // the first check runs at once, with no signal yet
  g_signal = true;
  // Later checks wait for the slice; a poll of any size in a loop gets there.
  bool thrown = false;
  try {
    for (;;) poll(interrupt::Poll::kBudget);
  } catch (const interrupt::Interrupted& e) {
    thrown = true;
    EXPECT_EQ(e.reason, interrupt::Reason::Signal);
    EXPECT_STREQ(e.what(), "interrupted by a signal");
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(interrupt::current(), interrupt::Reason::Signal);
  // The call stays interrupted: a new poll ends at its first refill, without asking again.
  const int asked = g_checks.load();
  interrupt::Poll again;
  EXPECT_THROW(again(interrupt::Poll::kBudget), interrupt::Interrupted);
  EXPECT_EQ(g_checks.load(), asked);
}

TEST_F(SignalCheck, TheMarkGoesWithTheCall) {
  {
    interrupt::CallScope call;
    g_signal = true;
    interrupt::Poll poll;
    EXPECT_THROW(poll(interrupt::Poll::kBudget), interrupt::Interrupted);
  }
  g_signal = false;
  interrupt::CallScope next;
  interrupt::Poll poll;
  poll(interrupt::Poll::kBudget);  // checks, finds nothing
  EXPECT_EQ(interrupt::current(), interrupt::Reason::None);
}
