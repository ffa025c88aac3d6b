#pragma once
// Robinhood order requests: the checks, the order body in the venue's form (a limit
// order's limit_order_config, a market order's market_order_config), the order id of
// an answer and the ids of an open-order listing.
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_json_fwd.h"

#include "trading/types.h"

namespace vt::robinhood {

// The price with exactly 8 decimals, correctly rounded (0.1 -> "0.10000000").
std::string limit_price_text(double price);
// The size as the shortest round-trip decimal, never with an exponent (2.0 -> "2").
std::string quantity_text(double size);

// The venue's time in force of a limit order: "gtc" for GTC, "gfd" (good for the day)
// for Day; nothing for GTD, FOK and FAK, which the venue has no form for.
const char* limit_time_in_force(TimeInForce tif);

// Throws EngineError::Exchange "invalid size for Robinhood: {}" or "invalid price for
// Robinhood: {}" (the price is checked for every order type: a market order's is its
// reference for the risk limits), and "robinhood: time in force {} has no Robinhood
// form for a limit order (GTC and Day only): not sent" for a limit order the venue
// could only take as another order.
void check_order(const OrderRequest& request);

// {"client_order_id","side","type","symbol","<type>_order_config"} as compact JSON
// text: a limit order with {"asset_quantity","limit_price","time_in_force"}, a market
// order with {"asset_quantity"} (its price and time in force are not sent). The
// request must have passed check_order.
std::string order_body(const OrderRequest& request, std::string_view client_order_id);

// The answer's top-level "id" when it is a non-empty string. Throws
// "robinhood: response missing order id: {}" with the answer as compact JSON.
std::string answer_order_id(const net::AnswerJson& answer);

// The string "id" of each element of the answer's "results" array, in order (an empty
// string included); elements without a string "id" are left out.
std::vector<std::string> open_order_ids(const net::AnswerJson& answer);

}  // namespace vt::robinhood
