#pragma once
// The trading model's shared records and enums.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

enum class Side : uint8_t { Yes = 0, No = 1, Long = 2 };
enum class OrderSide : uint8_t { Buy = 0, Sell = 1 };
enum class OrderType : uint8_t { Limit = 0, Market = 1 };
enum class TimeInForce : uint8_t { GTC = 0, GTD = 1, FOK = 2, FAK = 3, Day = 4 };
enum class OrderStatus : uint8_t {
  New = 0, Submitted = 1, Accepted = 2, PartiallyFilled = 3, Filled = 4, Canceled = 5, Rejected = 6
};
enum class TriggerType : uint8_t { StopLoss = 0, TakeProfit = 1 };
enum class AlertLevel : uint8_t { Info = 0, Warning = 1, Critical = 2 };
enum class AssetClass : uint8_t { PredictionMarket = 0, Equity = 1, Option = 2, Crypto = 3, Future = 4 };
enum class OptionType : uint8_t { Call = 0, Put = 1 };

// Value names ("Yes", "Buy", "Limit", ...), used inside longer texts.
const char* name(Side v);
const char* name(OrderSide v);
const char* name(OrderType v);
const char* name(TimeInForce v);
const char* name(OrderStatus v);
const char* name(TriggerType v);
const char* name(AlertLevel v);
const char* name(AssetClass v);
const char* name(OptionType v);

inline bool is_open(OrderStatus s) { return static_cast<uint8_t>(s) < static_cast<uint8_t>(OrderStatus::Filled); }

// Zero thresholds of the books.
constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kPositionEpsilon = 1e-10;

// Sizes summed in binary floating point miss an order's size by a rounding: a rest
// within this of 0 is nothing left to fill, and a fill within it of the rest fits.
inline double size_tolerance(double order_size) {
  const double relative = 1e-9 * (order_size < 0.0 ? -order_size : order_size);
  return relative > kEpsilon ? relative : kEpsilon;
}

struct OrderRequest {
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double size = 0.0;
  double price = 0.0;
  OrderType order_type = OrderType::Limit;
  TimeInForce time_in_force = TimeInForce::GTC;
  bool post_only = true;
  std::optional<std::string> token_id;
  bool neg_risk = false;
  // Set by the engine as the request leaves: the order's provisional id, which a venue
  // that takes a client order id receives as it (or in the form it takes), so that an
  // order whose answer never came can be found there. Not part of the request's value
  // (repr, fingerprint).
  std::optional<std::string> client_id;
  // Set by the engine as the request leaves, not part of its value either: the order is a
  // contingent order's child (a stop-loss or take-profit that fired); and, for a size
  // with a fraction a venue of whole units takes only to lower a position, that the order
  // only lowers the position it trades there (the engine's open orders lowering it
  // counted).
  bool triggered = false;
  bool lowers_only = false;
  // The order may only lower the position it trades at its venue: sent reduce-only where
  // the venue's order form has it (Hyperliquid, Kalshi), whose venue caps it at what is
  // held then; the other venues do not send it. Every exit (a stop-loss or take-profit
  // of a position, a bracket leg) goes so.
  bool reduce_only = false;

  // Validates and builds a request; throws ValueError with the fixed messages.
  static OrderRequest make(std::string market_id, Side side, OrderSide order_side, double size, double price,
                           OrderType order_type, TimeInForce tif, bool post_only,
                           std::optional<std::string> token_id, bool neg_risk, bool reduce_only = false);
  std::string repr() const;
  // The duplicate-order fingerprint of this request (defined with the risk manager).
  uint64_t fingerprint() const;
};

struct Order {
  std::string id;
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double price = 0.0;
  double size = 0.0;
  double filled_size = 0.0;
  double remaining_size = 0.0;
  OrderType order_type = OrderType::Limit;
  TimeInForce time_in_force = TimeInForce::GTC;
  OrderStatus status = OrderStatus::New;
  double created_at = 0.0;
  std::optional<std::string> status_reason;
  std::string exchange;
  uint32_t amendment_count = 0;
  std::optional<std::string> token_id;
  bool neg_risk = false;
  // Sent reduce-only (OrderRequest::reduce_only); its amendment's replacement goes so too.
  // Not a Python field, not part of repr, not journalled.
  bool reduce_only = false;
  // What names the order at its venue before the venue's id of it is known, where its
  // connector signs it (Exchange::keep_signed_keys): journalled with the order's row, and
  // read back with an earlier run's row for Exchange::lookup_unanswered. Not a Python
  // field, not part of repr.
  std::optional<std::string> signed_key;

  // A new order from a request: status New, a random UUID as id, created now.
  static Order from_request(const OrderRequest& r, const std::string& exchange);
  // An order from a request with the given id, venue, time and status (`post_only`
  // is not kept).
  static Order from_request(const OrderRequest& r, std::string id, std::string exchange, double created_at,
                            OrderStatus status);
  // Makes this record that order in place, reusing its storage.
  void assign_request(const OrderRequest& r, std::string&& id, std::string_view exchange, double created_at,
                      OrderStatus status);
  bool is_open() const { return vt::is_open(status); }
  // An open order whose size an amendment brought to its filled size or below has
  // nothing left to fill and ends: Filled at its filled size, Canceled ("amended")
  // below it. True when it ended.
  bool end_if_nothing_left();
  std::string repr() const;

