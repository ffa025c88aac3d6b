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
}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> threads;

  std::atomic<bool> stopping{false};
  std::mutex mu;  // sleepers and hooks
  std::condition_variable cv;
  uint64_t next_hook = 1;
  std::map<uint64_t, std::function<void()>> hooks;

  void run_worker() {
    tl_worker = this;
    // A handler that throws must not take the worker down with it.
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        VT_ERROR(kTarget, "runtime task failed", log::kv("error", e.what()));
      } catch (...) {
        VT_ERROR(kTarget, "runtime task failed", log::kv("error", "unknown exception"));
      }
    }
    tl_worker = nullptr;
  }
};

std::shared_ptr<Runtime> Runtime::create(unsigned workers) {
  return std::shared_ptr<Runtime>(new Runtime(workers));
}

Runtime::Runtime(unsigned workers) : impl_(std::make_shared<Impl>()) {
  if (workers == 0) workers = 1;
  try {
    for (unsigned i = 0; i < workers; ++i) {
      impl_->threads.emplace_back([impl = impl_] { impl->run_worker(); });
    }
  } catch (...) {
    impl_->work.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  shutdown();
  impl_->work.reset();
  impl_->io.stop();
  if (on_worker()) {
    // A worker cannot join itself; the workers keep the shared state alive and
    // leave the stopped loop on their own.
    for (auto& t : impl_->threads) t.detach();
  } else {
    for (auto& t : impl_->threads) t.join();
  }
}

bool Runtime::on_worker() const { return tl_worker == impl_.get(); }

bool on_runtime_worker() { return tl_worker != nullptr; }

void Runtime::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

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

asio::io_context& io(Runtime& runtime) { return runtime.impl().io; }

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
  bool fired = false;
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
    impl_->fired = true;
    for (auto* t : impl_->waiting) t->cancel();
    callbacks.swap(impl_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

uint64_t StopSignal::on_fire(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    if (!impl_->fired) {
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

bool StopSignal::fired() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->fired;
}

asio::awaitable<bool> StopSignal::wait_for(std::chrono::milliseconds duration) {
  auto keep = impl_;  // the signal may be released while a task waits on it
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&](auto handler) {
        std::lock_guard<std::mutex> lk(keep->mu);
        if (keep->fired) {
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
    fired = keep->fired;
  }
  co_return !fired && !ec;
}

}  // namespace vt::net
