#include "exchanges/coinbase/exchange.h"

#include <algorithm>
#include <unordered_set>

#include "exchanges/coinbase/orders.h"
#include "exchanges/live/cancel_sorting.h"
#include "exchanges/live/fill_pages.h"
#include "exchanges/live/order_values.h"
#include "exchanges/live/path_id.h"
#include "net/concurrent.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/siphash.h"

namespace vt::coinbase {

CoinbaseExchange::CoinbaseExchange(net::Secret api_key_name, net::Secret private_key_pem,
                                   const std::optional<std::string>& api_url, std::shared_ptr<net::Runtime> runtime)
    : LiveConnector(live::kCoinbaseVenue,
                    live::credential_base_url(api_url, default_base_url().c_str(), "api_url"), std::move(runtime)),
      api_(std::make_unique<Api>(base_url(), client(), std::move(api_key_name), std::move(private_key_pem))) {}

// The credentials are wiped by the Api's secrets as they go.
CoinbaseExchange::~CoinbaseExchange() = default;

OrderRequest CoinbaseExchange::as_sent(const OrderRequest& request) {
  check_thread();
  check_order(request);
  const OrderAmounts amounts = order_amounts(request, api_->product_steps(request.market_id));
  return live::with_sent_amounts(request, amounts.base_size, amounts.limit_price);
}

std::optional<double> CoinbaseExchange::size_increment(const std::string& market_id) const {
  const std::optional<num::Decimal> step = api_->kept_base_increment(market_id);
  if (!step) return std::nullopt;
  return num::to_double(*step);
}

std::string CoinbaseExchange::submit_order_async(const OrderRequest& request) {
  const Api::Prepared order = api_->prepare(request);
  const std::string client_id = request.client_id.value_or(std::string());
  // Every attempt sends the same body with a new token.
  const live::OrderAnswer answer =
      send_order(request.market_id, [&](int) { return api_->submit_request(order.body); }, nullptr, client_id);
  std::string order_id = settle_placement(answer, api_->placement_rules(request.market_id), client_id);
  // Its end is watched until its fills reach what was sent, or the venue says it ended.
  watch_.lock()->watch(order_id, order.sent_size);
  // Sent short of its size (cut down to the product's increment): the venue's order ends
  // when its fills reach what was sent, which the engine's never reach.
  const double cut = request.size - order.sent_size;
  if (cut > size_tolerance(request.size)) {
    auto g = cut_orders_.lock();  // a poisoned record is used all the same
    g->put(order_id, SentShort{cut, request.size});
  }
  return order_id;
}

void CoinbaseExchange::after_fills(const std::vector<Fill>& fills, const std::vector<std::string>& closed) {
  std::vector<std::pair<std::string, SentShort>> cut;  // the fills' orders sent short
  {
    auto g = cut_orders_.lock();  // a poisoned record is read all the same
    if (g->size() == 0) return;
    for (const Fill& f : fills) {
      const std::optional<SentShort> sent = g->get(f.order_id);
      if (!sent || std::find(closed.begin(), closed.end(), f.order_id) != closed.end()) continue;
      if (std::none_of(cut.begin(), cut.end(), [&](const auto& c) { return c.first == f.order_id; }))
        cut.emplace_back(f.order_id, *sent);
    }
  }
  for (const auto& [id, sent] : cut) {
    // What rests of it at the venue: what the tracker holds of it less the cut (an order
    // that left the tracker, ended already, reads below 0), within the float noise of its
    // fills' sum (kSumNoise of its size, far below any increment).
    const double rest = tracked_remaining(id);
    if (rest < 0.0 || rest - sent.cut > kSumNoise * sent.size) continue;
    VT_INFO(kLogTarget, "coinbase: order filled at the venue, its size cut down to the product's increment",
            log::kv("order_id", id));
    order_ended(id, kCutOrderFilled);
  }
}

void CoinbaseExchange::cancel_order_async(const std::string& order_id, const std::string&) {
  try {
    api_->cancel_order(order_id, is_own_order(order_id));
  } catch (const EngineError& e) {
    if (e.not_open) watch_.lock()->forget(order_id);
    throw;
  }
  watch_.lock()->forget(order_id);
}

UnansweredLookup CoinbaseExchange::lookup_unanswered(const Order& order) {
  check_thread();
  UnansweredLookup found = api_->find_order(order);
  if (!found.order_id) return found;
  live::check_path_id("coinbase", "order_id", *found.order_id);  // an id no cancel could name is no answer
  note_own(*found.order_id);
  api_->note_product(order.market_id);
  if (found.open) {
    track_found(order.market_id, *found.order_id, order.size - found.filled);
    watch_.lock()->watch(*found.order_id, order.size, found.filled);
  }
  VT_INFO(kLogTarget, "coinbase: order found by its client id", log::kv("client_order_id", order.id),
          log::kv("order_id", *found.order_id), log::kv("open", found.open), log::kv("filled", found.filled));
  return found;
}

std::optional<double> CoinbaseExchange::lookup_filled(const Order& order) {
  check_thread();
  return api_->order_filled(order);
}

live::CancelAllResult CoinbaseExchange::cancel_all_async() { return cancel_all_by_listing(); }

std::optional<OpenOrderListing> CoinbaseExchange::list_open_orders(const std::optional<std::string>& market) {
  return api_->list_open_orders(market);
}

CancelAllReport CoinbaseExchange::cancel_orders(const std::vector<OrderRef>& orders) {
  check_thread();
  std::vector<std::string> ids;
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen;
  for (const OrderRef& o : orders)
    if (seen.insert(o.id).second) ids.push_back(o.id);
  live::SortedCancels sorted = api_->cancel_orders(ids);
  forget_ended(sorted.canceled, sorted.not_open);
  return close_sorted(std::move(sorted));
}

void CoinbaseExchange::forget_ended(const std::vector<std::string>& canceled, const std::vector<std::string>& not_open) {
  auto g = watch_.lock();  // a poisoned watch is kept all the same
  for (const std::string& id : canceled) g->forget(id);
  for (const std::string& id : not_open) g->forget(id);
}

void CoinbaseExchange::resume_fill_history(double mark) { api_->resume_fill_history(mark); }

void CoinbaseExchange::start_fill_history(double mark) { api_->start_fill_history(mark); }

void CoinbaseExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) {
    api_->note_product(o.market_id);
    note_own(o.id);
  }
  auto g = watch_.lock();
  for (const Order& o : orders) g->watch(o.id, o.size, o.filled_size);
}