 private:
  // Sets every field from the request but the id and the venue.
  void take_request(const OrderRequest& r, double made_at, OrderStatus first_status);
};

// How a fill's outcome and direction (`side`, `order_side`) came from its venue's answer.
// Where the answer states them, they hold. Otherwise the engine's own record of the order
// the fill belongs to, when it has one, gives them.
enum class FillDirection : uint8_t {
  Stated,    // the answer names the outcome and direction of the fill's order
  Recorded,  // it names neither: the connector's record of the order, else its default
  // It names the position the fill adds to, read as a buy: "long No" is a buy of No or a
  // sale of Yes (at one less the price).
  Position,
};

struct Fill {
  std::string fill_id;
  std::string order_id;
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double price = 0.0;
  double size = 0.0;
  double fee = 0.0;
  double timestamp = 0.0;
  std::optional<std::string> token_id;
  std::string exchange;
  bool is_maker = false;
  double multiplier = 1.0;
  // The id an earlier version of its connector gave this same fill, when that differs
  // from fill_id (empty otherwise), so that a store journalled under it still knows the
  // fill (a fill journalled under it of the same order). Not a Python field, not journalled.
  std::string former_id;
  // The part of a buy's size that the venue kept as its fee, taken in the asset bought
  // (0 otherwise): the position grows by size - base_fee. The fee's value is in `fee`
  // as well. Not a Python field.
  double base_fee = 0.0;
  // How the venue's answer gave `side` and `order_side` (FillDirection). Not a Python
  // field, not journalled.
  FillDirection direction = FillDirection::Stated;
  // The wall-clock time the engine received the fill (0: not received from a venue's
  // poll): it was made before then, whatever the venue's clock says. Not a Python field;
  // journalled (a recovery books the fills poll by poll, as they came).
  double received_at = 0.0;
  // The wall-clock time the engine made the fill's order (NaN: an order the engine did not
  // make, or does not hold): a position listing answered before then cannot count it. Not
  // a Python field; journalled.
  double order_made_at = std::numeric_limits<double>::quiet_NaN();
  // The venue wrote `timestamp` to the whole second (its field has no finer part: whole
  // seconds as a number, or date-time text without a fraction): the fill was made within the
  // second from it. A time written to the millisecond or finer that falls on a whole second
  // is not one. Set by the connector from how the venue wrote it. Not a Python field;
  // journalled.
  bool whole_second = false;
  // A market's settlement, not an order's fill: the venue closed the contracts held when
  // the market settled, paying `price` for each (1 for the winning outcome, 0 for the
  // losing one, a scalar market's value), with no order and no fee. Set by the connector
  // that reads the venue's settlements; the engine books it against what its book holds
  // (Engine::size_settlements). Not a Python field, not journalled: the journal keeps the
  // sale as it was booked.
  bool settlement = false;

  static Fill make(std::string fill_id, std::string order_id, std::string market_id, Side side, OrderSide order_side,
                   double price, double size, double fee, double timestamp, std::optional<std::string> token_id,
                   std::string exchange, bool is_maker, double multiplier);
  std::string repr() const;
};

struct ContingentOrder {
  std::string id;
  TriggerType trigger_type = TriggerType::StopLoss;
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Sell;
  double size = 0.0;
  double trigger_price = 0.0;
  std::optional<double> trigger_pnl;
  std::optional<std::string> linked_order_id;
  std::string exchange;
  bool triggered = false;
  std::optional<std::string> child_order_id;
  std::optional<std::string> token_id;
  bool neg_risk = false;
  // A bracket leg's entry order while that order is open (not a Python field): the
  // leg waits for the entry's first fill and sells at most what it filled.
  std::optional<std::string> entry_order_id;
  // An exit of a position, decided when the order is made (not a Python field): a
  // bracket leg, or an order made while its venue held a position on the side it
  // reduces. An exit trades at most what that position holds when it fires and is
  // canceled when the position is gone; any other order trades its own size.
  bool is_exit = false;

  std::string repr() const;
};

