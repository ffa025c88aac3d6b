#pragma once
// Robinhood order requests: the checks, the pair's increments and the order's amounts
// on them, the order body in the venue's form (a limit order's limit_order_config, a
// market order's market_order_config) and the orders of an open-order listing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/exchange.h"
#include "exchanges/live/found_order.h"
#include "trading/types.h"
#include "util/decimal.h"

namespace vt::robinhood {

// A trading pair's increments and bounds, as the venue lists them
// (GET /crypto/trading/trading_pairs/?symbol=...): prices go in steps of
// quote_increment, quantities in steps of asset_increment, within the order sizes.
struct PairTerms {
  std::string symbol;
  num::Decimal quote_increment;
  num::Decimal asset_increment;
  std::optional<num::Decimal> min_order_size;  // nothing: the venue lists none
  std::optional<num::Decimal> max_order_size;
  // "BTC-USD: quote_increment 0.01, asset_increment 0.00000001, min_order_size
  // 0.000001, max_order_size 20" (the bounds when listed), for the refusals; quoted
  // within net::body_excerpt's bound, however many digits the venue wrote.
  std::string figures() const;
};

// The terms of `symbol` in the answer of the trading pairs request: the element of its
// "results" whose "symbol" is `symbol`, its increments and bounds decimal strings (or
// JSON numbers). Throws EngineError::Exchange "robinhood: the venue lists no trading
// pair {}: not sent" when no element names it, and "robinhood: trading pair {}: {} is
// not a positive decimal: not sent" for an increment that is missing or does not read
// as one (a bound likewise when present).
PairTerms read_pair_terms(const net::AnswerJson& answer, const std::string& symbol);

// What an order says of its amounts, as exact decimal text on the pair's steps.
struct OrderAmounts {
  std::string quantity;     // the size cut down to asset_increment
  std::string limit_price;  // a limit order's price: a buy's rounded down, a sell's up, to quote_increment
};

// The amounts of a request (which passed check_order) at its pair's terms, computed in
// exact decimals of the size and price as written (their shortest decimal text), each
// written as its exact decimal without trailing zeros ("0.3", "65000"). The limit price
// never goes beyond the user's limit: a buy's is rounded down, a sell's up. Throws
// EngineError::Exchange, the pair's figures() in parentheses after ": not sent", when
// the quantity comes to 0, falls below min_order_size or lies above max_order_size, a
// buy's price comes to 0, or a size or price takes more than 38 digits in steps of its
// increment (a size some 10^38 increments large, or an increment that fine), each
// saying which bound it missed.
OrderAmounts order_amounts(const OrderRequest& request, const PairTerms& terms);

// The venue's time in force of a limit order: "gtc" for GTC, "gfd" (good for the day)
// for Day; nothing for GTD, FOK and FAK, which the venue has no form for.
const char* limit_time_in_force(TimeInForce tif);

// Throws EngineError::Exchange "invalid size for Robinhood: {}", "invalid price for
// Robinhood: {}" for a limit order, "robinhood: a market order needs a price above 0
// ... (got {})" for a market order without one (submit_market_order gives none: its
// price is not sent, and the risk check counts a market order at price_max), and
// "robinhood: time in force {} has no Robinhood form for a limit order (GTC and Day
// only): not sent" for a limit order the venue could only take as another order.
void check_order(const OrderRequest& request);

// {"client_order_id","side","type","symbol","<type>_order_config"} as compact JSON
// text: a limit order with {"asset_quantity","limit_price","time_in_force"}, a market
// order with {"asset_quantity"} (its price and time in force are not sent). The
// request must have passed check_order; `amounts` are its order_amounts.
std::string order_body(const OrderRequest& request, const OrderAmounts& amounts, std::string_view client_order_id);

// An order of the order listing as a look-up reads it (live::read_found_order): its
// "id", open while its "state" is open, partially_filled or pending, ended for filled
// ("filled"), canceled ("canceled at the venue") or failed ("failed at the venue"), its
// "filled_asset_quantity" what it filled; any other state says nothing certain.
extern const live::FoundOrderShape kFoundOrder;

// Whether an answer is the venue's own error (an object with an "errors" array), which a
// gateway's answer is not.
bool says_errors(const net::AnswerJson& answer);

// Each element of the answer's "results" array with a string "id" (an empty one
// included), in order, as that id and its "symbol" ("" when it names none); elements
// without a string "id" are left out. Nothing when the answer has no "results" array (it
// cannot be read: it says nothing of what is open).
std::optional<std::vector<OrderRef>> listed_orders(const net::AnswerJson& answer);

}  // namespace vt::robinhood
