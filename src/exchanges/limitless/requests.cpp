#include "exchanges/limitless/requests.h"

#include <nlohmann/json.hpp>

#include "exchanges/live/venue_json.h"
#include "trading/engine_error.h"

namespace vt::limitless {

namespace {
live::HttpRequest request(const char* method, std::string url, const std::string& api_key) {
  return live::credential_request(method, std::move(url), {{"X-API-Key", api_key}}, {}, live::JsonContent::Always);
}
}  // namespace

live::HttpRequest order_request(const std::string& api_url, const std::string& api_key, const std::string& body) {
  auto r = request("POST", api_url + "/orders", api_key);
  r.body = body;
  return r;
}

live::HttpRequest cancel_request(const std::string& api_url, const std::string& api_key, const std::string& order_id) {
  return request("DELETE", api_url + "/orders/" + order_id, api_key);
}

live::HttpRequest cancel_market_request(const std::string& api_url, const std::string& api_key,
                                        const std::string& slug) {
  return request("DELETE", api_url + "/orders/all/" + slug, api_key);
}

live::HttpRequest trades_request(const std::string& api_url, const std::string& api_key) {
  return request("GET", api_url + "/portfolio/trades", api_key);
}

live::HttpRequest positions_request(const std::string& api_url, const std::string& api_key) {
  return request("GET", api_url + "/portfolio/positions", api_key);
}

std::string read_order_id(const live::HttpResponse& response) {
  nlohmann::json body = live::parse_or_throw<nlohmann::json>(response.body, "limitless parse error: ");
  if (auto id = live::nonempty_string(live::first_member(body, {"orderId", "orderID", "id"}))) return *id;
  throw EngineError::exchange("limitless: response missing order ID: " + live::compact(body));
}

}  // namespace vt::limitless
