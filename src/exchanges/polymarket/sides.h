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
  // After a fill poll: the ids of the filled orders leave the order map and queue. A
  // canceled order's record stays (a fill made before the cancel may be listed after it).
  void forget_orders(const std::vector<std::string>& order_ids);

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

// The connector's record of markets, each under the market id the engine's requests
// name: the tokens its orders there went out on (recorded before an order goes out, so
// that one whose answer never came is known too), which a market cancel names to the
// venue; and the orders of an earlier run that the engine's store holds open there
// (recalled), which a market cancel or a cancel-all reaches one by one when the venue's
// answer does not name them. At most kCap markets are kept (the oldest go first), with at
// most kTokens tokens each; at most kCap recalled orders.
class PolymarketMarketRecords {
 public:
  static constexpr size_t kCap = 10000;
  static constexpr size_t kTokens = 16;

  void record_token(const std::string& market_id, std::string_view token);
  std::vector<std::string> tokens(const std::string& market_id) const;

  void recall(const std::string& market_id, const std::string& order_id);
  std::vector<std::string> recalled(const std::string& market_id) const;
  std::vector<std::string> all_recalled() const;
  // The orders leave the recalled ones (canceled, found not open, filled).
  void forget(const std::vector<std::string>& order_ids);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> tokens_;  // market -> tokens
  std::deque<std::string> markets_;                                   // tokens_' keys, oldest first
  std::unordered_map<std::string, std::string> recalled_;             // order -> market
  std::deque<std::string> recalled_order_;                            // recalled_'s keys, oldest first
};

}  // namespace vt
