#pragma once
// The Hyperliquid connector's order-to-market map: a cancel action needs the order's
// asset, so every order placed through the connector is remembered under its venue
// order id and its client order id, both mapping to the order's market (coin). The two
// ids of one order are linked, so a cancel by either forgets both and cancel-all sends
// one cancel per order. Bounded: past 10,000 entries the map is cleared with a warning.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vt::hyperliquid {

class OrderMarketMap {
 public:
  static constexpr size_t kCap = 10'000;

  // Maps `order_id` to `market_id`, replacing an entry with the same id. Past the cap
  // every entry goes (with the warning "hyperliquid: order_market tracking exceeds
  // 10k, clearing stale entries") and only this one is kept. `client_id`, when given,
  // names the client order id already mapped for the same order: the two are linked.
  void insert(const std::string& order_id, const std::string& market_id,
              const std::optional<std::string>& client_id = std::nullopt);
  // The market of an id; nothing for an unknown id or an empty market.
  std::optional<std::string> market_of(const std::string& order_id) const;
  // Forgets an id and the id linked with it.
  void erase(const std::string& order_id);
  void clear();
  size_t size() const;

  struct Order {
    std::string order_id;  // the venue order id when known, else the only id held
    std::string market_id;
  };
  // One entry per order (a linked pair gives its venue order id), in no fixed order.
  std::vector<Order> orders() const;

 private:
  struct Entry {
    std::string market_id;
    std::string linked;    // the other id of the same order, or empty
    bool primary = true;   // false for a client id linked to a venue id
  };
  void insert_locked(const std::string& order_id, Entry entry);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vt::hyperliquid
