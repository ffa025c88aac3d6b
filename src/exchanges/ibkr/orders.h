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

// The prompt's reply id (the first element's "id"); nothing when there is none or it is
// empty. The id's characters are checked by the caller.
std::optional<std::string> prompt_reply_id(const net::AnswerJson& answer);

// The order id of a final answer: the first element's "order_id", or "orderId" when
// that key is absent, as a non-empty id; nothing when it names none.
std::optional<std::string> answer_order_id(const net::AnswerJson& answer);

// The gateway's refusal of an order: the text of an answer's "error" ({"error": "..."}),
// nothing for any other answer.
std::optional<std::string> answer_error(const net::AnswerJson& answer);

// Whether a refusal's text is the gateway's for a client order id (cOID) used already
// ("Order couldn't be submitted: Local order ID=... is already registered."): an order of
// that id exists, which may be this very order (an earlier attempt the venue placed).
bool says_client_id_registered(std::string_view error);

}  // namespace vt::ibkr
