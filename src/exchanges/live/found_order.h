#pragma once
// Reading the venue's row of an order that a look-up found (Exchange::lookup_unanswered):
// an order whose placement got no answer, sought by the client order id it went out with.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/exchange.h"

namespace vt::live {

// How far from the time the engine made an order whose answer never came a look-up that
// searches the venue's orders by the time they were placed reaches, each way: the clocks'
// difference and the submission's retries stay well within it.
inline constexpr double kLookupSpanSecs = 3600.0;

// Where a venue's order row says what the look-up needs, and what its states mean.
struct FoundOrderShape {
  const char* venue;   // "coinbase": the connector's name, which begins the refusals
  const char* id;      // the member of the venue's order id
  const char* state;   // the member of the order's state
  const char* filled;  // the member of what it filled so far
  std::vector<std::string_view> open;  // the states in which it rests (or is on its way to)
  std::vector<std::pair<std::string_view, const char*>> ended;  // a state it ended in, and why
};

// The order `row` names: its id (a non-empty string), open in a state of `shape.open`,
// ended for a state of `shape.ended` (with that reason), and what it filled (a number or
// a decimal string; 0 when the row names none). Throws EngineError::Exchange "<venue>:
// order look-up: <why>: <the row's excerpt>" for a row without an id, with a filled
// amount that is no number of 0 or more, or in any other state: the row says nothing
// certain, so the order stays of unknown outcome.
UnansweredLookup read_found_order(const net::AnswerJson& row, const FoundOrderShape& shape);

// What the venue's row of the order `order` (its answer to a look-up of the order by its
// venue id) says it filled in all: the row must name the order's id, in a state `shape`
// knows (read_found_order), and its filled amount; a row without that amount may say it
// by `percent` (when given: the share of the order's size filled, in percent, read
// against the engine's size of it). Throws EngineError::Exchange "<venue>: order look-up:
// <why>: <the row's excerpt>" when the row says nothing certain.
double read_order_filled(const net::AnswerJson& row, const FoundOrderShape& shape, const Order& order,
                         const char* percent = nullptr);

// The time filters of a listing searched for the order the engine sent as `order`: the
// venue lists an order under the time it took it, after the engine made it (less the
// clocks' difference) and within the retries of its submission. "&<from>=<time>" with
// the time kLookupSpanSecs before the engine made it, and "&<until>=<time>" as long
// after, when that has passed (ISO times, escaped for a query).
std::string lookup_span_query(const Order& order, const char* from, const char* until);

// The search of a listing, page after page, for the order the engine sent as `order`, by
// the client order id it went out with (each row's member `client_id`); the row that
// names it is read by `shape` (read_found_order).
class ClientIdSearch {
 public:
  ClientIdSearch(const Order& order, const char* client_id, const FoundOrderShape& shape)
      : order_(order), client_id_(client_id), shape_(shape) {}
  // The rows of one page (a JSON array): false once one of them named the order.
  bool take(const net::AnswerJson& rows);
  // What the search says of the order: found (as its row reads), or, the listing read to
  // its end (`cut_short` empty), held nowhere. Throws EngineError::Exchange with the row's
  // refusal (read_found_order) or, when the listing ended short without naming it, with
  // `cut_short`: the venue said nothing certain.
  UnansweredLookup result(const std::optional<std::string>& cut_short) const;

 private:
  const Order& order_;
  const char* client_id_;
  const FoundOrderShape& shape_;
  std::optional<UnansweredLookup> found_;
  std::optional<std::string> uncertain_;
};

}  // namespace vt::live
