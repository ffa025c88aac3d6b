/*
 * Writes an engine order as the JSON text the venue takes, and reads the venue's refusals and
 * cancel-all results back. Sizes and prices go through format_decimal, so the fractional-share
 * rule, the body and as_sent work from the same nine-decimal text. order_body and as_sent check
 * nothing themselves, and a non-finite size would be written as "0", so check_order belongs before
 * them. The functions keep no state between calls.
 */
#include "exchanges/alpaca/orders.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/alpaca/parse.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "exchanges/live/order_values.h"
#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::alpaca {

using net::AnswerJson;
using nlohmann::ordered_json;

std::string format_decimal(double x) {
  if (!std::isfinite(x)) return "0";
  std::string s = num::fixed(x, 9);
  // Zeros may be stripped only behind a decimal point, else "100" would shrink to "1". With the
  // point there, "1.500000000" becomes "1.5", and "2.000000000" becomes "2." and then "2".
  if (s.find('.') == std::string::npos) return s;
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  if (s.empty() || s == "-") return "0";
  return s;
}

bool crypto_symbol(std::string_view symbol) {
  return symbol.find('/') != std::string_view::npos || unslashed_pair(symbol).has_value();
}

std::optional<std::string> crypto_tif_refusal(const OrderRequest& r) {
  // A crypto market order passes whatever its time in force, because tif_text sends it as "ioc"
  // anyway.
  if (r.order_type != OrderType::Limit || !crypto_symbol(r.market_id)) return std::nullopt;
  if (r.time_in_force != TimeInForce::FOK && r.time_in_force != TimeInForce::Day) return std::nullopt;
  return "alpaca: crypto orders take time in force gtc or ioc (GTC, GTD, FAK): " +
         std::string(r.time_in_force == TimeInForce::FOK ? "FOK" : "Day") + " is not taken for " + r.market_id;
}

std::optional<std::string> fractional_tif_refusal(const OrderRequest& r) {
  if (crypto_symbol(r.market_id) || r.time_in_force == TimeInForce::Day) return std::nullopt;
  // The test looks at the text that will be sent, not at the double: 1.0000000001 is written "1"
  // and counts as whole, while 0.5 keeps its point and is refused unless the order is a Day order.
  const std::string qty = format_decimal(r.size);
  if (qty.find('.') == std::string::npos) return std::nullopt;
  return "alpaca: fractional share orders are day orders only (time in force Day): " + qty + " " + r.market_id +
         " in " + name(r.time_in_force) + " is not taken";
}

void check_order(const OrderRequest& r) {
  live::check_positive(r.size, "invalid size for Alpaca: ");
  if (r.order_type == OrderType::Limit) live::check_positive(r.price, "invalid price for Alpaca limit order: ");
  // At most one of the two refusals can apply, since the first concerns crypto pairs only and the
  // second skips them.
  if (std::optional<std::string> refusal = crypto_tif_refusal(r)) throw EngineError::exchange(*refusal);
  if (std::optional<std::string> refusal = fractional_tif_refusal(r)) throw EngineError::exchange(*refusal);
}

const char* tif_text(const OrderRequest& r) {
  if (r.order_type == OrderType::Market && crypto_symbol(r.market_id)) return "ioc";
  switch (r.time_in_force) {
    case TimeInForce::GTC:
    case TimeInForce::GTD: return "gtc";
    case TimeInForce::FOK: return "fok";
    case TimeInForce::FAK: return "ioc";
    case TimeInForce::Day: return "day";
  }
  // Reached only when time_in_force holds none of the values the switch names.
  return "gtc";
}

OrderRequest as_sent(const OrderRequest& r) {
  const bool limit = r.order_type == OrderType::Limit;
  // A market order's body carries no limit_price, so no price text is passed for it.
  return live::with_sent_amounts(r, format_decimal(r.size), limit ? format_decimal(r.price) : std::string());
}

std::string order_body(const OrderRequest& r, std::string_view client_order_id) {
  // ordered_json keeps members in the order they are added, so the assignments below fix the order
  // in the text; the library's default json type would sort them by key.
  ordered_json body = ordered_json::object();
  body["symbol"] = r.market_id;
  body["qty"] = format_decimal(r.size);
  body["side"] = r.order_side == OrderSide::Buy ? "buy" : "sell";
  body["type"] = r.order_type == OrderType::Limit ? "limit" : "market";
  body["time_in_force"] = tif_text(r);
  body["client_order_id"] = std::string(client_order_id);
  if (r.order_type == OrderType::Limit) body["limit_price"] = format_decimal(r.price);
  return net::compact(body);
}

namespace {

// Whether `body` is the venue's error object with a "code" of the family `status`xxxxx
// (403 -> 40300000 to 40399999).
bool venue_error_code(std::string_view body, uint64_t status) {
  std::string error;
  const std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(body, error);
  const AnswerJson* code = answer ? net::member(*answer, "code") : nullptr;
  // The code must be a JSON integer of zero or more: one written as quoted text, a negative or a
  // fraction does not count.
  if (!code || !code->is_number_unsigned()) return false;
  const uint64_t value = code->get<uint64_t>();
  // For status 403 the range runs from 40300000 up to but not including 40400000, so 40310000
  // matches and 40410000 does not.
  return value >= status * 100000 && value < (status + 1) * 100000;
}

}  // namespace

bool says_order_forbidden(std::string_view body) { return venue_error_code(body, 403); }

bool says_not_found(std::string_view body) { return venue_error_code(body, 404); }

bool says_client_id_taken(std::string_view body) {
  std::string error;
  std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(body, error);
  if (!answer) return false;
  const std::string message = net::string_or_empty(net::member(*answer, "message"));
  // Both words must appear, in any order and in this exact case; the wording around them may vary.
  return message.find("client_order_id") != std::string::npos && message.find("unique") != std::string::npos;
}

CancelAllResults cancel_all_results(const AnswerJson& answer) {
  CancelAllResults out;
  // readable stays false here, which lets a caller tell an unreadable answer from an empty array,
  // where no order was named.
  if (!answer.is_array()) return out;
  out.readable = true;
  for (const AnswerJson& e : answer) {
    // A missing or unreadable status becomes 0 and so lands in failed: an order counts as canceled
    // only on an explicit 2xx.
    const uint64_t status = net::count_of(net::member(e, "status")).value_or(0);
    std::string id = net::string_or_empty(net::member(e, "id"));
    if (id.empty()) continue;
    if (status >= 200 && status <= 299) out.canceled.push_back(std::move(id));
    else out.failed.emplace_back(std::move(id), status);
  }
  return out;
}

}  // namespace vt::alpaca