void CoinbaseExchange::after_submit(const OrderRequest& request, const std::string&) {
  api_->note_product(request.market_id);
}

std::vector<Fill> CoinbaseExchange::poll_fills_async() {
  std::vector<Fill> fills = api_->poll_fills([this](const std::string& id) { return first_time_fill(id); });
  settle_ends(fills);
  return fills;
}

void CoinbaseExchange::settle_ends(const std::vector<Fill>& fills) {
  std::vector<std::string> watched;
  {
    auto g = watch_.lock();
    g->passed(fills);
    watched = g->ids();
  }
  if (watched.empty()) return;
  // The listing and the look-ups end by the poll's deadline for them.
  std::optional<net::CallDeadline> bound;
  if (const std::optional<net::SteadyTime> by = net::side_deadline()) bound.emplace(*by);
  // An order the first page of the open orders' listing names is open there; one it does
  // not name may have ended. A listing with more pages may leave open orders out, and one
  // that cannot be read names none: every watched order is looked up then, in turn.
  const std::optional<Api::OpenIds> open = api_->open_order_ids();
  std::optional<std::unordered_set<std::string>> listed;
  if (open && open->whole) listed.emplace(open->ids.begin(), open->ids.end());
  const std::vector<std::string> ask =
      live::ends_to_look_up(watched, listed ? &*listed : nullptr, kEndLookupsPerPoll, lookup_turn_);
  if (ask.empty()) return;
  std::vector<Order> orders;
  {
    auto g = watch_.lock();
    for (const std::string& id : ask) {
      Order o;
      o.id = id;
      o.size = g->size_of(id).value_or(0.0);
      orders.push_back(std::move(o));
    }
  }
  // Side by side, each ending by the poll's deadline: a venue that holds them costs the
  // poll that deadline once, not a time-out per order. One unanswered by then leaves its
  // order watched, looked up again by a later poll.
  const std::vector<Api::OrderLookup> answers = api_->look_up_orders(orders);
  std::vector<OrderEnd> due;
  uint64_t unanswered = 0;
  for (std::size_t k = 0; k < orders.size(); ++k) {
    const std::string& id = orders[k].id;
    const Api::OrderLookup& got = answers[k];
    if (!got.error.empty() || !got.state) {
      if (got.unanswered) ++unanswered;
      VT_DEBUG(kLogTarget, "coinbase: order look-up of a fill poll said nothing certain", log::kv("order_id", id),
               log::kv("error", got.error.empty() ? std::string("no order of the id (NOT_FOUND)") : got.error));
      continue;
    }
    if (got.state->open) continue;
    auto g = watch_.lock();
    if (!g->watched(id)) continue;  // ended meanwhile (a cancel's answer)
    g->forget(id);
    // A FILLED order's fills close it; any other end is the engine's to take.
    if (got.state->reason != "filled") due.push_back(OrderEnd{id, got.state->reason, got.state->filled});
  }
  if (unanswered > 0) {
    VT_WARN(kLogTarget, "coinbase: order look-ups unanswered by the poll's deadline, asked again at the next poll",
            log::kv("count", unanswered), log::kv("asked", uint64_t(orders.size())));
    live::ends_left_for_next_poll("order look-ups of the poll went unanswered by its deadline");
  }
  for (OrderEnd& e : due) {
    VT_INFO(kLogTarget, "coinbase: order ended at the venue", log::kv("order_id", e.order_id),
            log::disp("reason", e.reason), log::kv("filled", e.filled.value_or(0.0)));
    order_ended(e.order_id, std::move(e.reason), e.filled);
  }
}

std::vector<Position> CoinbaseExchange::fetch_positions_async() { return api_->fetch_positions(); }

}  // namespace vt::coinbase
