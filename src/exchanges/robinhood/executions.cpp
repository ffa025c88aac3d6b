#include "exchanges/robinhood/executions.h"

namespace vt::robinhood {

bool ExecutionMemory::first_time(const std::string& order_id, const std::string& fill_id) {
  if (order_id.empty()) return true;
  auto it = orders_.find(order_id);
  if (it == orders_.end()) {
    it = orders_.emplace(order_id, Order{}).first;
    it->second.arrival = ++arrivals_;
    by_arrival_.emplace_back(it->second.arrival, order_id);
  }
  if (!it->second.executions.insert(siphash13_process_keyed(fill_id)).second) return false;
  ++executions_;
  // Past the bound, the orders remembered longest go first (never the one being read).
  while (executions_ > capacity_ && by_arrival_.size() > 1) {
    auto entry = std::move(by_arrival_.front());
    by_arrival_.pop_front();
    auto old = orders_.find(entry.second);
    if (old == orders_.end() || old->second.arrival != entry.first) continue;  // forgotten already
    if (entry.second == order_id) by_arrival_.push_back(std::move(entry));
    else forget(entry.second);
  }
  return true;
}

void ExecutionMemory::closed(const std::string& order_id, std::optional<double> updated) {
  auto it = orders_.find(order_id);
  if (it == orders_.end() || it->second.closed) return;
  it->second.closed = true;
  it->second.updated = updated;
  // One whose last update does not read stays until the bound takes it.
  if (updated) closed_by_update_.emplace(*updated, order_id);
}

void ExecutionMemory::forget_closed_before(double from) {
  while (!closed_by_update_.empty() && closed_by_update_.begin()->first < from) {
    auto node = closed_by_update_.extract(closed_by_update_.begin());
    auto it = orders_.find(node.mapped());
    if (it != orders_.end() && it->second.closed && it->second.updated == node.key()) forget(node.mapped());
  }
}

void ExecutionMemory::forget(const std::string& order_id) {
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return;
  executions_ -= it->second.executions.size();
  orders_.erase(it);
  // The arrival list keeps no more than a few stale entries per order remembered.
  if (by_arrival_.size() > 2 * orders_.size() + 1024) {
    std::deque<std::pair<uint64_t, std::string>> kept;
    for (auto& entry : by_arrival_) {
      auto o = orders_.find(entry.second);
      if (o != orders_.end() && o->second.arrival == entry.first) kept.push_back(std::move(entry));
    }
    by_arrival_.swap(kept);
  }
}

}  // namespace vt::robinhood
