/*
 * Keeps bounded in-memory records under mutexes: the side last recorded for an order id or token
 * id, the tokens recorded for a market, and recalled order ids with their market. Each map is
 * paired with a queue of its keys, and both change under the same lock, so that a key is in both
 * or in neither. Writing a known key again does not move it in the queue, so eviction goes by
 * first insertion, not by latest use. Readers get copies, not references into the maps.
 */
#include "exchanges/polymarket/sides.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "util/siphash.h"

namespace vt {

// Takes no lock itself: the caller holds the mutex that guards this map and queue.
void PolymarketSideRecords::Keyed::put(const std::string& key, Side side) {
  auto [it, inserted] = map.insert_or_assign(key, side);
  (void)it;
  // A key queued twice would let its older copy evict an entry that is still wanted.
  if (inserted) fifo.push_back(key);
  while (fifo.size() > kCap) {
    // The map entry goes first, as its key is read from the queue's front, which pop_front
    // destroys. The 10001st distinct key drops the first one.
    map.erase(fifo.front());
    fifo.pop_front();
  }
}

void PolymarketSideRecords::record(const std::string& order_id, Side side, const std::optional<std::string>& token_id) {
  {
    // The two mutexes are held one after the other, not nested, so there is no lock order to keep;
    // a reader may see the order's side before its token's.
    std::lock_guard<std::mutex> lk(orders_mu_);
    orders_.put(order_id, side);
  }
  if (token_id) {
    std::lock_guard<std::mutex> lk(tokens_mu_);
    tokens_.put(*token_id, side);
  }
}

void PolymarketSideRecords::forget_orders(const std::vector<std::string>& order_ids) {
  if (order_ids.empty()) return;
  // Built before the lock is taken; it lets one pass over the queue test each key by hash instead
  // of searching the queue once per id.
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> gone(order_ids.begin(), order_ids.end());
  std::lock_guard<std::mutex> lk(orders_mu_);
  for (const auto& id : gone) orders_.map.erase(id);
  orders_.fifo.erase(std::remove_if(orders_.fifo.begin(), orders_.fifo.end(),
                                    [&](const std::string& id) { return gone.count(id) > 0; }),
                     orders_.fifo.end());
}

std::optional<Side> PolymarketSideRecords::order_side(std::string_view order_id) const {
  std::lock_guard<std::mutex> lk(orders_mu_);
  auto it = orders_.map.find(order_id);
  if (it == orders_.map.end()) return std::nullopt;
  return it->second;
}

std::optional<Side> PolymarketSideRecords::token_side(std::string_view token_id) const {
  std::lock_guard<std::mutex> lk(tokens_mu_);
  auto it = tokens_.map.find(token_id);
  if (it == tokens_.map.end()) return std::nullopt;
  return it->second;
}

bool PolymarketSideRecords::own_order(std::string_view order_id) const {
  std::lock_guard<std::mutex> lk(orders_mu_);
  return orders_.map.find(order_id) != orders_.map.end();
}

std::pair<size_t, size_t> PolymarketSideRecords::order_sizes() const {
  std::lock_guard<std::mutex> lk(orders_mu_);
  return {orders_.map.size(), orders_.fifo.size()};
}

std::pair<size_t, size_t> PolymarketSideRecords::token_sizes() const {
  std::lock_guard<std::mutex> lk(tokens_mu_);
  return {tokens_.map.size(), tokens_.fifo.size()};
}

std::vector<std::string> PolymarketSideRecords::order_queue() const {
  std::lock_guard<std::mutex> lk(orders_mu_);
  return {orders_.fifo.begin(), orders_.fifo.end()};
}

void PolymarketMarketRecords::record_token(const std::string& market_id, std::string_view token) {
  if (token.empty()) return;
  std::lock_guard<std::mutex> lk(mu_);
  auto [it, inserted] = tokens_.try_emplace(market_id);
  if (inserted) {
    markets_.push_back(market_id);
    while (markets_.size() > kCap) {
      tokens_.erase(markets_.front());
      markets_.pop_front();
    }
    // Looked up again after the evictions. The new market is at the back of the queue, so it is
    // not among those erased.
    it = tokens_.find(market_id);
  }
  std::vector<std::string>& known = it->second;
  if (std::find(known.begin(), known.end(), token) != known.end()) return;
  // A 17th distinct token pushes out the first one; a repeated token has returned above and keeps
  // its place.
  if (known.size() >= kTokens) known.erase(known.begin());
  known.emplace_back(token);
}

std::vector<std::string> PolymarketMarketRecords::tokens(const std::string& market_id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tokens_.find(market_id);
  return it == tokens_.end() ? std::vector<std::string>{} : it->second;
}

void PolymarketMarketRecords::recall(const std::string& market_id, const std::string& order_id) {
  std::lock_guard<std::mutex> lk(mu_);
  // An order recalled again takes the new market but keeps its place in the queue.
  if (!recalled_.insert_or_assign(order_id, market_id).second) return;
  recalled_order_.push_back(order_id);
  while (recalled_order_.size() > kCap) {
    recalled_.erase(recalled_order_.front());
    recalled_order_.pop_front();
  }
}

std::vector<std::string> PolymarketMarketRecords::recalled(const std::string& market_id) const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  // Walks the queue, not the map, so that the ids come out oldest first.
  for (const std::string& id : recalled_order_)
    if (auto it = recalled_.find(id); it != recalled_.end() && it->second == market_id) out.push_back(id);
  return out;
}

std::vector<std::string> PolymarketMarketRecords::all_recalled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return std::vector<std::string>(recalled_order_.begin(), recalled_order_.end());
}

void PolymarketMarketRecords::forget(const std::vector<std::string>& order_ids) {
  std::lock_guard<std::mutex> lk(mu_);
  bool any = false;
  // The erase stands left of the || so that it runs for each id; the other way round, the first
  // hit would skip the rest.
  for (const std::string& id : order_ids) any = recalled_.erase(id) > 0 || any;
  if (!any) return;
  recalled_order_.erase(std::remove_if(recalled_order_.begin(), recalled_order_.end(),
                                       [&](const std::string& id) { return !recalled_.count(id); }),
                        recalled_order_.end());
}

}  // namespace vt
