#pragma once
// Robinhood order requests: the checks, the order body (every order a good-till-
// canceled limit order at the request's price), the order id of an answer and the ids
// of an open-order list.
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

// Throws EngineError::Exchange "invalid size for Robinhood: {}" or "invalid price for
// Robinhood: {}" (the price is checked for every order type).
void check_order(const OrderRequest& request);

// {"client_order_id","side","symbol","type":"limit","limit_price","quantity",
// "time_in_force":"gtc"} as compact JSON text.
std::string order_body(const OrderRequest& request, std::string_view client_order_id);

// The answer's top-level "id" when it is a non-empty string. Throws
// "robinhood: response missing order id: {}" with the answer as compact JSON.
std::string answer_order_id(const net::AnswerJson& answer);

// The string "id" of each element of the answer's "results" array, in order (an empty
// string included); elements without a string "id" are left out.
std::vector<std::string> open_order_ids(const net::AnswerJson& answer);

}  // namespace vt::robinhood
