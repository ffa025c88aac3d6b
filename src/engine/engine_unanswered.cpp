// Orders whose venue never answered: a submission whose request went out and got no
// answer (this run's), or the journal's row of one under its provisional id (an earlier
// run's). Such an order is listed open under that id, which no venue knows as an order
// id; it ends when what reaches it at its venue says so: a cancel by its client id (the
// provisional id, sent with the order where the venue takes one), or a cancel of its
// whole market or account whose venue refused nothing.
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "util/clock.h"
#include "util/log.h"
#include "util/numtext.h"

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

double Engine::unanswered_quiet_at(const std::string& exchange, double sent, bool earlier_run) const {
  const int64_t window = unanswered_window_ms_.load();
  if (window >= 0) return sent + double(window) / 1000.0;
  std::chrono::milliseconds timeout{30000};
  if (auto it = exchanges_.find(exchange); it != exchanges_.end()) timeout = it->second.as_exchange().request_timeout();
  std::chrono::milliseconds span = timeout + kUnansweredMargin;
  if (earlier_run) span += kSubmitRetryWaits;
  return sent + double(span.count()) / 1000.0;
}

double Engine::unanswered_settling(const std::string& id) const {
  std::string exchange;
  std::pair<double, bool> sent;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    auto it = unanswered_sent_.find(id);
    auto o = unanswered_orders_.find(id);
    if (it == unanswered_sent_.end() || o == unanswered_orders_.end()) return 0.0;
    sent = it->second;
    exchange = o->second.exchange;
  }
  const double left = unanswered_quiet_at(exchange, sent.first, sent.second) - clock::now_secs();
  return left > 0.0 ? left : 0.0;
}

void Engine::set_unanswered_window(std::optional<std::chrono::milliseconds> window) {
  unanswered_window_ms_.store(window ? std::max<int64_t>(0, window->count()) : -1);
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
    case UnansweredReach::ClientId: {
      const UnansweredCancel found = venue.cancel_unanswered(order);
      // No open order of that client id, yet: a request for it may still reach the venue
      // and place it. The row stays until none can.
      if (found == UnansweredCancel::NotOpen)
        if (const double wait = unanswered_settling(order.id); wait > 0.0)
          throw EngineError::order(what + ": " + order.exchange +
                                   " holds no open order of it yet, but its request may still reach the venue: ask "
                                   "again in " + num::fixed(std::ceil(wait), 0) + " s (cancel(\"" + order.id +
                                   "\")), once no request for it can arrive");
      return found;
    }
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
    unanswered_sent_.erase(id);
  }
  // Its duplicate fingerprint is held no longer: an identical order may go out now.
  const uint64_t fingerprint =
      order_fingerprint(ended->market_id, ended->side, ended->order_side, ended->size, ended->price);
  if (ended->order_type != OrderType::Market) risk_->release_fingerprint(fingerprint);
  // This run's is in the engine's orders too: it ends there, and the journal follows.
  if (orders_.mark_canceled(id, reason)) {
    if (std::optional<Order> o = orders_.get(id)) {
      risk_->forget_fingerprint(fingerprint);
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
  // Rows sought by client id and not found while a request for them may still arrive.
  std::unordered_set<std::string> settling;
  for (const auto& [id, how] : venues.unanswered_found) {
    // Not found by its client id while a request for it may still reach the venue: it
    // stays listed.
    if (how == UnansweredCancel::NotOpen)
      if (const double wait = unanswered_settling(id); wait > 0.0) {
        VT_INFO(kTarget, "order whose venue never answered not found yet: it stays listed while its request may "
                         "still reach the venue",
                log::kv("order_id", id), log::kv("seconds_left", wait));
        settling.insert(id);
        continue;
      }
    if (end_unanswered(id, how == UnansweredCancel::Canceled ? reason : "unanswered", nullptr) &&
        how == UnansweredCancel::Canceled)
      ++ended;
  }
  // A venue whose own cancel reached every order of the account (or market) and refused
  // none canceled those it held: the ones known before its call end (one whose outcome
  // became unknown meanwhile may have reached the venue after the cancel).
  // A row its venue sought by client id and did not find yet stays as that look-up left it:
  // the venue's whole cancel came before a request for it that may still place it.
  for (const auto& [id, exchange] : venues.unanswered) {
    if (!venues.whole.count(exchange) || venues.failed.count(exchange) || settling.count(id)) continue;
    if (end_unanswered(id, reason, &exchange)) ++ended;
  }
  return ended;
}

void Engine::keep_unanswered(Order order, const std::string& error, bool cancel_now) {
  // Its last request left before now at the latest; its duplicate fingerprint is held
  // until its row ends (an identical order now could be a second one at the venue).
  const double sent = clock::now_secs();
  if (order.order_type != OrderType::Market)
    risk_->hold_fingerprint(order_fingerprint(order.market_id, order.side, order.order_side, order.size, order.price));
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    unanswered_orders_.insert_or_assign(order.id, order);
    unanswered_sent_.insert_or_assign(order.id, std::make_pair(sent, false));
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
