/*
 * Keeps a simulated venue's orders in slots that are recycled. An accepted order takes a spare
 * slot, which is then entered in two indexes: id to slot, and market to a list of slots in
 * acceptance order. A tick applies its fills and then settles the market, which drops finished
 * orders from both indexes and frees their slots. Cancels and amendments between ticks drop the id
 * at once but may leave the list entry for later. A slot becomes reusable only when it leaves its
 * market's list, so no list can come to point at a stranger's order.
 */
#include "exchanges/sim_orders.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "trading/engine_error.h"
#include "util/numtext.h"
#include "util/slab.h"

namespace vt::sim {

std::string numbered_id(std::string_view prefix, uint64_t n) {
  // Written whole on the stack, then made a string in one go (a short id stays inline).
  char text[64];
  // 20 is the digit count of the largest uint64_t, 18446744073709551615, so a prefix of up to 44
  // characters fits the buffer with any number; a longer one takes the allocating path.
  if (prefix.size() > sizeof text - 20) return std::string(prefix) + std::to_string(n);
  std::memcpy(text, prefix.data(), prefix.size());
  char* end = std::to_chars(text + prefix.size(), text + sizeof text, n).ptr;
  return std::string(text, size_t(end - text));
}

Order accepted_order(const OrderRequest& r, std::string id, const char* exchange, double created_at) {
  return Order::from_request(r, std::move(id), exchange, created_at, OrderStatus::Accepted);
}

// The returned reference points into `out`, so it holds only until the vector next grows.
Fill& add_tick_fill(std::vector<Fill>& out, const Order& o, std::string_view fill_prefix, uint64_t fill_number,
                    double price, double size, double timestamp, const char* exchange) {
  Fill& f = out.emplace_back();
  try {
    f.fill_id = numbered_id(fill_prefix, fill_number);
    f.order_id = o.id;
    f.market_id = o.market_id;
  } catch (...) {
    out.pop_back();  // no half-made fill is left behind
    throw;
  }
  f.side = o.side;
  f.order_side = o.order_side;
  f.price = price;
  f.size = size;
  f.timestamp = timestamp;
  f.multiplier = 1.0;
  f.exchange.append(exchange);
  return f;
}

// A market order ends with the tick whatever its time in force says.
bool ends_with_tick(const Order& o) {
  return o.time_in_force == TimeInForce::FOK || o.time_in_force == TimeInForce::FAK ||
         o.order_type == OrderType::Market;
}

// The old blocks are released before the other's are taken, and the source is left empty so that
// its destructor unmaps nothing.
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
  // True when every block is full, and also at the start with no blocks. With 2048 records in one
  // block a second is mapped, and record 2048 lands in block 1, slot 0.
  if (size_ == blocks_.size() * kBlock) {
    Order* block = static_cast<Order*>(slab::map(kBlock * sizeof(Order)));
    try {
      blocks_.push_back(block);
    } catch (...) {
      // The vector could not grow to own the block, so it is given back here.
      slab::unmap(block, kBlock * sizeof(Order));
      throw;
    }
  }
  ::new (&blocks_[size_ / kBlock][size_ % kBlock]) Order(std::move(o));
  // Counted only once constructed, so clear() never destroys a slot that holds no order.
  ++size_;
}

void OrderRecords::clear() noexcept {
  for (std::size_t i = 0; i < size_; ++i) (*this)[i].~Order();
  for (Order* b : blocks_) slab::unmap(b, kBlock * sizeof(Order));
  blocks_.clear();
  size_ = 0;
}

// The slot stays listed as reusable while the caller fills it. If building the order throws, the
// next call simply hands out the same slot again.
size_t SimOrders::spare_record() {
  if (reusable_.empty()) {
    // Room is made before the record exists, so the push_back below cannot fail and lose track of
    // a new record.
    reusable_.reserve(1);
    id_hash_.resize(records_.size() + 1);
    records_.push_back(Order{});
    reusable_.push_back(records_.size() - 1);
  }
  return reusable_.back();
}

// Makes the order in the slot reachable. If the market list cannot take it, the id entry is
// withdrawn, so the two indexes agree.
void SimOrders::index_spare(size_t pos) {
  const Order& o = records_[pos];
  const size_t hash = std::hash<std::string>{}(o.id);
  open_ids_.try_emplace_hashed(hash, o.id, pos).first->second = pos;
  try {
    open_by_market_[o.market_id].positions.push_back(pos);
  } catch (...) {
    open_ids_.erase(o.id);
    throw;
  }
  id_hash_[pos] = hash;
  // Comes last, when nothing more can throw: from here the slot belongs to the market's list.
  reusable_.pop_back();
}

