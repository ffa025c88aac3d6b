#include "exchanges/live/order_values.h"

#include <cmath>
#include <string>

#include "trading/engine_error.h"
#include "util/numparse.h"
#include "util/numtext.h"

namespace vt::live {

void check_positive(double value, std::string_view message) {
  if (!(std::isfinite(value) && value > 0.0)) throw EngineError::exchange(std::string(message) + num::display(value));
}

OrderRequest with_sent_amounts(const OrderRequest& request, std::string_view size, std::string_view price) {
  OrderRequest out = request;
  auto amount = [](std::string_view text) -> std::optional<double> {
    std::optional<double> x = num::parse_float(text, num::kPlainDecimal);
    if (x && std::isfinite(*x) && *x > 0.0) return x;
    return std::nullopt;
  };
  if (std::optional<double> s = amount(size)) out.size = *s;
  if (!price.empty())
    if (std::optional<double> p = amount(price)) out.price = *p;
  return out;
}

std::optional<num::Decimal> size_on_step(double size, const num::Decimal& step) {
  return num::floor_to_tolerant(num::shortest_decimal(size), step);
}

std::optional<num::Decimal> limit_on_step(double price, OrderSide side, const num::Decimal& step) {
  const num::Decimal limit = num::shortest_decimal(price);
  return side == OrderSide::Buy ? num::floor_to_tolerant(limit, step) : num::ceil_to_tolerant(limit, step);
}

void refuse_gtd_limit(const OrderRequest& request, std::string_view venue) {
  if (request.order_type != OrderType::Limit || request.time_in_force != TimeInForce::GTD) return;
  throw EngineError::order(std::string(venue) +
                           ": a GTD order cannot be sent: OrderRequest carries no expiry to send; place it as GTC "
                           "and cancel it when it should expire");
}

std::optional<double> stated_shares(double count, double size) {
  if (!std::isfinite(count) || count < 0.0) return std::nullopt;
  // A few shares past the size is a count in shares (the engine holds no order past its
  // size, whatever its venue says); a thousand times the size and more, within it once
  // read in millionths, is a raw amount.
  const double slack = 1.0 + 1e-9;
  if (count >= size * 1000.0 && count / 1e6 <= size * slack) return count / 1e6;
  return count;
}

}  // namespace vt::live
