#pragma once
// The amounts of a Polymarket order as the venue takes them: at each tick size the
// venue's client rounds the price to the tick's decimals, the size to whole cents of a
// share, and bounds the amounts' decimals; a market buy spends a whole number of cents.
// Computed in exact decimal arithmetic on the shortest decimal text of the request's
// price and size (what the user wrote), so that no amount loses a cent to binary
// floating point.
#include <optional>
#include <string>

#include "exchanges/polymarket/order.h"
#include "trading/types.h"

namespace vt {

// One row of the venue client's rounding table.
struct PolymarketTick {
  double size = 0.01;       // the market's minimum tick size
  int price_decimals = 2;   // prices are rounded to this many decimals
  int amount_decimals = 4;  // USDC amounts (and a market buy's shares) carry at most this many
  const char* text = "0.01";
};

// The rows of the table: tick sizes 0.1, 0.01, 0.005, 0.0025, 0.001 and 0.0001 (prices
// to 1, 2, 3, 4, 3 and 4 decimals; amounts to 3, 4, 5, 6, 5 and 6). Sizes always go to
// 2 decimals. Nothing for a tick size not in the table.
std::optional<PolymarketTick> polymarket_tick(double tick_size);

// The maker and taker amounts (millionths) of a request at a market's tick size, as
// the venue's client (py-clob-client-v2) computes them, in exact decimals:
//  - limit orders (any time in force): the price rounded to the tick's decimals (ties
//    to even), the shares the size cut down to 2 decimals (a size within float noise,
//    10^-12 of itself, below a cent taken for that cent: 5.859999999999999 is 5.86
//    shares, 5.855 is 5.85), the USDC amount shares x price;
//  - market sells: the same with the price cut down to the tick's decimals;
//  - market buys: the size stays shares to buy at most, the price is cut down to the
//    tick's decimals, the USDC amount to spend is price x size cut down to whole cents,
//    and the shares are that amount / price cut down to the tick's amount decimals.
// A buy gives (USDC, shares), a sell (shares, USDC).
// Refusals, checked in this order (nothing is sent):
//  - price outside [tick, 1 - tick] (as the client checks): Order "polymarket: price {}
//    is outside the market's range {} to {} (tick size {})";
//  - price x size x 1e6 or size x 1e6 infinite or above 2^128: Validation "Order
//    price*size amount overflow" / "Order size amount overflow";
//  - shares that round to nothing: Order "polymarket: size {} rounds to 0 shares (the
//    venue takes sizes in steps of 0.01)";
//  - a market buy whose USDC amount rounds to nothing: Order "polymarket: a market buy
//    of {} at {} rounds to 0 USDC (the venue takes whole cents)".
// Amounts past 2^128 - 1 saturate there.
OrderAmounts polymarket_venue_amounts(const OrderRequest& request, const PolymarketTick& tick);

// The request as polymarket_venue_amounts sends it: its price on the tick's decimals (a
// limit order's rounded, ties to even; a market order's cut down), its size cut down to
// whole cents of a share (a market buy's stays the most shares it may buy). Throws what
// polymarket_venue_amounts (and check_amount_overflow) throw for a request the venue's
// terms refuse.
OrderRequest polymarket_as_sent(const OrderRequest& request, const PolymarketTick& tick);

}  // namespace vt
