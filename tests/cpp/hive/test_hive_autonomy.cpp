// The autonomy controller's time windows and its poisoning, driven by a fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "hive/autonomy.h"
#include "util/error.h"

using namespace vt::hive;

namespace {
// The function returned by fn() holds its own copy of the shared pointer, so a controller sees
// each change made through t, even if the FakeClock itself is gone.
struct FakeClock {
  std::shared_ptr<double> t = std::make_shared<double>(1'000'000'000.0);
  AutonomyClock fn() {
    auto p = t;
    return [p] { return *p; };
  }
};
constexpr double kDay = 86400.0;
}  // namespace

TEST(HiveAutonomy, AcceptanceWindowIncludesItsCutoff) {
  FakeClock clk;
  AutonomyController c(AutonomyMode::Suggest, clk.fn());
  for (int i = 0; i < 10; ++i) {
    c.record_suggestion("s" + std::to_string(i));
    c.record_suggestion_accepted("s" + std::to_string(i));
  }
  *clk.t += 14 * kDay;  // exactly at the cutoff: still counted
  auto s = c.status();
  EXPECT_EQ(s.acceptance_14d.count, 10u);
  EXPECT_EQ(s.acceptance_14d.rate, 1.0);
  EXPECT_EQ(c.evaluate_graduation(0, 0, 0, 0, 0), AutonomyMode::Supervised);
  *clk.t += 0.5;  // past it: nothing left in the window
  s = c.status();
  EXPECT_EQ(s.acceptance_14d.count, 0u);
  // An empty window gives a rate of 0.0 rather than the NaN of 0 / 0, and that is too little to
  // graduate on.
  EXPECT_EQ(s.acceptance_14d.rate, 0.0);
  EXPECT_EQ(s.total_suggestions, 10u);  // never pruned
  EXPECT_FALSE(c.evaluate_graduation(0, 0, 0, 0, 0).has_value());
}

TEST(HiveAutonomy, ApprovalWindowIsTwentyEightDays) {
  FakeClock clk;
  AutonomyController c(AutonomyMode::Supervised, clk.fn());
  // Each decision is queued before it is resolved, and both happen at the same clock reading, so a
  // whole batch leaves the window together.
  auto queue_and_resolve = [&](const std::string& id, bool ok) {
    HiveDecision d;
    d.decision_id = id;
    c.request_approval(d);
    if (ok) c.approve(id);
    else c.reject(id, "no");
  };
  // Three old rejections that fall out of the window before the approvals do.
  for (int i = 0; i < 3; ++i) queue_and_resolve("old" + std::to_string(i), false);
  *clk.t += 10 * kDay;
  for (int i = 0; i < 10; ++i) queue_and_resolve("new" + std::to_string(i), true);
  // The rate of about 0.77 is too low to graduate, although the ten newest decisions were all
  // approved.
  EXPECT_FALSE(c.evaluate_graduation(0, 1.0, 0, 0, 0).has_value());  // 10 / 13
  *clk.t += 18 * kDay;  // the rejections are exactly 28 days old
  // As with acceptance, the cutoff itself is inside the window: 10 + 18 days still counts all 13,
  // and one more second leaves the ten approvals, now 18 days old.
  EXPECT_EQ(c.status().approval_28d.count, 13u);
  *clk.t += 1.0;
  auto s = c.status();
  EXPECT_EQ(s.approval_28d.count, 10u);
  EXPECT_EQ(s.approval_28d.rate, 1.0);
  // Despite its name this total includes rejections: 10 approved and 3 rejected.
  EXPECT_EQ(s.total_approvals, 13u);
  EXPECT_EQ(c.evaluate_graduation(0, 1.0, 0, 0, 0), AutonomyMode::Autonomous);
}

TEST(HiveAutonomy, StatusMeasuresTimeInMode) {
  FakeClock clk;
  AutonomyController c(AutonomyMode::Observe, clk.fn());
  *clk.t += 120.0;
  EXPECT_EQ(c.status().time_in_mode, 120.0);
  c.set_mode(AutonomyMode::Observe);  // same mode: the clock restarts anyway
  *clk.t += 5.0;
  // Without the restart this would read 125.
  EXPECT_EQ(c.status().time_in_mode, 5.0);
}

TEST(HiveAutonomy, ExpiryUsesTheDecisionsOwnTimestamp) {
  FakeClock clk;
  AutonomyController c(AutonomyMode::Observe, clk.fn());
  HiveDecision a, b;
  a.decision_id = "a";
  a.timestamp = *clk.t - 60.0;
  b.decision_id = "b";
  b.timestamp = *clk.t - 59.0;
  c.request_approval(a);
  c.request_approval(b);
  EXPECT_EQ(c.expire_stale(60.0), 0u);  // cutoff equals a's time stamp: strictly older only
  // With a cutoff 59.5 seconds back, a at 60 seconds is older and goes, while b at 59 stays. Ages
  // counted from request_approval would be 0 for both, and nothing would expire.
  EXPECT_EQ(c.expire_stale(59.5), 1u);
  ASSERT_EQ(c.pending().size(), 1u);
  EXPECT_EQ(c.pending()[0].decision_id, "b");
}

TEST(HiveAutonomy, AFailureInsideTheLockPoisonsTheController) {
  auto t = std::make_shared<double>(100.0);
  auto fail = std::make_shared<bool>(false);
  AutonomyController c(AutonomyMode::Observe, [t, fail] {
    if (*fail) throw std::runtime_error("clock broke");
    return *t;
  });
  c.record_suggestion("s");
  *fail = true;
  // The clock's own exception reaches the caller; only later calls see vt::Panic.
  EXPECT_THROW(c.record_suggestion("s"), std::runtime_error);
  *fail = false;
  // The clock works again by now, so the panic comes from the earlier failure and not from a new
  // one.
  EXPECT_THROW(c.status(), vt::Panic);
  EXPECT_THROW(c.check_permission(DecisionType::PauseAgent, 0.0), vt::Panic);
}
