#include "exchanges/kalshi/requests.h"

#include <nlohmann/json.hpp>

#include "exchanges/kalshi/orders.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"

namespace vt::kalshi {

namespace {
net::HttpRequest request(const char* method, std::string url) {
  net::HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  return r;
}
}  // namespace

net::HttpRequest order_request(const std::string& api_url, const std::string& body, const Credentials& c) {
  auto r = request("POST", api_url + "/portfolio/orders");
  r.body = body;
  return signed_request(std::move(r), c, "POST", kOrdersPath);
}

net::HttpRequest cancel_request(const std::string& api_url, const std::string& order_id, const Credentials& c) {
  auto r = request("DELETE", api_url + "/portfolio/orders/" + order_id);
  return signed_request(std::move(r), c, "DELETE", std::string(kOrdersPath) + "/" + order_id);
}

net::HttpRequest fills_request(const std::string& api_url, std::optional<int64_t> min_ts,
                                const std::optional<std::string>& cursor, const Credentials& c) {
  std::string url = api_url + "/portfolio/fills";
  std::vector<std::pair<std::string, std::string>> query;
  if (min_ts) query.emplace_back("min_ts", std::to_string(*min_ts));
  if (cursor) query.emplace_back("cursor", *cursor);
  if (!query.empty()) url += "?" + net::form_encode(query);
  return signed_request(request("GET", std::move(url)), c, "GET", kFillsPath);
}

net::HttpRequest positions_request(const std::string& api_url, const Credentials& c) {
  return signed_request(request("GET", api_url + "/portfolio/positions"), c, "GET", kPositionsPath);
}

std::string read_order_id(const net::HttpResponse& response) {
  net::AnswerJson body = net::parse_or_throw(response.body, "kalshi parse error: ");
  if (const net::AnswerJson* order = net::member(body, "order"))
    if (auto id = net::nonempty_string(net::member(*order, "order_id"))) return *id;
  throw EngineError::exchange("kalshi: response missing order_id: " + net::compact(body));
}

}  // namespace vt::kalshi
