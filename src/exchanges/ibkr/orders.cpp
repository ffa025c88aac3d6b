/*
 * Builds the JSON body of one order from the engine's request and reads what the gateway answers
 * to it. plan_order runs its checks before it builds anything, so a request that fails one throws
 * with no body made. The answer readers for a prompt, its reply id and the order id share one view
 * of the answer, the first element of an array, and give false or nothing when that shape is
 * missing. Nothing is kept between calls.
 */
#include "exchanges/ibkr/orders.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/ibkr/config.h"
#include "exchanges/live/order_values.h"
#include "exchanges/live/path_id.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/numparse.h"
#include "util/numtext.h"
#include "util/unicase.h"

namespace vt::ibkr {

using net::AnswerJson;
using nlohmann::ordered_json;

namespace {

// The pointer leads into `answer` and is valid only while that value lives unchanged. An object,
// an empty array or an array of texts gives null, which the readers below turn into "no".
const AnswerJson* first_object(const AnswerJson& answer) {
  if (!answer.is_array() || answer.empty() || !answer.front().is_object()) return nullptr;
  return &answer.front();
}

}  // namespace

const char* tif_text(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::GTC:
    case TimeInForce::GTD: return "GTC";
    case TimeInForce::FOK:
    case TimeInForce::FAK: return "IOC";
    case TimeInForce::Day: return "DAY";
  }
  // Reached only by a value outside the named enumerators, since the switch has no default case.
  return "GTC";
}

OrderPlan plan_order(const OrderRequest& r, const std::string& account_id) {
  live::check_path_id(kName, "account_id", account_id);
  live::check_positive(r.size, "invalid size for IBKR: ");
  bool limit = r.order_type == OrderType::Limit;
  if (limit) live::check_positive(r.price, "invalid price for IBKR limit order: ");
  // The contract id travels as a JSON number, so the text "265598" becomes 265598 here, and a text
  // that is no integer stops the order.
  std::optional<int64_t> conid = num::parse_i64(r.market_id);
  if (!conid) throw EngineError::exchange("ibkr: market_id must be a valid integer conid, got '" + r.market_id + "'");

  OrderPlan plan;
  plan.conid = *conid;
  plan.side = r.order_side == OrderSide::Buy ? "BUY" : "SELL";
  plan.tif = tif_text(r.time_in_force);
  if (r.time_in_force == TimeInForce::GTD)
    VT_WARN(kLogTarget, "ibkr: GTD time-in-force requires an explicit expires_at, downgrading to GTC",
            log::kv("conid", static_cast<long long>(plan.conid)));
  else if (r.time_in_force == TimeInForce::FOK)
    VT_WARN(kLogTarget,
            "ibkr: FOK time-in-force not supported by Client Portal Web API, downgrading to IOC (partial fills possible)",
            log::kv("conid", static_cast<long long>(plan.conid)));

  ordered_json order = ordered_json::object();
  order["acctId"] = account_id;
  order["conid"] = plan.conid;
  order["side"] = plan.side;
  order["orderType"] = limit ? "LMT" : "MKT";
  order["quantity"] = r.size;
  order["tif"] = plan.tif;
  // A market order's price is neither checked nor sent.
  if (limit) order["price"] = r.price;
  // The client order id (ibind's `coid`): the engine's provisional id, by which an order
  // whose answer never came is found in the order listing ("order_ref").
  if (r.client_id) order["cOID"] = *r.client_id;
  ordered_json body = ordered_json::object();
  body["orders"] = ordered_json::array({std::move(order)});
  plan.body = net::compact(body);
  return plan;
}

std::optional<std::string> json_id(const AnswerJson& v) {
  if (v.is_string()) return v.get<std::string>();
  // The unsigned test has to come first: an unsigned value also counts as an integer, and
  // 18446744073709551615 read as int64_t would come out as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return std::nullopt;
}

bool is_confirmation_prompt(const AnswerJson& answer) {
  const AnswerJson* first = first_object(answer);
  if (!first) return false;
  bool asks = first->contains("message") || first->contains("messageIds");
  // An order id outweighs a message: an answer holding both is an accepted order and must not be
  // confirmed again.
  bool has_order = first->contains("order_id") || first->contains("orderId");
  return asks && !has_order;
}

std::optional<std::string> prompt_reply_id(const AnswerJson& answer) {
  const AnswerJson* first = first_object(answer);
  const AnswerJson* v = first ? net::member(*first, "id") : nullptr;
  std::optional<std::string> id = v ? json_id(*v) : std::nullopt;
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> answer_order_id(const AnswerJson& answer) {
  const AnswerJson* first = first_object(answer);
  const AnswerJson* v = first ? net::first_member(*first, {"order_id", "orderId"}) : nullptr;
  std::optional<std::string> id = v ? json_id(*v) : std::nullopt;
  // An empty id is treated as none, so the caller never gets "" as an order's id.
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// A refusal is an object of its own and not an element of a list, so this looks at the answer
// itself.
std::optional<std::string> answer_error(const AnswerJson& answer) { return net::string_of(net::member(answer, "error")); }

bool says_client_id_registered(std::string_view error) {
  // The id stands between the two phrases, so each is sought separately, and lowercasing first
  // makes the match ignore case.
  const std::string lower = ascii_lower(error);
  return lower.find("local order id") != std::string::npos && lower.find("already registered") != std::string::npos;
}

}  // namespace vt::ibkr
