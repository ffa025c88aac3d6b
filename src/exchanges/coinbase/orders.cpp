/*
 * Turns engine orders into the amounts and JSON bodies the venue takes, and reads its JSON answers
 * back into engine types. On the way out, order_amounts puts size and price on the product's steps
 * as decimal text, and order_body writes that text as it stands. On the way back, each reader
 * tolerates missing or mistyped fields, and reports them as no value, an empty list or a default
 * reason. Nothing here sends a request or keeps state between calls, so the caller carries steps
 * and amounts from one function to the next.
 */
#include "exchanges/coinbase/orders.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/coinbase_auth.h"
#include "exchanges/live/found_order.h"
#include "exchanges/live/order_values.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::coinbase {

using net::AnswerJson;
using nlohmann::ordered_json;

std::string default_base_url() { return "https://" + std::string(kApiHost) + std::string(kApiPath); }

std::string product_suffix(const std::string& product_id) { return "/products/" + net::url_escape(product_id); }

// Both steps are 0.00000001, and the false flag makes a refusal in order_amounts say that the
// increments were not read instead of quoting these as the product's own.
ProductSteps fallback_steps() {
  const num::Decimal eighth{1, -8};
  return ProductSteps{eighth, eighth, false};
}

// Both increments are required: the first one missing or not above 0 fills `error` and ends the
// read. price_increment is optional, and a bad one leaves the quote step in force.
std::optional<ProductSteps> read_product_steps(const AnswerJson& answer, std::string& error) {
  ProductSteps steps;
  for (auto [name, to] : {std::pair{"base_increment", &steps.base_increment},
                          std::pair{"quote_increment", &steps.price_increment}}) {
    std::optional<num::Decimal> d = net::positive_decimal_of(net::member(answer, name));
    if (!d) {
      error = fmt::format("the product's {} is missing or not a decimal above 0", name);
      return std::nullopt;
    }
    *to = *d;
  }
  // A coarser price step that is a multiple of the quote step: prices on it are on both.
  if (std::optional<num::Decimal> price = net::positive_decimal_of(net::member(answer, "price_increment"))) {
    // With a quote step of 0.01, a price step of 0.05 floors to itself and is taken; 0.025 floors
    // to 0.02, differs, and is ignored, as prices on it could fall off the quote step.
    const std::optional<num::Decimal> on_quote = num::floor_to(*price, steps.price_increment);
    if (on_quote && num::compare(*on_quote, *price) == 0) steps.price_increment = *price;
  }
  return steps;
}

// Throws instead of returning amounts the steps cannot carry. For example, size 1.2345 in steps of
// 0.001 goes out as "1.234", and the 0.0005 left over is the cut that CoinbaseExchange keeps for
// orders sent short.
OrderAmounts order_amounts(const OrderRequest& r, const ProductSteps& steps) {
  auto step_text = [&](const char* name, const num::Decimal& step) {
    if (!steps.listed) return std::string("8 decimals (the product's increments were not read)");
    return fmt::format("the product's {} {}", name, num::decimal_text(step));
  };
  auto refuse = [](const std::string& why) { return EngineError::exchange("coinbase: " + why + ": not sent"); };
  OrderAmounts out;
  const std::optional<num::Decimal> size = live::size_on_step(r.size, steps.base_increment);
  if (!size)
    throw refuse(fmt::format("size {} of {} takes more than 38 digits in steps of {}", num::display(r.size),
                             r.market_id, step_text("base_increment", steps.base_increment)));
  // A positive size smaller than one step ends here: 0.0004 in steps of 0.001 cuts down to 0.
  if (size->digits == 0)
    throw refuse(fmt::format("size {} of {} is 0 once cut down to {}", num::display(r.size), r.market_id,
                             step_text("base_increment", steps.base_increment)));
  out.base_size = num::decimal_text(*size);
  // Parsed back from the text that is sent, so the number and the body cannot disagree.
  out.sent_size = std::strtod(out.base_size.c_str(), nullptr);
  // A market order has no limit price to put on a step, and order_body does not read one for it.
  if (r.order_type == OrderType::Market) return out;
  const std::optional<num::Decimal> price = live::limit_on_step(r.price, r.order_side, steps.price_increment);
  if (!price)
    throw refuse(fmt::format("price {} of {} takes more than 38 digits in steps of {}", num::display(r.price),
                             r.market_id, step_text("price increment", steps.price_increment)));
  if (price->digits == 0)
    throw refuse(fmt::format("price {} of {} is 0 once rounded down to {}", num::display(r.price), r.market_id,
                             step_text("price increment", steps.price_increment)));
  out.limit_price = num::decimal_text(*price);
  return out;
}

