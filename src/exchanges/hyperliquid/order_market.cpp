/*
 * Keeps a mutex-guarded table of order ids in which the venue id and the client id of one order
 * point at each other. Inserting a venue id ties it to a client id already held, erasing either id
 * follows the tie to drop both, and the listing skips the client half of a pair. The public
 * methods hold the lock throughout and return copies.
 */
#include "exchanges/hyperliquid/order_market.h"

#include "exchanges/hyperliquid/config.h"
#include "util/log.h"

namespace vt::hyperliquid {

// Needs mu_ held by the caller. The entry is copied in first, so it is still whole for storing
// again after the clear.
void OrderMarketMap::insert_locked(const std::string& order_id, Entry entry) {
  entries_[order_id] = entry;
  if (entries_.size() > kCap) {
    VT_WARN(kLogTarget, "hyperliquid: order_market tracking exceeds 10k, clearing stale entries");
    entries_.clear();
    // The clear dropped the partner too, so the survivor must stand alone as primary.
    entry.linked.clear();
    entry.primary = true;
    entries_[order_id] = std::move(entry);
  }
}

void OrderMarketMap::insert(const std::string& order_id, const std::string& market_id,
                            const std::optional<std::string>& client_id) {
  std::lock_guard lock(mu_);
  Entry entry{market_id, {}, true};
  if (client_id && *client_id != order_id) {
    auto it = entries_.find(*client_id);
    if (it != entries_.end()) {
      it->second.linked = order_id;
      it->second.primary = false;
      entry.linked = *client_id;
    }
  }
  insert_locked(order_id, std::move(entry));
}

std::optional<std::string> OrderMarketMap::market_of(const std::string& order_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(order_id);
  if (it == entries_.end() || it->second.market_id.empty()) return std::nullopt;
  return it->second.market_id;
}

void OrderMarketMap::erase(const std::string& order_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(order_id);
  if (it == entries_.end()) return;
  const std::string linked = it->second.linked;
  entries_.erase(it);
  if (!linked.empty()) {
    auto other = entries_.find(linked);
    // The partner goes only if it still points back: an id mapped anew since then keeps its entry.
    if (other != entries_.end() && other->second.linked == order_id) entries_.erase(other);
  }
}

void OrderMarketMap::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

size_t OrderMarketMap::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::vector<OrderMarketMap::Order> OrderMarketMap::orders() const {
  std::lock_guard lock(mu_);
  std::vector<Order> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    // A client id whose venue id is still mapped is the same order.
    if (!entry.primary && !entry.linked.empty() && entries_.count(entry.linked)) continue;
    out.push_back({id, entry.market_id});
  }
  return out;
}

}  // namespace vt::hyperliquid
