#pragma once
// Reading a Kalshi market's order book as the trade API answers it, for every reader
// of it (the Kalshi book feed, the history fetcher and the collector), so that all of
// them see the same book.
//
// The venue lists bids only: on the "yes" side and on the "no" side, each level a pair
// [price, count]. Its current answer wraps them in "orderbook_fp" as "yes_dollars" and
// "no_dollars", prices in dollars and counts as decimal strings (sub-penny prices and
// fractional counts included); the older answer holds "orderbook" with "yes" and "no"
// in whole cents (and sometimes the dollar lists beside them). A "no" bid at p is an
// offer to sell "yes" at 1 - p: that is the YES ask of the book.
#include <optional>
#include <string>
#include <vector>

#include "net/answer_json_fwd.h"
#include "trading/orderbook.h"

namespace vt::net {

struct KalshiBook {
  // Bids in dollars, best (highest) first; equal prices keep the answer's order.
  std::vector<Level> yes_bids;
  std::vector<Level> no_bids;
  // Levels dropped because their price or count is not finite (for the feed's log).
  std::size_t non_finite = 0;

  // The YES book: bids are the "yes" bids, asks the "no" bids at 1 - p, best first.
  // The timestamp and source are left for the caller.
  OrderbookSnapshot yes_book() const;
};

// The book of an answer. The book object is the first of "orderbook_fp", "orderbook"
// and the answer itself that is a JSON object holding a side ("yes_dollars",
// "no_dollars", "yes" or "no"). In it the dollar lists are read when either is there
// (a missing or null list being an empty side), the cent lists otherwise. A level is an
// array whose first two elements are the price and the count: in dollars a JSON number
// or a decimal string, in cents a JSON number (divided by 100); further elements are
// ignored. A level is kept when both are finite, the price lies strictly between 0 and
// 1 dollar and the count is above 0.
//
// Nothing, with `error` set, when the answer holds neither form ("missing 'orderbook'
// in response") or a side is neither a list nor null: such an answer says nothing
// about the book, and is never an empty one.
std::optional<KalshiBook> read_kalshi_book(const AnswerJson& answer, std::string& error);

}  // namespace vt::net
