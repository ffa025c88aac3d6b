#include "util/interrupt.h"

#include <atomic>

namespace vt::interrupt {

namespace {
std::atomic<SignalCheck> g_check{nullptr};
std::atomic<bool> g_exiting{false};

struct ThreadState {
  uint32_t depth = 0;  // nested calls in progress
  Reason reason = Reason::None;
  bool exit_thread = false;
};
thread_local ThreadState tl;
}  // namespace

void set_signal_check(SignalCheck check) { g_check.store(check); }

CallScope::CallScope() noexcept { ++tl.depth; }

CallScope::~CallScope() {
  if (--tl.depth == 0) tl.reason = Reason::None;
}

Reason current() noexcept { return tl.reason; }

const char* describe(Reason reason) noexcept {
  switch (reason) {
    case Reason::Signal: return "interrupted by a signal";
    case Reason::Exit: return "interrupted: the interpreter is exiting";
    case Reason::None: break;
  }
  return "";
}

Wait::Wait() noexcept : next_signal_check_(std::chrono::steady_clock::now() + kSlice) {}

Reason Wait::check() {
  ThreadState& t = tl;
  if (t.depth == 0) return Reason::None;
  if (t.reason != Reason::None) return t.reason;
  if (g_exiting.load(std::memory_order_relaxed) && !t.exit_thread) return t.reason = Reason::Exit;
  auto now = std::chrono::steady_clock::now();
  if (now < next_signal_check_) return Reason::None;
  next_signal_check_ = now + kSlice;
  SignalCheck check = g_check.load(std::memory_order_relaxed);
  if (check && check()) t.reason = Reason::Signal;
  return t.reason;
}

void begin_exit() noexcept {
  if (g_exiting.exchange(true)) return;
  tl.exit_thread = true;
}

bool exit_begun() noexcept { return g_exiting.load(std::memory_order_relaxed); }

bool on_exit_thread() noexcept { return tl.exit_thread; }

}  // namespace vt::interrupt
