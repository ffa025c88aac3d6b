#include "exchanges/polymarket/amounts.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "exchanges/live/order_values.h"
#include "exchanges/polymarket/config.h"
#include "trading/engine_error.h"
#include "util/decimal.h"
#include "util/numtext.h"

namespace vt {

namespace {

using U128 = unsigned __int128;

// 2^128 - 1: the largest amount an order carries.
constexpr U128 kSaturated = ~static_cast<U128>(0);

constexpr PolymarketTick kTicks[] = {
    {0.1, 1, 3, "0.1"},     {0.01, 2, 4, "0.01"},  {0.005, 3, 5, "0.005"},
    {0.0025, 4, 6, "0.0025"}, {0.001, 3, 5, "0.001"}, {0.0001, 4, 6, "0.0001"},
};

U128 mul_sat(U128 a, U128 b) {
  U128 r;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

U128 add_sat(U128 a, U128 b) {
  U128 r;
  return __builtin_add_overflow(a, b, &r) ? kSaturated : r;
}

// value * 10^k, cut down to a whole number (k may be negative); saturated.
U128 scale_floor(U128 value, int k) {
  if (k >= 0) return k > 38 ? (value ? kSaturated : 0) : mul_sat(value, num::pow10(k));
  return -k > 38 ? 0 : value / num::pow10(-k);
}

using num::Decimal;
using num::shortest_decimal;

// A decimal in units of 10^-decimals, cut down.
U128 floor_units(const Decimal& d, int decimals) { return scale_floor(d.digits, d.exponent + decimals); }

OrderAmounts by_side(OrderSide side, U128 usdc, U128 shares) {
  if (side == OrderSide::Buy) return {u128_word(usdc), u128_word(shares)};
  return {u128_word(shares), u128_word(usdc)};
}

// The size cut down to whole cents of a share (live::size_on_step: a size within float
// noise below a cent is that cent, 5.859999999999999 shares are 5.86, while 5.855 are
// 5.85); refused when nothing is left.
U128 share_cents(double size) {
  const std::optional<Decimal> on_step = live::size_on_step(size, Decimal{1, -2});
  const U128 cents = on_step ? floor_units(*on_step, 2) : floor_units(shortest_decimal(size), 2);
  if (cents == 0) refuse_size_of_nothing(kPolymarketName, size, "0.01");
  return cents;
}

}  // namespace

std::optional<PolymarketTick> polymarket_tick(double tick_size) {
  for (const PolymarketTick& t : kTicks)
    if (t.size == tick_size) return t;
  return std::nullopt;
}

namespace {

// The price in units of 10^-p (the tick's decimals). A limit order's is rounded to the
// nearest, ties to even, as the client's round(price * 10^p) (its float product decides
// only a tie, where either neighbour is as near); a market order's is cut down in exact
// decimals (the client's float floor can drop a tick: floor(0.29 * 100) is 28). Refused
// outside the market's range.
U128 price_units(const OrderRequest& r, const PolymarketTick& tick) {
  auto out_of_range = [&] {
    return EngineError::order(fmt::format("polymarket: price {} is outside the market's range {} to {} (tick size {})",
                                          num::display(r.price), tick.text, num::display(1.0 - tick.size),
                                          tick.text));
  };
  if (!(r.price >= tick.size && r.price <= 1.0 - tick.size)) throw out_of_range();
  const int p = tick.price_decimals;
  const U128 price = r.order_type == OrderType::Market
                         ? floor_units(shortest_decimal(r.price), p)
                         : static_cast<U128>(std::nearbyint(r.price * double(num::pow10(p))));
  if (price == 0) throw out_of_range();
  return price;
}

}  // namespace

OrderRequest polymarket_as_sent(const OrderRequest& r, const PolymarketTick& tick) {
  // A price or size the submission refuses before any amount is left as it stands.
  if (!(std::isfinite(r.price) && std::isfinite(r.size) && r.price > 0.0 && r.size > 0.0)) return r;
  check_amount_overflow(r.price, r.size);
  polymarket_venue_amounts(r, tick);  // its refusals: nothing is shaped for an order it refuses
  OrderRequest out = r;
  out.price = static_cast<double>(price_units(r, tick)) / static_cast<double>(num::pow10(tick.price_decimals));
  // A market buy's size stays the most shares it may buy.
  if (!(r.order_type == OrderType::Market && r.order_side == OrderSide::Buy))
    out.size = static_cast<double>(share_cents(r.size)) / 100.0;
  return out;
}

OrderAmounts polymarket_venue_amounts(const OrderRequest& r, const PolymarketTick& tick) {
  const int p = tick.price_decimals;
  const int a = tick.amount_decimals;
  const bool market = r.order_type == OrderType::Market;
  const U128 price = price_units(r, tick);

  if (!(market && r.order_side == OrderSide::Buy)) {
    // Shares in cents; USDC in units of 10^-(2 + p), at most `a` decimals.
    const U128 cents = share_cents(r.size);
    const U128 shares = mul_sat(cents, num::pow10(4));
    const U128 usdc = scale_floor(mul_sat(cents, price), 6 - 2 - p);
    return by_side(r.order_side, usdc, shares);
  }

  // A market buy: the USDC to spend, price x size cut down to cents.
  const Decimal size = shortest_decimal(r.size);
  const U128 usdc_cents = scale_floor(mul_sat(price, size.digits), size.exponent - p + 2);
  if (usdc_cents == 0)
    throw EngineError::order(fmt::format(
        "polymarket: a market buy of {} at {} rounds to 0 USDC (the venue takes whole cents)",
        num::display(r.size), num::display(r.price)));
  // The shares, usdc / price cut down to `a` decimals: usdc_cents x 10^(p + a - 2) /
  // price, the dividend taken apart so that no product overflows. (The client first
  // rounds the quotient up at a + 4 decimals, against its float error; an exact quotient
  // by a divisor below 10^4 never lies within 1e-4 of the next step, so that changes
  // nothing here.)
  const U128 scale = num::pow10(p + a - 2);
  const U128 k = usdc_cents / price, m = usdc_cents % price;
  const U128 steps = add_sat(mul_sat(k, scale), m * scale / price);
  const U128 shares = scale_floor(steps, 6 - a);
  return by_side(OrderSide::Buy, mul_sat(usdc_cents, num::pow10(4)), shares);
}

}  // namespace vt
