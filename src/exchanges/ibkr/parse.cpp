/*
 * Turns the gateway's JSON answers into the engine's values: trades into fills, portfolio pages
 * into positions, order rows into open and ended orders, and a cancel's answer into a verdict. A
 * trade passes from parse_trades through trade_entry, which filters it, to trade_fill, which maps
 * its members; traded_order uses the same mapping to add up one order's fills. No state is held
 * here between calls: what was seen or placed before comes in through the callbacks. Readers of a
 * list tell an unreadable answer from an empty one where they return an optional, but parse_trades
 * and parse_positions give an empty vector for both.
 */
#include "exchanges/ibkr/parse.h"

#include <cmath>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/ibkr/config.h"
#include "exchanges/ibkr/orders.h"
#include "exchanges/live/content_id.h"
#include "exchanges/live/frame.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numtext.h"

namespace vt::ibkr {

using net::AnswerJson;

namespace {

using net::first_member;
using net::member;

// Takes any char value, including negative ones, which std::isspace does not accept, and does not
// depend on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> digits(std::string_view s) {
  // Eighteen digits reach at most 999999999999999999, which fits int64_t, so the sum below cannot
  // overflow. Signs are refused as non-digits, while leading zeros are fine: "09" gives 9.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// By this rule 2000 and 2024 are leap years and 1900 is not.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The leap years from year 1 up to, not including, `y` (y >= 1).
int64_t leaps_before(int64_t y) { return (y - 1) / 4 - (y - 1) / 100 + (y - 1) / 400; }

// "conid": a non-negative JSON integer in decimal, text unchanged, else empty.
std::string conid_text(const AnswerJson& obj) {
  const AnswerJson* v = member(obj, "conid");
  if (!v) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::to_string(v->get<int64_t>());
  return {};
}

}  // namespace

// Reads "YYYYMMDD-H:M:S" as seconds since the epoch, with no time zone applied.
// "20231211-18:00:49" has 365 * 53 + 13 = 19358 days for the whole years, 334 for January to
// November and 10 for the days before the 11th: 19702 days, or 1702252800 seconds, plus 64849 for
// the clock gives 1702317649.
std::optional<double> parse_trade_time(std::string_view text) {
  std::string_view t = trim(text);
  size_t dash = t.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view date = t.substr(0, dash), clock = t.substr(dash + 1);
  if (date.size() != 8) return std::nullopt;
  auto year = digits(date.substr(0, 4)), month = digits(date.substr(4, 2)), day = digits(date.substr(6, 2));
  if (!year || !month || !day) return std::nullopt;
  std::optional<int64_t> hms[3];
  // The first two pieces must end at a colon and the third takes all that is left. So "18:00"
  // fails for want of a second colon, and "18:00:49.5" fails because the dot is no digit.
  for (int i = 0; i < 3; ++i) {
    size_t colon = clock.find(':');
    if (i < 2 && colon == std::string_view::npos) return std::nullopt;
    std::string_view piece = i < 2 ? clock.substr(0, colon) : clock;
    hms[i] = digits(piece);
    if (!hms[i]) return std::nullopt;
    if (i < 2) clock.remove_prefix(colon + 1);
  }
  int64_t hour = *hms[0], minute = *hms[1], second = *hms[2];
  // The month is used below as a bound into a table of twelve, so its range must be settled first.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || hour >= 24 || minute >= 60 || second >= 60)
    return std::nullopt;
  // The days of the whole years from 1970 to it (none before 1970), counted without
  // a walk through them: a trade's time costs the same whatever year it names.
  int64_t days = *year > 1970 ? 365 * (*year - 1970) + leaps_before(*year) - leaps_before(1970) : 0;
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Adds the months before the named one: for March 2024 that is 31 + 29 = 60 days.
  for (int m = 1; m < *month; ++m) days += (m == 2 && is_leap(*year)) ? 29 : kMonthDays[m - 1];
  days += *day - 1;
  return static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
}

std::optional<double> number_member(const AnswerJson& obj, const char* key, bool trim_text) {
  num::FloatText how = num::kPlainDecimal;
  how.trim = trim_text;
  return net::amount_of(member(obj, key), how);
}

// A finite multiplier above 0 in the row wins; otherwise the contract type decides, 100 for an
// option or an option on a future and 1 for the rest. The caller passes the type's keys because
// trades and positions name it differently.
double multiplier_of(const AnswerJson& obj, std::initializer_list<const char*> type_keys) {
  std::optional<double> m = number_member(obj, "multiplier");
  if (m && std::isfinite(*m) && *m > 0.0) return *m;
  const AnswerJson* type = first_member(obj, type_keys);
  if (net::string_is(type, "opt") || net::string_is(type, "fop")) return 100.0;
  return 1.0;
}

std::optional<std::string> execution_id(const AnswerJson& trade) {
  // An empty id counts as none, so trades without one get separate content ids instead of all
  // sharing "".
  return net::nonempty_string(first_member(trade, {"execution_id", "executionId"}));
}

bool other_account(const AnswerJson& trade, const std::string& account_id) {
  const AnswerJson* acct = first_member(trade, {"account", "acctId", "acct"});
  // Only a text naming a different account excludes the trade; one that names no account is taken
  // as this account's.
  return acct && acct->is_string() && acct->get_ref<const std::string&>() != account_id;
}

namespace {

// A missing member and one that is neither text nor integer both become "", so callers need just
// one test for "no id".
std::string member_id(const AnswerJson* v) { return v ? json_id(*v).value_or(std::string()) : std::string(); }

}  // namespace

// Maps the members without judging them: a price or size that is missing becomes 0, which
// trade_entry then refuses.
Fill trade_fill(const AnswerJson& trade, const PlacedOrder& placed) {
  Fill f;
  const std::string ref = member_id(first_member(trade, {"order_ref", "orderRef"}));
  // The trade's own reference is used only if `placed` confirms it. With reference "A7" and
  // orderId 55, the fill belongs to "A7" when this connector placed it and to "55" otherwise. An
  // empty `placed` callback, as in traded_order, leads to the orderId.
  f.order_id = !ref.empty() && placed && placed(ref) ? ref : member_id(first_member(trade, {"orderId", "order_id"}));
  f.market_id = conid_text(trade);
  f.side = Side::Long;
  const AnswerJson* side = member(trade, "side");
  if (side && side->is_string()) {
    f.order_side = net::string_is(side, "b") || net::string_is(side, "buy") || net::string_is(side, "bot")
                       ? OrderSide::Buy
                       : OrderSide::Sell;
  } else {
    f.order_side = OrderSide::Buy;
  }
  f.price = number_member(trade, "price").value_or(0.0);
  f.size = number_member(trade, member(trade, "size") ? "size" : "shares").value_or(0.0);
  // The fee is booked as a positive cost whichever sign the commission carries.
  f.fee = std::fabs(number_member(trade, "commission", true).value_or(0.0));
  const AnswerJson* ms = member(trade, "trade_time_r");
  if (ms && ms->is_number()) {
    // Milliseconds to seconds, keeping the fraction: 1702317649500 becomes 1702317649.5.
    f.timestamp = ms->get<double>() / 1000.0;
  } else {
    // "20231211-18:00:49": to the second.
    f.timestamp = parse_trade_time(net::string_or_empty(first_member(trade, {"trade_time", "tradeTime"}))).value_or(0.0);
    // Tells users of the fill that the fraction of the second is unknown. A time that could not be
    // read is 0 here, and trade_entry does not treat 0 as history.
    f.whole_second = true;
  }
  f.token_id = std::nullopt;
  f.exchange = kName;
  f.is_maker = false;
  f.multiplier = multiplier_of(trade, {"sec_type", "secType"});
  return f;
}

std::string trade_content(const AnswerJson& trade, const Fill& fill) {
  std::string account = net::string_or_empty(first_member(trade, {"account", "acctId", "acct"}));
  // Taken from the row and not from fill.order_id, which depends on what `placed` answers at the
  // moment; the same trade has to give the same text at each poll.
  const std::string listed_order = member_id(first_member(trade, {"order_ref", "orderRef", "orderId", "order_id"}));
  // The separator \x1f keeps neighbouring fields apart, so "12" followed by "3" differs from "1"
  // followed by "23".
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", account, fill.market_id, listed_order,
                     fill.order_side == OrderSide::Buy ? "B" : "S", num::debug(fill.size), num::debug(fill.price),
                     num::debug(fill.timestamp));
}

