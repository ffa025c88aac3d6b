#pragma once
// Reading Robinhood answers: the executions of listed orders into Fill records, the
// paging of a listing, and crypto holdings into Position records.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/answer_json_fwd.h"

#include "exchanges/live/fill_pages.h"
#include "trading/types.h"

namespace vt::robinhood {

// A JSON number, or a string that is wholly a decimal number (no blanks, no words);
// 0.0 otherwise.
double number_member(const net::AnswerJson& obj, const char* key);

// A page of the order listing: its orders, and the link to the next page. An order's
// executions are read one by one, apart from the order (its parts, OrderExecutions): an
// order of very many executions is read whole, however long its entry in the listing.
extern const live::FillPageShape kOrderPage;

// One execution of a listed order, read alone (the order's own members may come after
// its executions): its timestamp, quantity and price read as numbers (the time 0.0 when
// it has none that reads; a price or quantity that does not read, 0.0). A compact record:
// an order may have a great many.
struct Execution {
  static constexpr uint32_t kAsKeyed = UINT32_MAX;
  double timestamp = 0.0;
  double price = 0.0;
  double size = 0.0;
  // Executions of the order before it that are no fill's (OrderExecutions), and whether the
  // venue wrote its time to the whole second (Fill::whole_second).
  uint32_t unreadable_before : 31 = 0;
  uint32_t whole_second : 1 = 0;
  // kAsKeyed when its time reads and the venue wrote its time, quantity and price as its
  // key writes them; else where the venue's texts of them are kept (OrderExecutions).
  uint32_t texts = kAsKeyed;
};
static_assert(sizeof(Execution) == 32);

// The executions of one listed order as the fill poll takes them, one at a time, before
// the order's other members are known: those stamped before `history_from` are history
// and left out (one without a time is never held back); those whose price or quantity is
// not a finite number above 0 are counted and left out.
class OrderExecutions {
 public:
  explicit OrderExecutions(double history_from) : history_from_(history_from) {}
  void take(const net::AnswerJson& execution);
  void clear() {
    kept_.clear();
    texts_.clear();
    spellings_.clear();
    respelled_ = false;
    unreadable_ = 0;
  }
  const std::vector<Execution>& kept() const { return kept_; }
  // Those that are no fill's after the last kept one (the others: Execution::unreadable_before).
  std::size_t unreadable_after() const { return unreadable_; }
  // What an execution is known by, whatever the spelling of the venue's texts:
  // "<time>:<quantity>@<price>", the time as format_iso_instant writes it (the venue's
  // text as it stands when it does not read as a time), the quantity and price as the
  // shortest text of their values (num::display). So "0.10000000" and "0.1", a time
  // ending "+00:00" and one ending "Z", give one key.
  std::string key(const Execution& x) const;
  // The key earlier versions of the connector gave it: the venue's texts as they stand,
  // "<time>:<quantity>@<price>" (a number as its shortest text). key(x) when the venue
  // wrote them as key writes them.
  std::string former_key(const Execution& x) const;
  // Whether the venue wrote some kept execution otherwise than its key does (only then
  // can a former key, or the count of repeats of one, differ from the key's).
  bool respelled() const { return respelled_; }

 private:
  // Where the venue's texts of an execution are kept in texts_: its former key, of which
  // the first `time` bytes are its time.
  struct Spelling {
    uint32_t at = 0, time = 0, size = 0;
    bool time_reads = false;  // its key writes the time it reads as (else the venue's text)
  };
  std::string_view former_text(const Spelling& s) const { return std::string_view(texts_).substr(s.at, s.size); }

