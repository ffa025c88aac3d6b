#include "util/interrupt.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vt::interrupt {

namespace detail {
constinit thread_local ThreadCalls tl_calls __attribute__((tls_model("initial-exec")));
}  // namespace detail

namespace {
std::atomic<SignalCheck> g_check{nullptr};
std::atomic<SignalPeek> g_peek{nullptr};
std::atomic<bool> g_exiting{false};
// Until when (steady clock, in its ticks) a request already sent may wait for its answer
// at exit (exit_grace_over).
std::atomic<int64_t> g_exit_grace_until{0};
std::atomic<int64_t> g_call_waits{0};  // waits in progress that exit would end
std::atomic<BlockingEnter> g_enter{nullptr};
std::atomic<BlockingLeave> g_leave{nullptr};

using detail::tl_calls;
}  // namespace

void set_signal_check(SignalCheck check) { g_check.store(check); }

void set_signal_peek(SignalPeek peek) { g_peek.store(peek); }

Call* current_call() noexcept { return tl_calls.call; }

Adopt::Adopt(Call* call) noexcept : outer_(tl_calls.call) { tl_calls.call = call; }

Adopt::~Adopt() { tl_calls.call = outer_; }

Reason current() noexcept {
  Call* c = tl_calls.call;
  return c ? c->reason.load() : Reason::None;
}

const char* describe(Reason reason) noexcept {
  switch (reason) {
    case Reason::Signal: return "interrupted by a signal";
    case Reason::Exit: return "interrupted: the interpreter is exiting";
    case Reason::None: break;
  }
  return "";
}

Wait::Wait() noexcept : next_signal_check_(std::chrono::steady_clock::now() + kSlice) {
  Call* c = tl_calls.call;
  counted_ = c && !c->exit_thread.load(std::memory_order_relaxed);
  // Counted before its first check, which begin_exit orders against its own flag: a wait
  // that missed exit begun is one that begin_exit waits for.
  if (counted_) g_call_waits.fetch_add(1);
}

Wait::~Wait() {
  if (counted_) g_call_waits.fetch_sub(1, std::memory_order_release);
}

namespace {
// The check shared by waits and polls: on the call's own thread, with nothing marked
// yet, the embedding's signal check runs at most once per slice; otherwise the full
// check (the call's mark, interpreter exit).
Reason sliced_check(std::chrono::steady_clock::time_point& next_signal_check) {
  Call* c = tl_calls.call;
  if (!c) return Reason::None;
  if (c == &tl_calls.own && c->reason.load(std::memory_order_relaxed) == Reason::None &&
      !g_exiting.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now < next_signal_check) return Reason::None;
    next_signal_check = now + kSlice;
  }
  return check_now();
}
}  // namespace

Reason Wait::check() { return sliced_check(next_signal_check_); }

Reason check_now(bool run_handlers) noexcept {
  Call* c = tl_calls.call;
  if (!c) return Reason::None;
  Reason r = c->reason.load(std::memory_order_relaxed);
  if (r != Reason::None) return r;
  if (g_exiting.load() && !c->exit_thread.load(std::memory_order_relaxed)) {
    c->reason.store(Reason::Exit);
    return Reason::Exit;
  }
  if (c != &tl_calls.own) return Reason::None;  // a helper: the call's own thread checks for signals
  SignalCheck check = run_handlers ? g_check.load(std::memory_order_relaxed) : g_peek.load(std::memory_order_relaxed);
  if (check && check()) c->reason.store(Reason::Signal);
  return c->reason.load();
}

void Poll::refill() {
  left_ = kBudget;
  // Outside any call nothing can end the computation: skip even the clock.
  if (!tl_calls.call) return;
  const Reason r = sliced_check(next_signal_check_);
  if (r != Reason::None) throw Interrupted(r);
}

void set_blocking_hooks(BlockingEnter enter, BlockingLeave leave) {
  g_leave.store(leave);
  g_enter.store(enter);
}

Blocking::Blocking() noexcept {
  BlockingEnter enter = g_enter.load(std::memory_order_relaxed);
  held_ = enter ? enter() : nullptr;
}

Blocking::~Blocking() {
  if (!held_) return;
  if (BlockingLeave leave = g_leave.load(std::memory_order_relaxed)) leave(held_);
}

void begin_exit(std::chrono::milliseconds settle) noexcept {
  const auto now = std::chrono::steady_clock::now();
  const auto until = now + settle;
  if (g_exiting.load()) return;
  // Two slices short of the settle: a wait given the grace notices its end within a
  // slice and is over before the settle is.
  const auto grace = std::max<std::chrono::milliseconds>(settle - 2 * kSlice, std::chrono::milliseconds(0));
  g_exit_grace_until.store((now + grace).time_since_epoch().count());
  if (g_exiting.exchange(true)) return;
  tl_calls.own.exit_thread.store(true);
  // Every such wait notices within a slice; the calls then end their steps without waiting.
  while (g_call_waits.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Sequentially consistent: the embedding orders its own announcements against it (the
// Python module's retake of the interpreter lock, py/bind.h).
bool exit_begun() noexcept { return g_exiting.load(); }

bool exit_grace_over() noexcept {
  if (!g_exiting.load()) return false;
  return std::chrono::steady_clock::now().time_since_epoch().count() >= g_exit_grace_until.load();
}

bool on_exit_thread() noexcept { return tl_calls.own.exit_thread.load(std::memory_order_relaxed); }

}  // namespace vt::interrupt