// Decides one trade row: passed over, bad, or a fill. The order of the steps matters: `first_seen`
// is asked last, so rows of another account, unreadable rows and history never put an id to it.
live::EntryFill trade_entry(const AnswerJson& trade, const std::string& account_id, double history_mark,
                            live::ContentIds& synthetic, const std::function<bool(const std::string&)>& first_seen,
                            const PlacedOrder& placed) {
  if (other_account(trade, account_id)) return live::EntryFill::passed();
  Fill f = trade_fill(trade, placed);
  if (!(std::isfinite(f.price) && f.price > 0.0 && std::isfinite(f.size) && f.size > 0.0))
    return live::EntryFill::bad("price or size is not a finite number above 0");
  // An execution from before the connector started is history, not a new fill.
  if (f.timestamp > 0.0 && f.timestamp < history_mark) return live::EntryFill::passed();
  std::optional<std::string> exec = execution_id(trade);
  // Without an execution id, the id is made from the trade's content, so it can be recognised when
  // the same trade is listed again.
  f.fill_id = exec ? *exec : synthetic.next(trade_content(trade, f));
  if (!first_seen(f.fill_id)) return live::EntryFill::passed();
  return live::EntryFill::of(std::move(f));
}

std::vector<Fill> parse_trades(const AnswerJson& answer, const std::string& account_id, double history_mark,
                               const std::function<bool(const std::string&)>& first_seen, const PlacedOrder& placed) {
  std::vector<Fill> fills;
  if (!answer.is_array()) return fills;
  // One generator serves all rows of this answer and starts afresh with the next answer. Rows that
  // trade_entry calls bad are left out here just like those it passes over.
  live::ContentIds synthetic("ibkr_fill_");
  for (const AnswerJson& trade : answer)
    if (auto f = trade_entry(trade, account_id, history_mark, synthetic, first_seen, placed).fill) fills.push_back(std::move(*f));
  return fills;
}

