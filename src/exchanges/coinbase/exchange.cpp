#include "exchanges/coinbase/exchange.h"

#include <unordered_set>

#include "exchanges/coinbase/orders.h"
#include "exchanges/live/cancel_sorting.h"
#include "exchanges/live/path_id.h"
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

std::string CoinbaseExchange::submit_order_async(const OrderRequest& request) {
  const std::string body = api_->submit_body(request);
  const std::string client_id = request.client_id.value_or(std::string());
  // Every attempt sends the same body with a new token.
  const live::OrderAnswer answer =
      send_order(request.market_id, [&](int) { return api_->submit_request(body); }, nullptr, client_id);
  return settle_placement(answer, api_->placement_rules(), client_id);
}

void CoinbaseExchange::cancel_order_async(const std::string& order_id, const std::string&) {
  api_->cancel_order(order_id, is_own_order(order_id));
}

UnansweredLookup CoinbaseExchange::lookup_unanswered(const Order& order) {
  check_thread();
  UnansweredLookup found = api_->find_order(order);
  if (!found.order_id) return found;
  live::check_path_id("coinbase", "order_id", *found.order_id);  // an id no cancel could name is no answer
  note_own(*found.order_id);
  api_->note_product(order.market_id);
  if (found.open) track_found(order.market_id, *found.order_id, order.size - found.filled);
  VT_INFO(kLogTarget, "coinbase: order found by its client id", log::kv("client_order_id", order.id),
          log::kv("order_id", *found.order_id), log::kv("open", found.open), log::kv("filled", found.filled));
  return found;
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
  return close_sorted(api_->cancel_orders(ids));
}

void CoinbaseExchange::resume_fill_history(double mark) { api_->resume_fill_history(mark); }

void CoinbaseExchange::start_fill_history(double mark) { api_->start_fill_history(mark); }

void CoinbaseExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) {
    api_->note_product(o.market_id);
    note_own(o.id);
  }
}

void CoinbaseExchange::after_submit(const OrderRequest& request, const std::string&) {
  api_->note_product(request.market_id);
}

std::vector<Fill> CoinbaseExchange::poll_fills_async() {
  return api_->poll_fills([this](const std::string& id) { return first_time_fill(id); });
}

std::vector<Position> CoinbaseExchange::fetch_positions_async() { return api_->fetch_positions(); }

}  // namespace vt::coinbase
