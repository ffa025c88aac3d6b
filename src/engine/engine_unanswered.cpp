// Orders whose venue never answered: a submission whose request went out and got no
// answer (this run's), or the journal's row of one under its provisional id (an earlier
// run's). Such an order is listed open under that id, which no venue knows as an order
// id; it ends when what reaches it at its venue says so: a cancel by its client id (the
// provisional id, sent with the order where the venue takes one), or a cancel of its
// whole market or account whose venue refused nothing.
#include "engine/engine.h"

#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
}  // namespace

std::optional<Order> Engine::unanswered_order(const std::string& id) const {
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = unanswered_orders_.find(id);
  if (it == unanswered_orders_.end()) return std::nullopt;
  return it->second;
}

std::vector<Order> Engine::unanswered_on(const std::string& exchange, const std::optional<std::string>& market) const {
  std::vector<Order> out;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  for (const auto& [id, o] : unanswered_orders_)
    if (o.exchange == exchange && (!market || o.market_id == *market)) out.push_back(o);
  return out;
}

void Engine::note_unanswered(VenueCancels& venues, const std::optional<std::string>& market) const {
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  for (const auto& [id, o] : unanswered_orders_)
    if (!market || o.market_id == *market) venues.unanswered.emplace_back(id, o.exchange);
}

UnansweredCancel Engine::cancel_unanswered_at_venue(const Order& order) {
  const std::string what = order.id + " is the provisional id of an order whose venue never answered (" +
                           order.exchange + ", market " + order.market_id + ")";
  auto it = exchanges_.find(order.exchange);
  if (it == exchanges_.end())
    throw EngineError::order(what + ": the engine holds no " + order.exchange + " connector (add_exchange)");
  Exchange& venue = it->second.as_exchange();
  switch (venue.unanswered_reach()) {
    case UnansweredReach::Gone: return UnansweredCancel::NotOpen;
    case UnansweredReach::ClientId: return venue.cancel_unanswered(order);
    case UnansweredReach::Market:
      throw EngineError::order(what + ": " + order.exchange + " finds no order by it; cancel_market(\"" +
                               order.market_id + "\") reaches it at its venue (README, Recovery)");
    case UnansweredReach::Account: break;
  }
  throw EngineError::order(what + ": " + order.exchange +
                           " finds no order by it; cancel_all() reaches it at its venue (README, Recovery)");
}

void Engine::finish_unanswered(const std::string& id, UnansweredCancel how) {
  JournalCall journal(*this);
  end_unanswered(id, how == UnansweredCancel::Canceled ? "user requested" : "unanswered", nullptr);
}

bool Engine::end_unanswered(const std::string& id, const std::string& reason, const std::string* exchange) {
  std::optional<Order> ended;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    auto it = unanswered_orders_.find(id);
    if (it == unanswered_orders_.end() || (exchange && it->second.exchange != *exchange)) return false;
    ended = std::move(it->second);
    unanswered_orders_.erase(it);
  }
  // This run's is in the engine's orders too: it ends there (its duplicate fingerprint
  // goes with it), and the journal follows.
  if (orders_.mark_canceled(id, reason)) {
    if (std::optional<Order> o = orders_.get(id)) {
      risk_->forget_fingerprint(order_fingerprint(o->market_id, o->side, o->order_side, o->size, o->price));
      ended = std::move(*o);
    }
  } else {
    ended->status = OrderStatus::Canceled;
    ended->status_reason = reason;
  }
  journal_order(cancel_label(reason), *ended);
  VT_INFO(kTarget, "order whose venue never answered ended", log::kv("order_id", id),
          log::kv("exchange", ended->exchange), log::kv("market", ended->market_id), log::kv("reason", reason));
  return true;
}

void Engine::sweep_unanswered(Exchange& venue, const std::optional<std::string>& market, VenueSweep& sweep) const {
  if (venue.unanswered_reach() != UnansweredReach::ClientId) return;
  for (const Order& o : unanswered_on(venue.name(), market)) {
    try {
      sweep.unanswered.emplace_back(o.id, venue.cancel_unanswered(o));
    } catch (const std::exception& e) {
      VT_WARN(kTarget, "order whose venue never answered not reached: it stays listed", log::kv("order_id", o.id),
              log::kv("exchange", o.exchange), log::kv("market", o.market_id), log::kv("error", e.what()));
    }
  }
}

uint64_t Engine::end_reached_unanswered(const VenueCancels& venues, const std::string& reason) {
  uint64_t ended = 0;
  for (const auto& [id, how] : venues.unanswered_found)
    if (end_unanswered(id, how == UnansweredCancel::Canceled ? reason : "unanswered", nullptr) &&
        how == UnansweredCancel::Canceled)
      ++ended;
  // A venue whose own cancel reached every order of the account (or market) and refused
  // none canceled those it held: the ones known before its call end (one whose outcome
  // became unknown meanwhile may have reached the venue after the cancel).
  for (const auto& [id, exchange] : venues.unanswered) {
    if (!venues.whole.count(exchange) || venues.failed.count(exchange)) continue;
    if (end_unanswered(id, reason, &exchange)) ++ended;
  }
  return ended;
}

void Engine::keep_unanswered(Order order, const std::string& error, bool cancel_now) {
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    unanswered_orders_.insert_or_assign(order.id, order);
  }
  VT_WARN(kTarget, "order outcome unknown: listed open under its provisional id until what reaches it at its venue ends it",
          log::kv("order_id", order.id), log::kv("exchange", order.exchange), log::kv("market", order.market_id),
          log::kv("error", error));
  if (!cancel_now) return;
  // The engine no longer wants it (a kill switch stopped waiting for it, a cancel covered
  // it on its way): its venue is asked at once where it finds it by its client id.
  try {
    finish_unanswered(order.id, cancel_unanswered_at_venue(order));
  } catch (const std::exception& e) {
    VT_WARN(kTarget, "order outcome unknown, and its cancel did not reach it: it stays listed",
            log::kv("order_id", order.id), log::kv("exchange", order.exchange), log::kv("error", e.what()));
  }
}

}  // namespace vt
