#include "exchanges/sim_orders.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "trading/engine_error.h"
#include "util/numtext.h"
#include "util/slab.h"

namespace vt::sim {

std::string numbered_id(std::string_view prefix, uint64_t n) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  std::string id;
  id.reserve(prefix.size() + size_t(end - digits));
  id.append(prefix).append(digits, end);
  return id;
}

Order accepted_order(const OrderRequest& r, std::string id, const char* exchange, double created_at) {
  return Order::from_request(r, std::move(id), exchange, created_at, OrderStatus::Accepted);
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

bool ends_with_tick(const Order& o) {
  return o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK ||
         o.order_type == OrderType::Market;
}

OrderRecords& OrderRecords::operator=(OrderRecords&& o) noexcept {
  if (this != &o) {
    clear();
    blocks_ = std::move(o.blocks_);
    size_ = o.size_;
    o.blocks_.clear();
    o.size_ = 0;
  }
  return *this;
}

void OrderRecords::push_back(Order&& o) {
  if (size_ == blocks_.size() * kBlock) {
    Order* block = static_cast<Order*>(slab::map(kBlock * sizeof(Order)));
    try {
      blocks_.push_back(block);
    } catch (...) {
      slab::unmap(block, kBlock * sizeof(Order));
      throw;
    }
  }
  ::new (&blocks_[size_ / kBlock][size_ % kBlock]) Order(std::move(o));
  ++size_;
}

void OrderRecords::clear() noexcept {
  for (std::size_t i = 0; i < size_; ++i) (*this)[i].~Order();
  for (Order* b : blocks_) slab::unmap(b, kBlock * sizeof(Order));
  blocks_.clear();
  size_ = 0;
}

void SimOrders::add(Order&& order) {
  const bool reuse = !reusable_.empty();
  const size_t pos = reuse ? reusable_.back() : records_.size();
  open_ids_[order.id] = pos;
  open_by_market_[order.market_id].positions.push_back(pos);
  if (reuse) {
    records_[pos] = std::move(order);
    reusable_.pop_back();
  } else {
    records_.push_back(std::move(order));
  }
}

Order* SimOrders::find_open(const std::string& id) {
  auto it = open_ids_.find(id);
  if (it == open_ids_.end()) return nullptr;
  Order& o = records_[it->second];
  return o.is_open() ? &o : nullptr;
}

void SimOrders::compact(MarketOpen& m) {
  size_t kept = 0;
  for (size_t p : m.positions) {
    if (records_[p].is_open()) m.positions[kept++] = p;
    else reusable_.push_back(p);
  }
  m.positions.resize(kept);
  m.finished = 0;
}

void SimOrders::release_all(MarketOpen& m) {
  reusable_.insert(reusable_.end(), m.positions.begin(), m.positions.end());
  m.positions.clear();
  m.finished = 0;
}

void SimOrders::finished_outside_tick(const Order& o) {
  open_ids_.erase(o.id);
  auto it = open_by_market_.find(o.market_id);
  if (it == open_by_market_.end()) return;
  MarketOpen& m = it->second;
  // Finished entries are dropped once they make up half the list, so the list
  // stays within twice the market's open orders.
  if (++m.finished * 2 > m.positions.size()) compact(m);
}

bool SimOrders::cancel_one(const std::string& id) {
  Order* o = find_open(id);
  if (!o) return false;
  o->status = OrderStatus::Canceled;
  o->status_reason = "canceled";
  finished_outside_tick(*o);
  return true;
}

void SimOrders::cancel_open(MarketOpen& m, const char* reason, CancelAllReport& out) {
  for (size_t p : m.positions) {
    Order& o = records_[p];
    if (!o.is_open()) continue;
    o.status = OrderStatus::Canceled;
    o.status_reason = reason;
    out.canceled->push_back(o.id);
    ++out.count;
  }
  release_all(m);
}

CancelAllReport SimOrders::cancel_all(const char* reason) {
  CancelAllReport out;
  out.canceled.emplace();
  for (auto& [market, m] : open_by_market_) cancel_open(m, reason, out);
  open_ids_.clear();
  return out;
}

CancelAllReport SimOrders::cancel_market(const std::string& market_id, const char* reason) {
  CancelAllReport out;
  out.canceled.emplace();
  auto it = open_by_market_.find(market_id);
  if (it == open_by_market_.end()) return out;
  cancel_open(it->second, reason, out);
  for (const std::string& id : *out.canceled) open_ids_.erase(id);
  return out;
}

const std::vector<size_t>* SimOrders::open_in_market(const std::string& market_id) const {
  auto it = open_by_market_.find(market_id);
  return it == open_by_market_.end() || it->second.positions.empty() ? nullptr : &it->second.positions;
}

void SimOrders::apply_fills(const std::vector<std::pair<size_t, double>>& applied) {
  for (auto& [p, qty] : applied) {
    Order& o = records_[p];
    o.filled_size += qty;
    o.remaining_size = std::max(0.0, o.size - o.filled_size);
    o.status = o.remaining_size <= kEpsilon ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
  }
}

void SimOrders::expire_and_settle(const std::string& market_id, std::vector<std::string>& expired) {
  auto it = open_by_market_.find(market_id);
  if (it == open_by_market_.end()) return;
  std::vector<size_t>& positions = it->second.positions;
  size_t kept = 0;
  for (size_t p : positions) {
    Order& o = records_[p];
    if (o.is_open() && ends_with_tick(o)) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "tif_expired";
      expired.push_back(o.id);
    }
    if (o.is_open()) {
      positions[kept++] = p;
    } else {
      open_ids_.erase(o.id);
      reusable_.push_back(p);
    }
  }
  positions.resize(kept);
  it->second.finished = 0;
}

std::string SimOrders::amend_in_place(const std::string& id, std::optional<double> new_price,
                                      std::optional<double> new_size, const char* venue) {
  using num::display;
  const std::string v(venue);
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw EngineError::order(v + " amend: invalid price " + display(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw EngineError::order(v + " amend: invalid size " + display(*new_size));
  Order* o = find_open(id);
  if (!o) throw EngineError::order("order not found for amendment: " + id);
  if (new_price) o->price = *new_price;
  o->amendment_count += 1;
  if (new_size) {
    o->size = *new_size;
    o->remaining_size = std::max(0.0, *new_size - o->filled_size);
    // Nothing left to fill: the order ends here rather than rest with nothing to give.
    if (o->end_if_nothing_left()) finished_outside_tick(*o);
  }
  return id;
}

void SimOrders::drop_finished() {
  // Every open order is in its market's list, in acceptance order: the lists are
  // rebuilt in their own order over fresh records.
  OrderRecords kept;
  open_ids_.clear();
  for (auto& [market, m] : open_by_market_) {
    size_t n = 0;
    for (size_t p : m.positions) {
      if (!records_[p].is_open()) continue;
      const size_t pos = kept.size();
      kept.push_back(std::move(records_[p]));
      open_ids_[kept[pos].id] = pos;
      m.positions[n++] = pos;
    }
    m.positions.resize(n);
    m.finished = 0;
  }
  records_ = std::move(kept);
  reusable_.clear();
}

}  // namespace vt::sim
