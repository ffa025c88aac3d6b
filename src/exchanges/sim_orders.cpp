#include "exchanges/sim_orders.h"

#include <algorithm>
#include <cmath>

#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::sim {

Order accepted_order(const OrderRequest& r, std::string id, const char* exchange, double created_at) {
  return Order::from_request(r, std::move(id), exchange, created_at, OrderStatus::Accepted);
}

bool cancel_one(std::vector<Order>& orders, const std::string& id) {
  for (auto& o : orders) {
    if (o.id == id && o.is_open()) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "canceled";
      return true;
    }
  }
  return false;
}

void drop_finished(std::vector<Order>& orders) {
  orders.erase(std::remove_if(orders.begin(), orders.end(), [](const Order& o) { return !o.is_open(); }),
               orders.end());
}

std::string amend_in_place(std::vector<Order>& orders, const std::string& id, std::optional<double> new_price,
                           std::optional<double> new_size, const char* venue) {
  using num::display;
  const std::string v(venue);
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw EngineError::order(v + " amend: invalid price " + display(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw EngineError::order(v + " amend: invalid size " + display(*new_size));
  for (auto& o : orders) {
    if (o.id != id || !o.is_open()) continue;
    if (new_size) {
      if (*new_size < o.filled_size)
        throw EngineError::order(v + " amend: new size " + display(*new_size) + " < filled_size " +
                                 display(o.filled_size));
      if (new_price) o.price = *new_price;
      o.size = *new_size;
      o.remaining_size = std::max(0.0, *new_size - o.filled_size);
    } else if (new_price) {
      o.price = *new_price;
    }
    o.amendment_count += 1;
    return id;
  }
  throw EngineError::order("order not found for amendment: " + id);
}

Fill tick_fill(const Order& o, std::string fill_id, double price, double size, double timestamp,
               const char* exchange) {
  Fill f;
  f.fill_id = std::move(fill_id);
  f.order_id = o.id;
  f.market_id = o.market_id;
  f.side = o.side;
  f.order_side = o.order_side;
  f.price = price;
  f.size = size;
  f.timestamp = timestamp;
  f.multiplier = 1.0;
  f.exchange = exchange;
  return f;
}

void apply_fills(std::vector<Order>& orders, const std::vector<std::pair<size_t, double>>& applied) {
  for (auto& [i, qty] : applied) {
    auto& o = orders[i];
    o.filled_size += qty;
    o.remaining_size = std::max(0.0, o.size - o.filled_size);
    o.status = o.remaining_size <= kEpsilon ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
  }
}

void expire_time_in_force(Order& o, std::vector<std::string>& expired) {
  if (!o.is_open()) return;
  if (o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK || o.order_type == OrderType::Market) {
    o.status = OrderStatus::Canceled;
    o.status_reason = "tif_expired";
    expired.push_back(o.id);
  }
}

}  // namespace vt::sim
