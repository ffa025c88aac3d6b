#pragma once
// Limitless order requests: the checks before signing and the rule for ids and slugs
// placed in a request path. The order type is the CTF exchanges' (polymarket_order_type).
#include <string_view>

#include "trading/types.h"

namespace vt::limitless {

// Price, then size: each must be finite and above 0, and the size at least a thousandth
// of a share (check_shares); then the price must round to a tick from 0.001 to 0.999. Throws EngineError::Exchange "limitless: invalid price: {}" /
// "limitless: invalid size: {}" / "limitless: price {} must round to a price from 0.001
// to 0.999 on the venue's 0.001 tick".
void check_price_and_size(const OrderRequest& request);

// A path segment must be non-empty and hold only ASCII letters, digits, ".", "_"
// and "-", and not be "." or "..". Throws EngineError::Exchange "limitless: {label} is empty" /
// "limitless: invalid characters in {label}".
void check_path_segment(std::string_view value, std::string_view label);

}  // namespace vt::limitless
