#include "exchanges/coinbase/orders.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/coinbase/auth.h"
#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::coinbase {

using nlohmann::ordered_json;

std::string default_base_url() { return "https://" + std::string(kApiHost) + std::string(kApiPath); }

std::string base_size_text(double size) { return num::display(size); }

std::string limit_price_text(double price) { return num::fixed(price, 2); }

void check_order(const OrderRequest& request) {
  if (!std::isfinite(request.size) || request.size <= 0.0)
    throw EngineError::exchange("invalid size for Coinbase: " + num::display(request.size));
  if (request.order_type == OrderType::Limit && (!std::isfinite(request.price) || request.price <= 0.0))
    throw EngineError::exchange("invalid price for Coinbase limit order: " + num::display(request.price));
}

std::string order_body(const OrderRequest& request, std::string_view client_order_id) {
  ordered_json config = ordered_json::object();
  ordered_json inner = ordered_json::object();
  inner["base_size"] = base_size_text(request.size);
  if (request.order_type == OrderType::Market) {
    config["market_market_ioc"] = std::move(inner);
  } else {
    inner["limit_price"] = limit_price_text(request.price);
    config[request.time_in_force == TimeInForce::FOK ? "limit_limit_fok" : "limit_limit_gtc"] = std::move(inner);
  }
  ordered_json body = ordered_json::object();
  body["client_order_id"] = std::string(client_order_id);
  body["product_id"] = request.market_id;
  body["side"] = request.order_side == OrderSide::Buy ? "BUY" : "SELL";
  body["order_configuration"] = std::move(config);
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

const std::string* nonempty_string(const ordered_json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string order_id_from_answer(const ordered_json& answer) {
  if (const std::string* id = nonempty_string(answer, "order_id")) return *id;
  if (answer.is_object()) {
    auto it = answer.find("success_response");
    if (it != answer.end())
      if (const std::string* id = nonempty_string(*it, "order_id")) return *id;
  }
  throw EngineError::exchange("coinbase: response missing order_id: " +
                              answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

void check_order_id(std::string_view order_id) {
  if (order_id.empty()) throw EngineError::exchange("coinbase: order_id is empty");
  for (char c : order_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw EngineError::exchange("coinbase: invalid characters in order_id");
  }
}

std::string batch_cancel_body(const std::vector<std::string>& order_ids) {
  ordered_json body = ordered_json::object();
  body["order_ids"] = order_ids;
  return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::vector<std::string> open_order_ids(const ordered_json& answer) {
  std::vector<std::string> ids;
  if (!answer.is_object()) return ids;
  auto it = answer.find("orders");
  if (it == answer.end() || !it->is_array()) return ids;
  for (const auto& order : *it) {
    if (!order.is_object()) continue;
    auto id = order.find("order_id");
    if (id != order.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

std::vector<CancelResult> cancel_results(const ordered_json& answer) {
  std::vector<CancelResult> out;
  if (!answer.is_object()) return out;
  auto it = answer.find("results");
  if (it == answer.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    if (!r.is_object()) continue;
    auto id = r.find("order_id");
    if (id == r.end() || !id->is_string()) continue;
    CancelResult result;
    result.order_id = id->get<std::string>();
    auto ok = r.find("success");
    // Only an explicit false is a failure; the answer's other shapes keep the 2xx meaning.
    result.success = !(ok != r.end() && ok->is_boolean() && !ok->get<bool>());
    auto reason = r.find("failure_reason");
    if (!result.success && reason != r.end() && reason->is_string()) result.failure_reason = reason->get<std::string>();
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace vt::coinbase
