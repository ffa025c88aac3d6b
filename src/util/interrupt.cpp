#include "util/interrupt.h"

#include <atomic>
#include <thread>

namespace vt::interrupt {

struct Call {
  std::atomic<Reason> reason{Reason::None};
  std::atomic<bool> exit_thread{false};  // the call running the interpreter's exit
};

namespace {
std::atomic<SignalCheck> g_check{nullptr};
std::atomic<bool> g_exiting{false};
std::atomic<int64_t> g_call_waits{0};  // waits in progress that exit would end

thread_local Call tl_own;              // this thread's own calls
thread_local uint32_t tl_depth = 0;    // nested CallScopes
thread_local Call* tl_call = nullptr;  // the call this thread works for
}  // namespace

void set_signal_check(SignalCheck check) { g_check.store(check); }

CallScope::CallScope() noexcept {
  if (tl_depth++ == 0 && !tl_call) tl_call = &tl_own;
}

CallScope::~CallScope() {
  if (--tl_depth == 0 && tl_call == &tl_own) {
    tl_own.reason.store(Reason::None);
    tl_call = nullptr;
  }
}

Call* current_call() noexcept { return tl_call; }

Adopt::Adopt(Call* call) noexcept : outer_(tl_call) { tl_call = call; }

Adopt::~Adopt() { tl_call = outer_; }

Reason current() noexcept { return tl_call ? tl_call->reason.load() : Reason::None; }

const char* describe(Reason reason) noexcept {
  switch (reason) {
    case Reason::Signal: return "interrupted by a signal";
    case Reason::Exit: return "interrupted: the interpreter is exiting";
    case Reason::None: break;
  }
  return "";
}

Wait::Wait() noexcept : next_signal_check_(std::chrono::steady_clock::now() + kSlice) {
  Call* c = tl_call;
  counted_ = c && !c->exit_thread.load(std::memory_order_relaxed);
  if (counted_) g_call_waits.fetch_add(1, std::memory_order_relaxed);
}

Wait::~Wait() {
  if (counted_) g_call_waits.fetch_sub(1, std::memory_order_release);
}

namespace {
// The check shared by waits and polls: the call's mark, interpreter exit, then (on
// the call's own thread, once per slice) the embedding's signal check.
Reason check_call(std::chrono::steady_clock::time_point& next_signal_check) {
  Call* c = tl_call;
  if (!c) return Reason::None;
  Reason r = c->reason.load(std::memory_order_relaxed);
  if (r != Reason::None) return r;
  if (g_exiting.load(std::memory_order_relaxed) && !c->exit_thread.load(std::memory_order_relaxed)) {
    c->reason.store(Reason::Exit);
    return Reason::Exit;
  }
  if (c != &tl_own) return Reason::None;  // a helper: the call's own thread checks for signals
  auto now = std::chrono::steady_clock::now();
  if (now < next_signal_check) return Reason::None;
  next_signal_check = now + kSlice;
  SignalCheck check = g_check.load(std::memory_order_relaxed);
  if (check && check()) c->reason.store(Reason::Signal);
  return c->reason.load();
}
}  // namespace

Reason Wait::check() { return check_call(next_signal_check_); }

void Poll::refill() {
  left_ = kBudget;
  // Outside any call nothing can end the computation: skip even the clock.
  if (!tl_call) return;
  const Reason r = check_call(next_signal_check_);
  if (r != Reason::None) throw Interrupted(r);
}

void begin_exit(std::chrono::milliseconds settle) noexcept {
  if (g_exiting.exchange(true)) return;
  tl_own.exit_thread.store(true);
  // Every such wait notices within a slice; the calls then end their steps without waiting.
  auto until = std::chrono::steady_clock::now() + settle;
  while (g_call_waits.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool exit_begun() noexcept { return g_exiting.load(std::memory_order_relaxed); }

bool on_exit_thread() noexcept { return tl_own.exit_thread.load(std::memory_order_relaxed); }

}  // namespace vt::interrupt
