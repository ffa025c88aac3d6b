#pragma once
// Remembers the keys of the fills a connector has already reported and lets each key
// through once. Bounded: past its capacity the oldest keys are forgotten first.
// Not thread-safe: each connector keeps it behind a mutex of its own.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>

#include "util/siphash.h"

namespace vt {

class FillDeduper {
 public:
  explicit FillDeduper(uint64_t capacity);

  // True when the key is new (the fill is to be reported), false when already seen.
  bool insert(const std::string& key);
  bool contains(const std::string& key) const;

  size_t size() const { return seen_.size(); }
  uint64_t capacity() const { return capacity_; }

 private:
  std::deque<std::string> queue_;  // oldest first
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen_;  // venue ids: a keyed hash
  uint64_t capacity_;
};

}  // namespace vt
