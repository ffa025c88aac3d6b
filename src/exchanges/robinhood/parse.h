#pragma once
// Reading Robinhood answers: the executions of listed orders into Fill records, the
// paging of a listing, and crypto holdings into Position records.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/live/fill_pages.h"
#include "trading/types.h"

namespace vt::robinhood {

// A JSON number, or a string that is wholly a decimal number (no blanks, no words);
// 0.0 otherwise.
double number_member(const net::AnswerJson& obj, const char* key);

// One Fill per element of the order's "executions", in order, at the execution's own
// "effective_price" and "quantity", stamped with its "timestamp" (0.0 when it has none
// that reads). The fill id is the order's id, the execution's timestamp, quantity and
// price as the venue writes them ("<id>:<timestamp>:<quantity>@<price>"), so the same
// execution gets the same id on every poll whatever the order of the list; a second
// identical execution of the order gets "#2" appended, a third "#3". An order without
// an id gives ids beginning "robinhood_fill:" and an empty order id.
std::vector<Fill> order_executions(const net::AnswerJson& order);

// One execution of a listed order (an element of order_executions) as the fill poll
// takes it: history when it is stamped before `history_from` (one without a time is
// never held back); unreadable unless its price and quantity are finite numbers above 0;
// else a new fill when `first_seen` accepts its id (asked last), passed over when not.
live::EntryFill execution_entry(Fill execution, double history_from,
                                const std::function<bool(const std::string&)>& first_seen);

// What the fill poll reads of one listed order. Its executions go into `poll` one by one
// (execution_entry), each while the poll has room for another fill (FillPoll::next_fill):
// the bound of new fills counts executions, and when it cuts an order's executions, the
// poll is cut there and the order's page is read again, whole, at the next poll, the
// de-duplicator dropping the executions this poll took.
struct ListedOrder {
  std::optional<double> updated;      // its "updated_at", when it reads
  // Its id, when the venue will execute it no further (filled, canceled or failed) and
  // every execution of it was read.
  std::optional<std::string> closed;
};
ListedOrder read_listed_order(const net::AnswerJson& order, double history_from, live::FillPoll& poll,
                              const std::function<bool(const std::string&)>& first_seen);

// What a listing says of its next page: `more` when "next" names one, and the value of
// its "cursor" query parameter, escapes undone, when it has a non-empty one. The
// connector asks its own base URL for that cursor (escaped again) and never follows the
// URL the venue gives.
struct NextPage {
  bool more = false;
  std::optional<std::string> cursor;
};
NextPage next_page(const net::AnswerJson& answer);

// One Position per element of "results", in order, leaving out sizes of 0 (or none),
// under the market `market_of` names for its "asset_code" (an element without one
// keeps an empty market id). A "total_quantity" or "average_cost" that is there but no
// number (NaN, infinite, garbage text) reads as NaN, for the engine to refuse the
// listing.
std::vector<Position> parse_holdings(const net::AnswerJson& answer,
                                     const std::function<std::string(const std::string&)>& market_of);

}  // namespace vt::robinhood
