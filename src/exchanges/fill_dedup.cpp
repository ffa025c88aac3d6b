/*
 * A set answers whether a key was seen, while a queue keeps arrival order so the oldest is
 * forgotten first.
 */
#include "exchanges/fill_dedup.h"

namespace vt {

FillDeduper::FillDeduper(uint64_t capacity) : capacity_(capacity) {}

bool FillDeduper::insert(const std::string& key) {
  // A repeat keeps its old place in the queue.
  if (!seen_.insert(key).second) return false;
  queue_.push_back(key);
  while (seen_.size() > capacity_ && !queue_.empty()) {
    seen_.erase(queue_.front());
    queue_.pop_front();
  }
  return true;
}

bool FillDeduper::contains(const std::string& key) const { return seen_.count(key) != 0; }

}  // namespace vt
