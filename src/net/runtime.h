#pragma once
// The asynchronous runtime shared by the live connectors of one engine (and built
// likewise by the feed manager and the collector): two worker threads, which drive
// sockets and timers only. Each worker runs an event loop of its own; a task, a
// connection or a client is given one loop when it starts and stays on that
// thread, so its work never hops between the workers.
//
// Blocking callers (connector operations, module-level fetchers) run their request
// sequences on their own thread and park at each network wait until the runtime
// completes it; tasks (feeds, collector loops) run on the workers as coroutines.
// The event loop itself is reached through runtime_asio.h, which only the files
// that drive sockets or run tasks include (it pulls in Boost.Asio).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vt::net {

class Runtime {
 public:
  // Starts `workers` threads, each running an event loop of its own. Throws
  // std::system_error when a thread cannot be started.
  static std::shared_ptr<Runtime> create(unsigned workers = 2);
  // Stops the loop and joins the workers. Released by a worker thread (a task
  // holding the last handle), it stops the loop and detaches instead.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // True on one of this runtime's own worker threads. A blocking wait from such a
  // thread would deadlock the runtime; blocking entry points refuse it.
  bool on_worker() const;

  // Runs `fn` on a worker thread (the calling worker's own loop, when called on one).
  void post(std::function<void()> fn);

  // Waits `duration` (scaled by wait_scale()) on the calling thread. Returns false
  // early when the runtime shuts down or util/interrupt.h ends the wait (checked at
  // least every 100 ms). Refused (logic_error) on a worker thread.
  bool sleep_for(std::chrono::milliseconds duration);

  // Wakes every wait and aborts every transfer in flight with a shutdown error;
  // later waits return at once. Called by the owner before it lets go.
  void shutdown();
  bool stopping() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Runtime(unsigned workers);
  // Shared with the worker threads, so that a runtime released by one of its own
  // workers stays valid until every worker has left the loop.
  std::shared_ptr<Impl> impl_;
};

// True on a worker thread of any runtime. Blocking waits (HttpClient::send,
// Runtime::sleep_for, the connectors' blocking operations) refuse such threads.
bool on_runtime_worker();

// Registers `fn` to run once when `runtime` shuts down (at once, on this thread, when
// it already has). `fn` runs on the thread that calls shutdown() and must not block;
// it may capture only what outlives it or weak handles. Returns an id for
// remove_shutdown_hook (0 when `fn` already ran).
uint64_t add_shutdown_hook(Runtime& runtime, std::function<void()> fn);
void remove_shutdown_hook(Runtime& runtime, uint64_t id);

// Test-only: scales every back-off and poll wait of the runtimes, connectors and
// feeds (1.0 in production). The policies themselves are unchanged; only the clock
// they wait on runs faster.
void set_wait_scale(double scale);
double wait_scale();
// `d` scaled by wait_scale(), at least zero.
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

}  // namespace vt::net
