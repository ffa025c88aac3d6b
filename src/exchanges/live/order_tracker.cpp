/*
 * Keeps open orders in two books that must agree: a list of entries per market, and one record per
 * id with its unfilled remainder and the number of entries that bear it. Tracking adds to both and
 * evicts the oldest entries past the cap. Apart from a full clear, entries are removed through
 * erase_entries, which keeps the counts right. Fills change the id records first, and the lists
 * are swept once the whole batch is applied.
 */
#include "exchanges/live/order_tracker.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "util/log.h"
#include "util/siphash.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::order_tracker";
// Absorbs rounding left by subtraction: 0.8 less 0.7 less 0.1 leaves about 8e-17 in doubles, which
// counts as filled.
constexpr double kFilledEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr double kUnknown = std::numeric_limits<double>::infinity();
}  // namespace

OpenOrderTracker::OpenOrderTracker(const char* name, uint64_t cap) : name_(name ? name : ""), cap_(cap) {}

template <class Pred>
void OpenOrderTracker::erase_entries(std::vector<Entry>& list, Pred gone) {
  std::erase_if(list, [&](const Entry& e) {
    if (!gone(e)) return false;
    // The count drops once per erased entry, so an id tracked twice keeps its record until its
    // second entry goes.
    auto it = info_.find(e.id);
    if (it != info_.end() && --it->second.occurrences == 0) info_.erase(it);
    return true;
  });
}

void OpenOrderTracker::drop_empty_markets() {
  std::erase_if(by_market_, [](const auto& kv) { return kv.second.empty(); });
}

size_t OpenOrderTracker::size() const {
  size_t n = 0;
  for (const auto& [market, ids] : by_market_) n += ids.size();
  return n;
}

void OpenOrderTracker::track(const std::string& market_id, const std::string& order_id, double size) {
  by_market_[market_id].push_back({order_id, next_seq_++});
  // A repeated id shares one record, so the latest size replaces whatever remained under the
  // earlier one.
  Info& info = info_[order_id];
  info.occurrences += 1;
  info.remaining = (std::isfinite(size) && size > 0.0) ? size : kUnknown;
  drop_empty_markets();
  size_t count = this->size();
  if (count <= cap_) return;
  // Forget the oldest ids until the cap holds again: they are the likeliest to be
  // stale, and every newer order stays cancelable.
  uint64_t evicted = 0;
  // Sequence numbers are unique, so each round removes exactly one entry and count needs no
  // recount. With a cap of 2, entries 0 and 2 in one market and 1 in another, entry 0 goes.
  while (count > cap_) {
    auto oldest = by_market_.end();
    uint64_t oldest_seq = UINT64_MAX;
    for (auto it = by_market_.begin(); it != by_market_.end(); ++it)
      if (!it->second.empty() && it->second.front().seq < oldest_seq) {  // each list is in insertion order
        oldest_seq = it->second.front().seq;
        oldest = it;
      }
    if (oldest == by_market_.end()) break;
    erase_entries(oldest->second, [&](const Entry& e) { return e.seq == oldest_seq; });
    if (oldest->second.empty()) by_market_.erase(oldest);
    --count;
    ++evicted;
  }
  VT_WARN(kTarget, fmt::format("{}: open_orders tracking exceeds {}k, clearing stale entries", name_, cap_ / 1000),
          log::kv("evicted", evicted));
}

void OpenOrderTracker::untrack(const std::string& order_id) {
  for (auto& [market, ids] : by_market_) erase_entries(ids, [&](const Entry& e) { return e.id == order_id; });
}

void OpenOrderTracker::untrack_many(const std::vector<std::string>& order_ids) {
  if (!order_ids.empty()) {
    std::unordered_set<std::string_view, PeerTextHash> gone(order_ids.begin(), order_ids.end());
    for (auto& [market, ids] : by_market_)
      erase_entries(ids, [&](const Entry& e) { return gone.count(e.id) != 0; });
  }
  // Runs for an empty list too, clearing lists that untrack left empty.
  drop_empty_markets();
}

std::vector<std::string> OpenOrderTracker::apply_fills(const std::vector<Fill>& fills) {
  std::vector<std::string> done;
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> closed;
  for (const Fill& f : fills) {
    auto it = info_.find(f.order_id);
    // A closed order's record stays until the sweep below, so the second check stops a later fill
    // in the batch from listing the id twice.
    if (it == info_.end() || closed.count(f.order_id)) continue;
    Info& info = it->second;
    bool full;
    if (std::isinf(info.remaining)) {
      full = true;
    } else {
      // A NaN size would turn the remainder into NaN, which never compares as filled, and a
      // negative one would enlarge it.
      if (std::isfinite(f.size) && f.size > 0.0) info.remaining -= f.size;
      full = info.remaining <= kFilledEpsilon;
    }
    if (full) {
      closed.insert(f.order_id);
      done.push_back(f.order_id);
    }
  }
  if (!closed.empty())
    for (auto& [market, ids] : by_market_)
      erase_entries(ids, [&](const Entry& e) { return closed.count(e.id) != 0; });
  drop_empty_markets();
  return done;
}

double OpenOrderTracker::remaining(const std::string& order_id) const {
  auto it = info_.find(order_id);
  // A tracked remainder is above zero between calls, so -1 cannot be mistaken for one.
  return it == info_.end() ? -1.0 : it->second.remaining;
}

std::vector<std::string> OpenOrderTracker::orders_for_market(const std::string& market_id) const {
  std::vector<std::string> out;
  auto it = by_market_.find(market_id);
  if (it == by_market_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& e : it->second) out.push_back(e.id);
  return out;
}

void OpenOrderTracker::remove_for_market(const std::string& market_id, const std::vector<std::string>& order_ids) {
  auto it = by_market_.find(market_id);
  if (it == by_market_.end() || order_ids.empty()) return;
  std::unordered_set<std::string_view, PeerTextHash> gone(order_ids.begin(), order_ids.end());
  // An id also tracked under another market keeps its record and remainder.
  erase_entries(it->second, [&](const Entry& e) { return gone.count(e.id) != 0; });
  if (it->second.empty()) by_market_.erase(it);
}

// The sequence counter runs on, since only the relative order of entries matters.
void OpenOrderTracker::clear() {
  by_market_.clear();
  info_.clear();
}

void OpenOrderTracker::retain_only(const std::vector<std::string>& order_ids) {
  // An empty list forgets everything; listed ids that are not tracked are not added.
  std::unordered_set<std::string_view, PeerTextHash> keep(order_ids.begin(), order_ids.end());
  for (auto& [market, ids] : by_market_)
    erase_entries(ids, [&](const Entry& e) { return keep.count(e.id) == 0; });
  drop_empty_markets();
}

std::vector<std::string> OpenOrderTracker::all_order_ids() const {
  std::vector<std::string> out;
  for (const auto& [market, ids] : by_market_)
    for (const auto& e : ids) out.push_back(e.id);
  return out;
}

std::vector<std::string> OpenOrderTracker::markets() const {
  std::vector<std::string> out;
  out.reserve(by_market_.size());
  for (const auto& [market, ids] : by_market_) out.push_back(market);
  return out;
}

}  // namespace vt
