#pragma once
// Kalshi order requests: validation, the contract count, the time in force and the JSON
// body of the venue's event-order endpoint, which quotes every order on the YES book: a
// bid (buy YES) or an ask (sell YES) at a YES price in dollars.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "trading/types.h"

namespace vt::kalshi {

// The self-trade prevention the venue requires on every order: an order that would trade
// against one of the account's own resting orders is canceled there (the part matched
// before it executes), and the resting order stays as it was.
inline constexpr std::string_view kSelfTradePrevention = "taker_at_cross";

// The YES book's extreme prices: what a market order that carries no price of its own
// bids (kWorstBid, to buy YES) or asks (kWorstAsk, to sell YES), the worst the venue
// accepts on that side. A limit order's own price must lie within them too.
inline constexpr double kWorstBid = 0.99;
inline constexpr double kWorstAsk = 0.01;

struct OrderBody {
  std::string json;        // compact, keys in the order the venue's client writes them
  std::string price_text;  // the YES price sent, four decimals
  std::string count_text;  // the contract count sent, two decimals
  int64_t count = 0;       // its whole contracts
  double contracts = 0.0;  // the count sent, a fraction of a contract included
  const char* book_side = "bid";  // "bid": buy YES; "ask": sell YES
  const char* action = "buy";     // the order as the engine holds it, for the log
  const char* side = "yes";
};

// The venue counts contracts in steps of 0.01. An order trades whole contracts, but one
// that only lowers a position (OrderRequest::lowers_only) may carry a fraction in those
// steps, so that a position the venue holds with one (synced from its listing) can be
// closed. The refusal of a finite size the order cannot carry ("kalshi trades whole
// contracts: size {} is not a whole number", or for an order that lowers a position
// "kalshi trades contracts in steps of 0.01: size {} is not a multiple of 0.01"), or
// nothing. The engine refuses such a size before it records or sends anything.
std::optional<std::string> size_problem(double size, bool lowers_only);

// The contract count of a whole size; saturates at the largest 64-bit value.
int64_t contract_count(double size);

// The hundredths of a contract of a size that size_problem lets through with a
// fraction (within a millionth of a hundredth of such a step: a sum of fills in binary
// floating point).
int64_t contract_hundredths(double size);

// Whether `price` is one the venue takes for a contract: 0.01 to 0.99, both included.
bool contract_price(double price);

// The request as build_order sends it: its ticker upper case (ticker_text), a contract
// price as its four-decimal text (0.12345 as 0.1235; a market order's on a whole cent, a buy's
// rounded up and a sale's down), a size with a fraction within a
// millionth of a 0.01 step on that step (what its count sends); anything else as it
// stands (build_order refuses what the venue cannot take).
OrderRequest as_sent(const OrderRequest& request);

// The YES-book order of a request: a YES buy bids and a YES sell asks at its price; a
// NO buy asks and a NO sell bids at one less its price (the same trade on the YES book).
// A side other than No (Long) trades YES. A market order goes out fill-or-kill (a
// contingent order's child, OrderRequest::triggered, immediate-or-cancel: an exit takes
// what the book holds) at its own price where it carries a contract price, else at the
// worst price of its book side (kWorstBid, kWorstAsk). Every order names the primary
// subaccount. A reduce-only request (OrderRequest::reduce_only) carries "reduce_only": true,
// a market one immediate-or-cancel (the venue takes reduce-only on nothing else). Throws
// EngineError::Exchange: "invalid price for Kalshi: {}" (a limit price outside 0.01 to
// 0.99), "invalid size for Kalshi: {}", the size refusal of size_problem, or "kalshi
// takes a reduce-only order immediate-or-cancel only: ..." (a reduce-only limit order
// of another time in force). Logs the downgrade warnings of GTD and Day limit orders.
OrderBody build_order(const OrderRequest& request);

}  // namespace vt::kalshi
