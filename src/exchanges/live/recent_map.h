#pragma once
// A map that keeps its newest keys only: past its cap, the keys inserted first go
// first. For a connector's records of the orders it placed, which it reads when
// their fills come in and which need no other bound.
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exchanges/live/guarded.h"
#include "net/http.h"
#include "trading/engine_error.h"
#include "trading/types.h"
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

// What a connector kept of an order it signed, by the order's provisional id (`sent`,
// read even when poisoned), for the look-up of an order whose answer never came; else,
// for an order it did not sign in this process (an earlier run's), what `from_key` reads
// from the key the engine journalled with it (Order::signed_key; nothing when it does not
// read). Throws EngineError::Exchange "<venue>: no signed order of <id> is known here
// (sent by an earlier run that journalled no <key> of it): its <key> cannot be sought at
// the venue", or "... (the <key> journalled with it does not read: <excerpt>) ...".
template <class V, class FromKey>
V signed_order_of(Guarded<RecentMap<V>>& sent, const Order& order, std::string_view venue, std::string_view key,
                  FromKey&& from_key) {
  std::optional<V> found;
  {
    auto g = sent.lock();
    found = g->get(order.id);
  }
  if (!found && order.signed_key) found = from_key(*order.signed_key);
  if (!found) {
    EngineError e = EngineError::exchange(
        std::string(venue) + ": no signed order of " + order.id + " is known here (" +
        (order.signed_key ? "the " + std::string(key) + " journalled with it does not read: " +
                                net::body_excerpt(*order.signed_key)
                          : "sent by an earlier run that journalled no " + std::string(key) + " of it") +
        "): its " + std::string(key) + " cannot be sought at the venue");
    e.unseekable = true;
    throw e;
  }
  return std::move(*found);
}

}  // namespace vt::live