// A market order's price is not looked at, so it may hold anything.
void check_order(const OrderRequest& request) {
  live::check_positive(request.size, "invalid size for Coinbase: ");
  if (request.order_type == OrderType::Limit) live::check_positive(request.price, "invalid price for Coinbase limit order: ");
}

namespace {

// An immediate-or-cancel limit order goes to the venue's smart router, as the venue's
// own client sends it; "limit_limit_gtc" would leave its rest on the book.
const char* limit_configuration(TimeInForce tif) {
  // Any time in force other than FOK and FAK rests on the book.
  switch (tif) {
    case TimeInForce::FOK: return "limit_limit_fok";
    case TimeInForce::FAK: return "sor_limit_ioc";
    default: return "limit_limit_gtc";
  }
}

}  // namespace

// The configuration's key carries both order type and time in force; a market order is always
// immediate-or-cancel, whatever its request says. Amounts stay strings so that no float formatting
// changes their digits.
std::string order_body(const OrderRequest& request, const OrderAmounts& amounts, std::string_view client_order_id) {
  ordered_json config = ordered_json::object();
  ordered_json inner = ordered_json::object();
  inner["base_size"] = amounts.base_size;
  if (request.order_type == OrderType::Market) {
    config["market_market_ioc"] = std::move(inner);
  } else {
    inner["limit_price"] = amounts.limit_price;
    config[limit_configuration(request.time_in_force)] = std::move(inner);
  }
  ordered_json body = ordered_json::object();
  body["client_order_id"] = std::string(client_order_id);
  body["product_id"] = request.market_id;
  body["side"] = request.order_side == OrderSide::Buy ? "BUY" : "SELL";
  body["order_configuration"] = std::move(config);
  return net::compact(body);
}

// Matches on the ending, so a reason with a prefix, such as PREVIEW_INVALID_SIZE_PRECISION, counts
// as well as the bare one.
bool refused_for_precision(const AnswerJson& answer) {
  auto precision = [](const AnswerJson* v) {
    const std::string reason = net::string_or_empty(v);
    return reason.ends_with("INVALID_SIZE_PRECISION") || reason.ends_with("INVALID_PRICE_PRECISION");
  };
  if (precision(net::member(answer, "failure_reason"))) return true;
  const AnswerJson* error = net::member(answer, "error_response");
  return error && (precision(net::member(*error, "error")) || precision(net::member(*error, "preview_failure_reason")) ||
                   precision(net::member(*error, "new_order_failure_reason")));
}

// Takes the first reason that says something: the unknown placeholder counts as empty, so a more
// specific field or the message can still speak. The result is never empty.
std::string refusal_reason(const AnswerJson& answer) {
  constexpr std::string_view kUnknownReason = "UNKNOWN_FAILURE_REASON";
  auto named = [&](const AnswerJson* v) {
    std::string text = net::string_or_empty(v);
    return text == kUnknownReason ? std::string() : text;
  };
  if (const AnswerJson* error = net::member(answer, "error_response")) {
    std::string why = named(net::member(*error, "error"));
    const std::string message = net::string_or_empty(net::member(*error, "message"));
    if (!why.empty()) return message.empty() ? why : why + " (" + message + ")";
    for (const char* key : {"new_order_failure_reason", "preview_failure_reason"})
      if (std::string reason = named(net::member(*error, key)); !reason.empty()) return reason;
    if (!message.empty()) return message;
  }
  if (std::string reason = named(net::member(answer, "failure_reason")); !reason.empty()) return reason;
  return "no reason given";
}

