#include "exchanges/live/order_values.h"

#include <cmath>
#include <string>

#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::live {

void check_positive(double value, std::string_view message) {
  if (!(std::isfinite(value) && value > 0.0)) throw EngineError::exchange(std::string(message) + num::display(value));
}

}  // namespace vt::live
