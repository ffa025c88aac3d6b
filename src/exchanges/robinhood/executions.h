#pragma once
// The executions a Robinhood connector has reported, order by order. The venue lists an
// order again, with every execution it has had, whenever the order changes: a partly
// filled order that fills some more brings back executions reported long before,
// however many other fills came in between. The de-duplicators of the connector and of
// the engine remember only the newest fill ids; this memory keeps an order's executions
// for as long as the venue may list the order again: while it is open, and once closed
// until every listing that could show it asks only for orders updated after it.
// Bounded: past kRememberedExecutions it forgets the orders the venue has not listed
// for longest, closed ones before open ones, and never one listed in the poll under way
// or the one before it (the de-duplicators, and a store's journal, still stand behind
// it). A poll that lists more than the bound keeps them all until a later poll no longer
// lists some.
// Not thread-safe: the connector keeps it behind a lock.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "util/siphash.h"

namespace vt::robinhood {

inline constexpr std::size_t kRememberedExecutions = 200000;

class ExecutionMemory {
 public:
  explicit ExecutionMemory(std::size_t capacity = kRememberedExecutions) : capacity_(capacity) {}

  // A fill poll begins: the orders it lists are seen in it (first_time).
  void begin_poll() { ++poll_; }
  // Whether the execution `fill_id` of the order `order_id` is reported for the first
  // time (it is remembered from now on); the order is seen in the poll under way either
  // way. An order without an id is not remembered (its executions always count as new).
  bool first_time(const std::string& order_id, const std::string& fill_id);
  // The venue listed the order closed, every execution of it read; `updated`: its last update.
  void closed(const std::string& order_id, std::optional<double> updated);
  // Forgets the closed orders last updated before `from`: no listing asks for them again.
  void forget_closed_before(double from);

  std::size_t orders() const { return orders_.size(); }
  std::size_t executions() const { return executions_; }
  bool remembers(const std::string& order_id) const { return orders_.count(order_id) != 0; }

 private:
  using Queue = std::list<std::string>;  // least recently listed first
  struct Order {
    std::unordered_set<uint64_t> executions;  // keyed digests of the fill ids
    uint64_t seen = 0;                        // the poll that last listed it
    bool closed = false;
    std::optional<double> updated;
    Queue::iterator place;  // in closed_ or open_
  };
  void forget(const std::string& order_id);
  // Forgets orders, the least recently listed first, while more executions are held
  // than the bound and an order not listed in this poll or the one before is left.
  void trim();
  bool listed_lately(const Order& o) const { return o.seen + 1 >= poll_; }

  std::size_t capacity_;
  std::size_t executions_ = 0;
  uint64_t poll_ = 0;
  std::unordered_map<std::string, Order, PeerTextHash, std::equal_to<>> orders_;
  Queue open_, closed_;
  std::multimap<double, std::string> closed_by_update_;  // entries may be stale
};

}  // namespace vt::robinhood
