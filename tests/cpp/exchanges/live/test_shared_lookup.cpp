// Look-ups shared by the threads that ask at once: one request, its value kept; a
// failure reaches every waiter and is not kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exchanges/live/shared_lookup.h"
#include "trading/engine_error.h"

using vt::EngineError;
using vt::live::SharedLookup;
using vt::live::SharedLookups;

namespace {

// A fetch that blocks until released, counting its runs.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> runs{0};

  void wait() {
    ++runs;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Runs `ask` on 8 threads started together; the gate opens once all have started (and
// given the others a moment to reach the look-up: only how much overlaps depends on it).
template <class Ask>
std::vector<std::string> eight_at_once(Gate& gate, Ask ask) {
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < out.size(); ++i) threads.emplace_back([&, i] { out[i] = ask(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gate.release();
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace

TEST(SharedLookup, ThreadsAskingAtOnceShareOneFetch) {
  SharedLookups<int> lookups("test: look-up");
  Gate gate;
  auto got = eight_at_once(gate, [&] {
    return std::to_string(lookups.get("k", [&] {
      gate.wait();
      return 42;
    }));
  });
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ(got, std::vector<std::string>(8, "42"));
  EXPECT_EQ(lookups.kept("k"), 42);
  // Kept: later callers fetch nothing; another key has a look-up of its own.
  EXPECT_EQ(lookups.get("k", [] { return 7; }), 42);
  EXPECT_EQ(lookups.get("other", [] { return 7; }), 7);
}

TEST(SharedLookup, AFailureReachesEveryWaiterAndTheNextCallerAsksAgain) {
  SharedLookups<int> lookups("test: look-up");
  Gate gate;
  auto got = eight_at_once(gate, [&] {
    try {
      lookups.get("k", [&]() -> int {
        gate.wait();
        throw EngineError::exchange("venue down");
      });
      return std::string("no error");
    } catch (const EngineError& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(gate.runs, 1);
  EXPECT_EQ(got, std::vector<std::string>(8, "exchange error: venue down"));
  EXPECT_FALSE(lookups.kept("k"));
  EXPECT_EQ(lookups.get("k", [] { return 5; }), 5);
}

TEST(SharedLookup, RefreshReplacesTheKeptValueAndAFailedOneDropsIt) {
  SharedLookup<int> version("test: version look-up");
  EXPECT_EQ(version.get([] { return 2; }), 2);
  EXPECT_EQ(version.get([] { return 3; }), 2);
  EXPECT_EQ(version.refresh([] { return 1; }), 1);
  EXPECT_EQ(version.kept(), 1);
  EXPECT_THROW(version.refresh([]() -> int { throw EngineError::exchange("no answer"); }), EngineError);
  EXPECT_FALSE(version.kept());
  EXPECT_EQ(version.get([] { return 2; }), 2);
}
