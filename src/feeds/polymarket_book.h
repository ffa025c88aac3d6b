#pragma once
// Reading the messages of the Polymarket market channel: order-book levels, and
// the best prices a message gives by its shape.
#include <optional>
#include <string>
#include <vector>

#include "net/answer_json.h"

#include "trading/orderbook.h"

namespace vt::feeds {

// A JSON number, or a string that reads whole as a decimal number; nothing otherwise.
std::optional<double> polymarket_number(const net::AnswerJson& v);

// One level: the "price" and "size" members of an object, or the first two
// elements of an array; nothing when there is no price or it is not above 0.
std::optional<Level> parse_book_level(const net::AnswerJson& element);

// The levels of the member `side` ("bids" or "asks"), sorted by price (stably:
// bids from the highest down, asks from the lowest up); empty when absent.
std::vector<Level> parse_book_side(const net::AnswerJson& message, const char* side);

// What one message says of the book of `asset`.
struct PolymarketUpdate {
  std::vector<Level> bids, asks;         // the levels, when the message has any
  double best_bid = 0.0, best_ask = 0.0;
  std::optional<double> direct_price;    // the message's "price" (or "last_trade_price")
};
PolymarketUpdate read_polymarket_message(const net::AnswerJson& message, const std::string& asset);

}  // namespace vt::feeds
