#pragma once
// Reading the messages of the Polymarket market channel for one asset: the book it
// sends whole ("book"), the changes of its levels ("price_change"), and its trades
// ("last_trade_price"), kept as the asset's book and what the feed shows of it.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/answer_json.h"

#include "feeds/records.h"
#include "trading/orderbook.h"

namespace vt::feeds {

// A JSON number, or a string that reads whole as a decimal number; nothing otherwise.
std::optional<double> polymarket_number(const net::AnswerJson& v);

// One level: the "price" and "size" members of an object, or the first two
// elements of an array; nothing when the price or the size does not read, or
// either is not above 0 (a level of size 0 is no level). Infinite values are kept
// (for the caller to refuse).
std::optional<Level> parse_book_level(const net::AnswerJson& element);

// The levels of the member `side` ("bids" or "asks"), sorted by price (stably:
// bids from the highest down, asks from the lowest up); empty when absent.
std::vector<Level> parse_book_side(const net::AnswerJson& message, const char* side);

// The levels a side of the book keeps at most: more than a market's prices at its finest
// tick (0.0001: 9,999 prices). A side past it keeps its best levels; the rest are dropped.
inline constexpr std::size_t kPolymarketBookLevels = 10000;

// The book of one asset as its messages build it, and the values the feed shows.
//
// - A book (event "book", or an object with "bids" or "asks") replaces the book
//   whole: an empty side, or an empty book, empties it. Of several in one frame the
//   later wins.
// - A price change (event "price_change", an object with "price_changes") carries
//   entries of several assets; each entry of this asset sets the level at its
//   "price" on its "side" (BUY: bids, SELL: asks) to its "size", the level's new
//   total (0 removes it). Until a book has come on the connection there are no
//   levels to change: the best prices are then those of the message's last entry
//   for the asset ("best_bid", "best_ask"). Each level changed costs time in the log of
//   the side's size, which kPolymarketBookLevels bounds: a frame is applied in time
//   linear in its length.
// - A trade (event "last_trade_price", or an object with "price" or
//   "last_trade_price") sets the last trade: its price, "size" and "side" (BUY is
//   a buy). The book and its best prices stay as they were.
// Messages (or elements of a frame) naming another asset in "asset_id" are passed
// over; one without "asset_id" is taken as this asset's. Other events (tick size
// changes and the like) change nothing.
//
// Shown: bid and ask are the book's best prices (0 for an empty side); the price
// is the traded price after a trade, and otherwise the midpoint when both sides are
// quoted, else the last traded price when one is known, else the one quoted side,
// else 0.
class PolymarketBookState {
 public:
  explicit PolymarketBookState(std::string asset) : asset_(std::move(asset)) {}

  struct Applied {
    bool updated = false;       // the shown values are new: publish them
    bool book_changed = false;  // the levels are new: publish the book
    int bad_levels = 0;         // books and changes refused for a level that is not finite
    int bad_prices = 0;         // trades refused for a price that is not finite
  };
  // Applies one frame's JSON value (an object, or an array of them in order).
  Applied apply(const net::AnswerJson& message);

  // A new connection: the venue sends the book afresh, and the levels of the last
  // one may have changed unseen meanwhile.
  void forget_book();

  // The shown values (source and timestamp left empty).
  FeedSnapshot shown() const;
  // The book's levels, best first (source and timestamp left empty).
  OrderbookSnapshot book() const;

 private:
  void apply_object(const net::AnswerJson& m, Applied& out);
  void apply_book(const net::AnswerJson& m, Applied& out);
  void apply_changes(const net::AnswerJson& changes, Applied& out);
  void apply_trade(const net::AnswerJson& m, const net::AnswerJson* price, Applied& out);
  // The price shown after a book or a change.
  void reprice();

  std::string asset_;
  bool have_book_ = false;
  // Price -> size, best first (levels of one price in the order their book listed them).
  std::multimap<double, double, std::greater<double>> bids_;
  std::multimap<double, double> asks_;
  double bid_ = 0.0, ask_ = 0.0, price_ = 0.0;
  std::optional<double> last_trade_price_;
  double last_trade_size_ = 0.0;
  bool last_trade_is_buy_ = false;
};

}  // namespace vt::feeds
