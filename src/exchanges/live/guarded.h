#pragma once
// A value behind a mutex of its own that marks itself poisoned when a failure
// unwinds through a holder. Unlike PoisonMutex (util/poison_lock.h), taking a
// poisoned cell still grants it and tells the taker, who decides whether to use
// the value anyway or to skip its work on it.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace vt::live {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    explicit Lock(Guarded& g) : g_(g), lk_(g.mu_), uncaught_(std::uncaught_exceptions()), poisoned_(g.poisoned_) {}
    ~Lock() {
      if (std::uncaught_exceptions() > uncaught_) g_.poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // Whether an earlier holder failed while holding the cell.
    bool poisoned() const { return poisoned_; }
    T& operator*() { return g_.value_; }
    T* operator->() { return &g_.value_; }

   private:
    Guarded& g_;
    std::unique_lock<std::mutex> lk_;
    int uncaught_;
    bool poisoned_;
  };

  Lock lock() { return Lock(*this); }
  bool poisoned() const { return poisoned_.load(); }
  // Test-only: marks the cell as a failure under it would.
  void poison_for_test() { poisoned_ = true; }

 private:
  std::mutex mu_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace vt::live
