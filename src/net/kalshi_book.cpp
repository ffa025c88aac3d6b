/*
 * Turns a venue's order book answer into two lists of bids, yes and no, and derives a two-sided
 * yes book from them. The reader finds the object holding the sides, settles on dollars or cents
 * for the whole book, then converts, filters and sorts each side. Prices end up strictly between 0
 * and 1 in either unit. Unusable levels are dropped, while a side of the wrong type fails the
 * whole read.
 */
#include "net/kalshi_book.h"

#include <algorithm>
#include <cmath>

#include "net/venue_json.h"

namespace vt::net {

namespace {

constexpr const char* kDollarSides[] = {"yes_dollars", "no_dollars"};
constexpr const char* kCentSides[] = {"yes", "no"};

bool holds_a_side(const AnswerJson& book) {
  if (!book.is_object()) return false;
  for (const char* name : {"yes_dollars", "no_dollars", "yes", "no"})
    if (member(book, name)) return true;
  return false;
}

// The object the sides are read from, or null.
const AnswerJson* book_object(const AnswerJson& answer) {
  // A wrapper without any side is passed over, so the next name or the bare answer can still
  // serve.
  for (const char* name : {"orderbook_fp", "orderbook"})
    if (const AnswerJson* b = member(answer, name); b && holds_a_side(*b)) return b;
  return holds_a_side(answer) ? &answer : nullptr;
}

// One level, or nothing; counts a level dropped for a value that is not finite.
std::optional<Level> level_of(const AnswerJson& e, bool dollars, std::size_t& non_finite) {
  if (!e.is_array() || e.size() < 2) return std::nullopt;
  std::optional<double> price, count;
  if (dollars) {
    price = number_of(&e[0], num::FloatText{});
    count = number_of(&e[1], num::FloatText{});
  } else if (e[0].is_number() && e[1].is_number()) {
    // Cents become dollars: 42 gives 0.42.
    price = e[0].get<double>() / 100.0;
    count = e[1].get<double>();
  }
  if (!price || !count) return std::nullopt;
  // Must precede the range test, which would drop a NaN uncounted.
  if (!std::isfinite(*price) || !std::isfinite(*count)) {
    ++non_finite;
    return std::nullopt;
  }
  if (!(*price > 0.0 && *price < 1.0) || !(*count > 0.0)) return std::nullopt;
  return Level{*price, *count};
}

// The levels of one side, best first; false when the member is neither a list nor null.
bool read_side(const AnswerJson& book, const char* name, bool dollars, std::vector<Level>& out,
               std::size_t& non_finite) {
  const AnswerJson* levels = member(book, name);
  if (!levels || levels->is_null()) return true;
  if (!levels->is_array()) return false;
  for (const AnswerJson& e : *levels)
    if (std::optional<Level> l = level_of(e, dollars, non_finite)) out.push_back(*l);
  // Levels of equal price keep the venue's order and are not merged.
  std::stable_sort(out.begin(), out.end(), [](const Level& a, const Level& b) { return a.first > b.first; });
  return true;
}

}  // namespace

OrderbookSnapshot KalshiBook::yes_book() const {
  OrderbookSnapshot b;
  b.bids = yes_bids;
  b.asks.reserve(no_bids.size());
  // A bid of 0.40 for no is an offer of yes at 0.60, for the same count.
  for (const Level& l : no_bids) b.asks.emplace_back(1.0 - l.first, l.second);
  std::stable_sort(b.asks.begin(), b.asks.end(), [](const Level& a, const Level& c) { return a.first < c.first; });
  return b;
}

std::optional<KalshiBook> read_kalshi_book(const AnswerJson& answer, std::string& error) {
  const AnswerJson* book = book_object(answer);
  if (!book) {
    error = "missing 'orderbook' in response";
    return std::nullopt;
  }
  // One dollar member decides for both sides; cent members are then ignored.
  const bool dollars = member(*book, "yes_dollars") || member(*book, "no_dollars");
  const auto& sides = dollars ? kDollarSides : kCentSides;
  KalshiBook out;
  for (int i = 0; i < 2; ++i) {
    if (!read_side(*book, sides[i], dollars, i == 0 ? out.yes_bids : out.no_bids, out.non_finite)) {
      error = std::string("'") + sides[i] + "' of the orderbook is not a list";
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace vt::net
