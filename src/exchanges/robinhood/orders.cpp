#include "exchanges/robinhood/orders.h"

#include <cmath>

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

void check_order(const OrderRequest& r) {
  live::check_positive(r.size, "invalid size for Robinhood: ");
  live::check_positive(r.price, "invalid price for Robinhood: ");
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
  return net::compact(body);
}

std::string answer_order_id(const AnswerJson& answer) {
  if (auto id = net::nonempty_string(net::member(answer, "id"))) return *id;
  throw EngineError::exchange("robinhood: response missing order id: " + net::compact(answer));
}

std::vector<std::string> open_order_ids(const AnswerJson& answer) { return net::strings_in(answer, "results", "id"); }

}  // namespace vt::robinhood
