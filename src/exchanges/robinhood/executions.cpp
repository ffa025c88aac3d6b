/*
 * Tells a new execution from a repeated one by the digest of its fill id within its order, and
 * drops whole orders to bound memory. An order's id sits in the open or the closed list, and its
 * stored iterator stays valid because splice moves list nodes without copying them.
 */
#include "exchanges/robinhood/executions.h"

namespace vt::robinhood {

bool ExecutionMemory::first_time(const std::string& order_id, const std::string& fill_id) {
  if (order_id.empty()) return true;
  auto it = orders_.find(order_id);
  if (it == orders_.end()) {
    it = orders_.emplace(order_id, Order{}).first;
    it->second.place = open_.insert(open_.end(), order_id);
  }
  Order& o = it->second;
  if (o.seen != poll_) {
    // Listed again: the last of its queue to go.
    Queue& queue = o.closed ? closed_ : open_;
    // Keeps the least recently listed order in front, the only place trim looks.
    queue.splice(queue.end(), queue, o.place);
    o.seen = poll_;
  }
  if (!o.executions.insert(siphash13_process_keyed(fill_id)).second) return false;
  ++executions_;
  trim();
  return true;
}

void ExecutionMemory::trim() {
  while (executions_ > capacity_) {
    Queue* queue = nullptr;
    // In poll 7 an order last seen in poll 6 stays, one last seen in poll 5 may go.
    for (Queue* q : {&closed_, &open_})
      if (!q->empty() && !listed_lately(orders_.find(q->front())->second)) {
        queue = q;
        break;
      }
    if (!queue) return;  // every order held was listed lately
    // Copied because forget erases the list node that holds this text.
    forget(std::string(queue->front()));
  }
}

void ExecutionMemory::closed(const std::string& order_id, std::optional<double> updated) {
  auto it = orders_.find(order_id);
  if (it == orders_.end() || it->second.closed) return;
  Order& o = it->second;
  o.closed = true;
  o.updated = updated;
  closed_.splice(closed_.end(), open_, o.place);
  // One whose last update does not read stays until the bound takes it.
  if (updated) closed_by_update_.emplace(*updated, order_id);
}

void ExecutionMemory::forget_closed_before(double from) {
  while (!closed_by_update_.empty() && closed_by_update_.begin()->first < from) {
    auto node = closed_by_update_.extract(closed_by_update_.begin());
    auto it = orders_.find(node.mapped());
    // An entry outlives an order that trim forgot; the update time must match too, in case the
    // order was remembered and closed anew since.
    if (it != orders_.end() && it->second.closed && it->second.updated == node.key()) forget(node.mapped());
  }
}

void ExecutionMemory::forget(const std::string& order_id) {
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return;
  executions_ -= it->second.executions.size();
  (it->second.closed ? closed_ : open_).erase(it->second.place);
  orders_.erase(it);
}

}  // namespace vt::robinhood
