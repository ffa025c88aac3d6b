#include "exchanges/robinhood/orders.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::robinhood {

using nlohmann::ordered_json;

std::string limit_price_text(double price) { return num::fixed(price, 8); }

std::string quantity_text(double size) { return num::display(size); }

void check_order(const OrderRequest& r) {
  if (!(std::isfinite(r.size) && r.size > 0.0)) throw EngineError::exchange("invalid size for Robinhood: " + quantity_text(r.size));
  if (!(std::isfinite(r.price) && r.price > 0.0)) throw EngineError::exchange("invalid price for Robinhood: " + num::display(r.price));
}

std::string order_body(const OrderRequest& r, std::string_view client_order_id) {
  ordered_json body = ordered_json::object();
  body["client_order_id"] = std::string(client_order_id);
  body["side"] = r.order_side == OrderSide::Buy ? "buy" : "sell";
  body["symbol"] = r.market_id;
  body["type"] = "limit";
  body["limit_price"] = limit_price_text(r.price);
  body["quantity"] = quantity_text(r.size);
  body["time_in_force"] = "gtc";
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string answer_order_id(const ordered_json& answer) {
  if (answer.is_object()) {
    auto it = answer.find("id");
    if (it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  }
  throw EngineError::exchange("robinhood: response missing order id: " +
                              answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> open_order_ids(const ordered_json& answer) {
  std::vector<std::string> ids;
  if (!answer.is_object()) return ids;
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_array()) return ids;
  for (const ordered_json& e : *results) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace vt::robinhood
