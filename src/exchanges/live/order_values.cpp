#include "exchanges/live/order_values.h"

#include <cmath>
#include <string>

#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::live {

void check_positive(double value, std::string_view message) {
  if (!(std::isfinite(value) && value > 0.0)) throw EngineError::exchange(std::string(message) + num::display(value));
}

void refuse_gtd_limit(const OrderRequest& request, std::string_view venue) {
  if (request.order_type != OrderType::Limit || request.time_in_force != TimeInForce::GTD) return;
  throw EngineError::order(std::string(venue) +
                           ": a GTD order cannot be sent: OrderRequest carries no expiry to send; place it as GTC "
                           "and cancel it when it should expire");
}

}  // namespace vt::live
