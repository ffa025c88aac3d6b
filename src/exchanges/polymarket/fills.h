#pragma once
// Polymarket fill polling without the network: where a page of /data/trades keeps its
// trades, reading one trade, the key that identifies a trade across polls, and turning
// one trade into a Fill with its order and outcome attributed from the connector's side
// records.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
inline constexpr const char* kPolymarketFirstCursor = "MA==";
inline constexpr const char* kPolymarketEndCursor = "LTE=";

// One trade as the venue reported it, read leniently.
struct PolymarketTrade {
  double time = 0.0;                   // "match_time", "matchTime", "timestamp"
  std::optional<std::string> id;       // "id", else "tradeID": non-empty text only
  bool maker = false;                  // "trader_side" is maker (any case)
  std::string trader_side;             // its text, empty when missing
  std::vector<std::optional<std::string>> maker_order_ids;  // "order_id" text of each "maker_orders" element
  std::string taker_order_id;          // "taker_order_id", else "orderID"
  std::string asset;                   // "asset_id", else "asset", else "tokenID"
  double price = 0.0;
  double size = 0.0;
  double fee_rate_bps = 0.0;           // "fee_rate_bps" (number or text), else "fee" (number)
  OrderSide order_side = OrderSide::Buy;
  std::string side_text;               // "side" text as sent ("" when missing or not text)
  std::optional<std::string> outcome;  // "outcome" when text
};

// A page of /data/trades: its trades are "data", else "trades", else the body, as an
// array; the page after it is named by "next_cursor" (text).
extern const live::FillPageShape kPolymarketTradePage;

// One listed trade (an object), read leniently.
PolymarketTrade polymarket_read_trade(const net::AnswerJson& trade);

// The trade's identity for de-duplication: its id; for a trade without id, a content id
// of its time, asset, taker order, maker orders, side, price and size, so that distinct
// trades in the same second, or on different tokens, never share a key.
std::string polymarket_trade_key(const PolymarketTrade& trade);

// What attribution reads and writes of the connector's records, each under its own
// lock, one short step at a time.
class PolymarketFillBook {
 public:
  virtual ~PolymarketFillBook() = default;
  virtual bool already_reported(const std::string& key) = 0;
  virtual void remember(const std::string& key) = 0;
  // The ids of `candidates` (in order) that are this connector's tracked orders.
  virtual std::vector<std::string> own_orders(const std::vector<std::string>& candidates) = 0;
  virtual std::optional<Side> order_side(const std::string& order_id) = 0;
  virtual std::optional<Side> token_side(const std::string& token_id) = 0;
};

// Steps of one trade: time filter (trades older than `start_ts` minus the overlap are
// passed over), high-water mark, de-duplication, attribution, checks, Fill. Gives the
// Fill; nothing for a trade passed over; or unreadable for a trade whose price, size or
// fee is not finite, whose price or size is not above 0, or that names no asset (such a
// trade is not remembered as reported, so the page count tells of it on every read).
// The attribution's warnings are written while `lines` has room (every one without).
live::EntryFill polymarket_trade_to_fill(const PolymarketTrade& trade, double start_ts, double& max_ts,
                                         PolymarketFillBook& book, log::LineBudget* lines = nullptr);

// The "after" query value of a poll starting at `start_ts`: none for a first poll (0),
// else the whole second before the overlap window, never below 0.
std::optional<int64_t> polymarket_trades_after(double start_ts);

}  // namespace vt
