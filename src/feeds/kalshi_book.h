#pragma once
// Reading the order book that the Kalshi trade API answers with.
#include <string_view>
#include <vector>

#include "net/answer_json.h"

#include "trading/orderbook.h"

namespace vt::feeds {

// Which side of the answer a level list is; the "no" side keeps only levels
// that make a "yes" ask inside the book's range.
enum class KalshiSide { Yes, No };

// The levels of one side ("yes" or "no") of a book object, in dollars, sorted by
// price from the highest down (equal prices keep the answer's order). A level is
// an array [cents, quantity]; levels of another shape, of 0 cents or less, and
// "no" levels outside 1 to 99 cents are dropped.
std::vector<Level> parse_kalshi_side(const net::AnswerJson& book, KalshiSide side);

}  // namespace vt::feeds