// `first_row` is the number of rows on the pages before this one, so an error names the row's
// place in the whole listing: the third row of a page starting at 100 is reported as 102.
std::vector<Position> parse_positions(const AnswerJson& page, std::size_t first_row) {
  std::vector<Position> out;
  if (!page.is_array()) return out;
  std::size_t row = first_row;
  for (const AnswerJson& p : page) {
    // Counted before any row is skipped, so flat positions do not shift the numbers.
    const std::size_t at = row++;
    // A row that does not say how much of which contract it holds cannot be booked, and
    // left out it would say the account holds none: the listing is refused whole.
    const AnswerJson* held = member(p, "position");
    if (!held || held->is_null()) throw live::position_row_unreadable(kName, at, "no size (position)", net::compact(p));
    Position pos;
    pos.market_id = conid_text(p);
    pos.side = Side::Long;
    // A size or cost that is there but does not read stays NaN: the engine refuses
    // the listing holding it rather than lose the position.
    pos.size = net::amount_or_nan(held, num::kPlainDecimal).value_or(std::numeric_limits<double>::quiet_NaN());
    // A flat position is dropped before its contract id is looked at, so a zero row naming no
    // contract does not fail the listing. NaN is not equal to 0 and goes on to be listed.
    if (pos.size == 0.0) continue;
    if (pos.market_id.empty())
      throw live::position_row_unreadable(kName, at, "no contract id (conid)", net::compact(p));
    // Must be set before the entry price, which may divide by it.
    pos.multiplier = multiplier_of(p, {"assetClass", "sec_type", "secType"});
    std::optional<double> avg = number_member(p, "avgPrice");
    // avgPrice is per unit and used as it is when above 0; avgCost includes the multiplier, so an
    // avgCost of 250 at multiplier 100 gives an entry price of 2.5. An avgCost that is there but
    // does not read stays NaN.
    pos.avg_entry_price =
        avg && std::isfinite(*avg) && *avg > 0.0
            ? *avg
            : net::amount_or_nan(member(p, "avgCost"), num::kPlainDecimal).value_or(0.0) / pos.multiplier;
    // Neither member: the listing gives no cost for it.
    pos.cost_listed = (member(p, "avgPrice") && !member(p, "avgPrice")->is_null()) ||
                      (member(p, "avgCost") && !member(p, "avgCost")->is_null());
    pos.realized_pnl = 0.0;
    const std::optional<double> unrealized = number_member(p, "unrealizedPnl");
    pos.unrealized_pnl = unrealized.value_or(0.0);
    // Separates a listed profit of exactly 0 from a row that gives none, since both store 0 above.
    pos.mark_listed = unrealized.has_value();
    pos.token_id = std::nullopt;
    pos.exchange = kName;
    out.push_back(std::move(pos));
  }
  return out;
}

// Accepts the rows under "orders" or as a bare array. Null means the answer is no order list,
// which differs from a list without rows; the pointer leads into `answer`.
const AnswerJson* order_rows(const AnswerJson& answer) {
  const AnswerJson* list = nullptr;
  if (answer.is_object()) list = member(answer, "orders");
  else if (answer.is_array()) list = &answer;
  return list && list->is_array() ? list : nullptr;
}

// Gives nothing for a row of another account or one without a readable id; the caller skips both.
std::optional<ListedOrder> read_listed_order(const AnswerJson& o, const std::string& account_id) {
  const AnswerJson* acct = first_member(o, {"acctId", "acct"});
  if (acct && acct->is_string() && acct->get_ref<const std::string&>() != account_id) return std::nullopt;
  const AnswerJson* id = first_member(o, {"orderId", "order_id"});
  std::optional<std::string> text = id ? json_id(*id) : std::nullopt;
  if (!text) return std::nullopt;
  ListedOrder out;
  out.order_id = std::move(*text);
  out.market = conid_text(o);
  out.order_ref = member_id(member(o, "order_ref"));
  // The gateway lists the orders that ended too.
  const std::string status = net::string_or_empty(member(o, "status"));
  if (status == "Cancelled" || status == "ApiCancelled") out.reason = "canceled at the venue";
  else if (status == "Inactive") out.reason = "inactive at the venue";
  // A filled order has ended without a reason text. Any status not named here, or none at all,
  // leaves the order open, so it still counts among those to cancel.
  out.ended = out.reason || status == "Filled";
  out.filled = number_member(o, "filledQuantity");
  // A count that is not finite is treated as not given, so no one compares fills against NaN.
  if (out.filled && !std::isfinite(*out.filled)) out.filled.reset();
  return out;
}

