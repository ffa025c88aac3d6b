#include "exchanges/kalshi/requests.h"

#include <nlohmann/json.hpp>

#include "exchanges/kalshi/orders.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"

namespace vt::kalshi {

namespace {
// A request to `url`, signed over the path it is sent to (the base URL's own path
// included, the query left out), as the venue's client signs it.
net::HttpRequest signed_for(const char* method, std::string url, const Credentials& c, std::string body = {}) {
  const std::optional<std::string> target = net::request_target(url);
  if (!target) throw EngineError::exchange("kalshi: the request URL does not read as a URL");
  net::HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  r.body = std::move(body);
  return signed_request(std::move(r), c, method, *target);
}
}  // namespace

net::HttpRequest order_request(const std::string& api_url, const std::string& body, const Credentials& c) {
  return signed_for("POST", api_url + "/portfolio/orders", c, body);
}

net::HttpRequest cancel_request(const std::string& api_url, const std::string& order_id, const Credentials& c) {
  return signed_for("DELETE", api_url + "/portfolio/orders/" + order_id, c);
}

net::HttpRequest fills_request(const std::string& api_url, std::optional<int64_t> min_ts,
                                const std::optional<std::string>& cursor, const Credentials& c) {
  std::string url = api_url + "/portfolio/fills";
  std::vector<std::pair<std::string, std::string>> query;
  if (min_ts) query.emplace_back("min_ts", std::to_string(*min_ts));
  if (cursor) query.emplace_back("cursor", *cursor);
  if (!query.empty()) url += "?" + net::form_encode(query);
  return signed_for("GET", std::move(url), c);
}

net::HttpRequest resting_orders_request(const std::string& api_url, const std::string& ticker,
                                        const std::optional<std::string>& cursor, const Credentials& c) {
  std::vector<std::pair<std::string, std::string>> query{
      {"ticker", ticker}, {"status", "resting"}, {"limit", std::to_string(kOrderPageSize)}};
  if (cursor) query.emplace_back("cursor", *cursor);
  return signed_for("GET", api_url + "/portfolio/orders?" + net::form_encode(query), c);
}

net::HttpRequest positions_request(const std::string& api_url, const std::optional<std::string>& cursor,
                                    const Credentials& c) {
  std::vector<std::pair<std::string, std::string>> query{{"count_filter", "position"},
                                                         {"limit", std::to_string(kPositionPageSize)}};
  if (cursor) query.emplace_back("cursor", *cursor);
  return signed_for("GET", api_url + "/portfolio/positions?" + net::form_encode(query), c);
}

std::string read_order_id(const net::HttpResponse& response) {
  net::AnswerJson body = net::parse_or_throw(response.body, "kalshi parse error: ");
  if (const net::AnswerJson* order = net::member(body, "order"))
    if (auto id = net::nonempty_string(net::member(*order, "order_id"))) return *id;
  throw EngineError::exchange("kalshi: response missing order_id: " + net::body_excerpt(net::compact(body)));
}

std::optional<std::string> canceled_order_status(std::string_view body) {
  std::string error;
  const std::optional<net::AnswerJson> answer = net::parse_text(body, error);
  if (!answer) return std::nullopt;
  const net::AnswerJson* order = net::member(*answer, "order");
  return order ? net::string_of(net::member(*order, "status")) : std::nullopt;
}

OrderSearchPage find_client_order(std::string_view body, const std::string& client_id) {
  const net::AnswerJson doc = net::parse_or_throw(body, "kalshi: order listing unreadable: ");
  const net::AnswerJson* orders = net::member(doc, "orders");
  if (!orders || !orders->is_array())
    throw EngineError::exchange("kalshi: order listing unreadable: no \"orders\" list: " +
                                net::body_excerpt(net::compact(doc)));
  OrderSearchPage page;
  for (const net::AnswerJson& o : *orders) {
    const std::optional<std::string> client = net::nonempty_string(net::member(o, "client_order_id"));
    if (!client || *client != client_id) continue;
    page.order_id = net::nonempty_string(net::member(o, "order_id"));
    if (page.order_id) break;
  }
  page.cursor = net::nonempty_string(net::member(doc, "cursor"));
  return page;
}

}  // namespace vt::kalshi
