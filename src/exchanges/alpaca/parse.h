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

// The market an order of the connector named for a symbol listed without a slash
// (KnownMarkets), if any.
using KnownMarket = std::function<std::optional<std::string>(const std::string& symbol)>;

// The market a listed element (position or fill activity) belongs to, as the orders
// name it: its "symbol" unchanged when it holds a slash; else the market the
// connector's orders named for it (`known`); else, when the element's "asset_class" is
// "crypto", its crypto_pair; else the symbol unchanged (an equity, or a class the
// element does not give). So "BTCUSD" of class crypto is "BTC/USD", while the equity
// "GBTC" stays itself.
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

// One Position per element of a positions array, in order, leaving out sizes of 0 (or
// none); a short position keeps its negative quantity. `on_short` is called for each.
// A "qty" or "avg_entry_price" that is there but no number (NaN, infinite, garbage
// text) reads as NaN, for the engine to refuse the listing. Markets as listed_market
// reads them.
std::vector<Position> parse_positions(const net::AnswerJson& answer,
                                      const std::function<void(const Position&)>& on_short = {},
                                      const KnownMarket& known = {});

}  // namespace vt::alpaca
