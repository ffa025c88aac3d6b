#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "net/runtime_asio.h"
#include "util/interrupt.h"
#include "util/log.h"

namespace vt::net {

namespace {
constexpr const char* kTarget = "_vantrel::runtime";
std::atomic<double> g_wait_scale{1.0};
// The runtime whose worker this thread is (null on every other thread).
thread_local const Runtime::Impl* tl_worker = nullptr;
// The event loop this worker thread runs.
thread_local asio::io_context* tl_loop = nullptr;
}  // namespace

struct Runtime::Impl {
  // One event loop per worker thread, run by that thread alone: whatever is bound to
  // a loop (a task, a connection, a client's strand) runs on one thread from start
  // to end, and work posted from that thread for that loop needs no wake-up of
  // another thread.
  struct Loop {
    asio::io_context io{1};  // concurrency hint: one thread runs it
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<unsigned> turn{0};  // the loop of the next work started off the workers

  std::atomic<bool> stopping{false};
  std::mutex mu;  // sleepers and hooks
  std::condition_variable cv;
  uint64_t next_hook = 1;
  std::map<uint64_t, std::function<void()>> hooks;

  void run_worker(Loop& loop) {
    tl_worker = this;
    tl_loop = &loop.io;
    // A handler that throws must not take the worker down with it.
    for (;;) {
      try {
        loop.io.run();
        break;
      } catch (const std::exception& e) {
        VT_ERROR(kTarget, "runtime task failed", log::kv("error", e.what()));
      } catch (...) {
        VT_ERROR(kTarget, "runtime task failed", log::kv("error", "unknown exception"));
      }
    }
    tl_loop = nullptr;
    tl_worker = nullptr;
  }

