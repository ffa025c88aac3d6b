#pragma once
// The Polymarket connector's side records: which outcome (Yes/No) each of its orders was
// placed on, and the latest outcome named for each token, each map with the queue of
// its keys in insertion order so that the oldest entries go first past the cap. The
// fill poll reads them to attribute fills to an outcome.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trading/types.h"
#include "util/siphash.h"

namespace vt {

class PolymarketSideRecords {
 public:
  static constexpr size_t kCap = 10000;

  // After an accepted order: the order id (and the token id, when the request named one)
  // mapped to the request's side. Each map keeps its newest kCap keys.
  void record(const std::string& order_id, Side side, const std::optional<std::string>& token_id);
  // After a single cancel: the id leaves the order map and every place in its queue.
  void forget_order(const std::string& order_id);
  // After a fill poll: the ids of the filled orders leave the order map and queue.
  void forget_orders(const std::vector<std::string>& order_ids);
  // After a cancel-all: the order map and queue are emptied (tokens stay).
  void clear_orders();

  std::optional<Side> order_side(std::string_view order_id) const;
  std::optional<Side> token_side(std::string_view token_id) const;
  // Whether the order id is a key of the order map.
  bool own_order(std::string_view order_id) const;

  // Sizes (map, queue) for tests and diagnostics.
  std::pair<size_t, size_t> order_sizes() const;
  std::pair<size_t, size_t> token_sizes() const;
  std::vector<std::string> order_queue() const;

 private:
  struct Keyed {
    std::unordered_map<std::string, Side, PeerTextHash, std::equal_to<>> map;
    std::deque<std::string> fifo;  // keys in first-insertion order
    void put(const std::string& key, Side side);
  };
  mutable std::mutex orders_mu_;
  Keyed orders_;
  mutable std::mutex tokens_mu_;
  Keyed tokens_;
};

}  // namespace vt
