/*
 * Keeps a map of the watched orders with their fill totals beside a queue that remembers the order
 * of watching. Ending a watch touches only the map; the queue entry left behind is told from a
 * live one by its sequence number and dropped later, by eviction or compaction. A separate
 * function picks a rotating share of the ids for each poll to look up.
 */
#include "exchanges/live/end_watch.h"

#include <algorithm>
#include <cmath>

namespace vt::live {

namespace {
// What decimal text rounds away: a fill or a venue's total within this part of a size
// counts as reaching it.
constexpr double kPart = 1e-9;

// The slack is relative above a size of 1 and fixed at 1e-9 below it: 1e-6 for a size of 1000.
bool reaches(double have, double want) { return have + kPart * std::fmax(1.0, std::fabs(want)) >= want; }
}  // namespace

void EndWatch::watch(const std::string& order_id, double size, double filled) {
  // Infinity marks an unknown size: fills never end such a watch, and size_of gives nothing for
  // it.
  const double known = std::isfinite(size) && size > 0.0 ? size : INFINITY;
  const double done = std::isfinite(filled) && filled > 0.0 ? filled : 0.0;
  const uint64_t seq = next_seq_++;
  // Watching an id again restarts its total at `filled` and, through the new seq, moves it to the
  // back of the queue.
  by_id_.insert_or_assign(order_id, Entry{known, done, seq});
  order_.emplace_back(order_id, seq);
  while (by_id_.size() > cap_ && !order_.empty()) {
    auto [id, at] = std::move(order_.front());
    order_.pop_front();
    auto it = by_id_.find(id);
    // A stale front entry is discarded without ending the newer watch. With a cap of 2 and A, B,
    // A, C watched, A's first entry is skipped and B is evicted.
    if (it != by_id_.end() && it->second.seq == at) by_id_.erase(it);
  }
  compact();
}

void EndWatch::passed(const std::vector<Fill>& fills) {
  for (const Fill& f : fills) {
    auto it = by_id_.find(f.order_id);
    if (it == by_id_.end() || !std::isfinite(f.size) || !(f.size > 0.0)) continue;
    it->second.filled += f.size;
    if (std::isfinite(it->second.size) && reaches(it->second.filled, it->second.size)) by_id_.erase(it);
  }
  compact();
}

void EndWatch::forget(const std::string& order_id) {
  by_id_.erase(order_id);
  compact();
}

std::optional<double> EndWatch::size_of(const std::string& order_id) const {
  auto it = by_id_.find(order_id);
  if (it == by_id_.end() || !std::isfinite(it->second.size)) return std::nullopt;
  return it->second.size;
}

std::vector<std::string> EndWatch::ids() const {
  std::vector<std::string> out;
  out.reserve(by_id_.size());
  for (const auto& [id, seq] : order_) {
    auto it = by_id_.find(id);
    if (it != by_id_.end() && it->second.seq == seq) out.push_back(id);
  }
  return out;
}

// The margin of 64 keeps small queues from being rebuilt constantly: with 10 live orders, the
// rebuild waits for the 85th entry.
void EndWatch::compact() {
  // Stale entries (forgotten or watched again) are dropped once they outnumber the live.
  if (order_.size() <= 2 * by_id_.size() + 64) return;
  std::deque<std::pair<std::string, uint64_t>> kept;
  for (auto& [id, seq] : order_) {
    auto it = by_id_.find(id);
    if (it != by_id_.end() && it->second.seq == seq) kept.emplace_back(std::move(id), seq);
  }
  order_.swap(kept);
}

std::vector<std::string> ends_to_look_up(const std::vector<std::string>& watched,
                                         const std::unordered_set<std::string>* open, std::size_t most,
                                         std::atomic<std::size_t>& turn) {
  std::vector<std::string> ask;
  for (const std::string& id : watched)
    if (!open || !open->count(id)) ask.push_back(id);
  if (ask.empty()) return ask;
  const std::size_t n = std::min(ask.size(), most);
  // Advancing the counter in one atomic step gives overlapping polls different stretches. With 5
  // ids, at most 2 a poll and the counter at 0, successive polls take positions 0 and 1, 2 and 3,
  // then 4 and 0. Since n never exceeds the list, no position repeats within a poll.
  const std::size_t start = turn.fetch_add(n) % ask.size();
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.push_back(ask[(start + k) % ask.size()]);
  return out;
}

}  // namespace vt::live
