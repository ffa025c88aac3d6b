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
#include "trading/types.h"

namespace vt::coinbase {

inline constexpr const char* kLogTarget = "_vantrel::exchanges::coinbase";
// The brokerage API's path on the default host.
inline constexpr std::string_view kApiPath = "/api/v3/brokerage";
inline constexpr std::string_view kOrdersSuffix = "/orders";
inline constexpr std::string_view kBatchCancelSuffix = "/orders/batch_cancel";
inline constexpr std::string_view kOpenOrdersSuffix = "/orders/historical/batch?order_status=OPEN&limit=100";
// The pages of the open orders' listing one cancel reads at most (100 orders each).
inline constexpr int kOpenOrderPages = 100;
// The order ids of one batch cancel request at most.
inline constexpr std::size_t kCancelBatch = 100;
inline constexpr std::string_view kAccountsSuffix = "/accounts";

// "https://" + the API host + "/api/v3/brokerage".
std::string default_base_url();

// The size as the shortest round-trip decimal text, never with an exponent (1 -> "1",
// 1e-7 -> "0.0000001").
std::string base_size_text(double size);
// The price as the shortest decimal text that reads back as the same double, never
// with an exponent, with at least two decimals (0.5 -> "0.50", 0.12345 -> "0.12345").
std::string limit_price_text(double price);

// Checks a submit request: throws EngineError::Exchange "invalid size for Coinbase: {}"
// or, for a limit order, "invalid price for Coinbase limit order: {}".
void check_order(const OrderRequest& request);

// {"client_order_id","product_id","side","order_configuration":{one of
// "market_market_ioc" {"base_size"}, "sor_limit_ioc" (FAK) / "limit_limit_fok" (FOK) /
// "limit_limit_gtc" (the others) {"base_size","limit_price"}}} as compact JSON text.
std::string order_body(const OrderRequest& request, std::string_view client_order_id);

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

// The failure reason of a cancel whose order the venue holds no open order of (filled,
// canceled, or never placed).
inline constexpr std::string_view kUnknownCancelOrder = "UNKNOWN_CANCEL_ORDER";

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
