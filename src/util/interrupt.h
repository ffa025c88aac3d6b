#pragma once
// Ending the core's blocking waits early.
//
// Every blocking wait of the core (an HTTP request driven on the calling thread, a
// back-off sleep, a wait on a runtime task) wakes at least once per slice and asks
// Wait::check whether to go on. Two things end such a wait, and only inside a call
// (the span marked by CallScope: the binding layer marks every entry from Python):
//
// - a signal: the embedding application installs a check (the Python module runs the
//   interpreter's pending signal handlers). When it reports one, the wait ends and the
//   thread's current call is marked interrupted: every later wait of that call ends
//   at once, so the call unwinds without sending anything more. The mark goes when
//   the outermost CallScope ends.
// - interpreter exit: begin_exit() ends the waits of every call in progress (within a
//   slice) and refuses the waits such calls begin afterwards. The thread that called
//   begin_exit (it runs the shutdown) and threads outside any call (runtime workers,
//   helpers of the shutdown) wait as usual.
//
// Waits outside any call (a release run by the garbage collector, for instance) are
// never ended by either. A helper thread that works for a call (Adopt) shares its
// fate: its waits end when the call's do.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/error.h"

namespace vt::interrupt {

enum class Reason : uint8_t { None, Signal, Exit };

// How long a wait may go without asking.
inline constexpr std::chrono::milliseconds kSlice{100};

// The check the embedding installs: true when a signal ended the current call (the
// check keeps what it needs to report it). It runs on the waiting thread, at most
// once per slice of a wait, and must be cheap on threads that cannot take signals.
using SignalCheck = bool (*)();
void set_signal_check(SignalCheck check);

// The embedding's look for a pending signal that runs nothing: true when one is
// pending, which stays pending for the embedding to handle when the call returns (the
// Python module: a Ctrl-C). For waits that hold locks which a signal handler's own
// calls would need (the store's).
using SignalPeek = bool (*)();
void set_signal_peek(SignalPeek peek);

// The interrupt state of one call, shared with the helper threads working for it.
struct Call {
  std::atomic<Reason> reason{Reason::None};
  std::atomic<bool> exit_thread{false};  // the call running the interpreter's exit
};

namespace detail {
// One thread's calls. Every entry from Python opens and closes a CallScope, so this
// is read and written on every call: it lives in static TLS (the initial-exec model),
// reached from the thread pointer at a fixed offset, not looked up through
// __tls_get_addr as a thread-local of a dlopen-ed library otherwise is. The loader
// then places the library's whole TLS segment in its static TLS surplus (glibc keeps
// about 1.5 KB for all the libraries loaded later that need it; a library that does not
// fit fails to load), which is why the library keeps its thread-locals small
// (tests/py/test_static_tls.py).
struct ThreadCalls {
  Call own;               // this thread's own calls
  uint32_t depth = 0;     // nested CallScopes
  Call* call = nullptr;   // the call this thread works for
};
extern constinit thread_local ThreadCalls tl_calls __attribute__((tls_model("initial-exec")));
}  // namespace detail

// Marks the current thread as running a call for the scope (nestable).
class CallScope {
 public:
  CallScope() noexcept {
    detail::ThreadCalls& t = detail::tl_calls;
    if (t.depth++ == 0 && !t.call) t.call = &t.own;
  }
  ~CallScope() {
    detail::ThreadCalls& t = detail::tl_calls;
    if (--t.depth == 0 && t.call == &t.own) {
      // Nothing works for the call any more: no other thread writes its reason now.
      if (t.own.reason.load(std::memory_order_relaxed) != Reason::None) t.own.reason.store(Reason::None);
      t.call = nullptr;
    }
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};

// The call this thread works for: its own inside a CallScope, or the one it adopted;
// null outside any.
Call* current_call() noexcept;

// Makes this (helper) thread work for `call` for the scope: its waits end when the
// call's waits do (a null call: waits that nothing ends). The call must outlive the
// scope; the signal check itself runs only on the call's own thread.
class Adopt {
 public:
  explicit Adopt(Call* call) noexcept;
  ~Adopt();
  Adopt(const Adopt&) = delete;
  Adopt& operator=(const Adopt&) = delete;

