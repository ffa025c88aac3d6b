#pragma once
// Interactive Brokers order requests: the checks on an OrderRequest, the order body,
// the time-in-force mapping, ids read from JSON, and the reading of the venue's answer
// (confirmation prompt or accepted order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/answer_json_fwd.h"

#include "trading/types.h"

namespace vt::ibkr {

// {"confirmed":true}: the reply to a confirmation prompt.
inline constexpr std::string_view kReplyBody = R"({"confirmed":true})";
// {"publish":true,"compete":true}: the brokerage-session initialisation.
inline constexpr std::string_view kSessionInitBody = R"({"publish":true,"compete":true})";

// An order ready to send.
struct OrderPlan {
  int64_t conid = 0;
  const char* side = "BUY";  // "BUY" or "SELL"
  const char* tif = "GTC";   // the time in force sent
  std::string body;          // {"orders":[{…}]} as compact JSON
};

// Checks `request` in the venue's order (account id, size, limit price, contract id),
// maps side, order type and time in force (logging the two downgrade warnings) and
// builds the body. Throws EngineError::Exchange with the venue's texts.
OrderPlan plan_order(const OrderRequest& request, const std::string& account_id);

// The time in force sent for `tif`: GTC and GTD "GTC", FOK and FAK "IOC", Day "DAY".
const char* tif_text(TimeInForce tif);

// The id of a JSON value: a string unchanged, an integer in decimal; nothing for any
// other value.
std::optional<std::string> json_id(const net::AnswerJson& value);

// A non-empty array whose first element has "message" or "messageIds" and neither
// "order_id" nor "orderId".
bool is_confirmation_prompt(const net::AnswerJson& answer);

// The prompt's reply id (the first element's "id"). Throws "ibkr: confirmation
// required but no reply id: {}" when there is none or it is empty; the id's characters
// are checked by the caller.
std::string prompt_reply_id(const net::AnswerJson& answer);

// The order id of a final answer: the first element's "order_id", or "orderId" when
// that key is absent, as a non-empty id. Throws "ibkr: response missing order id: {}".
std::string answer_order_id(const net::AnswerJson& answer);

}  // namespace vt::ibkr
