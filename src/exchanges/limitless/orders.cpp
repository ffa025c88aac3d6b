/*
 * Checks an order's numbers, and any text bound for a request path, before either is used; passing
 * means only that nothing was thrown.
 */
#include "exchanges/limitless/orders.h"

#include <cmath>
#include <string>

#include "exchanges/limitless/signing.h"
#include "exchanges/live/order_values.h"
#include "net/http.h"
#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::limitless {

void check_price_and_size(const OrderRequest& r) {
  live::check_positive(r.price, "limitless: invalid price: ");
  live::check_positive(r.size, "limitless: invalid size: ");
  check_shares(r.size);
  // Being above 0 is not enough: 1.2 passes the first check yet lies past the last tick.
  if (!tick_price(r.price))
    throw EngineError::exchange("limitless: price " + num::display(r.price) +
                                " must round to a price from 0.001 to 0.999 on the venue's 0.001 tick");
}

void check_path_segment(std::string_view value, std::string_view label) {
  if (value.empty()) throw EngineError::exchange("limitless: " + std::string(label) + " is empty");
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) throw EngineError::exchange("limitless: invalid characters in " + std::string(label));
  }
  // Dots are allowed characters, so "." and ".." get through the loop; in a path they would name
  // the current or parent level and change the endpoint reached.
  if (net::is_dot_segment(value)) throw EngineError::exchange("limitless: invalid characters in " + std::string(label));
}

}  // namespace vt::limitless
