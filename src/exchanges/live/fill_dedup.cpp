#include "exchanges/live/fill_dedup.h"

namespace vt {

FillDeduper::FillDeduper(uint64_t capacity) : capacity_(capacity) {}

bool FillDeduper::insert(const std::string& key) {
  if (seen_.count(key) != 0) return false;
  queue_.push_back(key);
  try {
    seen_.insert(key);
  } catch (...) {
    queue_.pop_back();  // keep the set and the queue holding the same keys
    throw;
  }
  while (seen_.size() > capacity_ && !queue_.empty()) {
    seen_.erase(queue_.front());
    queue_.pop_front();
  }
  return true;
}

bool FillDeduper::contains(const std::string& key) const { return seen_.count(key) != 0; }

}  // namespace vt
