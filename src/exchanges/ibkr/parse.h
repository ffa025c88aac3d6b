#pragma once
// Reading Interactive Brokers answers: the account's trades into Fill records, the
// portfolio pages into Position records, and the order list into ids to cancel.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/exchange.h"
#include "exchanges/live/content_id.h"
#include "exchanges/live/fill_pages.h"
#include "trading/types.h"

namespace vt::ibkr {

// "20231114-22:13:20" (date as eight digits, "-", hours, minutes and seconds) as
// seconds since the epoch, read as UTC; nothing when unreadable.
std::optional<double> parse_trade_time(std::string_view text);

// A member read as a number: a JSON number, or text that is a decimal number (no
// blanks; with `trim`, blanks around it removed first). Nothing otherwise.
std::optional<double> number_member(const net::AnswerJson& obj, const char* key, bool trim = false);

// The contract multiplier: "multiplier" when finite and above zero, else 100 for an
// option type ("OPT" or "FOP", any letter case) under the first present of
// `type_keys`, else 1.
double multiplier_of(const net::AnswerJson& obj, std::initializer_list<const char*> type_keys);

// Whether an order id is one this connector placed (so a trade's order reference
// naming it names the order).
using PlacedOrder = std::function<bool(const std::string&)>;

// One trade as a Fill, without its fill id (left empty). Its order: the trade's
// "order_ref" (else "orderRef") when that is an id `placed` knows, else its "orderId"
// (else "order_id"), empty when that gives none. The venue fills the reference with the
// customer order id the order was sent with, or with a tag of the user's, so it names
// an order only when it is one of ours.
Fill trade_fill(const net::AnswerJson& trade, const PlacedOrder& placed = {});

// The trade's own execution id: "execution_id", else "executionId", when non-empty text.
std::optional<std::string> execution_id(const net::AnswerJson& trade);

// True when the trade's account ("account", else "acctId", else "acct") is text other
// than `account_id`.
bool other_account(const net::AnswerJson& trade, const std::string& account_id);

// The text that identifies a trade without an execution id (account, contract, the
// first of its order members as listed, side, size, price, time): the content of its
// synthetic fill id, the same whatever orders the connector knows.
std::string trade_content(const net::AnswerJson& trade, const Fill& fill);

// One trade of a trades answer: passed over when of another account or older than
// `history_mark` (when its time is known); unreadable without a finite price and size
// above 0; else a new fill when `first_seen` accepts its fill id (asked once): its
// execution id, or a content id of the trade (`synthetic`, "ibkr_fill_", one per
// answer: identical trades of one answer told apart by their order). Its order as
// trade_fill names it.
live::EntryFill trade_entry(const net::AnswerJson& trade, const std::string& account_id, double history_mark,
                            live::ContentIds& synthetic, const std::function<bool(const std::string&)>& first_seen,
                            const PlacedOrder& placed = {});

// The new fills of a trades answer (trade_entry of each element), in answer order.
std::vector<Fill> parse_trades(const net::AnswerJson& answer, const std::string& account_id,
                               double history_mark, const std::function<bool(const std::string&)>& first_seen,
                               const PlacedOrder& placed = {});

// The positions of one page, in page order, leaving out those of size 0. A short
// position keeps its negative "position". The entry price is "avgPrice" when it is a
// finite number above 0, else "avgCost" (the cost of one contract, its multiplier
// included) divided by the multiplier; with neither, the position has no listed cost
// (Position::cost_listed false). A "position", or an "avgCost" taken for the entry price,
// that is there but no number (NaN, infinite, garbage text, another kind of value) reads
// as NaN, for the engine to refuse the listing. A row without its size ("position"
// missing or null, or under another name) or its contract ("conid") cannot be booked:
// skipped, it would wipe the position it holds, so the whole listing is refused
// (live::position_row_unreadable; rows counted from `first_row`).
std::vector<Position> parse_positions(const net::AnswerJson& page, std::size_t first_row = 1);

// An order of the list that its "status" says ended at the venue.
struct ListedEnd {
  std::string order_id;
  // "canceled at the venue" (Cancelled, ApiCancelled), "inactive at the venue"
  // (Inactive); null for Filled (its fills close it).
  const char* reason = nullptr;
  std::optional<double> filled;  // "filledQuantity", when it reads
};

// One order of the gateway's order list.
struct ListedOrder {
  std::string order_id;   // "orderId", else "order_id"
  std::string market;     // "conid"; "" when the row names none
  std::string order_ref;  // "order_ref": the customer order id (cOID) it was sent with; "" without
  bool ended = false;     // its "status" says it ended: Filled, Cancelled, ApiCancelled, Inactive
  const char* reason = nullptr;  // as ListedEnd's (null for an open or a filled order)
  std::optional<double> filled;  // "filledQuantity", when it reads as a finite number
};

// A row of the order list; nothing for a row of another account ("acctId", else "acct",
// text other than `account_id`) or one without an id.
std::optional<ListedOrder> read_listed_order(const net::AnswerJson& row, const std::string& account_id);

// The rows of an order list answer: the value under "orders" of an object, or the answer
// itself when it is an array; null when that is no array (the answer cannot be read).
const net::AnswerJson* order_rows(const net::AnswerJson& answer);

// What an order list says of the account's orders.
struct OrderListing {
  // The orders not ended, in list order, each with its contract ("conid"; "" when the
  // list names none).
  std::vector<OrderRef> open;
  std::vector<ListedEnd> ended;    // the orders whose status says they ended
};

// An order list ("orders" of an object, or the array itself), leaving out orders of
// another account and orders without an id; nothing when the answer holds no list (it
// cannot be read).
std::optional<OrderListing> read_order_listing(const net::AnswerJson& answer, const std::string& account_id);

// The open ids of read_order_listing.
std::optional<std::vector<std::string>> listed_open_order_ids(const net::AnswerJson& answer,
                                                              const std::string& account_id);

// Whether an order list answer says it is not the account's whole list yet: its
// "snapshot" is false (the gateway answers so while it gathers the orders, after its
// first request or one with force=true).
bool listing_gathering(const net::AnswerJson& answer);

// What the trades of a trades answer say of the order sent with the customer order id
// `client_id` (their "order_ref"), the trades of another account left out.
struct TradedOrder {
  std::string order_id;  // the trades' "orderId" (else "order_id")
  double filled = 0.0;   // their sizes added up, each execution once
};
// Nothing when no trade names it. Throws EngineError::Exchange when the trades that name
// it name no order id, or two different ones (they say nothing certain).
std::optional<TradedOrder> traded_order(const net::AnswerJson& trades, const std::string& account_id,
                                        const std::string& client_id);

// Whether the text of a cancel's answer (its "error") says the venue holds no order of
// that id: "OrderID 1234 doesn't exist" (or "does not exist").
bool says_order_gone(std::string_view text);

// What the gateway's answer to a cancel says. Canceled: a 2xx whose body is JSON carrying
// no "error". Gone: an "error" whose text says_order_gone, whatever the status (the venue
// holds no open order of that id). Refused, every other answer: an "error" inside a 2xx
// ("Order 203 cannot be cancelled..."), a 2xx whose body is empty or no JSON (no answer
// the gateway's clients read: the order may rest), any other status, a 404 without the
// gateway's text included (the order may rest).
enum class CancelAnswer : uint8_t { Canceled, Gone, Refused };
CancelAnswer read_cancel_answer(long status, std::string_view body);

}  // namespace vt::ibkr