 private:
  Call* outer_;
};

// Why this thread's current call was interrupted (None when it was not).
Reason current() noexcept;
// "interrupted by a signal" / "interrupted: the interpreter is exiting" / "".
const char* describe(Reason reason) noexcept;

// One blocking wait. Build it as the wait starts (its first check may end the wait
// before anything is sent), then call check() at least once per slice.
class Wait {
 public:
  Wait() noexcept;
  ~Wait();
  Wait(const Wait&) = delete;
  Wait& operator=(const Wait&) = delete;
  Reason check();

 private:
  std::chrono::steady_clock::time_point next_signal_check_;
  bool counted_;  // a wait of a call that exit ends
};

// One check outside a Wait, for a wait that another library drives in steps of its
// own (the store's busy handler): the answer Wait::check gives, the embedding's
// signal check included, at every call. Call it at most about once per slice. With
// `run_handlers` false the signal peek stands in for the check: a signal found ends
// the call's waits as well, and its handler runs after the call.
Reason check_now(bool run_handlers = true) noexcept;

// What a thread gives up while it blocks, so that other threads can run meanwhile
// (the Python module: the interpreter lock, when this thread holds it). `enter`
// returns what `leave` takes back (null: nothing was given up).
using BlockingEnter = void* (*)();
using BlockingLeave = void (*)(void*);
void set_blocking_hooks(BlockingEnter enter, BlockingLeave leave);

// Gives up for the scope what the embedding holds for this thread. Only for a wait
// that holds no lock which a thread holding the interpreter lock may wait for
// without giving it up itself.
class Blocking {
 public:
  Blocking() noexcept;
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;

 private:
  void* held_;
};

// A long computation (an O(n^2) kernel, a simulation, a bootstrap, a batch run) asks
// at its loop heads whether to go on, so that a signal ends it within about a slice
// as it ends a wait. A poll is one subtraction from a budget of work; when the budget
// runs out the clock is read, and at most once per slice the signal check runs. When
// the call was interrupted the poll throws Interrupted: the computation unwinds, and
// it must leave its object as it was before the call (work on a copy, or roll back).
// Polls change no result: a computation that is not interrupted runs as without them.
struct Interrupted : RuntimeError {
  explicit Interrupted(Reason why) : RuntimeError(describe(why)), reason(why) {}
  Reason reason;
};

class Poll {
 public:
  // About how much work (inner-loop steps of a few operations each) may go between
  // two clock reads.
  static constexpr uint64_t kBudget = uint64_t(1) << 16;

  Poll() noexcept = default;
  Poll(const Poll&) = delete;
  Poll& operator=(const Poll&) = delete;
  // `work`: about how many inner-loop steps were done since the last poll.
  void operator()(uint64_t work = 1) {
    if (work < left_) [[likely]] {
      left_ -= work;
      return;
    }
    refill();
  }

 private:
  void refill();
  uint64_t left_ = kBudget;
  std::chrono::steady_clock::time_point next_signal_check_{};  // the first refill checks
};

// Interpreter exit begins (see above), then waits up to `settle` for the waits it
// ends to be over, so that their calls have reported how they ended before the
// shutdown goes on. Idempotent; the first caller's thread is the one that runs the
// shutdown.
void begin_exit(std::chrono::milliseconds settle = std::chrono::seconds(1)) noexcept;
bool exit_begun() noexcept;
// True once exit has begun and its grace is over (the settle of begin_exit less two
// slices). A wait that exit ends may go on until then when ending it would leave the
// shutdown guessing: a request that places or cancels an order, already sent
// (net/http.cpp), is given the grace to be answered, so that the venue has done what it
// asked before the shutdown's cancel-all.
bool exit_grace_over() noexcept;
// True on the thread that called begin_exit.
bool on_exit_thread() noexcept;

}  // namespace vt::interrupt
