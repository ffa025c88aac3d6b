#pragma once
// Polymarket fill polling without the network: where a page of /data/trades keeps its
// trades, reading one trade, the key that identifies a trade across polls, and turning
// one trade into the fills of the account's orders it names (the taker's, the maker
// orders'), each with its order and outcome attributed from the connector's records.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/live/fill_pages.h"
#include "trading/types.h"
#include "util/line_budget.h"

namespace vt {

// Trades are asked for from this many seconds before the newest trade time already
// processed, and re-checked against the de-duplicator, so that a trade the venue
// reports late (its time below the mark) is not lost.
inline constexpr double kPolymarketFillOverlapSecs = 60.0;
// The fill id of a trade without an id of its own: this prefix and its trade key.
inline constexpr std::string_view kPolymarketIdlessPrefix = "poly_fill_";
// A trade time from this value up is in milliseconds (in seconds it would lie past the
// year 5000): it is read as seconds.
inline constexpr double kPolymarketMillisecondTimes = 1e11;
inline constexpr const char* kPolymarketFirstCursor = "MA==";
inline constexpr const char* kPolymarketEndCursor = "LTE=";
// The pages of the account's trades in one token a look-up of an order reads at most.
inline constexpr int kPolymarketLookupTradePages = 50;

// One element of a trade's "maker_orders": a resting order the taker's order matched,
// with its own token, side, price and the shares it matched. Its texts are its own (a
// trade's maker orders are read one by one, apart from the trade: see kPolymarketTradePage).
struct PolymarketMakerOrder {
  std::optional<std::string> order_id;  // "order_id" text
  std::string owner;                    // "owner": the API key that placed it
  std::string maker_address;            // "maker_address": the wallet that funds it
  std::string asset;                    // "asset_id": its token (the other outcome's in a mint or merge match)
  double matched = 0.0;                 // "matched_amount": shares of its token
  double price = 0.0;                   // "price": its own limit, at which it filled
  std::optional<OrderSide> side;        // "side" when text
  std::optional<std::string> outcome;   // "outcome" when text
};

// One trade as the venue lists it, read leniently. The top level is the taker's order;
// the resting orders it matched are its maker orders. The texts of the top level are
// views into the listed trade (a JSON value): valid while it is.
struct PolymarketTrade {
  double time = 0.0;                        // "match_time", "matchTime", "timestamp"
  bool whole_second = false;                // that time written to the whole second (Fill::whole_second)
  std::optional<std::string_view> id;       // "id", else "tradeID": non-empty text only
  std::string_view trader_side;             // "trader_side" text, empty when missing
  bool maker = false;                       // trader_side is MAKER (any case): the account's part is a maker order
  bool taker = false;                       // trader_side is TAKER (any case): the account's order is the taker's
  std::vector<PolymarketMakerOrder> makers;  // "maker_orders" (elements that are no object are passed over)
  std::string_view taker_order_id;          // "taker_order_id", else "orderID"
  std::string_view asset;                   // "asset_id", else "asset", else "tokenID"
  double price = 0.0;                       // the taker's limit
  double size = 0.0;                        // the taker's shares
  double fee_rate_bps = 0.0;                // "fee_rate_bps" (number or text), else "fee" (number)
  OrderSide order_side = OrderSide::Buy;
  std::string_view side_text;               // "side" text as sent ("" when missing or not text)
  std::optional<std::string_view> outcome;  // "outcome" when text
  bool failed = false;                      // "status" is FAILED (any case): the venue gave the trade up
};

// A page of /data/trades: its trades are "data", else "trades", else the body, as an
// array; the page after it is named by "next_cursor" (text). A trade's "maker_orders" are
// its parts (live::FillPageShape::parts): read one at a time apart from the trade, each
// within the bound of one entry, so that a trade is read whole however many maker orders
// it lists (within the bound of one answer).
extern const live::FillPageShape kPolymarketTradePage;

// One element of "maker_orders" (an object), read leniently.
PolymarketMakerOrder polymarket_read_maker_order(const net::AnswerJson& maker_order);

// One listed trade (an object), read leniently. Its maker orders are those of its
// "maker_orders" array; a trade read without that member (its maker orders taken as the
// page's parts) has `streamed` as its maker orders, moved out.
PolymarketTrade polymarket_read_trade(const net::AnswerJson& trade,
                                      std::vector<PolymarketMakerOrder>* streamed = nullptr);

// The trade's identity: its id; for a trade without id, a content id of its time, asset,
// taker order, maker orders (their ids in bytewise order: the listing's order of them
// says nothing of the trade), side, price and size, so that distinct trades in the same
// second, or on different tokens, never share a key.
std::string polymarket_trade_key(const PolymarketTrade& trade);

// The price the taker's order filled at: the mean of its maker orders' prices weighted
// by the shares each matched, a maker order on the other outcome (another token; without
// a token, one on the taker's side: a mint or merge match) counting 1 - its price. The
// trade's own price (the taker's limit) when it lists no maker order, or one without a
// price in (0, 1) or shares above 0.
double polymarket_taker_price(const PolymarketTrade& trade);

// A taker fill's fee as the venue charges it: shares x rate x p x (1 - p), the rate
// `fee_rate_bps` / 10,000 and p the fill's price, rounded to 5 decimals; 0 for a rate not
// above 0. (Markets whose fee carries an exponent other than 1 are not modelled.)
double polymarket_taker_fee(double size, double price, double fee_rate_bps);

// What attribution reads of the connector's records, each under its own lock, one short
// step at a time, and of the de-duplicator.
class PolymarketFillBook {
 public:
  virtual ~PolymarketFillBook() = default;
  virtual bool already_reported(const std::string& key) = 0;
  virtual void remember(const std::string& key) = 0;
  // Whether an order id is one of this connector's tracked orders.
  virtual bool own_order(std::string_view order_id) = 0;
  // Whether a maker order's owner (an API key) is the connector's key, or its maker
  // address the connector's account.
  virtual bool own_account(std::string_view owner, std::string_view maker_address) = 0;
  virtual std::optional<Side> order_side(std::string_view order_id) = 0;
  virtual std::optional<Side> token_side(std::string_view token_id) = 0;
};

// The fills one trade gives the account: one for the taker's order when it is ours (the
// trade says TAKER, or its taker order is one of ours), at polymarket_taker_price, with
// the venue's taker fee; and one for each maker order of ours (its id is one of ours, or
// its owner our key, or its maker address our account), with its own token, side, shares
// and price, and no fee. A trade that says MAKER and names none of ours is taken for its
// first maker order (logged). A trade that says neither and names none of ours is our
// taker order's (the listing holds the account's trades only).
//
// Each fill is named by the trade and the order of ours it fills: the trade's id (a trade
// without id: the prefix and its key), ":" and the order's id ("taker" for a taker's order
// the trade names no id of; a maker order without id, a digest of its entry). So a fill is
// named the same on every poll and after a restart, whatever the order of the trade's
// maker orders and whichever view of the trade (its maker's, its taker's) the listing
// gives. Its former id (Fill::former_id) is the trade's id alone, which the connector
// gave the first fill of ours in a trade as the listing then ordered them: the engine
// takes a fill journalled under it for this one only when it is of the same order. (A
// trade without id: the id that way of naming gave this fill in the listing's present
// order, where that differs from its id.)
//
// Steps: time filter (trades older than `start_ts` minus the overlap are passed over),
// high-water mark, then each fill of ours that the de-duplicator has not had, handed to
// `take` in the trade's order until it answers false (the poll has no room left; the
// caller remembers each fill it takes). None for a trade listed FAILED: its fills reported
// earlier are logged at error level, once each (the position they made stays: the user
// reconciles). A fill whose price, size or fee is not finite, whose price or size is not
// above 0, or that names no token, is left out: the result says why (the fill is not
// remembered, so the page count tells of it on every read); nothing when none was. The
// attribution's warnings are written while `lines` has room (every one without).
using PolymarketFillSink = std::function<bool(Fill&&)>;
const char* polymarket_trade_fills(const PolymarketTrade& trade, double start_ts, double& max_ts,
                                   PolymarketFillBook& book, const PolymarketFillSink& take,
                                   log::LineBudget* lines = nullptr);

// What the account's trades say of one order, sought by its id (the signed order's hash)
// among them: an order the venue matched at once is found there, not among its orders.
struct PolymarketOrderTrades {
  std::optional<std::string> order_id;  // the order's id as the first trade naming it writes it
  double matched = 0.0;                 // the shares it matched in the trades that did not fail
  std::unordered_set<std::string> counted;  // the keys of the trades read (polymarket_trade_key)
};

// The trades of a /data/trades page (its "data", else "trades", else the body, as an
// array): nothing for a page that holds none.
const net::AnswerJson* polymarket_trade_list(const net::AnswerJson& page);

// Adds what the trades `list` (polymarket_trade_list) say of the order `order_id` (any
// letter case) to `out`: each trade that names it (as its taker's order, or among its
// maker orders), once whatever page lists it again, adds the shares it matched there (the
// trade's "size" for the taker's order, the maker order's "matched_amount"), unless the
// venue gave the trade up (FAILED: it names the order, which the venue took, but fills
// nothing). The first reason a trade naming it says nothing certain (its shares are no
// number above 0); null when none did.
const char* polymarket_add_order_trades(const net::AnswerJson& list, std::string_view order_id,
                                        PolymarketOrderTrades& out);

// The "after" query value of a poll starting at `start_ts`: none for a first poll (0),
// else the whole second before the overlap window, never below 0.
std::optional<int64_t> polymarket_trades_after(double start_ts);

}  // namespace vt