struct Position {
  std::string market_id;
  Side side = Side::Yes;
  double size = 0.0;
  double avg_entry_price = 0.0;
  double realized_pnl = 0.0;
  double unrealized_pnl = 0.0;
  std::optional<std::string> token_id;
  std::string exchange;
  double multiplier = 1.0;
  // False where the venue's listing gives no cost for the position (avg_entry_price is
  // then 0): a reconciliation keeps the book's own average entry price for it. Not a
  // Python field.
  bool cost_listed = true;
  // False where the venue's listing values the position at no price of its own
  // (unrealized_pnl is then 0): a reconciliation keeps the book's valuation, at its last
  // mark. Not a Python field.
  bool mark_listed = true;
  // The price the position was last valued at (update_mark_price, or a listing's own),
  // NaN until it has one. Not a Python field, not journalled.
  double mark_price = std::numeric_limits<double>::quiet_NaN();
  // The venue time (seconds since the Unix epoch) up to which a position listing taken
  // counts the venue's fills in this position (0: no listing does): a fill the venue made
  // before it is in the size already (timeline.h). Not a Python field.
  double counted_to = 0.0;
  // The venue's own stamp of the listing that gave this position (Kalshi's
  // `last_updated_ts`: the last time the venue changed it), seconds since the Unix epoch on
  // the venue's clock; NaN where the venue stamps none (exchange.h, PositionListing). Not a
  // Python field.
  double listed_at = std::numeric_limits<double>::quiet_NaN();
  // `listed_at` written to the whole second (as Fill::whole_second). Not a Python field.
  bool listed_to_second = false;

  double notional() const { return size * avg_entry_price * multiplier; }
  double total_pnl() const { return realized_pnl + unrealized_pnl; }
  std::string repr() const;
};

struct Quote {
  double bid = 0.0;
  double ask = 0.0;
  double size = 0.0;
  static Quote make(double bid, double ask, double size);
  double mid() const { return (bid + ask) * 0.5; }
  double spread() const { return ask - bid; }
  std::string repr() const;
};

struct EngineStatus {
  bool running = true;
  bool kill_switch_active = false;
  std::optional<std::string> kill_switch_reason;
  uint32_t open_orders = 0;
  uint32_t active_positions = 0;
  double total_realized_pnl = 0.0;
  double total_unrealized_pnl = 0.0;
  double daily_pnl = 0.0;
  uint64_t uptime_secs = 0;
  double total_pnl() const { return total_realized_pnl + total_unrealized_pnl; }
  std::string repr() const;
};

struct RiskConfig {
  double max_position_per_market = 100.0;
  double max_portfolio_notional = 1000.0;
  double max_daily_drawdown_pct = 5.0;
  double max_order_size = 50.0;
  uint32_t rate_limit_sustained = 50;
  uint32_t rate_limit_burst = 300;
  uint64_t dedup_window_ms = 1000;
  std::optional<double> max_position_per_event;
  double price_min = 0.01;
  double price_max = 0.99;

  // Throws ValueError with the first failing check's message.
  void validate() const;
};

struct Market {
  std::string id;
  std::string name;
  std::string slug;
  std::string exchange = "paper";
  std::optional<std::string> expiry;
  bool active = true;
  std::optional<std::string> yes_token_id;
  std::optional<std::string> no_token_id;
  std::optional<std::string> condition_id;
  bool neg_risk = false;
  std::optional<std::string> ticker;
  std::optional<std::string> event_id;
  std::optional<std::string> outcome_name;
  std::optional<std::string> asset_class;
  std::optional<std::string> underlying;
  std::optional<double> strike_price;
  std::optional<std::string> option_type;
  std::optional<double> multiplier;

  std::optional<std::string> token_id(Side side) const;
  std::string repr() const;
};

struct Outcome {
  std::string name;
  std::string market_id;
  std::optional<std::string> yes_token_id;
  std::optional<std::string> no_token_id;
  double yes_price = 0.0;

  // Constructor rule: a finite price is clamped to [0, 1]; NaN and infinities give 0.
  static double clamp_price(double x);
  std::optional<std::string> token_id(Side side) const;
  std::string repr() const;
};

struct Event {
  std::string id;
  std::string name;
  std::optional<std::string> condition_id;
  bool neg_risk = false;
  std::string exchange = "polymarket";
  std::vector<Outcome> outcomes;
  std::optional<std::string> expiry;

  std::vector<std::string> outcome_names() const;
  std::optional<Outcome> outcome_by_name(const std::string& name) const;
  std::vector<Market> to_markets() const;
  std::string repr() const;
};

// A venue's listing of the account's positions as it answered, with the venue's own stamps
// of it where it gives them: `stamp`, the venue time (seconds since the Unix epoch, on the
// venue's clock) the whole listing was taken at (Hyperliquid's `time`), NaN where it gives
// none; a position's own stamp is Position::listed_at (Kalshi's `last_updated_ts`). A fill
// stamped by the same clock at or before a line's stamp is in the listing, one after it not.
struct PositionListing {
  std::vector<Position> positions;
  double stamp = std::numeric_limits<double>::quiet_NaN();
  bool stamp_to_second = false;  // `stamp` written to the whole second (as Fill::whole_second)
};

// What the engine knows of a venue's clock and of its position listing when it reads an
// unstamped listing: bounds on the venue's clock less the engine's (seconds), as measured
// from its answers (the widest allowance, kUnmeasuredClockSecs either way, until one is
// measured), and how far its position listing may run behind its fills as the venue
// documents it (`lag`, seconds; 0 where it documents none).
inline constexpr double kUnmeasuredClockSecs = 2.0;
struct ListingClock {
  double offset_lo = -kUnmeasuredClockSecs;
  double offset_hi = kUnmeasuredClockSecs;
  double lag = 0.0;
};

}  // namespace vt