std::optional<OrderListing> read_order_listing(const AnswerJson& answer, const std::string& account_id) {
  const AnswerJson* list = order_rows(answer);
  if (!list) return std::nullopt;
  OrderListing out;
  for (const AnswerJson& row : *list) {
    std::optional<ListedOrder> o = read_listed_order(row, account_id);
    if (!o) continue;
    // An ended order keeps its reason and filled amount, an open one its contract, since that is
    // what each list's entries hold.
    if (o->ended) out.ended.push_back(ListedEnd{std::move(o->order_id), o->reason, o->filled});
    else out.open.push_back(OrderRef{std::move(o->order_id), std::move(o->market)});
  }
  return out;
}

std::optional<std::vector<std::string>> listed_open_order_ids(const AnswerJson& answer, const std::string& account_id) {
  std::optional<OrderListing> listing = read_order_listing(answer, account_id);
  // Passes "unreadable" on as nothing, so it is not mistaken for an account with no open orders.
  if (!listing) return std::nullopt;
  std::vector<std::string> ids;
  for (OrderRef& o : listing->open) ids.push_back(std::move(o.id));
  return ids;
}

bool listing_gathering(const AnswerJson& answer) {
  const AnswerJson* snapshot = member(answer, "snapshot");
  // Only an explicit false means the list is still being gathered; a missing or non-boolean
  // "snapshot" does not.
  return snapshot && snapshot->is_boolean() && !snapshot->get<bool>();
}

// Adds up what the trades carrying `client_id` filled, and finds the order id they name.
// Executions of 3 and 4, the second listed twice under one execution id, give 7.
std::optional<TradedOrder> traded_order(const AnswerJson& trades, const std::string& account_id,
                                        const std::string& client_id) {
  // An empty client id would match the trades without a reference, as member_id gives "" for
  // those.
  if (!trades.is_array() || client_id.empty()) return std::nullopt;
  std::optional<TradedOrder> out;
  std::unordered_set<std::string> executions;
  for (const AnswerJson& t : trades) {
    if (other_account(t, account_id) || member_id(first_member(t, {"order_ref", "orderRef"})) != client_id) continue;
    const std::string order_id = member_id(first_member(t, {"orderId", "order_id"}));
    // Trades naming two order ids, or none, cannot be tied to one order, so this throws instead of
    // returning a sum over several.
    if (order_id.empty() || (out && out->order_id != order_id))
      throw EngineError::exchange("ibkr: order look-up: the trades naming " + client_id +
                                  " name no single order id: " + net::body_excerpt(net::compact(t)));
    // Created at the first matching trade, so the order counts as found even if no size can be
    // added.
    if (!out) out = TradedOrder{order_id, 0.0};
    // A repeated execution is counted once; a trade without an execution id cannot be checked and
    // is counted each time.
    if (std::optional<std::string> exec = execution_id(t); exec && !executions.insert(*exec).second) continue;
    const Fill f = trade_fill(t);
    if (std::isfinite(f.size) && f.size > 0.0) out->filled += f.size;
  }
  return out;
}

bool says_order_gone(std::string_view text) {
  // Both spellings are sought as written, case included.
  return text.find("doesn't exist") != std::string_view::npos || text.find("does not exist") != std::string_view::npos;
}

CancelAnswer read_cancel_answer(long status, std::string_view body) {
  std::string error;
  const std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(body, error);
  // The error is examined before the status: a 404 whose error says the order doesn't exist is
  // Gone, and a 200 with any other error is Refused. An "error" of null counts as no error.
  const AnswerJson* refusal = answer ? member(*answer, "error") : nullptr;
  if (refusal && !refusal->is_null()) {
    return refusal->is_string() && says_order_gone(refusal->get_ref<const std::string&>()) ? CancelAnswer::Gone
                                                                                          : CancelAnswer::Refused;
  }
  // A 2xx says the cancel went through only with a JSON answer: an empty one is no answer
  // (the gateway's published clients refuse it as invalid JSON), and the order may rest.
  const bool success = status >= 200 && status < 300;
  return success && answer ? CancelAnswer::Canceled : CancelAnswer::Refused;
}

}  // namespace vt::ibkr
