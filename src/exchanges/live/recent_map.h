#pragma once
// A map that keeps its newest keys only: past its cap, the keys inserted first go
// first. For a connector's records of the orders it placed, which it reads when
// their fills come in and which need no other bound.
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/siphash.h"

namespace vt::live {

template <class V>
class RecentMap {
 public:
  explicit RecentMap(std::size_t cap) : cap_(cap) {}

  // Adds or replaces; a replaced key keeps its place in the insertion order.
  void put(const std::string& key, V value) {
    if (map_.insert_or_assign(key, std::move(value)).second) order_.push_back(key);
    while (order_.size() > cap_) {
      map_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::optional<V> get(const std::string& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const { return map_.size(); }

 private:
  std::size_t cap_;
  std::unordered_map<std::string, V, PeerTextHash, std::equal_to<>> map_;  // order ids the venue gave
  std::deque<std::string> order_;  // keys in first-insertion order
};

}  // namespace vt::live
