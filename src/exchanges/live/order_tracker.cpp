#include "exchanges/live/order_tracker.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::order_tracker";
}

OpenOrderTracker::OpenOrderTracker(const char* name, uint64_t cap) : name_(name ? name : ""), cap_(cap) {}

void OpenOrderTracker::drop_empty_markets() {
  std::erase_if(by_market_, [](const auto& kv) { return kv.second.empty(); });
}

void OpenOrderTracker::track(const std::string& market_id, const std::string& order_id) {
  by_market_[market_id].push_back(order_id);
  drop_empty_markets();
  uint64_t count = 0;
  for (const auto& [market, ids] : by_market_) count += ids.size();
  if (count > cap_) {
    VT_WARN(kTarget, fmt::format("{}: open_orders tracking exceeds {}k, clearing stale entries", name_, cap_ / 1000));
    by_market_.clear();
    by_market_[market_id].push_back(order_id);
  }
}

void OpenOrderTracker::untrack(const std::string& order_id) {
  for (auto& [market, ids] : by_market_) std::erase(ids, order_id);
}

void OpenOrderTracker::untrack_many(const std::vector<std::string>& order_ids) {
  if (!order_ids.empty()) {
    std::unordered_set<std::string_view> gone(order_ids.begin(), order_ids.end());
    for (auto& [market, ids] : by_market_)
      std::erase_if(ids, [&](const std::string& id) { return gone.count(id) != 0; });
  }
  drop_empty_markets();
}

std::vector<std::string> OpenOrderTracker::orders_for_market(const std::string& market_id) const {
  auto it = by_market_.find(market_id);
  return it == by_market_.end() ? std::vector<std::string>{} : it->second;
}

void OpenOrderTracker::remove_for_market(const std::string& market_id, const std::vector<std::string>& order_ids) {
  auto it = by_market_.find(market_id);
  if (it == by_market_.end() || order_ids.empty()) return;
  std::unordered_set<std::string_view> gone(order_ids.begin(), order_ids.end());
  std::erase_if(it->second, [&](const std::string& id) { return gone.count(id) != 0; });
  if (it->second.empty()) by_market_.erase(it);
}

void OpenOrderTracker::clear() { by_market_.clear(); }

std::vector<std::string> OpenOrderTracker::all_order_ids() const {
  std::vector<std::string> out;
  for (const auto& [market, ids] : by_market_) out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

std::vector<std::string> OpenOrderTracker::markets() const {
  std::vector<std::string> out;
  out.reserve(by_market_.size());
  for (const auto& [market, ids] : by_market_) out.push_back(market);
  return out;
}

}  // namespace vt
