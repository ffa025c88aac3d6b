#pragma once
// The check every venue makes of an order's size and price before it builds a request.
#include <string_view>

namespace vt::live {

// Throws EngineError::Exchange `message` followed by the value's text (shortest
// round-trip, "NaN", "inf", "-0") unless `value` is finite and above zero.
void check_positive(double value, std::string_view message);

}  // namespace vt::live
