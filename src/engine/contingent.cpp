#include "engine/contingent.h"

#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::contingent";
}

bool contingent_fires(const ContingentOrder& o, double p, double market_pnl) {
  const double t = o.trigger_price;
  const bool sell = o.order_side == OrderSide::Sell;
  if (o.trigger_type == TriggerType::StopLoss) return sell ? p <= t : p >= t;
  const bool price_hit = sell ? p >= t : p <= t;
  return price_hit || (o.trigger_pnl && market_pnl >= *o.trigger_pnl);
}

std::string ContingentManager::next_id() {
  uint64_t n = next_id_.fetch_add(1, std::memory_order_relaxed);
  return "contingent_" + std::to_string(n);
}

std::string ContingentManager::add(TriggerType type, const std::string& market_id, Side side, OrderSide order_side,
                                   double size, double trigger_price, std::optional<double> trigger_pnl,
                                   const std::string& exchange, const char* message) {
  ContingentOrder o;
  o.id = next_id();
  o.trigger_type = type;
  o.market_id = market_id;
  o.side = side;
  o.order_side = order_side;
  o.size = size;
  o.trigger_price = trigger_price;
  o.trigger_pnl = trigger_pnl;
  o.exchange = exchange;
  std::string id = o.id;
  orders_.insert(id, std::move(o));
  VT_DEBUG(kTarget, message, log::kv("id", id), log::kv("market", market_id), log::kv("trigger", trigger_price));
  return id;
}

std::string ContingentManager::add_stop_loss(const std::string& market_id, Side side, OrderSide order_side,
                                             double size, double trigger_price, const std::string& exchange) {
  return add(TriggerType::StopLoss, market_id, side, order_side, size, trigger_price, std::nullopt, exchange,
             "stop-loss added");
}

std::string ContingentManager::add_take_profit(const std::string& market_id, Side side, OrderSide order_side,
                                               double size, double trigger_price, std::optional<double> trigger_pnl,
                                               const std::string& exchange) {
  return add(TriggerType::TakeProfit, market_id, side, order_side, size, trigger_price, trigger_pnl, exchange,
             "take-profit added");
}

void ContingentManager::link(const std::string& a, const std::string& b) {
  orders_.update(a, [&](ContingentOrder& o) { o.linked_order_id = b; });
  orders_.update(b, [&](ContingentOrder& o) { o.linked_order_id = a; });
  links_.insert(a, b);
  links_.insert(b, a);
  VT_DEBUG(kTarget, "OCO link created", log::kv("id_a", a), log::kv("id_b", b));
}

bool ContingentManager::cancel(const std::string& id) {
  std::lock_guard claim(claim_mu_);
  std::optional<ContingentOrder> removed = orders_.remove(id);
  if (!removed) return false;
  if (removed->triggered) {
    orders_.insert(id, std::move(*removed));
    return false;
  }
  if (std::optional<std::string> other = links_.remove(id)) links_.remove(*other);
  VT_DEBUG(kTarget, "contingent order canceled", log::kv("id", id));
  return true;
}

std::vector<ContingentOrder> ContingentManager::pending() const {
  std::vector<ContingentOrder> out;
  orders_.for_each([&](const std::string&, const ContingentOrder& o) {
    if (!o.triggered) out.push_back(o);
  });
  return out;
}

std::vector<std::string> ContingentManager::due(const std::string& market_id, double price, double market_pnl) const {
  std::vector<std::string> out;
  orders_.for_each([&](const std::string& id, const ContingentOrder& o) {
    if (!o.triggered && o.market_id == market_id && contingent_fires(o, price, market_pnl)) out.push_back(id);
  });
  return out;
}

std::optional<ContingentOrder> ContingentManager::begin_trigger(const std::string& id) {
  std::lock_guard claim(claim_mu_);
  if (std::optional<std::string> other = links_.get(id)) {
    std::optional<ContingentOrder> p = orders_.get(*other);
    if (p && p->triggered) return std::nullopt;
  }
  std::optional<ContingentOrder> out;
  orders_.update(id, [&](ContingentOrder& o) {
    if (o.triggered) return;
    o.triggered = true;
    out = o;
  });
  return out;
}

void ContingentManager::complete_trigger(const std::string& id, const std::string& child_order_id) {
  bool found = orders_.update(id, [&](ContingentOrder& o) {
    o.triggered = true;
    o.child_order_id = child_order_id;
  });
  if (found) VT_DEBUG(kTarget, "contingent order triggered", log::kv("id", id), log::kv("child", child_order_id));
}

void ContingentManager::abort_trigger(const std::string& id) {
  std::lock_guard claim(claim_mu_);
  orders_.update(id, [&](ContingentOrder& o) {
    o.triggered = false;
    o.child_order_id.reset();
  });
}

}  // namespace vt
