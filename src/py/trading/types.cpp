// Python face of the trading model: core enums and shared records.
#include "trading/engine_error.h"
#include "feeds/records.h"
#include "trading/orderbook.h"
#include "py/registry.h"
#include "trading/types.h"

namespace vt::py::reg {

namespace {

// Backs the Python constructor of OrderRequest. The arg list in OrderRequest() below names these
// parameters by position, so the two must be changed together: size and price are adjacent
// doubles, and swapping them on one side would still compile while exchanging what the caller
// passed.
vt::OrderRequest make_request(std::string market_id, vt::Side side, vt::OrderSide order_side, double size, double price,
                          vt::OrderType order_type, vt::TimeInForce tif, bool post_only,
                          std::optional<std::string> token_id, bool neg_risk, bool reduce_only) {
  // Construction goes through OrderRequest::make, so a request built from Python takes the same
  // path as a C++ caller of that factory. The strings arrive by value and are moved on, which
  // spares a second copy; market_id and token_id must not be read after this call.
  return vt::OrderRequest::make(std::move(market_id), side, order_side, size, price, order_type, tif, post_only,
                            std::move(token_id), neg_risk, reduce_only);
}

// Backs Fill's constructor; its thirteen parameters line up one for one with the arg list in
// Fill(). That list puts price before size, whereas OrderRequest takes size before price, so a
// positional call copied from one to the other compiles and runs with the two numbers exchanged.
vt::Fill make_fill(std::string fill_id, std::string order_id, std::string market_id, vt::Side side,
                   vt::OrderSide order_side, double price, double size, double fee, double timestamp,
                   std::optional<std::string> token_id, std::string exchange, bool is_maker, double multiplier) {
  return vt::Fill::make(std::move(fill_id), std::move(order_id), std::move(market_id), side, order_side, price, size,
                        fee, timestamp, std::move(token_id), std::move(exchange), is_maker, multiplier);
}

// Wraps Quote::make in a function with three plain doubles, which the ctor binding can match to
// bid, ask and size in that order.
vt::Quote make_quote(double bid, double ask, double size) { return vt::Quote::make(bid, ask, size); }

// Builds a RiskConfig in two stages: every parameter is copied into a default-constructed struct
// by name, then the whole is validated. A limit added to the struct needs a parameter here, an
// assignment before validate() and an arg at the same position in RiskConfig(); without the
// assignment the caller's value would be dropped and the struct's own default kept.
vt::RiskConfig make_risk_config(double max_position_per_market, double max_portfolio_notional,
                                double max_daily_drawdown_pct, double max_order_size, uint32_t rate_limit_sustained,
                                uint32_t rate_limit_burst, uint64_t dedup_window_ms,
                                std::optional<double> max_position_per_event, double price_min, double price_max) {
  vt::RiskConfig c;
  c.max_position_per_market = max_position_per_market;
  c.max_portfolio_notional = max_portfolio_notional;
  c.max_daily_drawdown_pct = max_daily_drawdown_pct;
  c.max_order_size = max_order_size;
  c.rate_limit_sustained = rate_limit_sustained;
  c.rate_limit_burst = rate_limit_burst;
  c.dedup_window_ms = dedup_window_ms;
  // Stays an optional all the way through: None from Python arrives as an empty optional, which
  // means the per-event limit is disabled. A limit of 0.0 is a present value and so a different
  // setting.
  c.max_position_per_event = max_position_per_event;
  c.price_min = price_min;
  c.price_max = price_max;
  // Has to come after the last assignment. validate() takes no arguments and sees only what c
  // holds, so an earlier call would check the struct's defaults in place of the caller's numbers.
  // Its result is not used here, so a refusal can reach Python only as an exception, and then no
  // config is returned.
  c.validate();
  return c;
}

// Backs Market's constructor. Fields are assigned by name, so the order of members in vt::Market
// does not matter here, but the order of parameters must follow the arg list in Market(). Nothing
// is checked at this point: the strings and numbers are stored as given.
vt::Market make_market(std::string id, std::string name, std::string slug, std::string exchange,
                       std::optional<std::string> expiry, bool active, std::optional<std::string> yes_token_id,
                       std::optional<std::string> no_token_id, std::optional<std::string> condition_id, bool neg_risk,
                       std::optional<std::string> ticker, std::optional<std::string> event_id,
                       std::optional<std::string> outcome_name, std::optional<std::string> asset_class,
                       std::optional<std::string> underlying, std::optional<double> strike_price,
                       std::optional<std::string> option_type, std::optional<double> multiplier) {
  vt::Market m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.slug = std::move(slug);
  m.exchange = std::move(exchange);
  // Moving an empty optional leaves the target empty, so None in Python stays distinct from an
  // empty string. The same holds for the other optional strings below.
  m.expiry = std::move(expiry);
  m.active = active;
  m.yes_token_id = std::move(yes_token_id);
  m.no_token_id = std::move(no_token_id);
  m.condition_id = std::move(condition_id);
  m.neg_risk = neg_risk;
  m.ticker = std::move(ticker);
  m.event_id = std::move(event_id);
  m.outcome_name = std::move(outcome_name);
  m.asset_class = std::move(asset_class);
  m.underlying = std::move(underlying);
  // An optional number, so a missing strike stays apart from a strike of 0.0. The multiplier below
  // is treated likewise: None is stored as absent and is not replaced by 1.0 here, although Fill's
  // constructor does default its multiplier to 1.0.
  m.strike_price = strike_price;
  m.option_type = std::move(option_type);
  m.multiplier = multiplier;
  return m;
}

// Backs Outcome's constructor. The braces pass the values by position, with two strings followed
// by two optional strings, so exchanging either pair would compile and quietly mix up name with
// market_id or the Yes token with the No token.
vt::Outcome make_outcome(std::string name, std::string market_id, std::optional<std::string> yes_token_id,
                         std::optional<std::string> no_token_id, double yes_price) {
  // yes_price is the one argument changed on the way in: it passes through Outcome::clamp_price
  // before being stored, so the attribute read back in Python may differ from the number given to
  // the constructor.
  return vt::Outcome{std::move(name), std::move(market_id), std::move(yes_token_id), std::move(no_token_id),
                     vt::Outcome::clamp_price(yes_price)};
}

// Backs Event's constructor. The outcomes come as an already built vector of Outcome values, and
// neither its length nor repeated names are checked here: an empty list gives an event whose
// outcome_count is 0.
vt::Event make_event(std::string id, std::string name, std::vector<vt::Outcome> outcomes, bool neg_risk,
                     std::string exchange, std::optional<std::string> condition_id,
                     std::optional<std::string> expiry) {
  vt::Event e;
  e.id = std::move(id);
  e.name = std::move(name);
  // Moves the vector parameter, which belongs to this call, so the Outcome objects and their
  // strings are not copied a second time.
  e.outcomes = std::move(outcomes);
  e.neg_risk = neg_risk;
  e.exchange = std::move(exchange);
  e.condition_id = std::move(condition_id);
  e.expiry = std::move(expiry);
  return e;
}

// Sets only the timestamp and the source. The bid and ask levels are left as default construction
// makes them, and the Python class offers no argument or writable field for them, so a book built
// from Python is in effect an empty one, useful for the no-data results: best_bid() None, mid()
// 0.0, imbalance() 0.5.
vt::OrderbookSnapshot make_book(double timestamp, std::string source) {
  vt::OrderbookSnapshot b;
  b.timestamp = timestamp;
  b.source = std::move(source);
  return b;
}

// Backs FeedSnapshot's constructor. The values go into the braces by position, and price,
// timestamp, bid, ask, volume_24h and last_trade_size are all doubles, so a change in the order of
// the struct's members could shift them without a compile error. Keep the struct, this list and
// the arg list in step.
vt::FeedSnapshot make_feed_snapshot(double price, double timestamp, std::string source, double bid, double ask,
                                    double volume_24h, double last_trade_size, bool last_trade_is_buy) {
  return vt::FeedSnapshot{price, timestamp, std::move(source), bid, ask, volume_24h, last_trade_size,
                          last_trade_is_buy};
}

// outcomes is a data member, so its size needs a function before it can be bound as a method. Each
// entry counts, including two that share a name, although outcome_by_name would find only the
// first of those.
uint64_t event_outcome_count(const vt::Event& e) { return e.outcomes.size(); }
// Counts price levels, not quantity; Python sees it as bid_depth_levels, next to bid_depth, which
// sums sizes. With bids of 10 at 0.48 and 15 at 0.47, this gives 2 while bid_depth(2) gives 25.
uint64_t book_bid_levels(const vt::OrderbookSnapshot& b) { return b.bids.size(); }
uint64_t book_ask_levels(const vt::OrderbookSnapshot& b) { return b.asks.size(); }
// Returns the vector by value, so the caller receives its own list of levels. Appending to or
// sorting that list in Python leaves the snapshot untouched, and each call copies every level, so
// a loop should fetch the list once.
std::vector<vt::Level> book_bids(const vt::OrderbookSnapshot& b) { return b.bids; }
std::vector<vt::Level> book_asks(const vt::OrderbookSnapshot& b) { return b.asks; }
// Fixes the parameter as uint64_t, the same type as the default of 5 given at registration, and
// leaves the calculation to the snapshot.
double book_vwap_mid(const vt::OrderbookSnapshot& b, uint64_t levels) { return b.vwap_mid(levels); }
// Forwards the level count to the snapshot. As a worked case of the documented formula, 30 on the
// bid side and 10 on the ask side within the chosen levels give 30 / (30 + 10) = 0.75, which reads
// as buy pressure.
double book_imbalance(const vt::OrderbookSnapshot& b, uint64_t levels) { return b.imbalance(levels); }
// The optional is handed on unchanged, so the snapshot itself decides what an absent count means.
// Replacing it with a plain integer would lose the difference between None and an explicit 0.
double book_bid_depth(const vt::OrderbookSnapshot& b, std::optional<uint64_t> levels) { return b.bid_depth(levels); }
double book_ask_depth(const vt::OrderbookSnapshot& b, std::optional<uint64_t> levels) { return b.ask_depth(levels); }
// The pair is ordered bid depth first, ask depth second, and Python unpacks it in that order. r is
// the price_range argument, a distance from mid in price terms.
std::pair<double, double> book_depth_within(const vt::OrderbookSnapshot& b, double r) { return b.depth_within(r); }
// Looks up the token by side instead of making the caller choose between two attributes. The empty
// optional becomes None, so callers must handle None both for Side.Long and for a side whose token
// was never set.
std::optional<std::string> market_token_id(const vt::Market& m, vt::Side side) { return m.token_id(side); }
std::optional<std::string> outcome_token_id(const vt::Outcome& o, vt::Side side) { return o.token_id(side); }
// Returns the outcome by value, so editing the result in Python does not change the entry held by
// the event. An unknown name is an ordinary None, not an exception.
std::optional<vt::Outcome> event_outcome_by_name(const vt::Event& e, std::string name) { return e.outcome_by_name(name); }

}  // namespace

// This function hides the enum of the same name for unqualified lookup inside vt::py::reg, which
// is why the body spells out vt::Side. The same applies to the other registration functions here,
// whose names match the types they register; some use a local alias instead.
void Side(Module& m) {
  // The display strings carry no keys and are matched to the values by order: Yes with YES, No
  // with NO, Long with LONG. A new value needs its string at the same place in the list, or later
  // ones would be paired wrongly.
  Enum<vt::Side>("Side", "Side of an instrument (prediction market outcome or asset direction).")
      .value("Yes", vt::Side::Yes).value("No", vt::Side::No).value("Long", vt::Side::Long)
      .display({"YES", "NO", "LONG"})
      .finish(m);
}
// No display list is given, unlike Side, so the text form of these values is left to the Enum
// helper.
void OrderSide(Module& m) {
  Enum<vt::OrderSide>("OrderSide", "Buy or Sell direction.")
      .value("Buy", vt::OrderSide::Buy).value("Sell", vt::OrderSide::Sell)
      .finish(m);
}
void OrderType(Module& m) {
  // Limit doubles as the default for order_type in the OrderRequest constructor, so renaming or
  // removing it affects callers who never mention an order type.
  Enum<vt::OrderType>("OrderType", "Order type.")
      .value("Limit", vt::OrderType::Limit).value("Market", vt::OrderType::Market)
      .finish(m);
}
void TimeInForce(Module& m) {
  // GTC is the default in the OrderRequest constructor. Being listed here does not mean every
  // venue takes a value: the OrderRequest text says, for instance, that a GTD limit order is
  // refused unsent at Polymarket and Limitless.
  Enum<vt::TimeInForce>("TimeInForce", "Time in force.")
      .value("GTC", vt::TimeInForce::GTC).value("GTD", vt::TimeInForce::GTD).value("FOK", vt::TimeInForce::FOK)
      .value("FAK", vt::TimeInForce::FAK).value("Day", vt::TimeInForce::Day)
      .finish(m);
}
void OrderStatus(Module& m) {
  using S = vt::OrderStatus;
  // The first four values are those Order.is_open describes as still able to fill; Filled,
  // Canceled and Rejected are the closed ones. A status added here therefore also needs a decision
  // in is_open and in its description.
  Enum<S>("OrderStatus", "Order status.")
      .value("New", S::New).value("Submitted", S::Submitted).value("Accepted", S::Accepted)
      .value("PartiallyFilled", S::PartiallyFilled).value("Filled", S::Filled).value("Canceled", S::Canceled)
      .value("Rejected", S::Rejected)
      .finish(m);
}
void AlertLevel(Module& m) {
  Enum<vt::AlertLevel>("AlertLevel", "Alert level for risk events.")
      .value("Info", vt::AlertLevel::Info).value("Warning", vt::AlertLevel::Warning)
      .value("Critical", vt::AlertLevel::Critical)
      .finish(m);
}
void AssetClass(Module& m) {
  using A = vt::AssetClass;
  // The five lower-case display strings follow the order of the five values. Market does not use
  // this enum for its own asset_class: that attribute is an optional string, and make_market
  // stores whatever text it is given.
  Enum<A>("AssetClass", "Asset class of the instrument.")
      .value("PredictionMarket", A::PredictionMarket).value("Equity", A::Equity).value("Option", A::Option)
      .value("Crypto", A::Crypto).value("Future", A::Future)
      .display({"prediction_market", "equity", "option", "crypto", "future"})
      .finish(m);
}
void OptionType(Module& m) {
  // As with AssetClass, the display strings go by position, and Market.option_type is a separate
  // optional string, not a value of this enum.
  Enum<vt::OptionType>("OptionType", "Option type (call or put).")
      .value("Call", vt::OptionType::Call).value("Put", vt::OptionType::Put)
      .display({"call", "put"})
      .finish(m);
}
void TriggerType(Module& m) {
  Enum<vt::TriggerType>("TriggerType", "Type of contingent order trigger.")
      .value("StopLoss", vt::TriggerType::StopLoss).value("TakeProfit", vt::TriggerType::TakeProfit)
      .finish(m);
}

void Market(Module& m) {
  using M = vt::Market;
  // Only id is required. Market("X") yields an active market on "paper" with empty name and slug
  // and None for the optional fields. The attributes are bound with field_rw, so Python may change
  // them after construction, unlike those of Quote or OrderRequest, which use field.
  Class<M>("Market", "A prediction market.")
      .ctor<&make_market>({arg("id"), arg("name", ""), arg("slug", ""), arg("exchange", "paper"), arg_none("expiry"),
                           arg("active", true), arg_none("yes_token_id"), arg_none("no_token_id"),
                           arg_none("condition_id"), arg("neg_risk", false), arg_none("ticker"), arg_none("event_id"),
                           arg_none("outcome_name"), arg_none("asset_class"), arg_none("underlying"),
                           arg_none("strike_price"), arg_none("option_type"), arg_none("multiplier")})
      .field_rw<&M::id>("id")
      .field_rw<&M::name>("name")
      .field_rw<&M::slug>("slug")
      .field_rw<&M::exchange>("exchange")
      .field_rw<&M::expiry>("expiry")
      .field_rw<&M::active>("active")
      .field_rw<&M::yes_token_id>("yes_token_id")
      .field_rw<&M::no_token_id>("no_token_id")
      .field_rw<&M::condition_id>("condition_id")
      .field_rw<&M::neg_risk>("neg_risk")
      .field_rw<&M::ticker>("ticker")
      .field_rw<&M::event_id>("event_id", "Event ID if this market is an outcome in a multi-outcome event.")
      .field_rw<&M::outcome_name>("outcome_name", "Outcome name within the event (e.g., \"Velmora\").")
      .field_rw<&M::asset_class>("asset_class")
      .field_rw<&M::underlying>("underlying")
      .field_rw<&M::strike_price>("strike_price")
      .field_rw<&M::option_type>("option_type")
      .field_rw<&M::multiplier>("multiplier")
      .method<&market_token_id>("token_id", {arg("side")},
                                "The venue's token id of the Yes or No contract (yes_token_id, no_token_id), or None\n"
                                "when that side has none; Side.Long gives None.")
      .repr<&M::repr>()
      .finish(m);
}

void Quote(Module& m) {
  using Q = vt::Quote;
  // All three arguments are required, and the attributes use field, so a changed quote is made as
  // a new object and passes through Quote::make again. For a bid of 0.40 and an ask of 0.44, mid()
  // is 0.42 and spread() is 0.04.
  Class<Q>("Quote", "A quote (bid + ask at a size).")
      .ctor<&make_quote>({arg("bid"), arg("ask"), arg("size")})
      .field<&Q::bid>("bid")
      .field<&Q::ask>("ask")
      .field<&Q::size>("size")
      .method<&Q::mid>("mid", {}, "Mid price: (bid + ask) * 0.5.")
      .method<&Q::spread>("spread", {}, "Spread: ask - bid.")
      .repr<&Q::repr>()
      .finish(m);
}

void RiskConfig(Module& m) {
  using R = vt::RiskConfig;
  // The attributes use field and not field_rw, which keeps a config as validate() accepted it: to
  // change one limit, build a new config. The integer defaults are written with explicit types
  // because a bare 50 would be an int, not the uint32_t or uint64_t that make_risk_config takes.
  // The defaults pass through validate() like any caller's values, so they must satisfy it
  // together.
  Class<R>("RiskConfig", "Risk configuration for the engine.")
      .ctor<&make_risk_config>({arg("max_position_per_market", 100.0), arg("max_portfolio_notional", 1000.0),
                                arg("max_daily_drawdown_pct", 5.0), arg("max_order_size", 50.0),
                                arg("rate_limit_sustained", uint32_t(50)), arg("rate_limit_burst", uint32_t(300)),
                                arg("dedup_window_ms", uint64_t(1000)), arg_none("max_position_per_event"),
                                arg("price_min", 0.01), arg("price_max", 0.99)})
      .field<&R::max_position_per_market>("max_position_per_market")
      .field<&R::max_portfolio_notional>("max_portfolio_notional")
      .field<&R::max_daily_drawdown_pct>("max_daily_drawdown_pct")
      .field<&R::max_order_size>("max_order_size")
      .field<&R::rate_limit_sustained>("rate_limit_sustained")
      .field<&R::rate_limit_burst>("rate_limit_burst")
      .field<&R::dedup_window_ms>("dedup_window_ms")
      .field<&R::max_position_per_event>(
          "max_position_per_event", "Max total position across all outcome markets in an event. None = disabled.")
      .field<&R::price_min>("price_min", "Minimum valid limit-order price (default 0.01 for prediction markets).")
      .field<&R::price_max>("price_max", "Maximum valid limit-order price (default 0.99 for prediction markets).")
      .finish(m);
}

void OrderRequest(Module& m) {
  using R = vt::OrderRequest;
  // The first five arguments have no default, so even a market order must be given a price from
  // Python. In the two enum defaults, the third argument to arg is the text the signature shows in
  // place of the value. The attributes use field, so altering a request means constructing
  // another, which goes through OrderRequest::make again.
  Class<R>("OrderRequest",
           "An order request (input to the engine).\n\n"
           "order_type defaults to OrderType.Limit and time_in_force to TimeInForce.GTC (the\n"
           "signature shows them as ...). post_only (default True) reaches Polymarket (as postOnly,\n"
           "false on FOK, FAK and market orders) and Limitless (on GTC orders only). It has no\n"
           "effect on Kalshi, Hyperliquid, Coinbase, Interactive Brokers, Alpaca and Robinhood,\n"
           "which do not send it, nor on the simulated venues, which fill a crossing order as a\n"
           "taker.")
      .ctor<&make_request>({arg("market_id"), arg("side"), arg("order_side"), arg("size"), arg("price"),
                            arg("order_type", vt::OrderType::Limit, "..."),
                            arg("time_in_force", vt::TimeInForce::GTC, "..."), arg("post_only", true),
                            arg_none("token_id"), arg("neg_risk", false), arg("reduce_only", false)})
      .field<&R::market_id>("market_id")
      .field<&R::side>("side")
      .field<&R::order_side>("order_side")
      .field<&R::size>("size")
      .field<&R::price>("price")
      .field<&R::order_type>("order_type")
      .field<&R::time_in_force>("time_in_force",
                                "How long a limit order rests. A market order goes out FOK at Polymarket and\n"
                                "Limitless, and immediate-or-cancel at Kalshi, whatever this says; a GTD limit\n"
                                "order is refused unsent at Polymarket and Limitless, since an OrderRequest\n"
                                "carries no expiry (place it GTC and cancel it when it should expire).")
      .field<&R::post_only>("post_only")
      .field<&R::token_id>("token_id",
                           "Token ID for on-chain exchanges (e.g., Polymarket token_id).\n"
                           "If set, this is used as the tokenID in signed orders instead of market_id.")
      .field<&R::neg_risk>("neg_risk",
                           "Whether this market uses neg-risk. Polymarket orders are signed for the exchange\n"
                           "the venue names for the token (asked once per token), whatever this says; a\n"
                           "difference is logged once per token at warn.")
      .field<&R::reduce_only>("reduce_only",
                              "The order may only lower the position it trades (default False). Sent reduce-only\n"
                              "to Hyperliquid (\"r\": true) and Kalshi (reduce_only, immediate-or-cancel only),\n"
                              "whose venues cap it at what is held when it arrives and refuse it when nothing is;\n"
                              "the other venues have no such order and do not send it. Every exit (a stop-loss,\n"
                              "take-profit or bracket leg of a position) goes reduce-only.")
      .repr<&R::repr>()
      .finish(m);
}

void Order(Module& m) {
  using O = vt::Order;
  // No constructor is registered, so Python receives orders from the engine and does not build
  // them; to place one it passes an OrderRequest. The attributes use field, so a script reads the
  // state but cannot move an order to another status by assignment.
  Class<O>("Order", "An order with current state.")
      .field<&O::id>("id")
      .field<&O::market_id>("market_id")
      .field<&O::side>("side")
      .field<&O::order_side>("order_side")
      .field<&O::price>("price")
      .field<&O::size>("size")
      .field<&O::filled_size>("filled_size")
      .field<&O::remaining_size>("remaining_size")
      .field<&O::order_type>("order_type")
      .field<&O::time_in_force>("time_in_force")
      .field<&O::status>("status")
      .field<&O::created_at>("created_at")
      .field<&O::status_reason>("status_reason")
      .field<&O::exchange>("exchange", "Exchange this order was submitted to (e.g., \"polymarket\", \"kalshi\", \"paper\").")
      .field<&O::amendment_count>("amendment_count", "Number of times this order has been amended.")
      .field<&O::token_id>("token_id", "Token ID for on-chain exchanges (preserved for amendment).")
      .field<&O::neg_risk>("neg_risk", "Whether this market uses neg-risk (preserved for amendment).")
      .method<&O::is_open>("is_open", {},
                           "True while the order can still fill: New, Submitted, Accepted or PartiallyFilled.")
      .repr<&O::repr>()
      .finish(m);
}

void Position(Module& m) {
  using P = vt::Position;
  // The numbers in the text can be checked. Selling 5 at 0.60 and buying 5 at 0.40 trades 3.00 +
  // 2.00 = 5.00, so fees of 0.005 are 0.1% of it, and the +1.00 that is not realized would be 5 ×
  // (0.60 - 0.40). On a venue with shorts, selling 2 at 100 and covering at 90 realizes (100 - 90)
  // × 2 × 1 = 20 before fees. Like Order, the class has no constructor here.
  Class<P>("Position",
           "A position in a market.\n\n"
           "Positions are held per venue, market and side (`Yes`, `No`, `Long`): a fill and a venue's\n"
           "listing change only the positions of their own venue, so one market id traded on two venues\n"
           "(BTC-USD on Coinbase and on Robinhood) is two positions, each with its `exchange`. Where the\n"
           "venue lets the account be short the market (Alpaca shares, Interactive Brokers, Hyperliquid\n"
           "perpetuals), a position is signed as the venue's: a sell past what is held opens a short, a\n"
           "negative size, at its price, and a buy covers it, realizing (entry price - price) × size ×\n"
           "multiplier, and past zero opens a long. Kalshi holds a market's YES and NO as one position,\n"
           "and so does the engine (below). Elsewhere (Polymarket, Limitless, the spot\n"
           "pairs of Coinbase, Robinhood, Alpaca and Hyperliquid, `paper`, `book_sim`) nothing the\n"
           "engine books is short: a sell of more than its side holds is not refused (it logs \"sell\n"
           "exceeds tracked position — potential naked short\"): it closes what is held, realizing P&L on\n"
           "that part only, and the rest opens nothing, so a later buy starts a new holding at its own\n"
           "price. Selling 5 at 0.60 with nothing held and then buying 5 at 0.40 leaves 5 held at 0.40\n"
           "with a realized P&L of -0.005 (the two fees), not a flat book with +1.00; to bet against a\n"
           "prediction market's outcome, buy its other side. Realized P&L is net of fees: every fill's\n"
           "fee, a buy's too, is taken off its position's `realized_pnl`; a fee the venue takes in the\n"
           "asset bought (Hyperliquid's `feeToken` the coin bought) also lowers what the buy adds, so\n"
           "that the position is what the venue holds. Unrealized P&L is what\n"
           "`update_mark_price(market_id, side, price)` last set, (price - average entry price) × size ×\n"
           "multiplier (a short gains as the price falls): `tick` and fills never revalue a position, so\n"
           "a strategy marks what it holds itself. `max_position_per_market` and\n"
           "`max_portfolio_notional` count filled positions, not resting orders, and a market's\n"
           "positions on every venue together, a short's size and notional as a long's: four resting\n"
           "5-lot bids pass a limit of 10 and, once filled, hold 20. `recent_fills()` keeps only the\n"
           "newest 1,000 fills: a long run reads the new ones as they come, by their `fill_id`\n"
           "(docs/positions.md, \"Reading every fill\"), or keeps a store (`db_path`), whose `fills`\n"
           "table holds every fill.")
      .field<&P::market_id>("market_id")
      .field<&P::side>("side")
      .field<&P::size>("size")
      .field<&P::avg_entry_price>("avg_entry_price")
      .field<&P::realized_pnl>("realized_pnl")
      .field<&P::unrealized_pnl>("unrealized_pnl")
      .field<&P::token_id>("token_id")
      .field<&P::exchange>("exchange", "Exchange this position is on (e.g., \"polymarket\", \"kalshi\", \"paper\").")
      .field<&P::multiplier>("multiplier",
                             "Contract multiplier (1.0 for stocks/prediction markets, 100.0 for equity options).")
      .method<&P::notional>("notional", {}, "Notional held: size * avg_entry_price * multiplier.")
      .method<&P::total_pnl>("total_pnl", {}, "realized_pnl + unrealized_pnl.")
      .repr<&P::repr>()
      .finish(m);
}

void Fill(Module& m) {
  using F = vt::Fill;
  // Unlike Order and Position, a fill can be built in Python. The optional arguments reach
  // Fill::make as fee 0.0, timestamp 0.0, an empty exchange and multiplier 1.0; since positions
  // are kept per venue, a hand-made fill should name its exchange. For an equity option the
  // multiplier has to be passed, as 100.0.
  Class<F>("Fill", "A fill event.")
      .ctor<&make_fill>({arg("fill_id"), arg("order_id"), arg("market_id"), arg("side"), arg("order_side"),
                         arg("price"), arg("size"), arg("fee", 0.0), arg("timestamp", 0.0), arg_none("token_id"),
                         arg("exchange", ""), arg("is_maker", false), arg("multiplier", 1.0)})
      .field<&F::fill_id>("fill_id")
      .field<&F::order_id>("order_id")
      .field<&F::market_id>("market_id")
      .field<&F::side>("side")
      .field<&F::order_side>("order_side")
      .field<&F::price>("price")
      .field<&F::size>("size")
      .field<&F::fee>("fee")
      .field<&F::timestamp>("timestamp")
      .field<&F::token_id>("token_id")
      .field<&F::exchange>("exchange", "Exchange this fill came from (e.g., \"polymarket\", \"kalshi\", \"paper\").")
      .field<&F::is_maker>("is_maker", "Whether this fill was a maker (added liquidity) or taker (removed liquidity).")
      .field<&F::multiplier>("multiplier",
                             "Contract multiplier (1.0 for stocks/prediction markets, 100.0 for equity options).")
      .repr<&F::repr>()
      .finish(m);
}

void EngineStatus(Module& m) {
  using E = vt::EngineStatus;
  // A read-only record with no Python constructor. total_pnl() adds the realized and unrealized
  // totals alone: with 12.0 and -4.5 it gives 7.5. daily_pnl is a separate number that does not
  // enter the sum.
  Class<E>("EngineStatus", "Engine status snapshot.")
      .field<&E::running>("running")
      .field<&E::kill_switch_active>("kill_switch_active")
      .field<&E::kill_switch_reason>("kill_switch_reason")
      .field<&E::open_orders>("open_orders")
      .field<&E::active_positions>("active_positions")
      .field<&E::total_realized_pnl>("total_realized_pnl")
      .field<&E::total_unrealized_pnl>("total_unrealized_pnl")
      .field<&E::daily_pnl>("daily_pnl")
      .field<&E::uptime_secs>("uptime_secs")
      .method<&E::total_pnl>("total_pnl", {}, "total_realized_pnl + total_unrealized_pnl.")
      .repr<&E::repr>()
      .finish(m);
}

void ContingentOrder(Module& m) {
  using C = vt::ContingentOrder;
  // A read-only view with no constructor and no methods besides its repr, so changing an attribute
  // is not a way to move a trigger. It carries both a trigger_price and a trigger_pnl, and keeps
  // linked_order_id apart from child_order_id; code that follows an order from here must pick the
  // right one.
  Class<C>("ContingentOrder", "A contingent order (stop-loss or take-profit) that triggers at a price level.")
      .field<&C::id>("id")
      .field<&C::trigger_type>("trigger_type")
      .field<&C::market_id>("market_id")
      .field<&C::side>("side")
      .field<&C::order_side>("order_side")
      .field<&C::size>("size")
      .field<&C::trigger_price>("trigger_price")
      .field<&C::trigger_pnl>("trigger_pnl")
      .field<&C::linked_order_id>("linked_order_id")
      .field<&C::exchange>("exchange")
      .field<&C::triggered>("triggered")
      .field<&C::child_order_id>("child_order_id")
      .field<&C::token_id>("token_id")
      .field<&C::neg_risk>("neg_risk")
      .repr<&C::repr>()
      .finish(m);
}

void FeedSnapshot(Module& m) {
  using F = vt::FeedSnapshot;
  // Every argument has a default, so FeedSnapshot() is valid and a test can name only the fields
  // it needs. Zero and false also stand for what was left out: a bid of 0.0 or last_trade_is_buy
  // False cannot be told apart from a value never supplied.
  Class<F>("FeedSnapshot", "Snapshot of a single feed's latest data.")
      .ctor<&make_feed_snapshot>({arg("price", 0.0), arg("timestamp", 0.0), arg("source", ""), arg("bid", 0.0),
                                  arg("ask", 0.0), arg("volume_24h", 0.0), arg("last_trade_size", 0.0),
                                  arg("last_trade_is_buy", false)})
      .field<&F::price>("price")
      .field<&F::timestamp>("timestamp")
      .field<&F::source>("source")
      .field<&F::bid>("bid")
      .field<&F::ask>("ask")
      .field<&F::volume_24h>("volume_24h")
      .field<&F::last_trade_size>("last_trade_size")
      .field<&F::last_trade_is_buy>("last_trade_is_buy")
      .repr<&F::repr>()
      .finish(m);
}

void FeedMetrics(Module& m) {
  using F = vt::FeedMetrics;
  // Read-only from Python and without a constructor, so scripts can watch the counters but cannot
  // reset them through this object.
  Class<F>("FeedMetrics", "Per-feed connection metrics.")
      .field<&F::update_count>("update_count")
      .field<&F::error_count>("error_count")
      .field<&F::last_update_time>("last_update_time")
      .field<&F::last_error>("last_error")
      .field<&F::is_connected>("is_connected")
      .field<&F::reconnect_count>("reconnect_count")
      .repr<&F::repr>()
      .finish(m);
}

void OrderbookSnapshot(Module& m) {
  using B = vt::OrderbookSnapshot;
  // Calls that need a copy, a count or a fixed argument type go through the book_ functions above;
  // the rest bind the snapshot's members directly. The default level count differs: vwap_mid and
  // imbalance use 5, so a sixth level is ignored unless asked for, while bid_depth and ask_depth
  // pass None. A spread() of 0.0 can mean no levels or equal best prices; best_bid() and
  // best_ask() returning None tell the two apart.
  Class<B>("OrderbookSnapshot",
           "Full L2 orderbook snapshot for a single instrument.\n\n"
           "Bids sorted descending by price, asks sorted ascending by price.")
      .ctor<&make_book>({arg("timestamp", 0.0), arg("source", "")})
      .field<&B::timestamp>("timestamp")
      .field<&B::source>("source")
      .method<&book_bids>("bids", {}, "All bid levels as list of (price, size) tuples, descending by price.")
      .method<&book_asks>("asks", {}, "All ask levels as list of (price, size) tuples, ascending by price.")
      .method<&book_bid_levels>("bid_depth_levels", {}, "Number of bid levels.")
      .method<&book_ask_levels>("ask_depth_levels", {}, "Number of ask levels.")
      .method<&B::best_bid>("best_bid", {}, "Best bid (price, size) or None.")
      .method<&B::best_ask>("best_ask", {}, "Best ask (price, size) or None.")
      .method<&B::spread>("spread", {}, "Spread: best_ask - best_bid. Returns 0.0 if no levels.")
      .method<&B::mid>("mid", {}, "Mid price: (best_bid + best_ask) / 2. Returns 0.0 if no levels.")
      .method<&book_vwap_mid>("vwap_mid", {arg("levels", uint64_t(5))}, "Volume-weighted mid price using top N levels.")
      .method<&book_imbalance>("imbalance", {arg("levels", uint64_t(5))},
                               "Order book imbalance: bid_size / (bid_size + ask_size) for top N levels.\n"
                               "Returns 0.5 (balanced) if no data. >0.5 = buy pressure, <0.5 = sell pressure.")
      .method<&book_bid_depth>("bid_depth", {arg_none("levels")}, "Total bid depth (size) across top N levels.")
      .method<&book_ask_depth>("ask_depth", {arg_none("levels")}, "Total ask depth (size) across top N levels.")
      .method<&book_depth_within>("depth_within", {arg("price_range")},
                                  "Cumulative depth at a given price deviation from mid.\n"
                                  "Returns (bid_depth_within, ask_depth_within).")
      .repr<&B::repr>()
      .finish(m);
}

void Outcome(Module& m) {
  using O = vt::Outcome;
  // yes_price defaults to 0.0, so an outcome without a known price looks the same as one priced at
  // zero. The attributes are writable, and token_id(side) reads the current yes_token_id and
  // no_token_id through the outcome's own lookup.
  Class<O>("Outcome", "One named outcome in a multi-outcome event. Each outcome is a binary contract.")
      .ctor<&make_outcome>({arg("name"), arg("market_id"), arg_none("yes_token_id"), arg_none("no_token_id"),
                            arg("yes_price", 0.0)})
      .field_rw<&O::name>("name")
      .field_rw<&O::market_id>("market_id")
      .field_rw<&O::yes_token_id>("yes_token_id")
      .field_rw<&O::no_token_id>("no_token_id")
      .field_rw<&O::yes_price>("yes_price")
      .method<&outcome_token_id>("token_id", {arg("side")},
                                 "The token id of this outcome's Yes or No contract, or None (Side.Long: None).")
      .repr<&O::repr>()
      .finish(m);
}

void Event(Module& m) {
  using E = vt::Event;
  // outcomes is required, though it may be empty, and the exchange defaults to "polymarket" where
  // Market's defaults to "paper". The order of outcomes matters: outcome_names follows it, and
  // outcome_by_name returns the first match when names repeat. to_markets gives one Market per
  // outcome, so an event of three outcomes yields three, each carrying event_id and outcome_name
  // to lead back here.
  Class<E>("Event", "Groups outcomes under a shared condition_id for multi-outcome events.")
      .ctor<&make_event>({arg("id"), arg("name"), arg("outcomes"), arg("neg_risk", false),
                          arg("exchange", "polymarket"), arg_none("condition_id"), arg_none("expiry")})
      .field_rw<&E::id>("id")
      .field_rw<&E::name>("name")
      .field_rw<&E::condition_id>("condition_id")
      .field_rw<&E::neg_risk>("neg_risk")
      .field_rw<&E::exchange>("exchange")
      .field_rw<&E::outcomes>("outcomes")
      .field_rw<&E::expiry>("expiry")
      .method<&event_outcome_count>("outcome_count", {}, "The number of outcomes.")
      .method<&E::outcome_names>("outcome_names", {}, "The outcomes' names, in outcome order.")
      .method<&event_outcome_by_name>("outcome_by_name", {arg("name")},
                                      "A copy of the first outcome named exactly `name`, or None.")
      .method<&E::to_markets>("to_markets", {},
                              "Convert each outcome into a standard Market with event_id and outcome_name set.")
      .repr<&E::repr>()
      .finish(m);
}

}  // namespace vt::py::reg
