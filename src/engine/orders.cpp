#include "engine/orders.h"

#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::orders";
}

void OrderManager::count_change(bool was_open, bool now_open) {
  if (was_open == now_open) return;
  if (now_open) {
    open_count_.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Never wraps below zero.
    uint32_t cur = open_count_.load(std::memory_order_relaxed);
    while (cur > 0 && !open_count_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
  }
}

OrderManager::MutRef::MutRef(MutRef&& o) noexcept
    : mgr_(o.mgr_), lk_(std::move(o.lk_)), order_(o.order_), was_open_(o.was_open_) {
  o.mgr_ = nullptr;
  o.order_ = nullptr;
}

OrderManager::MutRef::~MutRef() {
  if (mgr_ && order_) mgr_->count_change(was_open_, order_->is_open());
}

OrderManager::MutRef OrderManager::get_mut(const std::string& id) {
  auto& shard = orders_.shard_for(id);
  std::unique_lock lk(shard.mu);
  auto it = shard.map.find(id);
  if (it == shard.map.end()) return MutRef();
  return MutRef(this, std::move(lk), &it->second);
}

std::vector<Order> OrderManager::open_orders() const {
  std::vector<Order> out;
  orders_.for_each([&](const std::string&, const Order& o) {
    if (o.is_open()) out.push_back(o);
  });
  return out;
}

std::vector<Order> OrderManager::open_orders_for_market(const std::string& market_id) const {
  std::vector<Order> out;
  orders_.for_each([&](const std::string&, const Order& o) {
    if (o.is_open() && o.market_id == market_id) out.push_back(o);
  });
  return out;
}

std::vector<Order> OrderManager::all_orders() const {
  std::vector<Order> out;
  orders_.for_each([&](const std::string&, const Order& o) { out.push_back(o); });
  return out;
}

std::optional<Order> OrderManager::insert(Order order) {
  auto& shard = orders_.shard_for(order.id);
  std::unique_lock lk(shard.mu);
  const bool now_open = order.is_open();
  auto it = shard.map.find(order.id);
  if (it == shard.map.end()) {
    std::string key = order.id;
    shard.map.emplace(std::move(key), std::move(order));
    count_change(false, now_open);
    return std::nullopt;
  }
  std::optional<Order> old(std::move(it->second));
  it->second = std::move(order);
  count_change(old->is_open(), now_open);
  return old;
}

std::optional<Order> OrderManager::remove(const std::string& id) {
  auto& shard = orders_.shard_for(id);
  std::unique_lock lk(shard.mu);
  auto it = shard.map.find(id);
  if (it == shard.map.end()) return std::nullopt;
  std::optional<Order> old(std::move(it->second));
  shard.map.erase(it);
  count_change(old->is_open(), false);
  return old;
}

bool OrderManager::rekey(const std::string& old_id, const std::string& new_id) {
  std::optional<Order> o = remove(old_id);
  if (!o) return false;
  o->id = new_id;
  o->status = OrderStatus::Submitted;
  insert(std::move(*o));
  return true;
}

bool OrderManager::mark_finished(const std::string& id, OrderStatus status, const std::string& reason) {
  MutRef o = get_mut(id);
  if (!o || !o->is_open()) return false;
  o->status = status;
  o->status_reason = reason;
  return true;
}

bool OrderManager::mark_rejected(const std::string& id, const std::string& reason) {
  return mark_finished(id, OrderStatus::Rejected, reason);
}

bool OrderManager::mark_canceled(const std::string& id, const std::string& reason) {
  return mark_finished(id, OrderStatus::Canceled, reason);
}

bool OrderManager::record_fill(const std::string& id, double fill_size) {
  MutRef o = get_mut(id);
  if (!o) return false;
  o->filled_size += fill_size;
  double rem = o->size - o->filled_size;
  o->remaining_size = rem > 0.0 ? rem : 0.0;
  if (o->status != OrderStatus::Canceled && o->status != OrderStatus::Rejected)
    o->status = o->remaining_size <= kEpsilon ? OrderStatus::Filled : OrderStatus::PartiallyFilled;
  return true;
}

bool OrderManager::amend_in_place(const std::string& id, std::optional<double> new_price,
                                  std::optional<double> new_size) {
  {
    MutRef o = get_mut(id);
    if (!o) return false;
    if (new_price) o->price = *new_price;
    if (new_size) {
      o->size = *new_size;
      double rem = *new_size - o->filled_size;
      o->remaining_size = rem > 0.0 ? rem : 0.0;
    }
    o->amendment_count += 1;
  }
  VT_DEBUG(kTarget, "order amended in-place", log::kv("order_id", id));
  return true;
}

bool OrderManager::replace_amended(const std::string& old_id, const std::string& new_id,
                                   std::optional<double> new_price, std::optional<double> new_size) {
  // A venue that answers with the same id amended the order where it stands.
  if (old_id == new_id) return amend_in_place(old_id, new_price, new_size);
  std::optional<Order> old = get(old_id);
  if (!old) return false;
  Order copy = std::move(*old);
  copy.id = new_id;
  copy.amendment_count += 1;
  if (new_price) copy.price = *new_price;
  if (new_size) {
    copy.size = *new_size;
    copy.remaining_size = *new_size;
    copy.filled_size = 0.0;
  }
  insert(std::move(copy));
  mark_canceled(old_id, "amended");
  VT_DEBUG(kTarget, "order amended via cancel+resubmit", log::kv("old_id", old_id), log::kv("new_id", new_id));
  return true;
}

}  // namespace vt
