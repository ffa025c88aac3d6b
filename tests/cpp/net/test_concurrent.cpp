#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/concurrent.h"
#include "net/fake_http.h"
#include "net/http.h"
#include "net/runtime.h"

using namespace vt::net;
using vt::test_support::FakeHttp;
using vt::test_support::Reply;
using namespace std::chrono_literals;

namespace {
using vt::test_support::get;

// Waits (up to a few seconds) until `count` reaches `target`; true when it did.
bool await_count(std::mutex& mu, std::condition_variable& cv, const int& count, int target) {
  std::unique_lock<std::mutex> lk(mu);
  return cv.wait_for(lk, 5s, [&] { return count >= target; });
}
}  // namespace

TEST(RunConcurrently, EveryTaskOnceAndAtMostWidthAtATime) {
  constexpr size_t kTasks = 10, kWidth = 4;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, active = 0, max_active = 0;
  std::vector<int> runs(kTasks, 0);
  std::vector<bool> met(kTasks, false);
  run_concurrently(kTasks, kWidth, [&](size_t i) {
    {
      std::lock_guard<std::mutex> lk(mu);
      ++runs[i];
      ++started;
      max_active = std::max(max_active, ++active);
    }
    cv.notify_all();
    // The first four can only all get past this when they run side by side.
    met[i] = await_count(mu, cv, started, int(std::min<size_t>(kTasks, (i / kWidth + 1) * kWidth)));
    std::lock_guard<std::mutex> lk(mu);
    --active;
  });
  EXPECT_EQ(runs, std::vector<int>(kTasks, 1));
  EXPECT_LE(max_active, int(kWidth));
  for (size_t i = 0; i < kWidth; ++i) EXPECT_TRUE(met[i]) << "task " << i << " ran alone";
}

TEST(RunConcurrently, AFailingTaskEndsOnlyItselfAndIsRethrownAfterAll) {
  std::atomic<int> done{0};
  auto run = [&] {
    run_concurrently(6, 3, [&](size_t i) {
      if (i == 1) throw std::runtime_error("one failed");
      if (i == 4) throw std::logic_error("another failed");
      std::this_thread::sleep_for(10ms);
      ++done;
    });
  };
  try {
    run();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "one failed");  // the first by index
  }
  EXPECT_EQ(done.load(), 4);
}

TEST(RunConcurrently, ThreadsInheritTheCallersDeadline) {
  EXPECT_FALSE(call_deadline().has_value());
  const SteadyTime at = std::chrono::steady_clock::now() + 1h;
  std::vector<std::optional<SteadyTime>> seen(3);
  {
    CallDeadline bound(at);
    {
      CallDeadline later(at + 1h);  // a later deadline inside does not extend it
      EXPECT_EQ(call_deadline(), at);
    }
    run_concurrently(3, 3, [&](size_t i) { seen[i] = call_deadline(); });
  }
  for (auto& s : seen) EXPECT_EQ(s, at);
  EXPECT_FALSE(call_deadline().has_value());
  run_concurrently(2, 2, [&](size_t i) { seen[i] = call_deadline(); });
  EXPECT_FALSE(seen[0].has_value());
}

// A side deadline bounds nothing by itself and leaves the call deadline as it is (and the
// other way round); it nests as a call deadline does, and the threads started for the call
// inherit both.
TEST(SideDeadline, ApartFromTheCallDeadlineNestedAndInherited) {
  const SteadyTime side_at = std::chrono::steady_clock::now() + 1h;
  const SteadyTime call_at = side_at + 1h;
  std::vector<std::pair<std::optional<SteadyTime>, std::optional<SteadyTime>>> seen(3);
  {
    SideDeadline side(side_at);
    EXPECT_FALSE(call_deadline().has_value());
    {
      SideDeadline later(side_at + 1h);
      EXPECT_EQ(side_deadline(), side_at);
      SideDeadline sooner(side_at - 1min);
      EXPECT_EQ(side_deadline(), side_at - 1min);
    }
    EXPECT_EQ(side_deadline(), side_at);
    CallDeadline call(call_at);
    EXPECT_EQ(side_deadline(), side_at);
    run_concurrently(3, 3, [&](size_t i) { seen[i] = {side_deadline(), call_deadline()}; });
  }
  for (auto& s : seen) EXPECT_EQ(s, std::make_pair(std::optional(side_at), std::optional(call_at)));
  EXPECT_FALSE(side_deadline().has_value());
  EXPECT_FALSE(call_deadline().has_value());
}

