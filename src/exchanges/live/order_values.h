#pragma once
// The checks every venue makes of an order's size and price before it builds a request,
// the size and limit price on a venue's steps, and the refusal of a time in force that a
// venue cannot be sent as asked.
#include <optional>
#include <string_view>

#include "trading/types.h"
#include "util/decimal.h"

namespace vt::live {

// Throws EngineError::Exchange `message` followed by the value's text (shortest
// round-trip, "NaN", "inf", "-0") unless `value` is finite and above zero.
void check_positive(double value, std::string_view message);

// An order's amounts on the steps a venue takes them in, as exact decimals of the numbers
// as written (their shortest text), float noise within 10^-12 of the amount taken for the
// step it lies next to (num::floor_to_tolerant, ceil_to_tolerant). Nothing when the
// amount lies beyond 38 digits in steps of `step`. `size` and `price` above 0.
// The size cut down to `step`: never more than asked.
std::optional<num::Decimal> size_on_step(double size, const num::Decimal& step);
// The limit price on `step`, never beyond the user's limit: a buy's rounded down (it pays
// at most its limit), a sell's up (it takes at least its limit).
std::optional<num::Decimal> limit_on_step(double price, OrderSide side, const num::Decimal& step);

// A count of shares an answer states of an order of `size` shares, written in shares
// or, as the venues that sign orders in 6-decimal token units write their raw amounts, in
// millionths of them: a count of a thousand times the order's size or more that is within
// it once read in millionths is read so. Nothing for a count that is no number of 0 or more.
std::optional<double> stated_shares(double count, double size);

// The request with its size, and its price when `price` is not empty, as the amounts its
// venue is sent (the decimal texts its order body writes): what the engine lists. An
// amount that does not read as a number above 0 is left as it stands.
OrderRequest with_sent_amounts(const OrderRequest& request, std::string_view size, std::string_view price);

// Refuses a limit order whose time in force is GTD at a venue that takes GTD orders
// only with an expiry (or not at all): an OrderRequest carries no expiry, so such an
// order cannot go out as it was asked. Throws EngineError::Order "<venue>: a GTD order
// cannot be sent: OrderRequest carries no expiry to send; place it as GTC and cancel it
// when it should expire". A market order is not concerned (it goes out FOK).
void refuse_gtd_limit(const OrderRequest& request, std::string_view venue);

}  // namespace vt::live