  double history_from_;
  std::vector<Execution> kept_;
  // The venue's texts of the kept executions that need them (an order's listing holds
  // them all, so they stay within what one answer may hold).
  std::string texts_;
  std::vector<Spelling> spellings_;
  bool respelled_ = false;
  std::size_t unreadable_ = 0;  // since the last kept one
};

// The market and side an order was placed with.
struct OrderTerms {
  std::string market_id;
  OrderSide side = OrderSide::Buy;
  bool operator==(const OrderTerms&) const = default;
};

// What the fill poll reads of one listed order. Its executions (taken apart, as
// OrderExecutions) go into `poll` one by one, each while the poll has room for another
// fill (FillPoll::next_fill), a new fill when `first_seen` accepts it (asked last): the
// bound of new fills counts executions, and when it cuts an order's executions, the poll
// is cut there and the order's page is read again, whole, at the next poll, the
// de-duplicator dropping the executions this poll took. Those that are no fill's are
// counted unreadable. Each fill is made as it is offered, so an order of very many
// executions costs a compact record of each (Execution), not a Fill.
//
// Each fill is one execution, in the order listed, at the execution's own
// "effective_price" and "quantity", stamped with its "timestamp" (0.0 when it has none
// that reads), booked under the order's market and side: those `placed` gives for the
// order's id (an order the connector placed, whatever the listing says), else the
// listing's "symbol" (a non-empty string) and "side" ("buy" or "sell", in any case). An
// order whose market or side is neither placed nor readable gives no fill: counted
// unreadable, once, when it has executions to give. The fill id is the order's id and
// the execution's key (OrderExecutions::key): "<id>:<time>:<quantity>@<price>", so the
// same execution gets the same id on every poll, whatever the order of the list and the
// spelling of its numbers and time; a second execution of the order with the same key
// gets "#2" appended, a third "#3". An order without an id gives ids beginning
// "robinhood_fill:" and an empty order id. Where the listing spells an execution
// otherwise, its former id is the one earlier versions gave it: the order's id and its
// former key (OrderExecutions::former_key), "#2", "#3"... counted by former key, when
// that differs from its id.
struct ListedOrder {
  std::optional<double> updated;      // its "updated_at", when it reads
  std::optional<double> created;      // its "created_at", when it reads
  // Its id, when the venue will execute it no further (filled, canceled or failed) and
  // every execution of it was read.
  std::optional<std::string> closed;
  // With `closed`, why the venue ended it short of filled: "canceled at the venue"
  // (state canceled) or "failed at the venue" (state failed); null when it filled.
  const char* end_reason = nullptr;
  // The listing gives another market or side than the order was placed with (or none
  // that reads), and some fill of it was new: those fills went under the placed ones.
  bool listed_otherwise = false;
};
ListedOrder read_listed_order(const net::AnswerJson& order, const OrderExecutions& executions, live::FillPoll& poll,
                              const std::function<std::optional<OrderTerms>(const std::string&)>& placed,
                              const std::function<bool(const Fill&)>& first_seen);

// What a listing says of its next page: `more` when "next" names one, and the value of
// its "cursor" query parameter, escapes undone, when it has a non-empty one. The
// connector asks its own base URL for that cursor (escaped again) and never follows the
// URL the venue gives.
struct NextPage {
  bool more = false;
  std::optional<std::string> cursor;
};
NextPage next_page(const net::AnswerJson& answer);

// One Position per element of "results", in order, leaving out sizes of 0, under the
// market `market_of` names for its "asset_code". A "total_quantity" or "average_cost" that
// is there but no number (NaN, infinite, garbage text) reads as NaN, for the engine to
// refuse the listing. A holding that cannot be read whole refuses the listing
// (live::position_row_unreadable, rows counted on page `page`): its "total_quantity"
// missing, null or of another kind than a number or a string, or, for a size other than
// 0, no "asset_code" that is a non-empty string. The venue documents no cost of a holding: one listed without an
// "average_cost" (or with 0) has no listed cost (Position::cost_listed false, entry
// price 0). An "average_cost" below 0 or from kMaxHoldingCost on is no cost of a
// holding: the listing is refused, EngineError::Exchange "robinhood listed an
// implausible position for market <market>: <why>" (the market quoted within
// net::body_excerpt's bound). A "total_quantity" below 0 is kept: the engine refuses it,
// since a crypto account cannot be short (Exchange::shorts_allowed).
std::vector<Position> parse_holdings(const net::AnswerJson& answer,
                                     const std::function<std::string(const std::string&)>& market_of, int page = 0);
// A unit's cost no coin comes near: beyond the engine's bound on a whole position's
// notional, whatever the size.
inline constexpr double kMaxHoldingCost = 1e12;

}  // namespace vt::robinhood
