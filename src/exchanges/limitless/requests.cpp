/*
 * Builds the venue's REST requests and reads the answers to placing and canceling an order. The
 * builders share one helper that attaches the API key, and differ in method, path and, for a new
 * order, body. The readers keep doubt apart from a definite answer: a placement without a readable
 * id is unknown rather than refused, a fill is reported only when a positive amount was read, and
 * an order counts as not found only when the status or the message says so.
 */
#include "exchanges/limitless/requests.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/live/order_values.h"

#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/unicase.h"

namespace vt::limitless {

namespace {
net::HttpRequest request(const char* method, std::string url, const std::string& api_key) {
  return net::credential_request(method, std::move(url), {{"X-API-Key", api_key}}, {}, net::JsonContent::Always);
}
}  // namespace

net::HttpRequest order_request(const std::string& api_url, const std::string& api_key, const std::string& body) {
  auto r = request("POST", api_url + "/orders", api_key);
  r.body = body;
  return r;
}

net::HttpRequest cancel_request(const std::string& api_url, const std::string& api_key, const std::string& order_id) {
  // The id goes into the path as it stands, with no encoding; a slash in it would change which
  // resource the DELETE names.
  return request("DELETE", api_url + "/orders/" + order_id, api_key);
}

net::HttpRequest cancel_market_request(const std::string& api_url, const std::string& api_key,
                                        const std::string& slug) {
  return request("DELETE", api_url + "/orders/all/" + slug, api_key);
}

net::HttpRequest profile_request(const std::string& api_url, const std::string& api_key, const std::string& address) {
  return request("GET", api_url + "/profiles/" + address, api_key);
}

net::HttpRequest market_request(const std::string& api_url, const std::string& api_key, const std::string& slug) {
  // Encoding keeps a slash or question mark in the slug inside its own path segment.
  return request("GET", api_url + "/markets/" + net::url_escape(slug), api_key);
}

net::HttpRequest user_orders_request(const std::string& api_url, const std::string& api_key,
                                     const std::string& slug) {
  return request("GET", api_url + "/markets/" + net::url_escape(slug) + "/user-orders", api_key);
}

net::HttpRequest trades_request(const std::string& api_url, const std::string& api_key) {
  return request("GET", api_url + "/portfolio/trades", api_key);
}

net::HttpRequest positions_request(const std::string& api_url, const std::string& api_key) {
  return request("GET", api_url + "/portfolio/positions", api_key);
}

live::PlacementReading read_placement(const net::HttpResponse& response) {
  std::string error;
  const std::optional<net::AnswerJson> body = net::parse_text(response.body, error);
  if (!body) return live::PlacementReading::unknown();
  std::optional<std::string> id;
  // The first key present decides, even when its value is unusable: {"orderId": "", "id": "7"}
  // reads as unknown, not as 7.
  if (const net::AnswerJson* top = net::first_member(*body, {"orderId", "orderID", "id"}))
    id = net::nonempty_string(top);
  else if (const net::AnswerJson* order = net::member(*body, "order"))
    id = net::nonempty_string(net::member(*order, "id"));
  return id ? live::PlacementReading::placed(std::move(*id)) : live::PlacementReading::unknown();
}

std::optional<double> placed_fill(std::string_view body, double size) {
  std::string error;
  const std::optional<net::AnswerJson> answer = net::parse_text(body, error);
  if (!answer || !answer->is_object()) return std::nullopt;
  std::optional<double> matched;
  const net::AnswerJson* execution = net::member(*answer, "execution");
  const net::AnswerJson* totals = execution ? net::member(*execution, "totalsRaw") : nullptr;
  // A gross of 2500000 is 2.5 shares. One that does not read leaves `matched` empty, and the maker
  // matches are tried; a gross of 0 counts as read, so the result is nothing without trying them.
  if (const net::AnswerJson* gross = totals ? net::member(*totals, "contractsGross") : nullptr)
    if (std::optional<double> raw = net::amount_or_nan(gross, num::kPlainDecimal); raw && std::isfinite(*raw))
      matched = *raw / 1e6;
  if (!matched) {
    const net::AnswerJson* matches = net::member(*answer, "makerMatches");
    if (!matches || !matches->is_array()) return std::nullopt;
    double sum = 0.0;
    for (const net::AnswerJson& m : *matches) {
      const std::optional<double> one = net::amount_or_nan(net::member(m, "matchedSize"), num::kPlainDecimal);
      // One bad entry drops the whole sum, since the rest alone would understate the fill.
      if (!one || !std::isfinite(*one) || *one < 0.0) return std::nullopt;  // a match that does not read
      sum += *one;
    }
    matched = live::stated_shares(sum, size);
  }
  // Written as a negation so that NaN is turned away along with 0 and negatives.
  if (!matched || !(*matched > 0.0)) return std::nullopt;
  return matched;
}

bool order_not_found(long status, std::string_view body) {
  if (status == 404) return true;
  // A 5xx does not count, whatever its message: a failing server settles nothing about the order.
  if (status < 400 || status >= 500) return false;
  std::string error;
  const std::optional<net::AnswerJson> answer = net::parse_text(body, error);
  if (!answer) return false;
  const std::optional<std::string> message = net::string_of(net::member(*answer, "message"));
  if (!message) return false;
  const std::string lower = ascii_lower(*message);
  // Both phrases are needed: a 400 with "Market not found" gives false, one with "Order Not Found"
  // gives true.
  return lower.find("order") != std::string::npos && lower.find("not found") != std::string::npos;
}

}  // namespace vt::limitless
