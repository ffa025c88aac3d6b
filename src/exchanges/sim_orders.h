#pragma once
// Order bookkeeping shared by the simulated venues (the paper exchange and the
// order-book simulator): accepting, canceling, amending in place, applying a
// tick's fills and expiring what the time in force ends.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trading/types.h"

namespace vt::sim {

// An accepted order of a simulated venue built from a request.
Order accepted_order(const OrderRequest& r, std::string id, const char* exchange, double created_at);

// Cancels the first open order with the id ("canceled"); false when there is none.
bool cancel_one(std::vector<Order>& orders, const std::string& id);

// Drops the records of orders that are no longer open.
void drop_finished(std::vector<Order>& orders);

// Cancels the open orders that `match` selects; returns how many changed.
template <class Match>
uint64_t cancel_open(std::vector<Order>& orders, Match&& match, const char* reason) {
  uint64_t n = 0;
  for (auto& o : orders) {
    if (!o.is_open() || !match(o)) continue;
    o.status = OrderStatus::Canceled;
    o.status_reason = reason;
    ++n;
  }
  return n;
}

// The in-place amendment of the simulated venues (`venue` names the messages:
// "paper" or "book_sim"). Validates first, then amends the first open order
// with the id; returns the id.
std::string amend_in_place(std::vector<Order>& orders, const std::string& id, std::optional<double> new_price,
                           std::optional<double> new_size, const char* venue);

// A fill of a simulated venue; the caller sets maker/taker and the fee.
Fill tick_fill(const Order& o, std::string fill_id, double price, double size, double timestamp,
               const char* exchange);

// Adds each (order index, size) to its order and sets its status.
void apply_fills(std::vector<Order>& orders, const std::vector<std::pair<size_t, double>>& applied);

// Ends the order if it is still open and its time in force ends with the tick
// (market, FOK and FAK orders): "tif_expired"; its id goes to `expired`.
void expire_time_in_force(Order& o, std::vector<std::string>& expired);

}  // namespace vt::sim