// Looks at the top level first, then inside success_response; an empty id counts as none.
std::optional<std::string> order_id_in_answer(const AnswerJson& answer) {
  if (auto id = net::nonempty_string(net::member(answer, "order_id"))) return id;
  if (const AnswerJson* success = net::member(answer, "success_response"))
    return net::nonempty_string(net::member(*success, "order_id"));
  return std::nullopt;
}

// All ids go into one body, so the caller has to keep to the batch limit.
std::string batch_cancel_body(const std::vector<std::string>& order_ids) {
  ordered_json body = ordered_json::object();
  body["order_ids"] = order_ids;
  return net::compact(body);
}

// No value means the listing could not be read, while an empty page means it named no orders.
// Callers must keep the two apart, since an unread listing is no evidence that an order ended.
std::optional<OpenOrderPage> open_order_page(const AnswerJson& answer) {
  const AnswerJson* orders = net::member(answer, "orders");
  if (!orders || !orders->is_array()) return std::nullopt;
  OpenOrderPage page;
  for (const AnswerJson& o : *orders) {
    std::optional<std::string> id = net::string_of(net::member(o, "order_id"));
    if (!id) continue;
    page.orders.push_back(OrderRef{std::move(*id), net::string_or_empty(net::member(o, "product_id"))});
  }
  const AnswerJson* more = net::member(answer, "has_next");
  page.has_next = more && more->is_boolean() && more->get<bool>();
  // The cursor can still be absent when has_next is true: more orders exist, but this page gives
  // no way to reach them.
  if (page.has_next) page.cursor = net::nonempty_string(net::member(answer, "cursor"));
  return page;
}

// The reason "filled" is compared by its exact text in CoinbaseExchange::settle_ends, which leaves
// such an order to its fills; rewording it here would have it reported as ended instead.
const live::FoundOrderShape kFoundOrder{
    "coinbase", "order_id", "status", "filled_size", {"PENDING", "OPEN", "QUEUED", "CANCEL_QUEUED", "EDIT_QUEUED"},
    {{"FILLED", "filled"},
     {"CANCELLED", "canceled at the venue"},
     {"EXPIRED", "expired at the venue"},
     {"FAILED", "failed at the venue"}}};

bool says_not_found(const AnswerJson& answer) {
  return net::string_of(net::member(answer, "error")) == std::optional<std::string>("NOT_FOUND");
}

// NotOpen makes the connector stop watching the order, so only reasons that rule out a resting
// order belong here. Any other reason, an empty one included, is Failed.
CancelRefusal cancel_refusal(std::string_view failure_reason) {
  if (failure_reason == kUnknownCancelOrder || failure_reason == "ORDER_IS_FULLY_FILLED") return CancelRefusal::NotOpen;
  return CancelRefusal::Failed;
}

// Results are matched by order id, not by position: entries without an id are dropped, so there
// may be fewer results than ids asked for.
std::vector<CancelResult> cancel_results(const AnswerJson& answer) {
  std::vector<CancelResult> out;
  const AnswerJson* results = net::member(answer, "results");
  if (!results || !results->is_array()) return out;
  for (const auto& r : *results) {
    auto id = net::string_of(net::member(r, "order_id"));
    if (!id) continue;
    CancelResult result;
    result.order_id = std::move(*id);
    const AnswerJson* ok = net::member(r, "success");
    // Only an explicit false is a failure; the answer's other shapes keep the 2xx meaning.
    result.success = !(ok && ok->is_boolean() && !ok->get<bool>());
    if (!result.success) result.failure_reason = net::string_or_empty(net::member(r, "failure_reason"));
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace vt::coinbase
