#pragma once
// Coinbase Advanced Trade order requests: the order body with its fixed member order
// and number text, the order id of a submit answer, and the per-order results of a
// batch cancel.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/exchange.h"
#include "exchanges/live/found_order.h"
#include "trading/types.h"
#include "util/decimal.h"

namespace vt::coinbase {

inline constexpr const char* kLogTarget = "_vantrel::exchanges::coinbase";
// The brokerage API's path on the default host.
inline constexpr std::string_view kApiPath = "/api/v3/brokerage";
inline constexpr std::string_view kOrdersSuffix = "/orders";
inline constexpr std::string_view kBatchCancelSuffix = "/orders/batch_cancel";
// The orders' listing (the venue's historical orders, open ones included), filtered by its query.
inline constexpr std::string_view kOrdersListingSuffix = "/orders/historical/batch";
// One order by its venue id: this and the id.
inline constexpr std::string_view kOrderSuffix = "/orders/historical/";
// The pages of the open orders' listing one cancel reads at most (100 orders each).
inline constexpr int kOpenOrderPages = 100;
// The orders a fill poll looks up (GET /orders/historical/{order_id}, side by side) at most.
inline constexpr std::size_t kEndLookupsPerPoll = 10;
// The order ids of one batch cancel request at most.
inline constexpr std::size_t kCancelBatch = 100;
inline constexpr std::string_view kAccountsSuffix = "/accounts";

// "https://" + the API host + "/api/v3/brokerage".
std::string default_base_url();

// The path suffix of a product's listing (GET /products/{product_id}), the id escaped.
std::string product_suffix(const std::string& product_id);

// A product's steps as the venue lists them: sizes go in steps of its base_increment,
// limit prices in steps of its quote_increment, or of its price_increment where it lists
// a coarser one that is a multiple of the quote_increment (a price on it is on both).
// `listed` is false for fallback_steps.
struct ProductSteps {
  num::Decimal base_increment;
  num::Decimal price_increment;
  bool listed = true;
};
// The steps an order goes out on when its product's could not be read: 8 decimals for
// sizes and prices alike, the finest any of the venue's products takes, so float noise
// never goes out while a size or price finer than that is cut (the venue refuses what is
// off its product's steps, as it says).
ProductSteps fallback_steps();
// The steps of a product answer (its "base_increment", "quote_increment" and
// "price_increment", decimal strings or numbers); nothing, with why in `error`, when
// base_increment or quote_increment is missing or not a decimal above 0 (a
// price_increment that is not, or not a coarser multiple, is passed over).
std::optional<ProductSteps> read_product_steps(const net::AnswerJson& answer, std::string& error);

// What an order says of its amounts, as exact decimal text on its product's steps.
struct OrderAmounts {
  std::string base_size;    // the size cut down to base_increment
  std::string limit_price;  // a limit order's price: a buy's rounded down, a sell's up
  double sent_size = 0.0;   // base_size as a number
};
// The amounts of a request (which passed check_order) on `steps` (live::size_on_step,
// live::limit_on_step), each written as its exact decimal without trailing zeros ("0.3",
// "65000"). Throws EngineError::Exchange, nothing sent, when the size comes to 0 ("coinbase:
// size 0.05 of DOGE-USD is 0 once cut down to the product's base_increment 0.1: not
// sent"), a buy's price comes to 0 ("coinbase: price 0.001 of BTC-USD is 0 once rounded
// down to the product's price increment 0.01: not sent"), or an amount takes more than 38
// digits in its steps; with fallback_steps, "8 decimals (the product's increments were not
// read)" stands for the increment.
OrderAmounts order_amounts(const OrderRequest& request, const ProductSteps& steps);

// Checks a submit request: throws EngineError::Exchange "invalid size for Coinbase: {}"
// or, for a limit order, "invalid price for Coinbase limit order: {}".
void check_order(const OrderRequest& request);

// {"client_order_id","product_id","side","order_configuration":{one of
// "market_market_ioc" {"base_size"}, "sor_limit_ioc" (FAK) / "limit_limit_fok" (FOK) /
// "limit_limit_gtc" (the others) {"base_size","limit_price"}}} as compact JSON text, the
// amounts those of order_amounts.
std::string order_body(const OrderRequest& request, const OrderAmounts& amounts, std::string_view client_order_id);

// Whether a submit answer refuses the order for an amount off its product's steps
// (INVALID_SIZE_PRECISION, INVALID_PRICE_PRECISION): the steps kept for it are out of date.
bool refused_for_precision(const net::AnswerJson& answer);

// Why a submit answer of "success" false refuses the order, in the venue's words: its
// "error_response"'s "error" (its "message" beside it in parentheses), else its
// "new_order_failure_reason" or "preview_failure_reason", else a "failure_reason" other
// than UNKNOWN_FAILURE_REASON; "no reason given" when it names none.
std::string refusal_reason(const net::AnswerJson& answer);

// The order id of a 2xx submit answer: a non-empty top-level "order_id", else a
// non-empty "success_response"."order_id"; nothing when it names neither.
std::optional<std::string> order_id_in_answer(const net::AnswerJson& answer);

// {"order_ids":[…]} as compact JSON text.
std::string batch_cancel_body(const std::vector<std::string>& order_ids);

// One page of the open orders' listing: each element of its "orders" array with a string
// "order_id", as that id and its "product_id" ("" when it names none), in order; and the
// cursor of the next page when "has_next" is true (a page that says so without a
// non-empty "cursor" has none). Nothing for an answer without an "orders" array (it
// cannot be read).
struct OpenOrderPage {
  std::vector<OrderRef> orders;
  bool has_next = false;
  std::optional<std::string> cursor;
};
std::optional<OpenOrderPage> open_order_page(const net::AnswerJson& answer);

// An order of the orders' listing as a look-up reads it (live::read_found_order): its
// "order_id", open while its "status" is PENDING, OPEN, QUEUED, CANCEL_QUEUED or
// EDIT_QUEUED, ended for FILLED ("filled"), CANCELLED ("canceled at the venue"), EXPIRED
// ("expired at the venue") or FAILED ("failed at the venue"), its "filled_size" what it
// filled; any other status (UNKNOWN_ORDER_STATUS included) says nothing certain.
extern const live::FoundOrderShape kFoundOrder;

// Whether an answer is the venue's own "not found" (its "error" NOT_FOUND), which a
// gateway's 404 is not.
bool says_not_found(const net::AnswerJson& answer);

// The failure reason of a cancel whose order the venue holds no open order of (filled,
// canceled, or never placed).
inline constexpr std::string_view kUnknownCancelOrder = "UNKNOWN_CANCEL_ORDER";
// The failure reason of a cancel of an order whose cancel is under way already.
inline constexpr std::string_view kDuplicateCancel = "DUPLICATE_CANCEL_REQUEST";

// What the "failure_reason" of a cancel the venue did not carry out says of its order.
// NotOpen: the venue holds it open no longer, so the order ends once its fills are read:
// UNKNOWN_CANCEL_ORDER (no open order of the id: filled, canceled, or never placed) and
// ORDER_IS_FULLY_FILLED (its fills ended it). Failed: every other reason, known or not:
// the order may still rest there. DUPLICATE_CANCEL_REQUEST among them: a cancel of it is
// under way already (an earlier one, whose answer may have been lost, or another
// thread's or program's), which the venue may yet refuse or a trade may overtake; the
// order stays open until the venue says it ended (a later cancel, its fills). So do
// COMMANDER_REJECTED_CANCEL_ORDER, NOT_ALLOWED_TO_CANCEL, ORDER_IS_BEING_REPLACED,
// INVALID_CANCEL_REQUEST, INVALID_CANCEL_PRODUCT_ID, INVALID_CANCEL_FCM_TRADING_SESSION,
// UNKNOWN_CANCEL_FAILURE_REASON and none.
enum class CancelRefusal { NotOpen, Failed };
CancelRefusal cancel_refusal(std::string_view failure_reason);

// One order's outcome in a batch cancel answer.
struct CancelResult {
  std::string order_id;
  bool success = false;
  std::string failure_reason;  // "failure_reason" when the cancel failed
};
// The "results" array of a batch cancel answer, in answer order; elements without a
// string "order_id" are left out. A result fails only when its "success" is false.
std::vector<CancelResult> cancel_results(const net::AnswerJson& answer);

}  // namespace vt::coinbase