void SimOrders::add(Order&& order) {
  const size_t pos = spare_record();
  records_[pos] = std::move(order);
  index_spare(pos);
}

const Order& SimOrders::add_accepted(const OrderRequest& r, std::string_view prefix, uint64_t number,
                                    const char* exchange, double created_at) {
  const size_t pos = spare_record();
  Order& o = records_[pos];
  o.assign_request(r, numbered_id(prefix, number), exchange, created_at, OrderStatus::Accepted);
  index_spare(pos);
  return o;
}

Order* SimOrders::find_open(const std::string& id) {
  auto it = open_ids_.find(id);
  if (it == open_ids_.end()) return nullptr;
  Order& o = records_[it->second];
  // An order filled by apply_fills stays in the id index until its market is settled, so the
  // status is checked as well.
  return o.is_open() ? &o : nullptr;
}

// Works in place and keeps acceptance order. The freed records are not wiped, so a reference to a
// finished order still reads its old values until the slot is reused.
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
  // Every market's list was emptied, so the whole index can go; cancel_market erases id by id
  // because other markets share it.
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

SimOrders::MarketOpen* SimOrders::market_open(const std::string& market_id) {
  auto it = open_by_market_.find(market_id);
  return it == open_by_market_.end() || it->second.positions.empty() ? nullptr : &it->second;
}

const std::vector<size_t>* SimOrders::open_in_market(const std::string& market_id) const {
  auto it = open_by_market_.find(market_id);
  return it == open_by_market_.end() || it->second.positions.empty() ? nullptr : &it->second.positions;
}

// Changes the orders only. Filled ones stay in both indexes until expire_and_settle runs for the
// market. Size 10 with 4 filled and 6 more leaves 0 and becomes Filled.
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
  if (it != open_by_market_.end()) expire_and_settle(it->second, expired);
}

void SimOrders::expire_and_settle(MarketOpen& market, std::vector<std::string>& expired) {
  std::vector<size_t>& positions = market.positions;
  size_t kept = 0;
  for (size_t p : positions) {
    Order& o = records_[p];
    // Fills must be applied first: an order the tick filled is no longer open here and is not
    // reported as expired.
    if (o.is_open() && ends_with_tick(o)) {
      o.status = OrderStatus::Canceled;
      o.status_reason = "tif_expired";
      expired.push_back(o.id);
    }
    if (o.is_open()) {
      positions[kept++] = p;
    } else {
      // Uses the hash stored when the order was indexed, which spares hashing the id again.
      auto at = open_ids_.find_hashed(o.id, id_hash_[p]);
      if (at != open_ids_.end()) open_ids_.erase(at);
      reusable_.push_back(p);
    }
  }
  positions.resize(kept);
  market.finished = 0;
}

std::string SimOrders::amend_in_place(const std::string& id, std::optional<double> new_price,
                                      std::optional<double> new_size, const char* venue) {
  using num::display;
  const std::string v(venue);
  // Both values are checked before the order is touched, so a refused amendment changes nothing. A
  // price of 0 passes, a size of 0 does not, and NaN or infinity fails either check.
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
    // With 3 filled, a new size of 5 leaves 2; a new size of 2 is clamped to 0 rather than going
    // to -1.
    o->remaining_size = std::max(0.0, *new_size - o->filled_size);
    // Nothing left to fill: the order ends here rather than rest with nothing to give.
    if (o->end_if_nothing_left()) finished_outside_tick(*o);
  }
  return id;
}

// Renumbers the surviving orders, so positions, pointers and references obtained earlier must not
// be used afterwards.
void SimOrders::drop_finished() {
  // Every open order is in its market's list, in acceptance order: the lists are
  // rebuilt in their own order over fresh records.
  OrderRecords kept;
  std::vector<size_t> kept_hash;
  kept_hash.reserve(open_ids_.size());
  open_ids_.clear();
  for (auto& [market, m] : open_by_market_) {
    size_t n = 0;
    for (size_t p : m.positions) {
      if (!records_[p].is_open()) continue;
      const size_t pos = kept.size();
      kept.push_back(std::move(records_[p]));
      kept_hash.push_back(id_hash_[p]);
      open_ids_.try_emplace_hashed(kept_hash.back(), kept[pos].id, pos).first->second = pos;
      m.positions[n++] = pos;
    }
    m.positions.resize(n);
    m.finished = 0;
  }
  // Replaces the old records, which destroys the finished orders and unmaps their blocks. No spare
  // slots remain, hence the cleared reuse list.
  records_ = std::move(kept);
  id_hash_ = std::move(kept_hash);
  reusable_.clear();
}

}  // namespace vt::sim