TEST(RunConcurrently, OverdueRunsOnceAndMayEndWhatHangs) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int overdue_calls = 0;
  run_concurrently(
      3, 3,
      [&](size_t) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return released; });  // hangs until the overdue hook frees it
      },
      std::chrono::steady_clock::now() + 20ms,
      [&] {
        ++overdue_calls;
        std::lock_guard<std::mutex> lk(mu);
        released = true;
        cv.notify_all();
      });
  EXPECT_EQ(overdue_calls, 1);

  // Tasks that end in time never see it.
  run_concurrently(
      2, 2, [](size_t) {}, std::chrono::steady_clock::now() + 1h, [&] { ++overdue_calls; });
  EXPECT_EQ(overdue_calls, 1);
}

// `here` on the calling thread, `beside` at the same time on another under the caller's
// deadline; both end before it returns, and a failure of either is rethrown after both.
TEST(RunBeside, HereOnTheCallersThreadBesideAtTheSameTime) {
  const auto me = std::this_thread::get_id();
  const SteadyTime at = std::chrono::steady_clock::now() + 1h;
  CallDeadline bound(at);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::thread::id here_on, beside_on;
  std::optional<SteadyTime> beside_deadline;
  bool here_met = false, beside_met = false;
  auto meet = [&](std::thread::id& on, bool& met) {
    on = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lk(mu);
      ++started;
    }
    cv.notify_all();
    met = await_count(mu, cv, started, 2);  // only when both run at once
  };
  run_beside([&] { meet(here_on, here_met); },
             [&] {
               beside_deadline = call_deadline();
               meet(beside_on, beside_met);
             });
  EXPECT_EQ(here_on, me);
  EXPECT_NE(beside_on, me);
  EXPECT_TRUE(here_met && beside_met);
  EXPECT_EQ(beside_deadline, at);
  std::atomic<bool> beside_ran{false};
  EXPECT_THROW(run_beside([] { throw std::runtime_error("here"); }, [&] { beside_ran = true; }), std::runtime_error);
  EXPECT_TRUE(beside_ran);
  bool here_ran = false;
  EXPECT_THROW(run_beside([&] { here_ran = true; }, [] { throw std::logic_error("beside"); }), std::logic_error);
  EXPECT_TRUE(here_ran);
}

TEST(CallDeadline, CutsARequestShortAndRefusesOnesSentAfterIt) {
  FakeHttp fake;
  fake.route("GET /hang", {Reply{200, "late", {}, 5000}});
  fake.route("GET /ok", {Reply{200, "fine"}});
  auto rt = Runtime::create(2);
  HttpClient client(rt);  // its own limit is 30 s: the server's 5 s would be waited out
  {
    CallDeadline bound(std::chrono::steady_clock::now() + 200ms);
    HttpResult r = client.send(get(fake.url("/hang")));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, HttpError::Kind::Timeout);
    EXPECT_EQ(fake.count("GET /hang"), 1u);
    r = client.send(get(fake.url("/ok")));  // the deadline has passed: nothing is sent
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, HttpError::Kind::Timeout);
    EXPECT_EQ(r.error.message, "the call's deadline has passed");
    EXPECT_EQ(fake.count("GET /ok"), 0u);
  }
  HttpResult r = client.send(get(fake.url("/ok")));  // out of the scope: no bound
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->body, "fine");
}
