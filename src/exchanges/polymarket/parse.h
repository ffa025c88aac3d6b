#pragma once
// Reading the Polymarket responses: the order submission answer, the cancel-all count,
// positions from the data API, the order-scoring flag and the balance and allowance.
// Venue JSON is read leniently (numbers as JSON numbers or decimal text, fixed
// defaults for missing values); each function states what it refuses.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchanges/exchange.h"
#include "exchanges/live/placement.h"
#include "net/answer_json_fwd.h"

#include "trading/types.h"

namespace vt {

// A JSON number as a float, or decimal text read by kPolymarketNumberText; anything
// else (null and a missing value included) reads 0.0.
double polymarket_number(const net::AnswerJson* v);

// What a 2xx answer to POST /order says: placed under its order id; refused when its
// "success" is false ("polymarket order rejected: {}", the venue's "errorMsg" or
// "error"), or when it names no usable id and its "error" is the venue's version mismatch
// (polymarket_version_refusal); nothing certain otherwise: a body that is not JSON (a
// possible phantom order, logged at error level with the answer's `content_type`, if
// any) or one that names no usable id.
live::PlacementReading polymarket_read_placement(std::string_view body, const std::string* content_type);

// What a 2xx answer to POST /order that placed an order of `size` shares on `side` says of
// it beside its id. With its "status" "matched", `filled` is the shares of its amounts (a
// sale's "makingAmount", a buy's "takingAmount": what it gave and what it got, as the
// venue's client reads them; live::stated_shares), when they read. For an order that may
// not rest (`may_rest` false: FOK, FAK, market), "matched" or "unmatched" (nothing traded,
// `filled` 0) also says nothing of it rests (`ended`). Any other answer says neither.
struct PolymarketPlaced {
  bool ended = false;
  std::optional<double> filled;
};
PolymarketPlaced polymarket_read_placed(std::string_view body, OrderSide side, double size, bool may_rest);

// The member "version" of a GET /version answer when it is a JSON integer; nothing for
// any other answer (not JSON, not an object, no such integer).
std::optional<int64_t> polymarket_read_version(std::string_view body);

// Whether an answer to POST /order refuses the order for its version: an answer that
// accepted nothing (a status outside 200 to 299; or a 2xx answer whose "success" is
// false as the submission reads it, or that names no usable order id without a
// "success" that is true) whose member "error" (text, or any other JSON value as
// compact text) holds "order_version_mismatch". An answer that accepted the order (a
// usable order id, or "success" true) is never such an answer, whatever its "error"
// says; nor is a body that is not JSON.
bool polymarket_version_refusal(long status, std::string_view body);

// Whether an answer to POST /order that did not accept the order (a status outside 200
// to 299, or a 2xx answer whose "success" is false, or that names no usable order id)
// says the venue holds that order already: its "error" or "errorMsg" text (or, for a
// body that is no JSON object, the body) says it exists ("order already exists", "...
// Duplicated.", "already been placed"; any case). After the connector posted the same
// signed order again, such an answer leaves the order's outcome unknown: the first post
// may have placed it.
bool polymarket_order_exists_answer(long status, std::string_view body);

// Whether an answer to POST /order is the venue's own refusal of every new order while
// its trading is halted: a 503 whose "error" (or "errorMsg", or "message") text says
// "Trading is currently cancel-only" or "Trading is currently disabled" (any case), as
// the venue documents them. Such an answer refuses the order for certain: it is not
// retried, and the venue holds no order of it.
bool polymarket_trading_halted(long status, std::string_view body);

// The venue's answer to GET /data/order/{hash}, the look-up of a signed order by its hash
// (the venue's id of it), as an order whose answer never came is sought:
//  - a 2xx JSON null, or a 404 whose "error" text says "not found": the venue lists no
//    order of that hash (`order_id` absent; one it matched at once is listed among its
//    trades only, which the connector reads next);
//  - a 2xx order object whose "id" is the hash (any letter case): its "status" (any case,
//    with or without the "ORDER_STATUS_" prefix) LIVE, DELAYED or UNMATCHED rests at the
//    venue (open); MATCHED ended "filled"; CANCELED (or CANCELLED) and
//    CANCELED_MARKET_RESOLVED ended "canceled at the venue"; INVALID ended "invalid at the
//    venue"; `filled` is its "size_matched" (0 when it does not read).
// Any other answer says nothing certain and throws EngineError::Exchange "polymarket:
// order look-up of <hash> failed[ (<status text>)]: <why or the body's excerpt>".
UnansweredLookup polymarket_read_order(long status, std::string_view body, const std::string& hash);

// The member "neg_risk" of a GET /neg-risk answer when it is a JSON boolean; nothing for
// any other answer.
std::optional<bool> polymarket_read_neg_risk(std::string_view body);

// The member "minimum_tick_size" of a GET /tick-size answer: a JSON number, or decimal
// text read by kPolymarketNumberText; nothing for any other answer.
std::optional<double> polymarket_read_tick_size(std::string_view body);

// Whether a reason the venue gives for not canceling an order says the order is no
// longer open at the venue (filled, canceled, or never there): "order can't be found -
// already canceled or matched" as the venue writes it, and the like ("not found",
// "already canceled", "already matched", "already done", "does not exist"; any case).
bool polymarket_not_open_reason(std::string_view reason);

// A 2xx answer to DELETE /cancel-all, {"canceled": [ids], "not_canceled": {id: reason}}:
// the ids canceled are the texts of the "canceled" array, and the count is their number
// (an unsigned JSON integer "canceled" is a count that names no id); the ids the venue did
// not cancel are the keys of a "not_canceled" object (or the texts of a "not_canceled"
// array), and those of them whose reason is a text saying the order is no longer open
// (polymarket_not_open_reason) are also `not_open`. A body that is no JSON object, or
// holds neither member, is not `readable` (logged at warn): it says nothing of what was
// canceled.
struct PolymarketCancelAll {
  bool readable = false;
  uint64_t count = 0;
  std::optional<std::vector<std::string>> canceled;
  std::vector<std::string> not_canceled;
  std::vector<std::string> not_open;
};
PolymarketCancelAll polymarket_read_cancel_all(std::string_view body);

// Why the 2xx answer to DELETE /order did not cancel `order_id`, or nothing when it did:
// the reason its "not_canceled" gives for the id (a text, else the value as JSON; an
// excerpt), a "canceled" array without the id, or an answer that names neither (no JSON
// object, or no "canceled" array). `not_open`: the reason is a text saying the order is
// no longer open at the venue (polymarket_not_open_reason).
struct PolymarketCancelRefusal {
  std::string reason;
  bool not_open = false;
  bool operator==(const PolymarketCancelRefusal&) const = default;
};
std::optional<PolymarketCancelRefusal> polymarket_cancel_refusal(std::string_view body, const std::string& order_id);

// One page of the data API's positions (an array, or an object with a "positions"
// array). Throws EngineError::Exchange "polymarket: position parse error: {}" for a body
// that is not JSON. Each row is read whole or the page is refused
// (live::position_row_unreadable, naming the row and `page`): a row that is no object,
// or whose asset ("asset", else "asset_id": a non-empty string), size ("size") or outcome
// ("outcome" text, else "outcomeIndex" 0 or 1) is missing, null or of another kind.
// Rows of size 0 are skipped, but counted as listed. An "outcome" other than yes or no
// (any case) is read by its "outcomeIndex" (0 Yes, 1 No), else as Yes with a warning. A
// size or entry price that is there but no number (NaN, infinite, garbage text) reads
// as NaN, for the engine to refuse the listing.
struct PolymarketPositionPage {
  std::vector<Position> positions;
  std::size_t listed = 0;  // the entries of the page, those skipped included
  bool has_list = false;   // the answer holds a list of positions
};
PolymarketPositionPage polymarket_read_positions(std::string_view body, int page = 0);

// "scoring" when boolean, else "is_scoring" when boolean, else false. Throws
// EngineError::Exchange "polymarket: order-scoring JSON parse failed: {}".
bool polymarket_read_scoring(std::string_view body);

// ("balance", "allowance") divided by 1e6; missing or unusable values read 0. Throws
// EngineError::Exchange "polymarket: balance-allowance JSON parse failed: {}".
std::pair<double, double> polymarket_read_balance(std::string_view body);

}  // namespace vt
