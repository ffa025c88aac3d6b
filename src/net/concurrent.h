#pragma once
// Running blocking network work side by side, and bounding it in time.
//
// A blocking call (a connector operation) parks its thread at every network wait,
// so work for several venues, or several requests of one venue, runs concurrently
// only on several threads. run_concurrently starts them for one call and joins
// them before it returns. A CallDeadline bounds every request that a thread sends
// while it is in force, whatever the client's own time-out: the caller of a
// cancel-all across venues learns by then what each venue did.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace vt::net {

using SteadyTime = std::chrono::steady_clock::time_point;

// While alive, every request that this thread sends through an HttpClient ends by
// `at` at the latest (a Timeout error, as when the client's own limit passes), and a
// request sent after `at` fails at once with that error. Scopes nest; the earlier
// deadline holds. The threads that run_concurrently starts inherit the deadline of
// the thread that called it.
class CallDeadline {
 public:
  explicit CallDeadline(SteadyTime at);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

 private:
  std::optional<SteadyTime> outer_;
};

// The deadline in force on this thread, if any.
std::optional<SteadyTime> call_deadline();

// While alive, the side work of this thread's call should end by `at` at the latest: work
// that the call may leave to a later one, such as the look-ups a fill poll makes beside
// its fill listing. It bounds nothing by itself: the code doing such work bounds its
// requests by side_deadline() (a CallDeadline of it), while the call's main requests (the
// listing's pages) are bounded by their time-out and the CallDeadline only. Scopes nest;
// the earlier deadline holds. The threads that run_concurrently starts inherit it.
class SideDeadline {
 public:
  explicit SideDeadline(SteadyTime at);
  ~SideDeadline();
  SideDeadline(const SideDeadline&) = delete;
  SideDeadline& operator=(const SideDeadline&) = delete;

 private:
  std::optional<SteadyTime> outer_;
};

// The side deadline in force on this thread, if any.
std::optional<SteadyTime> side_deadline();

// Runs task(i) for every i in [0, n) on threads started for the purpose, at most
// `width` at a time (at least one), and returns once every task has ended. A task
// that throws ends only itself; the first exception (by index) is rethrown after
// all have ended. When a thread cannot be started, the remaining tasks run on the
// threads already started (or on the calling thread when there is none). The
// threads work for the caller's call (util/interrupt.h): a signal or interpreter
// exit that ends the caller's waiting ends theirs too.
//
// `overdue`, when given, runs once on the calling thread if tasks are still
// running at `overdue_at`; it should make them end (abort what they wait on).
// The wait for the tasks then goes on.
void run_concurrently(std::size_t n, std::size_t width, const std::function<void(std::size_t)>& task,
                      std::optional<SteadyTime> overdue_at = std::nullopt,
                      const std::function<void()>& overdue = nullptr);

// Runs `here` on the calling thread while `beside` runs on a thread started for it (as a
// task of run_concurrently: under the caller's deadline, working for its call), and returns
// once both have ended; the first exception, `here`'s first, is rethrown after both. For a
// caller whose own part must wait on its own thread: a wait there gives up what that thread
// holds (the interpreter lock of a call that holds it), which a helper thread cannot. When
// no thread can be started, `beside` runs after `here` on the calling thread.
void run_beside(const std::function<void()>& here, const std::function<void()>& beside);

}  // namespace vt::net
