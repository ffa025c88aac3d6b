#include "exchanges/kalshi/orders.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/float_int.h"
#include "util/log.h"
#include "util/numtext.h"

namespace vt::kalshi {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::kalshi";

const char* time_in_force(const OrderRequest& r) {
  if (r.order_type == OrderType::Market) return "fill_or_kill";
  switch (r.time_in_force) {
    case TimeInForce::GTC: return "good_till_canceled";
    case TimeInForce::GTD:
      VT_WARN(kTarget, "kalshi: GTD time-in-force not supported, downgrading to GTC");
      return "good_till_canceled";
    case TimeInForce::FOK: return "fill_or_kill";
    case TimeInForce::FAK: return "immediate_or_cancel";
    case TimeInForce::Day:
      VT_WARN(kTarget, "kalshi: Day time-in-force not supported, downgrading to GTC");
      return "good_till_canceled";
  }
  return "good_till_canceled";
}
}  // namespace

std::optional<std::string> fractional_size_problem(double size) {
  if (!std::isfinite(size) || size == std::floor(size)) return std::nullopt;
  return "kalshi trades whole contracts: size " + num::display(size) + " is not a whole number";
}

int64_t contract_count(double size) { return num::clamp_to_integer<int64_t>(std::floor(size)); }

OrderBody build_order(const OrderRequest& r) {
  if (r.order_type == OrderType::Limit && !(r.price >= 0.01 && r.price <= 0.99))
    throw EngineError::exchange("invalid price for Kalshi: " + num::display(r.price));
  if (!(r.size > 0.0)) throw EngineError::exchange("invalid size for Kalshi: " + num::display(r.size));
  if (auto problem = fractional_size_problem(r.size)) throw EngineError::exchange(*problem);
  OrderBody out;
  out.count = contract_count(r.size);
  const char* tif = time_in_force(r);
  out.price_text = num::fixed(r.price, 4);
  out.action = r.order_side == OrderSide::Buy ? "buy" : "sell";
  out.side = r.side == Side::No ? "no" : "yes";

  nlohmann::ordered_json body;
  body["ticker"] = r.market_id;
  // The engine's provisional id: the order's client id, by which a restart finds it.
  if (r.client_id) body["client_order_id"] = *r.client_id;
  body["action"] = out.action;
  body["side"] = out.side;
  body["count"] = out.count;
  body["time_in_force"] = tif;
  if (r.order_type == OrderType::Limit)
    body[r.side == Side::No ? "no_price_dollars" : "yes_price_dollars"] = out.price_text;
  out.json = net::compact(body);
  return out;
}

}  // namespace vt::kalshi
