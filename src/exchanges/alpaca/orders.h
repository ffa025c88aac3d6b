#pragma once
// Alpaca order requests: number text, the order body with its fixed member order, the
// venue's refusals of an order, and the per-order results of a cancel-all answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_json_fwd.h"

#include "trading/types.h"

namespace vt::alpaca {

// Nine decimals, correctly rounded, then trailing zeros and point removed; "0" for a
// non-finite value or one that rounds to zero (1.0 -> "1", 2.5e-10 -> "0").
std::string format_decimal(double x);

// Throws EngineError::Exchange "invalid size for Alpaca: {}" or, for a limit order,
// "invalid price for Alpaca limit order: {}".
void check_order(const OrderRequest& request);

// "gtc", "gtc" (GTD, downgraded), "fok", "ioc" (FAK), "day".
const char* tif_text(TimeInForce tif);

// {"symbol","qty","side","type","time_in_force","client_order_id"[,"limit_price"]} as
// compact JSON text, every value a string.
std::string order_body(const OrderRequest& request, std::string_view client_order_id);

// Whether a 403's body is the venue's refusal of the order itself (insufficient buying
// power or balance, an asset that cannot be sold short, a fractional short, ...), not of
// the key: a JSON object whose "code" is one of the venue's 403 codes (403xxxxx, as
// 40310000).
bool says_order_forbidden(std::string_view body);

// Whether a 404's body is the venue's own "not found": a JSON object whose "code" is one of
// the venue's 404 codes (404xxxxx, as 40410000 "order not found"). A 404 without it (a
// gateway's or a proxy's page, an empty body) is not the venue's answer about the order.
bool says_not_found(std::string_view body);

// Whether a refusal's body is the venue's for a client_order_id used already: its
// "message" names client_order_id and says it must be unique (the venue writes
// "client_order_id must be unique").
bool says_client_id_taken(std::string_view body);

// What a cancel-all answer reports, in answer order.
struct CancelAllResults {
  bool readable = false;                                     // the answer is an array
  std::vector<std::string> canceled;                         // ids with a 2xx status
  std::vector<std::pair<std::string, uint64_t>> failed;      // ids with another status (0: none given)
};
// Elements of an answer array: "status" a non-negative integer (else 0), "id" a string
// (elements without a non-empty id are left out). Anything but an array cannot be read:
// it reports nothing.
CancelAllResults cancel_all_results(const net::AnswerJson& answer);

}  // namespace vt::alpaca
