#pragma once
// A mutex that marks itself poisoned when an exception unwinds through a guard,
// so later users learn that the protected state may be half-changed.
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>

#include "util/error.h"

namespace vt {

template <class M = std::mutex>
class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(m), lk_(m.mu_), uncaught_(std::uncaught_exceptions()) {
      if (m_.poisoned_) {
        lk_.unlock();
        throw RuntimeError("lock poisoned by an earlier failure");
      }
    }
    ~Guard() {
      if (std::uncaught_exceptions() > uncaught_) m_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    PoisonMutex& m_;
    std::unique_lock<M> lk_;
    int uncaught_;
  };
  Guard lock() { return Guard(*this); }
  // May be asked without holding the lock.
  bool poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  M mu_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace vt
