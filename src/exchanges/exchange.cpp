#include "exchanges/exchange.h"

#include <cmath>

#include "util/numtext.h"

namespace vt {

void Exchange::check_amend_values(std::optional<double> new_price, std::optional<double> new_size) {
  if (new_price && (!std::isfinite(*new_price) || *new_price < 0.0))
    throw EngineError::order("amend_order: invalid new_price " + num::display(*new_price));
  if (new_size && (!std::isfinite(*new_size) || *new_size <= 0.0))
    throw EngineError::order("amend_order: invalid new_size " + num::display(*new_size));
}

std::string Exchange::amend_order(const std::string& order_id, std::optional<double> new_price,
                                  std::optional<double> new_size, const OrderRequest& order_request) {
  check_amend_values(new_price, new_size);
  cancel_order(order_id);
  OrderRequest copy = order_request;
  if (new_price) copy.price = *new_price;
  if (new_size) copy.size = *new_size;
  try {
    return submit_order(copy);
  } catch (EngineError& e) {
    e.canceled_at_venue = true;
    throw;
  }
}

UnansweredCancel Exchange::cancel_unanswered(const Order& order) {
  throw EngineError::order(std::string(name()) + " finds no order by its client id: " + order.id);
}

}  // namespace vt
