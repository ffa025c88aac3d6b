/*
 * Turns an order request into the JSON body the venue takes, and reads the venue's trading pair
 * and order listings. For an order, check_order comes first, then read_pair_terms gives the
 * increments and bounds, order_amounts puts size and price on them, and order_body writes the
 * result. Each of the first three steps throws instead of adjusting an order beyond what the user
 * asked. Amounts stay exact decimals and are sent as text, so no binary rounding enters the body.
 */
#include "exchanges/robinhood/orders.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/found_order.h"
#include "exchanges/live/order_values.h"
#include "exchanges/robinhood/config.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::robinhood {

using net::AnswerJson;
using nlohmann::ordered_json;

std::string PairTerms::figures() const {
  std::string out = fmt::format("{}: quote_increment {}, asset_increment {}", symbol, num::decimal_text(quote_increment),
                                num::decimal_text(asset_increment));
  if (min_order_size) out += ", min_order_size " + num::decimal_text(*min_order_size);
  if (max_order_size) out += ", max_order_size " + num::decimal_text(*max_order_size);
  // The venue's figures may be written with any number of digits ("0." and millions of
  // zeros, then a 1): quoted as any venue text is.
  return net::body_excerpt(out);
}

PairTerms read_pair_terms(const AnswerJson& answer, const std::string& symbol) {
  const AnswerJson* results = net::member(answer, "results");
  const AnswerJson* pair = nullptr;
  if (results && results->is_array())
    for (const AnswerJson& item : *results)
      if (net::string_of(net::member(item, "symbol")) == symbol) {
        pair = &item;
        break;
      }
  if (!pair) throw EngineError::exchange(fmt::format("robinhood: the venue lists no trading pair {}: not sent", symbol));
  // An optional figure that is absent or null reads as nothing, but one that is present and
  // unreadable still throws, so a broken bound is not taken for no bound.
  auto figure = [&](const char* name, bool required) -> std::optional<num::Decimal> {
    const AnswerJson* v = net::member(*pair, name);
    if (!required && (!v || v->is_null())) return std::nullopt;
    std::optional<num::Decimal> d = net::positive_decimal_of(v);
    if (!d)
      throw EngineError::exchange(
          fmt::format("robinhood: trading pair {}: {} is not a positive decimal: not sent", symbol, name));
    return d;
  };
  PairTerms t;
  t.symbol = symbol;
  // The dereference holds because a required figure either has a value or has thrown.
  t.quote_increment = *figure("quote_increment", true);
  t.asset_increment = *figure("asset_increment", true);
  t.min_order_size = figure("min_order_size", false);
  t.max_order_size = figure("max_order_size", false);
  return t;
}

OrderAmounts order_amounts(const OrderRequest& r, const PairTerms& t) {
  auto refuse = [&](const std::string& why) {
    return EngineError::exchange(fmt::format("robinhood: {}: not sent ({})", why, t.figures()));
  };
  OrderAmounts out;
  // The size is cut down, not rounded: 0.123456789 on steps of 0.00000001 becomes 0.12345678.
  const std::optional<num::Decimal> quantity = live::size_on_step(r.size, t.asset_increment);
  // A multiple of the increment is exact in at most 38 digits: past them, whether the size
  // is large or the increment fine, it cannot go out on the pair's steps.
  if (!quantity)
    throw refuse(fmt::format("size {} of {} takes more than 38 digits in steps of the pair's asset increment",
                             num::display(r.size), r.market_id));
  const std::string quantity_text = num::decimal_text(*quantity);
  // A size smaller than one increment ends here, for example 0.004 on steps of 0.01.
  if (quantity->digits == 0)
    throw refuse(fmt::format("size {} of {} is 0 once cut down to the pair's asset increment", num::display(r.size),
                             r.market_id));
  // The bounds are tested on the cut quantity, since that is what is sent: a size of 0.19 on steps
  // of 0.1 becomes 0.1 and fails a minimum of 0.15. A quantity equal to a bound passes.
  if (t.min_order_size && num::compare(*quantity, *t.min_order_size) < 0)
    throw refuse(fmt::format("size {} of {} ({} in the pair's asset increments) is below its min_order_size",
                             num::display(r.size), r.market_id, quantity_text));
  if (t.max_order_size && num::compare(*quantity, *t.max_order_size) > 0)
    throw refuse(fmt::format("size {} of {} ({} in the pair's asset increments) is above its max_order_size",
                             num::display(r.size), r.market_id, quantity_text));
  out.quantity = quantity_text;
  // A market order leaves limit_price empty, and order_body does not read it for one.
  if (r.order_type == OrderType::Market) return out;
  // Never a worse price than the user's limit: a buy pays at most it, a sell takes at least it.
  const std::optional<num::Decimal> price = live::limit_on_step(r.price, r.order_side, t.quote_increment);
  if (!price)
    throw refuse(fmt::format("price {} of {} takes more than 38 digits in steps of the pair's quote increment",
                             num::display(r.price), r.market_id));
  // A buy at 0.004 on steps of 0.01 comes to 0; a sell at that price is rounded up to 0.01
  // instead.
  if (price->digits == 0)
    throw refuse(fmt::format("price {} of {} is 0 once rounded down to the pair's quote increment",
                             num::display(r.price), r.market_id));
  out.limit_price = num::decimal_text(*price);
  return out;
}

