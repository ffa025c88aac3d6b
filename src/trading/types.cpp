/*
 * Builds, checks and prints the trading records. The static make functions and
 * RiskConfig::validate reject bad numbers with a ValueError, while plain struct initialization
 * bypasses those checks. A request becomes an Order through from_request or, in a reused record,
 * assign_request; both end in take_request, so the two paths set the same fields. After an
 * amendment, end_if_nothing_left decides whether an order is finished. Events are turned into one
 * Market per outcome, and the repr functions give short texts for reading, not a full copy of the
 * fields.
 */
#include "trading/types.h"

#include <cmath>

#include "util/clock.h"
#include "util/error.h"
#include "util/numtext.h"
#include "util/uuid.h"

namespace vt {

const char* name(Side v) {
  // The enumerator's value is the index, so the table must keep the enum's order and grow with it;
  // the argument must be a declared enumerator. The other name tables here work the same way.
  static const char* n[] = {"Yes", "No", "Long"};
  return n[static_cast<int>(v)];
}
const char* name(OrderSide v) { return v == OrderSide::Buy ? "Buy" : "Sell"; }
const char* name(OrderType v) { return v == OrderType::Limit ? "Limit" : "Market"; }
const char* name(TimeInForce v) {
  static const char* n[] = {"GTC", "GTD", "FOK", "FAK", "Day"};
  return n[static_cast<int>(v)];
}
const char* name(OrderStatus v) {
  static const char* n[] = {"New", "Submitted", "Accepted", "PartiallyFilled", "Filled", "Canceled", "Rejected"};
  return n[static_cast<int>(v)];
}
const char* name(TriggerType v) { return v == TriggerType::StopLoss ? "StopLoss" : "TakeProfit"; }
const char* name(AlertLevel v) {
  static const char* n[] = {"Info", "Warning", "Critical"};
  return n[static_cast<int>(v)];
}
const char* name(AssetClass v) {
  static const char* n[] = {"PredictionMarket", "Equity", "Option", "Crypto", "Future"};
  return n[static_cast<int>(v)];
}
const char* name(OptionType v) { return v == OptionType::Call ? "Call" : "Put"; }

using num::display;
using num::fixed;

OrderRequest OrderRequest::make(std::string market_id, Side side, OrderSide order_side, double size, double price,
                                OrderType order_type, TimeInForce tif, bool post_only,
                                std::optional<std::string> token_id, bool neg_risk, bool reduce_only) {
  if (market_id.empty()) throw ValueError("market_id must not be empty");
  // Finiteness is tested explicitly because NaN compares false with everything and would pass the
  // sign test alone. A price of 0 is accepted and no upper bound is applied here, whereas a size
  // of 0 is refused.
  if (!std::isfinite(price) || price < 0.0)
    throw ValueError("invalid price: " + display(price) + " (must be finite and >= 0)");
  if (!std::isfinite(size) || size <= 0.0)
    throw ValueError("invalid size: " + display(size) + " (must be finite and > 0)");
  // client_id, triggered and lowers_only keep their defaults, since they are set later, as the
  // request leaves.
  OrderRequest r;
  r.market_id = std::move(market_id);
  r.side = side;
  r.order_side = order_side;
  r.size = size;
  r.price = price;
  r.order_type = order_type;
  r.time_in_force = tif;
  r.post_only = post_only;
  r.token_id = std::move(token_id);
  r.neg_risk = neg_risk;
  r.reduce_only = reduce_only;
  return r;
}

std::string OrderRequest::repr() const {
  // The names are plain C strings, so the chain has to start from a std::string for + to
  // concatenate.
  return std::string("OrderRequest(") + name(side) + " " + name(order_side) + " " + market_id + " x " +
         fixed(size, 1) + " @ " + fixed(price, 4) + ")";
}

Order Order::from_request(const OrderRequest& r, const std::string& exchange) {
  return from_request(r, uuid_v4(), exchange, clock::now_secs(), OrderStatus::New);
}

Order Order::from_request(const OrderRequest& r, std::string id, std::string exchange, double created_at,
                          OrderStatus status) {
  Order o;
  o.id = std::move(id);
  o.exchange = std::move(exchange);
  o.take_request(r, created_at, status);
  return o;
}

void Order::assign_request(const OrderRequest& r, std::string&& id, std::string_view exchange, double created_at,
                           OrderStatus status) {
  // Takes over the caller's string, whose content must not be relied on afterwards.
  this->id = std::move(id);
  // A record reused for the same venue skips rewriting the text.
  if (this->exchange != exchange) this->exchange.assign(exchange);
  take_request(r, created_at, status);
}

void Order::take_request(const OrderRequest& r, double made_at, OrderStatus first_status) {
  // Every field but the id and the venue: a reused record keeps nothing of its last order.
  market_id = r.market_id;
  side = r.side;
  order_side = r.order_side;
  price = r.price;
  size = r.size;
  // A new order starts unfilled, with its whole size remaining, even if the reused record had
  // fills.
  filled_size = 0.0;
  remaining_size = r.size;
  order_type = r.order_type;
  time_in_force = r.time_in_force;
  status = first_status;
  created_at = made_at;
  // Clearing the optionals matters on reuse: an old reason or signed key would otherwise be
  // attributed to the new order.
  status_reason.reset();
  amendment_count = 0;
  token_id = r.token_id;
  neg_risk = r.neg_risk;
  reduce_only = r.reduce_only;
  signed_key.reset();
}

bool Order::end_if_nothing_left() {
  // Closed orders are left alone, so a second call returns false. The tolerance scales with the
  // order: for size 100 it is 1e-7, so a remainder of 5e-8 counts as nothing, and so does a
  // negative one.
  if (!is_open() || remaining_size > size_tolerance(size)) return false;
  // Compares the fills with the amended size. An order filled for 5 and cut to 5 is Filled; one
  // filled for 8 and cut to 5 is Canceled, since 8 exceeds 5 plus the tolerance. filled_size is
  // kept in both cases.
  const bool whole = filled_size <= size + size_tolerance(size);
  remaining_size = 0.0;
  status = whole ? OrderStatus::Filled : OrderStatus::Canceled;
  if (!whole) status_reason = "amended";
  return true;
}

std::string Order::repr() const {
  return "Order(id='" + id + "', " + name(side) + " " + name(order_side) + " " + fixed(size, 1) + " @ " +
         fixed(price, 4) + ", type=" + name(order_type) + ", tif=" + name(time_in_force) +
         ", status=" + name(status) + ")";
}

Fill Fill::make(std::string fill_id, std::string order_id, std::string market_id, Side side, OrderSide order_side,
                double price, double size, double fee, double timestamp, std::optional<std::string> token_id,
                std::string exchange, bool is_maker, double multiplier) {
  if (!std::isfinite(price) || price < 0.0)
    throw ValueError("invalid fill price: " + display(price) + " (must be finite and >= 0)");
  if (!std::isfinite(size) || size <= 0.0)
    throw ValueError("invalid fill size: " + display(size) + " (must be finite and > 0)");
  // Only finiteness is required, so a negative fee is accepted.
  if (!std::isfinite(fee)) throw ValueError("invalid fill fee: " + display(fee) + " (must be finite)");
  if (!std::isfinite(multiplier) || multiplier <= 0.0)
    throw ValueError("invalid fill multiplier: " + display(multiplier) + " (must be finite and > 0)");
  // Fields that are not parameters, such as received_at, order_made_at and settlement, keep their
  // defaults until the caller sets them.
  Fill f;
  f.fill_id = std::move(fill_id);
  f.order_id = std::move(order_id);
  f.market_id = std::move(market_id);
  f.side = side;
  f.order_side = order_side;
  f.price = price;
  f.size = size;
  f.fee = fee;
  f.timestamp = timestamp;
  f.token_id = std::move(token_id);
  f.exchange = std::move(exchange);
  f.is_maker = is_maker;
  f.multiplier = multiplier;
  return f;
}

std::string Fill::repr() const {
  return std::string("Fill(") + name(side) + " " + name(order_side) + " " + market_id + " " + fixed(size, 1) +
         " @ " + fixed(price, 4) + ")";
}

std::string ContingentOrder::repr() const {
  return "ContingentOrder(id='" + id + "', " + name(trigger_type) + " " + market_id + " " + name(order_side) + " " +
         fixed(size, 1) + " @ trigger=" + fixed(trigger_price, 4) + ")";
}

std::string Position::repr() const {
  return "Position(" + market_id + " " + name(side) + " " + fixed(size, 1) + " @ " + fixed(avg_entry_price, 4) +
         ", pnl=" + fixed(realized_pnl + unrealized_pnl, 2) + ")";
}

Quote Quote::make(double bid, double ask, double size) {
  // Must come before the comparisons below, which NaN would slip through.
  if (!std::isfinite(bid) || !std::isfinite(ask) || !std::isfinite(size))
    throw ValueError("Quote values must be finite");
  if (bid < 0.0 || ask < 0.0) throw ValueError("Quote bid and ask must be non-negative");
  if (size <= 0.0) throw ValueError("Quote size must be positive");
  // Equal bid and ask are allowed and give a spread of 0.
  if (bid > ask) throw ValueError("Quote bid (" + display(bid) + ") must not exceed ask (" + display(ask) + ")");
  return Quote{bid, ask, size};
}

std::string Quote::repr() const {
  return "Quote(bid=" + fixed(bid, 4) + ", ask=" + fixed(ask, 4) + ", size=" + fixed(size, 1) + ")";
}

std::string EngineStatus::repr() const {
  // The pnl shown is realized plus unrealized; daily_pnl is not part of it.
  return std::string("EngineStatus(running=") + num::boolean(running) + ", orders=" + std::to_string(open_orders) +
         ", positions=" + std::to_string(active_positions) + ", pnl=" +
         fixed(total_realized_pnl + total_unrealized_pnl, 2) + ")";
}

static bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

// Checks run in a fixed order and the first failure throws, so one call reports one problem.
// dedup_window_ms is not checked, so 0 is accepted.
void RiskConfig::validate() const {
  if (!positive_finite(max_position_per_market)) throw ValueError("max_position_per_market must be positive and finite");
  if (!positive_finite(max_portfolio_notional)) throw ValueError("max_portfolio_notional must be positive and finite");
  if (!positive_finite(max_daily_drawdown_pct)) throw ValueError("max_daily_drawdown_pct must be positive and finite");
  if (!positive_finite(max_order_size)) throw ValueError("max_order_size must be positive and finite");
  // The rate limits are unsigned, which leaves zero as the one value to refuse.
  if (rate_limit_sustained == 0) throw ValueError("rate_limit_sustained must be positive");
  if (rate_limit_burst == 0) throw ValueError("rate_limit_burst must be positive");
  // An unset per-event limit is valid and skips the check.
  if (max_position_per_event && !positive_finite(*max_position_per_event))
    throw ValueError("max_position_per_event must be positive and finite");
  if (!positive_finite(price_min)) throw ValueError("price_min must be positive and finite");
  if (!positive_finite(price_max)) throw ValueError("price_max must be positive and finite");
  // Strict, so equal bounds are refused.
  if (!(price_min < price_max))
    throw ValueError("price_min (" + display(price_min) + ") must be less than price_max (" + display(price_max) + ")");
}

std::optional<std::string> Market::token_id(Side side) const {
  if (side == Side::Yes) return yes_token_id;
  if (side == Side::No) return no_token_id;
  // Long has no token here. An empty result can also mean that the Yes or No token itself is not
  // set, and callers cannot tell the two apart.
  return std::nullopt;
}

std::string Market::repr() const { return "Market(id='" + id + "', name='" + name + "', exchange='" + exchange + "')"; }

double Outcome::clamp_price(double x) {
  // Tested before clamping, because the clamp alone would turn positive infinity into 1 instead of
  // 0.
  if (!std::isfinite(x)) return 0.0;
  return std::min(1.0, std::max(0.0, x));
}

std::optional<std::string> Outcome::token_id(Side side) const {
  if (side == Side::Yes) return yes_token_id;
  if (side == Side::No) return no_token_id;
  return std::nullopt;
}

std::string Outcome::repr() const {
  return "Outcome(name='" + name + "', market_id='" + market_id + "', yes_price=" + fixed(yes_price, 4) + ")";
}

std::vector<std::string> Event::outcome_names() const {
  std::vector<std::string> out;
  out.reserve(outcomes.size());
  for (auto& o : outcomes) out.push_back(o.name);
  return out;
}

// Returns a copy, so changing it does not alter the event. If names repeat, the first outcome in
// list order wins.
std::optional<Outcome> Event::outcome_by_name(const std::string& n) const {
  for (auto& o : outcomes)
    if (o.name == n) return o;
  return std::nullopt;
}

// Gives each outcome its own market, in the order of outcomes. Venue, expiry, condition and
// neg_risk come from the event, identifiers and tokens from the outcome. The outcome's yes_price
// is not carried over, and fields such as ticker and strike_price stay unset.
std::vector<Market> Event::to_markets() const {
  std::vector<Market> out;
  out.reserve(outcomes.size());
  for (auto& o : outcomes) {
    Market m;
    m.id = o.market_id;
    // An event "Rain" with an outcome "Monday" gives "Rain - Monday"; the bare outcome name is
    // kept in outcome_name.
    m.name = name + " - " + o.name;
    m.slug = o.market_id;
    m.exchange = exchange;
    m.expiry = expiry;
    // Set without consulting the event, which has no active flag of its own.
    m.active = true;
    m.yes_token_id = o.yes_token_id;
    m.no_token_id = o.no_token_id;
    m.condition_id = condition_id;
    m.neg_risk = neg_risk;
    // Links the market back to its event, since its own id is the outcome's market_id.
    m.event_id = id;
    m.outcome_name = o.name;
    out.push_back(std::move(m));
  }
  return out;
}

std::string Event::repr() const {
  return "Event(id='" + id + "', name='" + name + "', outcomes=" + std::to_string(outcomes.size()) + ", exchange='" +
         exchange + "')";
}

}  // namespace vt
