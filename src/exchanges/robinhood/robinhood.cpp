#include "exchanges/robinhood/robinhood.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/fill_history.h"
#include "exchanges/live/path_id.h"
#include "net/venue_json.h"
#include "exchanges/robinhood/config.h"
#include "exchanges/robinhood/orders.h"
#include "exchanges/robinhood/parse.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/uuid.h"

namespace vt::robinhood {

using net::AnswerJson;
using net::HttpRequest;
using net::HttpResponse;

RobinhoodExchange::RobinhoodExchange(std::string api_token, const std::optional<std::string>& api_url,
                                     std::shared_ptr<net::Runtime> runtime, std::optional<double> history_mark)
    : LiveConnector(live::kRobinhoodVenue,
                    live::credential_base_url(api_url, std::string(kDefaultBaseUrl).c_str(), "api_url"),
                    std::move(runtime)),
      api_token_(std::move(api_token)),
      history_mark_(history_mark ? *history_mark : live::fill_history_mark()) {}

HttpRequest RobinhoodExchange::request(const char* method, const std::string& path, std::string body) const {
  return net::credential_request(method, url(path), {{"authorization", "Bearer " + api_token_.reveal()}},
                                  std::move(body), net::JsonContent::Always);
}

std::string RobinhoodExchange::submit_order_async(const OrderRequest& r) {
  check_order(r);
  // One client order id for every attempt, so the venue can tell a retry from a new order.
  const std::string client_order_id = uuid_v4();
  const std::string body = order_body(r, client_order_id);
  VT_DEBUG(kLogTarget, "robinhood: submitting order", log::kv("symbol", r.market_id),
           log::kv("side", r.order_side == OrderSide::Buy ? "buy" : "sell"), log::kv("price", r.price),
           log::kv("size", r.size));
  live::OrderAnswer sent =
      send_order(
      r.market_id, [&](int) { return request("POST", std::string(kOrdersPath), body); }, nullptr, client_order_id);
  const HttpResponse& res = sent.response;
  if (res.status == 401 || res.status == 403)
    throw EngineError::exchange(fmt::format("robinhood: forbidden ({}) — check API key: {}", res.status, res.text()));
  if (!res.success()) reject_order(res);
  std::string order_id = answer_order_id(net::parse_or_throw(res.body, "robinhood parse error: "));
  VT_INFO(kLogTarget, "robinhood: order accepted", log::kv("order_id", order_id));
  return order_id;
}

void RobinhoodExchange::cancel_order_async(const std::string& order_id, const std::string&) {
  live::check_path_id(kName, "order_id", order_id);
  send_cancel(request("POST", std::string(kOrdersPath) + order_id + "/cancel/"), order_id, log::Level::Debug,
              "robinhood: order not found (may be filled)");
}

live::CancelAllResult RobinhoodExchange::cancel_all_async() {
  const HttpResponse res =
      net::send_checked(client(), request("GET", std::string(kOpenOrdersPath)), "robinhood cancel-all list failed");
  live::CancelAllResult result =
      cancel_each(open_order_ids(net::parse_or_warn(res.body, kLogTarget, "robinhood: cancel-all response parse failed")),
                  "robinhood: cancel-all: individual cancel failed");
  VT_INFO(kLogTarget, "robinhood: canceled all orders", log::kv("count", result.count));
  return result;
}

std::vector<Fill> RobinhoodExchange::poll_fills_async() {
  std::optional<AnswerJson> answer = read_json<AnswerJson>(request("GET", std::string(kFilledOrdersPath)), Read::Fills);
  if (!answer) return {};
  std::vector<Fill> fills =
      parse_filled_orders(*answer, history_mark_.load(), [this](const std::string& id) { return first_time_fill(id); });
  if (!fills.empty()) VT_INFO(kLogTarget, "robinhood: polled new fills", log::kv("count", uint64_t(fills.size())));
  return fills;
}

std::vector<Position> RobinhoodExchange::fetch_positions_async() {
  std::optional<AnswerJson> answer = read_json<AnswerJson>(request("GET", std::string(kHoldingsPath)), Read::Positions);
  if (!answer) return {};
  std::vector<Position> positions = parse_holdings(*answer);
  if (!positions.empty())
    VT_INFO(kLogTarget, "robinhood: fetched positions for reconciliation", log::kv("count", uint64_t(positions.size())));
  return positions;
}

}  // namespace vt::robinhood
