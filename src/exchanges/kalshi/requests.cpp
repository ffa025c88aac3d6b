#include "exchanges/kalshi/requests.h"

#include <nlohmann/json.hpp>

#include "exchanges/kalshi/orders.h"
#include "exchanges/live/fill_pages.h"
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

net::HttpRequest resting_orders_request(const std::string& api_url, const std::optional<std::string>& ticker,
                                        const std::optional<std::string>& cursor, const Credentials& c) {
  std::vector<std::pair<std::string, std::string>> query;
  if (ticker) query.emplace_back("ticker", *ticker);
  query.emplace_back("status", "resting");
  query.emplace_back("limit", std::to_string(kOrderPageSize));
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

live::PlacementReading read_placement(const net::HttpResponse& response) {
  std::string error;
  const std::optional<net::AnswerJson> body = net::parse_text(response.body, error);
  if (const net::AnswerJson* order = body ? net::member(*body, "order") : nullptr)
    if (auto id = net::nonempty_string(net::member(*order, "order_id"))) return live::PlacementReading::placed(*id);
  return live::PlacementReading::unknown();
}

std::optional<std::string> placed_order_status(std::string_view body) {
  std::string error;
  const std::optional<net::AnswerJson> answer = net::parse_text(body, error);
  if (!answer) return std::nullopt;
  const net::AnswerJson* order = net::member(*answer, "order");
  return order ? net::string_of(net::member(*order, "status")) : std::nullopt;
}

CancelAnswer read_cancel_answer(std::string_view body, const std::string& order_id) {
  CancelAnswer out;
  std::string error;
  const std::optional<net::AnswerJson> answer = net::parse_text(body, error);
  if (!answer) return out;
  const net::AnswerJson* order = net::member(*answer, "order");
  if (!order || !order->is_object()) return out;
  // An answer about another order says nothing of this one.
  if (const net::AnswerJson* id = net::member(*order, "order_id"); id && !(id->is_string() && *id == order_id))
    return out;
  std::optional<std::string> status = net::string_of(net::member(*order, "status"));
  if (!status) return out;
  out.kind = *status == "canceled" ? CancelAnswer::Kind::Canceled : CancelAnswer::Kind::NotCanceled;
  out.status = std::move(*status);
  return out;
}

namespace {
// The 16 bytes of a UUID's text (8-4-4-4-12 hex digits, any letter case, within braces
// or not) as 32 lower-case hex digits; nothing for other text.
std::optional<std::string> uuid_digits(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= '0' && c <= '9') digits += c;
    else if (c >= 'a' && c <= 'f') digits += c;
    else if (c >= 'A' && c <= 'F') digits += static_cast<char>(c - 'A' + 'a');
    else return std::nullopt;
  }
  return digits;
}
}  // namespace

bool same_client_id(std::string_view echoed, std::string_view ours) {
  if (echoed == ours) return true;
  const std::optional<std::string> a = uuid_digits(echoed);
  return a && a == uuid_digits(ours);
}

RestingPage read_resting_page(std::string_view body) {
  const net::AnswerJson doc = net::parse_or_throw(body, "kalshi: order listing unreadable: ");
  const net::AnswerJson* orders = net::member(doc, "orders");
  if (!orders || !orders->is_array())
    throw EngineError::exchange("kalshi: order listing unreadable: no \"orders\" list: " +
                                net::body_excerpt(net::compact(doc)));
  RestingPage page;
  for (const net::AnswerJson& o : *orders) {
    const net::AnswerJson* status = net::member(o, "status");
    if (status && !net::string_is(status, "resting")) continue;
    std::optional<std::string> id = net::nonempty_string(net::member(o, "order_id"));
    if (!id) continue;
    if (id->size() > live::kFillTextBytes) {
      ++page.unreadable;
      continue;
    }
    page.orders.push_back(RestingOrder{std::move(*id), net::string_or_empty(net::member(o, "client_order_id")),
                                       net::string_or_empty(net::member(o, "ticker"))});
  }
  page.cursor = net::nonempty_string(net::member(doc, "cursor"));
  return page;
}

OrderSearchPage find_client_order(std::string_view body, const std::string& client_id) {
  RestingPage listed = read_resting_page(body);
  OrderSearchPage page;
  for (RestingOrder& o : listed.orders) {
    if (!same_client_id(o.client_order_id, client_id)) continue;
    page.order_id = std::move(o.order_id);
    break;
  }
  page.cursor = std::move(listed.cursor);
  return page;
}

}  // namespace vt::kalshi
