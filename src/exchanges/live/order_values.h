#pragma once
// The checks every venue makes of an order's size and price before it builds a request,
// and the refusal of a time in force that a venue cannot be sent as asked.
#include <string_view>

#include "trading/types.h"

namespace vt::live {

// Throws EngineError::Exchange `message` followed by the value's text (shortest
// round-trip, "NaN", "inf", "-0") unless `value` is finite and above zero.
void check_positive(double value, std::string_view message);

// Refuses a limit order whose time in force is GTD at a venue that takes GTD orders
// only with an expiry (or not at all): an OrderRequest carries no expiry, so such an
// order cannot go out as it was asked. Throws EngineError::Order "<venue>: a GTD order
// cannot be sent: OrderRequest carries no expiry to send; place it as GTC and cancel it
// when it should expire". A market order is not concerned (it goes out FOK).
void refuse_gtd_limit(const OrderRequest& request, std::string_view venue);

}  // namespace vt::live
