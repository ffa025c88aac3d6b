#include "exchanges/kalshi/requests.h"

#include <nlohmann/json.hpp>

#include "exchanges/kalshi/orders.h"
#include "trading/engine_error.h"

namespace vt::kalshi {

namespace {
live::HttpRequest request(const char* method, std::string url) {
  live::HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  return r;
}
}  // namespace

live::HttpRequest order_request(const std::string& api_url, const std::string& body, const Credentials& c) {
  auto r = request("POST", api_url + "/portfolio/orders");
  r.body = body;
  return signed_request(std::move(r), c, "POST", kOrdersPath);
}

live::HttpRequest cancel_request(const std::string& api_url, const std::string& order_id, const Credentials& c) {
  auto r = request("DELETE", api_url + "/portfolio/orders/" + order_id);
  return signed_request(std::move(r), c, "DELETE", std::string(kOrdersPath) + "/" + order_id);
}

live::HttpRequest fills_request(const std::string& api_url, const std::optional<std::string>& cursor,
                                const Credentials& c) {
  std::string url = api_url + "/portfolio/fills";
  if (cursor) url += "?" + live::form_encode({{"cursor", *cursor}});
  return signed_request(request("GET", std::move(url)), c, "GET", kFillsPath);
}

live::HttpRequest positions_request(const std::string& api_url, const Credentials& c) {
  return signed_request(request("GET", api_url + "/portfolio/positions"), c, "GET", kPositionsPath);
}

std::string read_order_id(const live::HttpResponse& response) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception& e) {
    throw EngineError::exchange(std::string("kalshi parse error: ") + e.what());
  }
  if (body.is_object()) {
    auto order = body.find("order");
    if (order != body.end() && order->is_object()) {
      auto id = order->find("order_id");
      if (id != order->end() && id->is_string() && !id->get_ref<const std::string&>().empty())
        return id->get<std::string>();
    }
  }
  throw EngineError::exchange("kalshi: response missing order_id: " +
                              body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace vt::kalshi
