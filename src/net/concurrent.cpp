#include "net/concurrent.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/interrupt.h"

namespace vt::net {

namespace {
// A thread's two deadlines, as clock ticks (kNone: none), in as little thread-local room
// as one optional time would take: the library keeps its thread-locals small (its whole
// TLS segment must fit a dlopen's static TLS surplus).
constexpr SteadyTime::rep kNone = std::numeric_limits<SteadyTime::rep>::max();
struct Deadlines {
  SteadyTime::rep call = kNone;
  SteadyTime::rep side = kNone;
};
thread_local Deadlines t_deadlines;

std::optional<SteadyTime> as_time(SteadyTime::rep ticks) {
  if (ticks == kNone) return std::nullopt;
  return SteadyTime(SteadyTime::duration(ticks));
}

// `slot` takes `at` when it is sooner; returns what it held.
std::optional<SteadyTime> take_sooner(SteadyTime::rep& slot, SteadyTime at) {
  const std::optional<SteadyTime> outer = as_time(slot);
  const SteadyTime::rep ticks = std::min(at.time_since_epoch().count(), kNone - 1);
  if (ticks < slot) slot = ticks;
  return outer;
}

SteadyTime::rep ticks_of(const std::optional<SteadyTime>& t) { return t ? t->time_since_epoch().count() : kNone; }
}  // namespace

CallDeadline::CallDeadline(SteadyTime at) : outer_(take_sooner(t_deadlines.call, at)) {}

CallDeadline::~CallDeadline() { t_deadlines.call = ticks_of(outer_); }

std::optional<SteadyTime> call_deadline() { return as_time(t_deadlines.call); }

SideDeadline::SideDeadline(SteadyTime at) : outer_(take_sooner(t_deadlines.side, at)) {}

SideDeadline::~SideDeadline() { t_deadlines.side = ticks_of(outer_); }

std::optional<SteadyTime> side_deadline() { return as_time(t_deadlines.side); }

void run_concurrently(std::size_t n, std::size_t width, const std::function<void(std::size_t)>& task,
                      std::optional<SteadyTime> overdue_at, const std::function<void()>& overdue) {
  if (n == 0) return;
  std::vector<std::exception_ptr> errors(n);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0;
  std::size_t ended = 0;

  auto run_queue = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (next >= n) return;
        i = next++;
      }
      try {
        task(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        ++ended;
      }
      cv.notify_all();
    }
  };

  const bool watched = overdue_at.has_value() && overdue;
  width = std::max<std::size_t>(1, std::min(width, n));
  std::vector<std::thread> threads;
  if (width > 1 || watched) {
    const Deadlines deadline = t_deadlines;
    interrupt::Call* call = interrupt::current_call();
    threads.reserve(width);
    for (std::size_t k = 0; k < width; ++k) {
      try {
        threads.emplace_back([&, deadline, call] {
          t_deadlines = deadline;
          interrupt::Adopt adopt(call);
          run_queue();
        });
      } catch (const std::system_error&) {
        break;  // the threads already started take the remaining tasks
      }
    }
  }
  if (threads.empty()) {
    run_queue();
  } else {
    // The wait is one of the call's (util/interrupt.h): a signal or interpreter exit
    // marks the call, and the tasks, working for it, end their own waits at once.
    interrupt::Wait wait;
    bool overdue_ran = !watched;
    std::unique_lock<std::mutex> lk(mu);
    while (ended != n) {
      SteadyTime until = std::chrono::steady_clock::now() + interrupt::kSlice;
      if (!overdue_ran && *overdue_at < until) until = *overdue_at;
      if (cv.wait_until(lk, until, [&] { return ended == n; })) break;
      lk.unlock();
      if (!overdue_ran && std::chrono::steady_clock::now() >= *overdue_at) {
        overdue_ran = true;
        overdue();
      }
      wait.check();
      lk.lock();
    }
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

void run_beside(const std::function<void()>& here, const std::function<void()>& beside) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::exception_ptr beside_failed;
  std::thread helper;
  try {
    helper = std::thread([&, deadline = t_deadlines, call = interrupt::current_call()] {
      t_deadlines = deadline;
      interrupt::Adopt adopt(call);
      try {
        beside();
      } catch (...) {
        beside_failed = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lk(mu);
        ended = true;
      }
      cv.notify_all();
    });
  } catch (const std::system_error&) {
    here();
    beside();
    return;
  }
  std::exception_ptr here_failed;
  try {
    here();
  } catch (...) {
    here_failed = std::current_exception();
  }
  {
    // As run_concurrently's: a signal or interpreter exit marks the call, and the helper,
    // working for it, ends its own waits at once.
    interrupt::Wait wait;
    std::unique_lock<std::mutex> lk(mu);
    while (!ended) {
      if (cv.wait_for(lk, interrupt::kSlice, [&] { return ended; })) break;
      lk.unlock();
      wait.check();
      lk.lock();
    }
  }
  helper.join();
  if (here_failed) std::rethrow_exception(here_failed);
  if (beside_failed) std::rethrow_exception(beside_failed);
}

}  // namespace vt::net
