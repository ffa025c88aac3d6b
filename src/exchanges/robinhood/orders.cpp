#include "exchanges/robinhood/orders.h"

#include <nlohmann/json.hpp>

#include "exchanges/live/order_values.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::robinhood {

using net::AnswerJson;
using nlohmann::ordered_json;

std::string limit_price_text(double price) { return num::fixed(price, 8); }

std::string quantity_text(double size) { return num::display(size); }

const char* limit_time_in_force(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::GTC: return "gtc";
    case TimeInForce::Day: return "gfd";
    default: return nullptr;
  }
}

void check_order(const OrderRequest& r) {
  live::check_positive(r.size, "invalid size for Robinhood: ");
  live::check_positive(r.price, "invalid price for Robinhood: ");
  if (r.order_type == OrderType::Limit && !limit_time_in_force(r.time_in_force))
    throw EngineError::exchange(std::string("robinhood: time in force ") + name(r.time_in_force) +
                                " has no Robinhood form for a limit order (GTC and Day only): not sent");
}

std::string order_body(const OrderRequest& r, std::string_view client_order_id) {
  const bool market = r.order_type == OrderType::Market;
  ordered_json config = ordered_json::object();
  config["asset_quantity"] = quantity_text(r.size);
  if (!market) {
    config["limit_price"] = limit_price_text(r.price);
    config["time_in_force"] = limit_time_in_force(r.time_in_force);
  }
  ordered_json body = ordered_json::object();
  body["client_order_id"] = std::string(client_order_id);
  body["side"] = r.order_side == OrderSide::Buy ? "buy" : "sell";
  body["type"] = market ? "market" : "limit";
  body["symbol"] = r.market_id;
  body[market ? "market_order_config" : "limit_order_config"] = std::move(config);
  return net::compact(body);
}

std::string answer_order_id(const AnswerJson& answer) {
  if (auto id = net::nonempty_string(net::member(answer, "id"))) return *id;
  throw EngineError::exchange("robinhood: response missing order id: " + net::compact(answer));
}

std::vector<std::string> open_order_ids(const AnswerJson& answer) { return net::strings_in(answer, "results", "id"); }

}  // namespace vt::robinhood