  asio::io_context* own_loop() const { return tl_worker == this ? tl_loop : nullptr; }
  asio::io_context& pick() {
    if (asio::io_context* mine = own_loop()) return *mine;
    return loops[turn.fetch_add(1, std::memory_order_relaxed) % loops.size()]->io;
  }
  void stop_loops() {
    for (auto& l : loops) {
      l->work.reset();
      l->io.stop();
    }
  }
};

std::shared_ptr<Runtime> Runtime::create(unsigned workers) {
  return std::shared_ptr<Runtime>(new Runtime(workers));
}

Runtime::Runtime(unsigned workers) : impl_(std::make_shared<Impl>()) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
  try {
    for (auto& loop : impl_->loops) {
      loop->thread = std::thread([impl = impl_, l = loop.get()] { impl->run_worker(*l); });
    }
  } catch (...) {
    impl_->stop_loops();
    for (auto& l : impl_->loops)
      if (l->thread.joinable()) l->thread.join();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
  impl_->stop_loops();
  const bool mine = on_worker();
  for (auto& l : impl_->loops) {
    // A worker cannot join itself; the workers keep the shared state alive and
    // leave their stopped loops on their own.
    if (mine) l->thread.detach();
    else l->thread.join();
  }
}

bool Runtime::on_worker() const { return tl_worker == impl_.get(); }

bool on_runtime_worker() { return tl_worker != nullptr; }

void Runtime::post(std::function<void()> fn) { asio::post(impl_->pick(), std::move(fn)); }

bool Runtime::sleep_for(std::chrono::milliseconds duration) {
  if (on_runtime_worker()) throw std::logic_error("Runtime::sleep_for: a blocking wait on a runtime worker thread");
  auto deadline = std::chrono::steady_clock::now() + scaled(duration);
  interrupt::Wait wait;
  for (;;) {
    // Asked without the lock: the check may take the interpreter's lock.
    if (wait.check() != interrupt::Reason::None) return false;
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (impl_->stopping.load()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    impl_->cv.wait_until(lk, std::min(deadline, now + interrupt::kSlice), [&] { return impl_->stopping.load(); });
  }
}

void Runtime::shutdown() {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->stopping.exchange(true)) return;
    hooks.swap(impl_->hooks);
  }
  impl_->cv.notify_all();
  for (auto& [id, fn] : hooks) {
    try {
      fn();
    } catch (const std::exception& e) {
      VT_ERROR(kTarget, "runtime shutdown hook failed", log::kv("error", e.what()));
    }
  }
}

bool Runtime::stopping() const { return impl_->stopping.load(); }

uint64_t add_shutdown_hook(Runtime& runtime, std::function<void()> fn) {
  Runtime::Impl& im = runtime.impl();
  {
    std::lock_guard<std::mutex> lk(im.mu);
    if (!im.stopping.load()) {
      uint64_t id = im.next_hook++;
      im.hooks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void remove_shutdown_hook(Runtime& runtime, uint64_t id) {
  if (id == 0) return;
  Runtime::Impl& im = runtime.impl();
  std::lock_guard<std::mutex> lk(im.mu);
  im.hooks.erase(id);
}

asio::io_context& io(Runtime& runtime) { return runtime.impl().pick(); }

asio::io_context* current_loop(Runtime& runtime) { return runtime.impl().own_loop(); }

bool owns_loop(Runtime& runtime, const asio::execution_context& context) {
  for (const auto& l : runtime.impl().loops)
    if (&l->io == &context) return true;
  return false;
}

void set_wait_scale(double scale) {
  if (!(scale >= 0.0) || !std::isfinite(scale)) throw std::invalid_argument("wait scale must be finite and >= 0");
  g_wait_scale.store(scale);
}
double wait_scale() { return g_wait_scale.load(); }

std::chrono::milliseconds scaled(std::chrono::milliseconds d) {
  double ms = double(d.count()) * wait_scale();
  if (!(ms > 0.0)) return std::chrono::milliseconds(0);
  if (ms > 1e15) ms = 1e15;
  return std::chrono::milliseconds(int64_t(std::llround(ms)));
}

// ---------------------------------------------------------------------------
// StopSignal

struct StopSignal::Impl {
  std::mutex mu;
  // Set under `mu`, read without it (feed tasks ask at every message).
  std::atomic<bool> fired{false};
  // Timers of the waits in progress; touched only under `mu`.
  std::vector<asio::steady_timer*> waiting;
  uint64_t next_cb = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t hook = 0;
  Runtime* runtime = nullptr;
};

std::shared_ptr<StopSignal> StopSignal::create(Runtime& runtime) {
  auto s = std::shared_ptr<StopSignal>(new StopSignal());
  s->impl_ = std::make_shared<Impl>();
  s->impl_->runtime = &runtime;
  std::weak_ptr<StopSignal> weak = s;
  s->impl_->hook = add_shutdown_hook(runtime, [weak] {
    if (auto sig = weak.lock()) sig->fire();
  });
  return s;
}

StopSignal::~StopSignal() {
  if (impl_ && impl_->runtime && impl_->hook) remove_shutdown_hook(*impl_->runtime, impl_->hook);
}

void StopSignal::fire() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->fired.store(true, std::memory_order_release);
    for (auto* t : impl_->waiting) t->cancel();
    callbacks.swap(impl_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

uint64_t StopSignal::on_fire(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->fired.load(std::memory_order_relaxed)) {
      uint64_t id = impl_->next_cb++;
      impl_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void StopSignal::remove_on_fire(uint64_t id) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->callbacks.erase(id);
}

bool StopSignal::fired() const { return impl_->fired.load(std::memory_order_acquire); }

asio::awaitable<bool> StopSignal::wait_for(std::chrono::milliseconds duration) {
  auto keep = impl_;  // the signal may be released while a task waits on it
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard<std::mutex> lk(keep->mu);
        if (keep->fired.load(std::memory_order_relaxed)) {
          auto hex = asio::get_associated_executor(handler, ex);
          asio::post(hex, [h = std::move(handler)]() mutable { h(boost::system::error_code(asio::error::operation_aborted)); });
          return;
        }
        timer.expires_after(scaled(duration));
        keep->waiting.push_back(&timer);
        timer.async_wait(std::move(handler));
      },
      token);
  bool fired;
  {
    std::lock_guard<std::mutex> lk(keep->mu);
    std::erase(keep->waiting, &timer);
    fired = keep->fired.load(std::memory_order_relaxed);
  }
  co_return !fired && !ec;
}

}  // namespace vt::net
