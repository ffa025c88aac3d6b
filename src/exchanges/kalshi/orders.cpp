#include "exchanges/kalshi/orders.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/kalshi/requests.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/float_int.h"
#include "util/log.h"
#include "util/numparse.h"
#include "util/numtext.h"

namespace vt::kalshi {

namespace {
constexpr const char* kTarget = "_vantrel::exchanges::kalshi";

const char* time_in_force(const OrderRequest& r) {
  // A market order fills whole at once or not at all; a contingent order's (an exit's)
  // takes what the book offers at once. Nothing of either rests.
  if (r.order_type == OrderType::Market)
    return r.triggered || r.reduce_only ? "immediate_or_cancel" : "fill_or_kill";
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

// A contract price in ten-thousandths of a dollar, as its four-decimal text writes it
// (correctly rounded): 0.123456 is 1235.
int64_t ticks_of(double price) {
  const std::string text = num::fixed(price, 4);  // "0.dddd" for a contract price
  return num::parse_i64(std::string_view(text).substr(2)).value_or(0);
}
}  // namespace

// How far a size's hundredths may lie from a whole number of them and still count as one.
constexpr double kHundredthSlack = 1e-6;

std::optional<std::string> size_problem(double size, bool lowers_only) {
  if (!std::isfinite(size) || size == std::floor(size)) return std::nullopt;
  if (!lowers_only) return "kalshi trades whole contracts: size " + num::display(size) + " is not a whole number";
  const double hundredths = size * 100.0;
  if (std::fabs(hundredths - std::round(hundredths)) <= kHundredthSlack) return std::nullopt;
  return "kalshi trades contracts in steps of 0.01: size " + num::display(size) + " is not a multiple of 0.01";
}

int64_t contract_count(double size) { return num::clamp_to_integer<int64_t>(std::floor(size)); }

int64_t contract_hundredths(double size) { return num::clamp_to_integer<int64_t>(std::round(size * 100.0)); }

bool contract_price(double price) { return price >= 0.01 && price <= 0.99; }

namespace {

// The ticks of a request's own contract price as it goes out. The venue takes a price on its
// market's levels only, and every market's levels hold the whole cents: a market order (every
// exit is one) goes out on a whole cent, rounded the way it trades (a buy up, a sale down), so
// that it reaches the book wherever its price came from (a stop's trigger of 0.448 sells at 0.44).
int64_t own_ticks(const OrderRequest& r) {
  const int64_t ticks = ticks_of(r.price);
  if (r.order_type != OrderType::Market) return ticks;
  return r.order_side == OrderSide::Buy ? (ticks + 99) / 100 * 100 : ticks / 100 * 100;
}

}  // namespace

OrderRequest as_sent(const OrderRequest& r) {
  OrderRequest out = r;
  out.market_id = ticker_text(r.market_id);
  if (contract_price(r.price)) out.price = static_cast<double>(own_ticks(r)) / 10000.0;
  if (r.size > 0.0 && std::isfinite(r.size) && r.size != std::floor(r.size) && !size_problem(r.size, true))
    out.size = static_cast<double>(contract_hundredths(r.size)) / 100.0;
  return out;
}

OrderBody build_order(const OrderRequest& r) {
  if (r.order_type == OrderType::Limit && !contract_price(r.price))
    throw EngineError::exchange("invalid price for Kalshi: " + num::display(r.price));
  if (!(r.size > 0.0)) throw EngineError::exchange("invalid size for Kalshi: " + num::display(r.size));
  if (auto problem = size_problem(r.size, r.lowers_only)) throw EngineError::exchange(*problem);
  if (r.reduce_only && r.order_type == OrderType::Limit && r.time_in_force != TimeInForce::FAK)
    throw EngineError::exchange(std::string("kalshi takes a reduce-only order immediate-or-cancel only: a market "
                                            "order, or a limit order of time_in_force FAK, not ") +
                                name(r.time_in_force));
  OrderBody out;
  if (r.size == std::floor(r.size)) {
    out.count = contract_count(r.size);
    out.count_text = fmt::format("{}.00", out.count);
    out.contracts = static_cast<double>(out.count);
  } else {
    const int64_t hundredths = contract_hundredths(r.size);
    out.count = hundredths / 100;
    out.count_text = fmt::format("{}.{:02d}", hundredths / 100, hundredths % 100);
    out.contracts = static_cast<double>(hundredths) / 100.0;
  }
  const char* tif = time_in_force(r);
  const bool no = r.side == Side::No;
  const bool buy = r.order_side == OrderSide::Buy;
  out.action = buy ? "buy" : "sell";
  out.side = no ? "no" : "yes";
  // Buying YES and selling NO bid on the YES book; selling YES and buying NO ask there.
  const bool bid = buy != no;
  out.book_side = bid ? "bid" : "ask";
  int64_t yes_ticks;
  if (contract_price(r.price)) {
    const int64_t own = own_ticks(r);
    yes_ticks = no ? 10000 - own : own;
  } else {
    // A market order without a contract price of its own: the worst its side may trade at.
    yes_ticks = ticks_of(bid ? kWorstBid : kWorstAsk);
  }
  out.price_text = fmt::format("0.{:04d}", yes_ticks);

  nlohmann::ordered_json body;
  body["ticker"] = ticker_text(r.market_id);
  // The engine's provisional id: the order's client id, by which it is found again.
  if (r.client_id) body["client_order_id"] = *r.client_id;
  body["side"] = out.book_side;
  body["count"] = out.count_text;
  body["price"] = out.price_text;
  body["time_in_force"] = tif;
  body["self_trade_prevention_type"] = std::string(kSelfTradePrevention);
  body["subaccount"] = kSubaccount;
  // Capped by the venue at the position it lowers (what the exit's own client sends).
  if (r.reduce_only) body["reduce_only"] = true;
  out.json = net::compact(body);
  return out;
}

}  // namespace vt::kalshi
