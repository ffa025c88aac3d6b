#pragma once
// The threads that may be waiting on a condition variable, counted under the lock that
// guards what they wait for: a thread that changes that state under the lock learns there
// whether anyone waits, and skips the wake-up call when no one does. A waiter counted
// before the change is woken; one counted after it sees the change before it waits.
#include <mutex>

namespace vt {

class WaiterCount {
 public:
  // Read under the lock.
  bool any() const { return count_ > 0; }

  // Counts the calling thread for the scope of its wait loop, which holds `lk` on entry
  // (it may let it go and take it back meanwhile; the scope ends with it held).
  class Scope {
   public:
    Scope(WaiterCount& c, std::unique_lock<std::mutex>& lk) : c_(c), lk_(lk) { ++c_.count_; }
    ~Scope() {
      if (!lk_.owns_lock()) lk_.lock();
      --c_.count_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WaiterCount& c_;
    std::unique_lock<std::mutex>& lk_;
  };

 private:
  int count_ = 0;
};

}  // namespace vt
