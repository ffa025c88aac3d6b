#include "exchanges/limitless/orders.h"

#include <cmath>
#include <string>

#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::limitless {

void check_price_and_size(const OrderRequest& r) {
  if (!(std::isfinite(r.price) && r.price > 0.0))
    throw EngineError::exchange("limitless: invalid price: " + num::display(r.price));
  if (!(std::isfinite(r.size) && r.size > 0.0))
    throw EngineError::exchange("limitless: invalid size: " + num::display(r.size));
}

void check_path_segment(std::string_view value, std::string_view label) {
  if (value.empty()) throw EngineError::exchange("limitless: " + std::string(label) + " is empty");
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) throw EngineError::exchange("limitless: invalid characters in " + std::string(label));
  }
  // "." and ".." would be folded away by URL normalisation and send the request to
  // another path.
  if (value == "." || value == "..") throw EngineError::exchange("limitless: invalid characters in " + std::string(label));
}

}  // namespace vt::limitless
