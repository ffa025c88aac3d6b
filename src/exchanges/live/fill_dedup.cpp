#include "exchanges/live/fill_dedup.h"

#include <fmt/format.h>

#include "util/siphash.h"

namespace vt {

FillDeduper::FillDeduper(uint64_t capacity) : capacity_(capacity) {}

const std::string& FillDeduper::held(const std::string& key, std::string& digest) {
  if (key.size() <= kFillKeyBytes) return key;
  // Marked by a byte no venue id carries, so a digest never stands for a short key.
  digest = fmt::format("\x1f{}:{:016x}", key.size(), siphash13_zero(key));
  return digest;
}

bool FillDeduper::insert(const std::string& given) {
  std::string digest;
  const std::string& key = held(given, digest);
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

bool FillDeduper::contains(const std::string& key) const {
  std::string digest;
  return seen_.count(held(key, digest)) != 0;
}

}  // namespace vt
