#pragma once
// Reading Alpaca answers: fill activities into Fill records, open positions into
// Position records.
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/live/fill_pages.h"
#include "trading/types.h"
#include "util/siphash.h"

namespace vt::alpaca {

// A JSON number, or a string that is wholly a decimal number or one of the words inf,
// infinity and nan (any case, optional sign); 0.0 otherwise.
double number_member(const net::AnswerJson& obj, const char* key);

// Crypto orders name a pair with a slash ("BTC/USD"); positions and activities may
// list the same pair without it ("BTCUSD"). The pair of such a symbol, split before
// the quote currency the venue lists pairs in (USD, USDT, USDC, BTC): "BTCUSD" ->
// "BTC/USD", "ETHBTC" -> "ETH/BTC", "SOLUSDT" -> "SOL/USDT". Nothing for a symbol that
// holds a slash, ends in no quote currency, or has nothing before it.
std::optional<std::string> crypto_pair(std::string_view symbol);

// The pair of a symbol that can only be a crypto pair written without its slash: letters
// only, longer than the five letters of the longest symbol of a share the venue trades,
// with a crypto_pair ("BTCUSD" -> "BTC/USD", "DOGEUSD" -> "DOGE/USD"); nothing for any
// other ("GBTC", "BTC/USD", "ETHEUR").
std::optional<std::string> unslashed_pair(std::string_view symbol);

// The market an order of the connector named for a symbol listed without a slash
// (KnownMarkets), if any.
using KnownMarket = std::function<std::optional<std::string>(const std::string& symbol)>;

// The market a listed element (position or fill activity) belongs to, as the orders
// name it: its "symbol" unchanged when it holds a slash; else the market the
// connector's orders named for it (`known`); else, when the element's "asset_class" is
// "crypto", its crypto_pair, and without a class its unslashed_pair; else the symbol
// unchanged (an equity). So "BTCUSD" is "BTC/USD" with or without its class, while the
// equity "GBTC" stays itself.
std::string listed_market(const net::AnswerJson& element, const KnownMarket& known = {});

// The markets the connector's orders named, by their symbol without the slash
// ("BTCUSD" -> "BTC/USD"), for listings that name a pair without it and give no asset
// class. An order's market is kept when it holds a slash or ends in a quote
// currency (crypto_pair), so an order of "BTCUSD" keeps its own form. The newest 10,000.
class KnownMarkets {
 public:
  void remember_order(const std::string& market);
  // The pairs of the elements of a listing (an array) whose class is crypto, unless
  // an order named the symbol: fills listed later without a class then find them.
  void remember_listing(const net::AnswerJson& answer);
  // remember_listing for one element of a listing.
  void remember_element(const net::AnswerJson& element);
  std::optional<std::string> find(const std::string& symbol) const;

 private:
  // Symbols come from the venue's listings too: a keyed hash.
  std::unordered_map<std::string, std::string, PeerTextHash, std::equal_to<>> by_symbol_;
  std::deque<std::string> order_;
};

// One fill activity as a Fill (its fill id is the activity's "id"; its market as
// listed_market reads it).
Fill activity_fill(const net::AnswerJson& activity, const KnownMarket& known = {});

// One element of an activities answer: a new fill when its "activity_type" is "fill"
// (any case) and `first_seen` accepts its id (asked once), its market as
// listed_market reads it; unreadable without a non-empty "id" or a finite size above
// 0; passed over otherwise.
live::EntryFill activity_entry(const net::AnswerJson& activity,
                               const std::function<bool(const std::string&)>& first_seen,
                               const KnownMarket& known = {});

// The new fills of an activities answer (activity_entry of each element), in order.
std::vector<Fill> parse_activities(const net::AnswerJson& answer,
                                   const std::function<bool(const std::string&)>& first_seen,
                                   const KnownMarket& known = {});

// The "id" of an activity (the next page's page_token when it is the last of a page,
// whatever its type); nothing when it is no text, or empty.
std::optional<std::string> activity_id(const net::AnswerJson& activity);

// An order the venue ended on its own, as one of its answers says: the engine's reason
// for the end, and what the order filled, when the answer says.
struct VenueEnd {
  std::string order_id;
  const char* reason = nullptr;
  std::optional<double> filled;
};

// The reason an order of the venue's status `status` ended ("canceled at the venue",
// "expired at the venue", "rejected at the venue", "replaced at the venue"); null for
// any other status: the order is open, on its way, or filled (its fills close it).
const char* end_reason(std::string_view status);

// What a fill activity says of its order's end: its "order_id" and the end its
// "order_status" names (end_reason), with its "cum_qty" (the order's fills up to that
// one) as what the order filled; nothing for another activity or status.
std::optional<VenueEnd> activity_end(const net::AnswerJson& activity);

// An order as the venue answers GET /v2/orders/{id}: its "status" and "filled_qty".
struct OrderState {
  std::string status;
  std::optional<double> filled;
};
// Nothing when the answer has no string "status".
std::optional<OrderState> order_state(const net::AnswerJson& order);

// The "id" of each order of an order listing (an array), in order; nothing when the
// answer is no array (it says nothing of what is open).
std::optional<std::vector<std::string>> listed_order_ids(const net::AnswerJson& answer);

// One Position per element of a positions array, in order, leaving out sizes of 0. A
// short position has a negative size, with its entry price: the venue lists it with a
// negative "qty" and "side" "short" (a positive "qty" with that side is read as short
// too). `on_short` is called for each. A "qty" or "avg_entry_price" that is there but no
// number (NaN, infinite, garbage text) reads as NaN, for the engine to refuse the
// listing; an "avg_entry_price" that is absent leaves the position without a listed
// cost (Position::cost_listed false). Markets as listed_market reads them. A row that
// cannot be read whole refuses the whole listing (live::position_row_unreadable): its
// "qty" missing, null or of another kind than a number or a string, or, for a size other
// than 0, its "symbol" not a non-empty string or its "side" neither "long" nor "short".
std::vector<Position> parse_positions(const net::AnswerJson& answer,
                                      const std::function<void(const Position&)>& on_short = {},
                                      const KnownMarket& known = {});

}  // namespace vt::alpaca
