#pragma once
// The executions a Robinhood connector has reported, order by order. The venue lists an
// order again, with every execution it has had, whenever the order changes: a partly
// filled order that fills some more brings back executions reported long before,
// however many other fills came in between. The de-duplicators of the connector and of
// the engine remember only the newest fill ids; this memory keeps an order's executions
// for as long as the venue may list the order again: while it is open, and once closed
// until every listing that could show it asks only for orders updated after it.
// Bounded: past kRememberedExecutions the orders remembered longest are forgotten first
// (the de-duplicators, and a store's journal, still stand behind it).
// Not thread-safe: the connector keeps it behind a lock.
#include <cstddef>
#include <cstdint>
#include <deque>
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

  // Whether the execution `fill_id` of the order `order_id` is reported for the first
  // time (it is remembered from now on). An order without an id is not remembered (its
  // executions always count as new here).
  bool first_time(const std::string& order_id, const std::string& fill_id);
  // The venue listed the order closed, every execution of it read; `updated`: its last update.
  void closed(const std::string& order_id, std::optional<double> updated);
  // Forgets the closed orders last updated before `from`: no listing asks for them again.
  void forget_closed_before(double from);

  std::size_t orders() const { return orders_.size(); }
  std::size_t executions() const { return executions_; }

 private:
  struct Order {
    std::unordered_set<uint64_t> executions;  // keyed digests of the fill ids
    uint64_t arrival = 0;
    bool closed = false;
    std::optional<double> updated;
  };
  void forget(const std::string& order_id);

  std::size_t capacity_;
  std::size_t executions_ = 0;
  uint64_t arrivals_ = 0;
  std::unordered_map<std::string, Order, PeerTextHash, std::equal_to<>> orders_;
  std::deque<std::pair<uint64_t, std::string>> by_arrival_;      // oldest first (entries may be stale)
  std::multimap<double, std::string> closed_by_update_;          // entries may be stale
};

}  // namespace vt::robinhood
