#pragma once
// Hyperliquid order and cancel actions: wire numbers, the order entry with its fixed
// member order, time in force, client order ids, cancel actions by venue or client id,
// the mid prices of market orders, and how the exchange endpoint's answers are judged.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "exchanges/live/placement.h"
#include "net/answer_json_fwd.h"

#include "trading/types.h"
#include "util/siphash.h"

namespace vt::hyperliquid {

// Fixed-point with 8 decimals, correctly rounded (ties to even), trailing zeros and
// a trailing point removed; "-0" becomes "0". 0.1 -> "0.1", 100.0 -> "100",
// -4e-9 -> "0", 0.123456789 -> "0.12345679".
std::string float_to_wire(double value);

// The wire text of an order's price or size (float_to_wire), when it states the value
// as given: a value that eight decimals cannot hold (within 1e-12) is refused, as the
// venue's own client refuses it, rather than sent as another number. Throws
// EngineError::Exchange "hyperliquid: {what} {} has more than 8 decimals".
std::string order_wire(double value, const char* what);

// The request as its order action sends it: a size above 0, and a limit order's price
// above 0, as their wire text reads back (order_wire); a value the wire refuses, and a
// market order's price (the mid's, set when it is sent), as they stand.
OrderRequest as_sent(const OrderRequest& request);

// "Ioc" for market orders and for FAK and FOK limit orders (the venue has no
// fill-or-kill: an order that must not rest is immediate-or-cancel), "Gtc" for every
// other limit order.
const char* tif_text(OrderType order_type, TimeInForce time_in_force);

// The limit price of a market order: the mid moved by 5 % (up for a buy, down for a
// sell), then rounded as the venue takes prices and as its client rounds them: to 5
// significant figures, then to at most 6 - sz_decimals decimals on a perpetual, 8 -
// sz_decimals on spot (each step correctly rounded, ties to even).
double market_price(double mid, OrderSide side, bool spot, int sz_decimals);

// The slippage a market order's price allows from the mid (market_price: 5 %).
inline constexpr double kMarketSlippage = 0.05;

// The venue's price step at `price` (above 0): one unit of its fifth significant
// figure, or of its last allowed decimal (6 - sz_decimals on a perpetual, 8 -
// sz_decimals on spot) when that is coarser.
double price_step(double price, bool spot, int sz_decimals);

// Refuses a market order whose rounded price `price` the venue's precision has moved
// too far from what was meant: not above 0, or further from `mid` than the slippage
// plus one price step (the step counted at most as wide as the slippage band itself,
// so a coin whose price step is coarser than the band is never priced by rounding).
// Throws EngineError::Exchange "hyperliquid: market order price for {coin} rounds to
// {price} ..." or "hyperliquid: market order price {price} for {coin} lies {pct} % from
// the mid {mid} ...", each ending "; place a limit order instead".
void check_market_price(std::string_view coin, double mid, double price, bool spot, int sz_decimals);

// Mid prices from an allMids answer: members whose value is a string holding a finite
// number above 0; anything else is left out (an answer that is not an object gives none).
std::unordered_map<std::string, double, PeerTextHash, std::equal_to<>> parse_mids(const net::AnswerJson& answer);

// "0x" + 32 lower-case hex digits of a fresh random version-4 UUID.
std::string new_cloid();
// The client order id of a UUID text (8-4-4-4-12 hex digits): "0x" and its 32 hex digits
// in lower case, one-to-one; nothing for any other text.
std::optional<std::string> cloid_of_uuid(std::string_view uuid);

// {"type":"order","orders":[{"a","b","p","s","r","t":{"limit":{"tif"}},"c"}],"grouping":"na"};
// "r" (reduce-only) as `reduce_only` says: the venue caps such an order at the position it
// lowers, refuses it when there is none to lower, and takes it below its smallest order value.
nlohmann::ordered_json order_action(uint32_t asset, bool is_buy, std::string_view price_wire,
                                    std::string_view size_wire, std::string_view tif, std::string_view cloid,
                                    bool reduce_only = false);

// A cancel target: a venue order id or a client order id ("0x" + 32 hex digits).
struct Oid { uint64_t value; };
struct Cloid { std::string value; };
using CancelTarget = std::variant<Oid, Cloid>;

// Classifies an order id text. Throws EngineError::Exchange
// "hyperliquid: order_id '{}' is neither a valid oid (u64) nor a cloid (0x+32hex)".
CancelTarget classify_order_id(std::string_view order_id);
bool is_cloid(std::string_view order_id);

// {"type":"cancel","cancels":[{"a","o"}]} or {"type":"cancelByCloid","cancels":[{"asset","cloid"}]}.
nlohmann::ordered_json cancel_action(uint32_t asset, const CancelTarget& target);

// What an order answer says: placed under its "resting" or "filled" oid (in decimal);
// refused when its "status" is "err" ("hyperliquid: order rejected (top-level): {}") or
// the order's status carries an "error" text ("hyperliquid: order rejected: {}"): the
// venue's refusals. Any other answer (no "status", or one that takes the action but names
// no order id) does not say whether the venue placed the order.
live::PlacementReading read_placement(const net::AnswerJson& answer);
// Whether a refusal's text is the venue's refusal of a reduce-only order that would add to
// the position ("Reduce only order would increase position."): one larger than the
// position it lowers, or with none there to lower.
bool refuses_reduce_only(std::string_view refusal);
// What an order answered `filled` filled at once: its "totalSz" read as a number above 0
// (an order that may not rest, IOC or market: the venue canceled the rest of it). Nothing
// for any other answer (a resting order, an error), or a "totalSz" that does not read.
std::optional<double> filled_at_once(const net::AnswerJson& answer);

// Judges a cancel answer: returns normally when the order's own status is "success" (the
// venue canceled it). Throws EngineError::Exchange "hyperliquid: cancel rejected
// (top-level): {}" when "status" is not "ok"; "hyperliquid: cancel rejected: {}" when the
// order's status carries an "error" text, with EngineError::not_open set when that text
// says the venue holds no open order of that id ("never placed, already canceled, or
// filled"); and "hyperliquid: cancel unconfirmed: the answer holds no status for the
// order: {}" for an answer without the order's status ({"status":"ok"}, an empty
// "statuses"), which says nothing of the order.
void check_cancel_answer(const net::AnswerJson& answer);

// Judges the answer of a cancel by client order id: true when the venue canceled the
// order, false when its status says it holds no open order of that id ("never placed,
// already canceled, or filled"). Throws as check_cancel_answer for any other answer.
bool cancel_by_cloid_answer(const net::AnswerJson& answer);

}  // namespace vt::hyperliquid
