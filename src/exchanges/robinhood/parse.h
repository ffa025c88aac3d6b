#pragma once
// Reading Robinhood answers: filled orders into Fill records, crypto holdings into
// Position records.
#include <functional>
#include <string>
#include <vector>

#include "net/answer_json_fwd.h"

#include "trading/types.h"

namespace vt::robinhood {

// A JSON number, or a string that is wholly a decimal number (no blanks, no words);
// 0.0 otherwise.
double number_member(const net::AnswerJson& obj, const char* key);

// One filled order as a Fill; its fill id is left empty.
Fill order_fill(const net::AnswerJson& order);

// The new fills of a filled-orders answer, in the order of "results": orders with a
// finite price and size above 0, not created before `history_mark` when their time is
// known, whose fill id (the order's "id", or one made from its content when it has
// none) `first_seen` accepts (asked once per such order).
std::vector<Fill> parse_filled_orders(const net::AnswerJson& answer, double history_mark,
                                      const std::function<bool(const std::string&)>& first_seen);

// One Position per element of "results", in order, leaving out sizes of 0 (or none).
// A "total_quantity" or "average_cost" that is there but no number (NaN, infinite,
// garbage text) reads as NaN, for the engine to refuse the listing.
std::vector<Position> parse_holdings(const net::AnswerJson& answer);

}  // namespace vt::robinhood
