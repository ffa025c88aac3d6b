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

// Whether `symbol` names a crypto pair: the venue's crypto orders write theirs with a
// slash ("BTC/USD"), and take it without ("BTCUSD": unslashed_pair).
bool crypto_symbol(std::string_view symbol);

// Throws EngineError::Exchange "invalid size for Alpaca: {}" or, for a limit order,
// "invalid price for Alpaca limit order: {}"; then, for a crypto pair's limit order in a
// time in force its venue does not take for crypto (FOK, Day), the text of crypto_tif_refusal;
// then, for a fractional share order in another time in force than Day, the text of
// fractional_tif_refusal.
void check_order(const OrderRequest& request);

// The refusal of a crypto pair's limit order whose time in force the venue does not take
// (its crypto orders take gtc and ioc only): "alpaca: crypto orders take time in force gtc
// or ioc (GTC, GTD, FAK): FOK is not taken for BTC/USD", or nothing.
std::optional<std::string> crypto_tif_refusal(const OrderRequest& request);

// The refusal of a share order of a fractional quantity (as sent: nine decimals) in another
// time in force than Day, market and limit alike (the venue takes fractional share orders as
// day orders only): "alpaca: fractional share orders are day orders only (time in force Day):
// 0.5 AAPL in GTC is not taken", or nothing.
std::optional<std::string> fractional_tif_refusal(const OrderRequest& request);

// The venue's time in force of an order: "gtc" (GTC; GTD downgraded), "fok", "ioc" (FAK),
// "day"; a crypto pair's market order "ioc", whatever its time in force (it takes what the
// book holds at once, the rest canceled: the venue takes no "fok" for crypto).
const char* tif_text(const OrderRequest& request);

// The request as order_body sends it: its size, and a limit order's price, as their
// nine-decimal text (format_decimal) reads back; one that text writes as 0 as it stands.
OrderRequest as_sent(const OrderRequest& request);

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