const char* limit_time_in_force(TimeInForce tif) {
  switch (tif) {
    case TimeInForce::GTC: return "gtc";
    case TimeInForce::Day: return "gfd";
    // The null is the signal check_order refuses on; order_body relies on that check, as it puts
    // the result straight into the JSON.
    default: return nullptr;
  }
}

void check_order(const OrderRequest& r) {
  live::check_positive(r.size, "invalid size for Robinhood: ");
  if (r.order_type == OrderType::Market) {
    // Written as a negated conjunction so that NaN, for which any comparison is false, is refused
    // as well.
    if (!(std::isfinite(r.price) && r.price > 0.0))
      throw EngineError::exchange(
          "robinhood: a market order needs a price above 0, the price you expect it to trade at (it is not sent, "
          "and the notional check counts a market order at price_max), which submit_market_order does not give: "
          "submit an OrderRequest of type Market with the price you expect to trade at, or a limit order (got " +
          num::display(r.price) + ")");
  } else {
    live::check_positive(r.price, "invalid price for Robinhood: ");
  }
  // Market orders skip this test because their time in force is not sent.
  if (r.order_type == OrderType::Limit && !limit_time_in_force(r.time_in_force))
    throw EngineError::exchange(std::string("robinhood: time in force ") + name(r.time_in_force) +
                                " has no Robinhood form for a limit order (GTC and Day only): not sent");
}

std::string order_body(const OrderRequest& r, const OrderAmounts& amounts, std::string_view client_order_id) {
  const bool market = r.order_type == OrderType::Market;
  // ordered_json keeps members in the order they are assigned, so the body's text follows the
  // sequence of the statements below.
  ordered_json config = ordered_json::object();
  config["asset_quantity"] = amounts.quantity;
  if (!market) {
    config["limit_price"] = amounts.limit_price;
    config["time_in_force"] = limit_time_in_force(r.time_in_force);
  }
  ordered_json body = ordered_json::object();
  body["client_order_id"] = std::string(client_order_id);
  body["side"] = r.order_side == OrderSide::Buy ? "buy" : "sell";
  body["type"] = market ? "market" : "limit";
  body["symbol"] = r.market_id;
  // The key of the nested object has to agree with "type", so both are chosen by the same flag.
  body[market ? "market_order_config" : "limit_order_config"] = std::move(config);
  return net::compact(body);
}

// The fields are positional: the exchange name, the members holding id, state and filled quantity,
// the states that mean open, then the ended states with their wording.
const live::FoundOrderShape kFoundOrder{
    kName, "id", "state", "filled_asset_quantity", {"open", "partially_filled", "pending"},
    {{"filled", "filled"}, {"canceled", "canceled at the venue"}, {"failed", "failed at the venue"}}};

bool says_errors(const AnswerJson& answer) {
  const AnswerJson* errors = net::member(answer, "errors");
  // An empty "errors" array counts too; a string or an object under that name does not.
  return errors && errors->is_array();
}

std::optional<std::vector<OrderRef>> listed_orders(const AnswerJson& answer) {
  const AnswerJson* results = net::member(answer, "results");
  // Nothing and an empty list differ for the caller: an empty "results" array says that no orders
  // are listed, an absent one says nothing about them.
  if (!results || !results->is_array()) return std::nullopt;
  std::vector<OrderRef> out;
  for (const AnswerJson& o : *results) {
    std::optional<std::string> id = net::string_of(net::member(o, "id"));
    // One element without a string id is passed over and does not spoil the rest of the listing.
    if (!id) continue;
    out.push_back(OrderRef{std::move(*id), net::string_or_empty(net::member(o, "symbol"))});
  }
  return out;
}

}  // namespace vt::robinhood
