#pragma once
// The runtime's event loop for the files that run tasks on it (feeds, collector
// loops) or drive sockets (the HTTP and WebSocket clients). Heavy: include it only
// from .cpp files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include "net/http.h"
#include "net/runtime.h"
#include "util/error.h"
#include "util/interrupt.h"

namespace vt::net {

namespace asio = boost::asio;

// The event loop for new work on `runtime`: the calling thread's own when it is a
// worker of this runtime (what a task starts stays on its thread), otherwise the
// next loop in turn. One thread runs each loop, so work bound to a loop's executor
// never runs on two threads at once, nor on another thread than the loop's.
asio::io_context& io(Runtime& runtime);
// The loop that the calling thread runs, when it is a worker of `runtime`; null
// on every other thread.
asio::io_context* current_loop(Runtime& runtime);
// Whether `context` is one of the event loops of `runtime`.
bool owns_loop(Runtime& runtime, const asio::execution_context& context);

// A stop flag that tasks wait on. fire() wakes every current and later wait; it is
// safe from any thread, any number of times.
// It also fires when the runtime shuts down.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  static std::shared_ptr<StopSignal> create(Runtime& runtime);
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void fire();
  bool fired() const;
  // Waits `duration` (scaled by wait_scale()); true when the time passed, false
  // when the signal fired (or had fired) first.
  asio::awaitable<bool> wait_for(std::chrono::milliseconds duration);
  // Runs `fn` once when the signal fires (at once when it has fired already), on
  // the firing thread; `fn` must not block. Returns an id for remove_on_fire
  // (0 when `fn` already ran).
  uint64_t on_fire(std::function<void()> fn);
  void remove_on_fire(uint64_t id);
  struct Impl;

 private:
  StopSignal() = default;
  std::shared_ptr<Impl> impl_;
};

// The awaitable form of HttpClient::send_async, for tasks on the runtime. The
// client must outlive the wait.
asio::awaitable<HttpResult> async_send(HttpClient& client, HttpRequest request);

// Runs `task` on the runtime and waits for it on the calling thread; returns its
// value or rethrows its exception. Refused (logic_error) on a runtime worker thread.
// The wait is ended like every blocking wait (util/interrupt.h): the runtime is then
// shut down, which aborts the task's transfers and fires its stop signals, and the
// task is waited for to its end. Use it only on a runtime of the call's own. A call
// interrupted already throws RuntimeError before the task starts.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> task) {
  if (on_runtime_worker()) throw std::logic_error("block_on: a blocking wait on a runtime worker thread");
  interrupt::Wait wait;
  if (interrupt::Reason why = wait.check(); why != interrupt::Reason::None) throw RuntimeError(interrupt::describe(why));
  auto done = asio::co_spawn(io(runtime), std::move(task), asio::use_future);
  while (done.wait_for(interrupt::kSlice) != std::future_status::ready) {
    if (wait.check() != interrupt::Reason::None) {
      runtime.shutdown();
      break;
    }
  }
  return done.get();
}

}  // namespace vt::net
