#include "exchanges/coinbase/exchange.h"

#include "exchanges/coinbase/orders.h"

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
  api_->cancel_order(order_id);
}

live::CancelAllResult CoinbaseExchange::cancel_all_async() {
  Api::CancelAll done = api_->cancel_all(all_tracked_ids());
  live::CancelAllResult out;
  out.count = done.count;
  // Every order the venue listed open, read to the listing's end, was canceled.
  out.whole = done.listed_whole && done.failed.empty();
  out.not_canceled = std::move(done.failed);
  out.canceled_only = std::move(done.canceled);
  out.not_open = std::move(done.not_open);
  return out;
}

void CoinbaseExchange::resume_fill_history(double mark) { api_->resume_fill_history(mark); }

void CoinbaseExchange::start_fill_history(double mark) { api_->start_fill_history(mark); }

void CoinbaseExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) api_->note_product(o.market_id);
}

void CoinbaseExchange::after_submit(const OrderRequest& request, const std::string&) {
  api_->note_product(request.market_id);
}

std::vector<Fill> CoinbaseExchange::poll_fills_async() {
  return api_->poll_fills([this](const std::string& id) { return first_time_fill(id); });
}

std::vector<Position> CoinbaseExchange::fetch_positions_async() { return api_->fetch_positions(); }

}  // namespace vt::coinbase
