#pragma once
// Remembers the keys of the fills a connector has already reported and lets each key
// through once. Bounded: past its capacity the oldest keys are forgotten first, and a
// key longer than kFillKeyBytes is held as its 64-bit digest, so that what it holds
// does not grow with the length of the keys a venue makes up.
// Not thread-safe: each connector keeps it behind a mutex of its own.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>

#include "util/siphash.h"

namespace vt {

// The keys a live connector remembers, and the longest held as they are.
inline constexpr uint64_t kFillDedupCapacity = 10000;
inline constexpr std::size_t kFillKeyBytes = 256;

class FillDeduper {
 public:
  explicit FillDeduper(uint64_t capacity);

  // True when the key is new (the fill is to be reported), false when already seen.
  bool insert(const std::string& key);
  bool contains(const std::string& key) const;

  size_t size() const { return seen_.size(); }
  uint64_t capacity() const { return capacity_; }

 private:
  // The key as held: itself (no copy), or its digest, written into `digest`, when longer
  // than kFillKeyBytes.
  static const std::string& held(const std::string& key, std::string& digest);

  std::deque<std::string> queue_;  // oldest first
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen_;  // venue ids: a keyed hash
  uint64_t capacity_;
};

}  // namespace vt
