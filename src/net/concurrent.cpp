#include "net/concurrent.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "util/interrupt.h"

namespace vt::net {

namespace {
thread_local std::optional<SteadyTime> t_deadline;
}  // namespace

CallDeadline::CallDeadline(SteadyTime at) : outer_(t_deadline) {
  if (!t_deadline || at < *t_deadline) t_deadline = at;
}

CallDeadline::~CallDeadline() { t_deadline = outer_; }

std::optional<SteadyTime> call_deadline() { return t_deadline; }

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
    const std::optional<SteadyTime> deadline = t_deadline;
    interrupt::Call* call = interrupt::current_call();
    threads.reserve(width);
    for (std::size_t k = 0; k < width; ++k) {
      try {
        threads.emplace_back([&, deadline, call] {
          t_deadline = deadline;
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
    helper = std::thread([&, deadline = t_deadline, call = interrupt::current_call()] {
      t_deadline = deadline;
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
