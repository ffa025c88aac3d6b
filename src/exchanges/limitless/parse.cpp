/*
 * Turns the venue's JSON answers into engine values without sending anything itself: trades into
 * fills, holdings into positions, a market's order rows into the fate of one order, and profile
 * and market records into order terms. Trades pass one at a time through trade_entry, which shares
 * the newest time, the content ids and the caller's duplicate test across a page. How strictly an
 * answer is read depends on what a gap would cost. A bad trade is left out alone, while a position
 * row that cannot be read refuses the whole listing, and an order row that matches but is unclear
 * throws instead of counting as not listed.
 */
#include "exchanges/limitless/parse.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/frame.h"
#include "net/http.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/numparse.h"
#include "util/unicase.h"

namespace vt::limitless {

using json = net::AnswerJson;

namespace {
using net::first_member;

std::optional<std::string> nonempty_text(const json& record, std::initializer_list<const char*> keys) {
  return net::nonempty_string(first_member(record, keys));
}

std::optional<std::string> text(const json& record, std::initializer_list<const char*> keys) {
  return net::string_of(first_member(record, keys));
}

// The body may be the list itself or an object holding it under `member`. Null means neither, and
// callers differ on it: parse_trades and user_order_ids return nothing, while find_user_order and
// unknown_order_traded throw.
const json* list_of(const json& body, const char* member) {
  if (body.is_array()) return &body;
  const json* v = first_member(body, {member});
  return v && v->is_array() ? v : nullptr;
}

// The outcome an entry names by its "outcomeIndex": 0 Yes, 1 No; nothing otherwise.
std::optional<Side> outcome_of(const json& entry) {
  const std::optional<uint64_t> index = net::count_of(first_member(entry, {"outcomeIndex"}));
  // An index of 2 or more gives nothing instead of a guessed side; a trade then falls back to its
  // order's side, and an AMM position row is refused.
  if (!index || *index > 1) return std::nullopt;
  return *index == 0 ? Side::Yes : Side::No;
}

}  // namespace

// The 0 for a missing number has two effects in trade_entry: a missing fee books as no fee, but a
// missing price or size fails the "above 0" test and makes the entry bad.
double number_or_zero(const json& record, std::initializer_list<const char*> keys) {
  return net::amount_of(first_member(record, keys), {}).value_or(0.0);
}

// Keys are tried in this order, and one whose value reads neither as a number nor as an ISO time
// gives way to the next. `whole_second` is written only when a time is returned, so the caller
// must set it beforehand.
std::optional<double> trade_time(const json& record, bool* whole_second) {
  for (const char* key : {"matchTime", "timestamp", "blockTimestamp", "createdAt"}) {
    const json* v = first_member(record, {key});
    if (!v) continue;
    std::optional<double> t = net::amount_of(v, {});
    // Seconds written whole name their second; a time of milliseconds names its millisecond.
    if (t && std::isfinite(*t)) {
      // The size of the number tells its unit: 1700000000 is below 1e11 and stays as seconds,
      // while 1700000000000 is taken as milliseconds and becomes 1700000000. As seconds, 1e11 lies
      // thousands of years ahead; as milliseconds, it falls in 1973.
      if (whole_second) *whole_second = *t < 1e11 && net::whole_second_of(v);
      return *t >= 1e11 ? *t / 1000.0 : *t;
    }
    if (std::optional<double> iso = net::iso_time_of(v)) {
      if (whole_second) *whole_second = net::whole_second_of(v);
      return iso;
    }
  }
  return std::nullopt;
}

// An unreadable time and a true 0 look the same here; code that must tell them apart, as
// trade_entry does, calls trade_time.
double trade_seconds(const json& record) { return trade_time(record).value_or(0.0); }

const live::FillPageShape kTradeList{{"trades"}, true, {}};

// The order of steps matters: age first, then the duplicate test, then the newest time, and only
// then price and size. A bad entry has therefore already been shown to `first_seen` and may
// already have raised `newest`.
live::EntryFill trade_entry(const json& record, double mark, double& newest, live::ContentIds& content_ids,
                            const std::function<bool(const std::string&)>& first_seen,
                            const std::function<std::optional<Side>(const std::string&)>& side_of) {
  // A trade whose time does not read is never older than the mark: it is booked (once,
  // by its id) at its receive time.
  bool whole_second = false;
  const std::optional<double> time = trade_time(record, &whole_second);
  const double t = time.value_or(0.0);
  // The window reaches back kTradeOverlapSecs before the mark so that a trade listed late is still
  // picked up; `first_seen` then drops those of the overlap already taken. A trade exactly on the
  // edge is kept.
  if (time && mark - kTradeOverlapSecs > t) return live::EntryFill::passed();
  auto trade_id = nonempty_text(record, {"tradeId", "tradeID", "id"});
  // A trade without an id is named from its own record's text, through the ContentIds object the
  // caller carries across the page.
  std::string fill_id = trade_id ? *trade_id : content_ids.next(live::record_text(record));
  if (!first_seen(fill_id)) return live::EntryFill::passed();
  std::string order_id = nonempty_text(record, {"orderId", "orderID"}).value_or("");
  std::string market_id = nonempty_text(record, {"slug", "asset_id", "tokenID"}).value_or("");
  double price = number_or_zero(record, {"price"});
  double size = number_or_zero(record, {"size"});
  double fee = number_or_zero(record, {"fee"});
  // A time that did not read is 0 here, so it cannot move a mark of 0 or more.
  if (t > newest) newest = t;
  // Written as a negated "above 0" so that NaN, for which every comparison is false, is refused
  // too; infinity is caught by isfinite.
  if (!(size > 0.0 && std::isfinite(size)) || !(price > 0.0 && std::isfinite(price)))
    return live::EntryFill::bad("price or size is not a finite number above 0");
  OrderSide order_side = net::order_side_of(first_member(record, {"side"}));
  const json* maker = first_member(record, {"isMaker", "is_maker"});
  // Only a JSON `true` makes a maker fill; a missing flag, a number or a text counts as taker.
  bool is_maker = maker && maker->is_boolean() && maker->get<bool>();
  Fill f;
  // The outcome the trade itself names wins. Otherwise the side remembered for its order is used,
  // or Yes when there is none, and `Recorded` marks in both cases that the side did not come from
  // the trade.
  if (const std::optional<Side> named = outcome_of(record)) {
    f.side = *named;
  } else {
    f.side = side_of(order_id).value_or(Side::Yes);
    f.direction = FillDirection::Recorded;
  }
  f.fill_id = std::move(fill_id);
  // Moved out only now, since `side_of` above still needed the order id.
  f.order_id = std::move(order_id);
  f.market_id = std::move(market_id);
  f.order_side = order_side;
  f.price = price;
  f.size = size;
  f.fee = fee;
  f.timestamp = t;
  f.whole_second = whole_second;
  f.token_id = text(record, {"asset_id", "tokenID"});
  f.exchange = "limitless";
  f.is_maker = is_maker;
  f.multiplier = 1.0;
  return live::EntryFill::of(std::move(f));
}

// Each record is measured against the `mark` passed in, not against out.newest, which rises during
// the loop. Otherwise a page listed newest first could lose its older entries to its own first
// one. Entries passed over and bad ones are both left out without an error.
TradePoll parse_trades(const json& body, double mark, const std::function<bool(const std::string&)>& first_seen,
                       const std::function<std::optional<Side>(const std::string&)>& side_of) {
  TradePoll out;
  out.newest = mark;
  const json* trades = list_of(body, "trades");
  // With no list to read, the mark comes back unchanged, so the next poll covers the same span
  // again.
  if (!trades) return out;
  live::ContentIds content_ids("limitless_fill_");
  for (const json& record : *trades)
    if (auto f = trade_entry(record, mark, out.newest, content_ids, first_seen, side_of).fill)
      out.fills.push_back(std::move(*f));
  return out;
}

namespace {

[[noreturn]] void unreadable_positions(const std::string& why) {
  throw EngineError::exchange("limitless: position parse error: " + why);
}

// What one unit of an entry's amounts is worth: 10^-decimals of its market's collateral.
double amount_unit(const json& market, const std::string& slug) {
  const json* token = first_member(market, {"collateral", "collateralToken"});
  const json* decimals = token ? first_member(*token, {"decimals"}) : nullptr;
  // Decimals not named are taken as 6, whereas decimals that are named but unreadable or above 18
  // throw: a wrong power of ten would misstate the holding. With 6, an amount of 2500000 is 2.5
  // shares.
  if (!decimals) return 1e-6;
  std::optional<uint64_t> d = net::count_of(decimals);
  if (!d || *d > 18) unreadable_positions("the collateral of market '" + net::body_excerpt(slug) +
                         "' names no decimals from 0 to 18");
  return std::pow(10.0, -static_cast<double>(*d));
}

// An amount of an entry: NaN when it is there but no number; 0 when it is missing.
double amount_at(const json* v, double unit) {
  return net::amount_or_nan(v, {}).value_or(0.0) * unit;
}

Position outcome_position(const std::string& slug, Side side, double shares, double cost,
                          std::optional<std::string> token_id) {
  Position p;
  p.market_id = slug;
  p.side = side;
  p.size = shares;
  // Cost and shares carry the same unit, so 1300000 over 2000000 gives 0.65. A NaN cost is passed
  // on explicitly, since the `> 0.0` test alone would turn it into 0. The division needs nonzero
  // shares, which callers ensure by testing `holds` first.
  p.avg_entry_price = std::isnan(cost) ? cost : cost > 0.0 ? cost / shares : 0.0;
  p.token_id = std::move(token_id);
  p.exchange = "limitless";
  p.multiplier = 1.0;
  p.mark_listed = false;  // no price, no P&L
  return p;
}

// Whether an outcome's listed shares (in the smallest unit) are a holding: any but 0, a
// count that is no number (NaN) included, for the engine to refuse.
bool holds(const json* shares) { return amount_at(shares, 1.0) != 0.0; }

// A row read in part would drop the position it holds: the listing is refused whole.
[[noreturn]] void unreadable_row(std::size_t row, std::string_view what, const json& entry) {
  throw live::position_row_unreadable("limitless", row, what, net::compact(entry));
}

// An amount a row must name: a JSON number or text (text that is no number reads NaN);
// null for one missing, null or of another kind.
const json* amount_member(const json* parent, const char* key) {
  const json* v = parent ? first_member(*parent, {key}) : nullptr;
  return v && (v->is_number() || v->is_string()) ? v : nullptr;
}

// The market a row names ("market"."slug").
std::string row_slug(const json& entry, std::size_t row) {
  const json* market = first_member(entry, {"market"});
  const std::optional<std::string> slug = market ? nonempty_text(*market, {"slug"}) : std::nullopt;
  if (!slug) unreadable_row(row, "no market (market.slug)", entry);
  return *slug;
}

// One row yields up to two positions, one per outcome held. Both balances must be present even
// when one is zero, because a missing one cannot be told from an empty holding.
void read_clob_entry(const json& entry, std::size_t row, std::vector<Position>& out) {
  const std::string slug = row_slug(entry, row);
  const json* market = first_member(entry, {"market"});
  const json* balance = first_member(entry, {"tokensBalance"});
  const json* costs = first_member(entry, {"positions"});
  for (const auto& [key, side] : {std::pair{"yes", Side::Yes}, std::pair{"no", Side::No}}) {
    const json* shares_v = amount_member(balance, key);
    if (!shares_v) unreadable_row(row, fmt::format("no size (tokensBalance.{})", key), entry);
    // Skipped before the decimals are read, so a market with unreadable decimals refuses the
    // listing only if something is held there.
    if (!holds(shares_v)) continue;
    const double unit = amount_unit(*market, slug);
    const json* outcome = costs ? first_member(*costs, {key}) : nullptr;
    const json* tokens = first_member(*market, {"tokens"});
    // A missing cost does not refuse the row, unlike a missing balance: it reads as 0 and gives an
    // average entry price of 0.
    out.push_back(outcome_position(slug, side, amount_at(shares_v, unit),
                                   amount_at(outcome ? first_member(*outcome, {"cost"}) : nullptr, unit),
                                   tokens ? text(*tokens, {key}) : std::nullopt));
  }
}

void read_amm_entry(const json& entry, std::size_t row, std::vector<Position>& out) {
  const std::string slug = row_slug(entry, row);
  const json* shares_v = amount_member(&entry, "outcomeTokenAmount");
  if (!shares_v) unreadable_row(row, "no size (outcomeTokenAmount)", entry);
  const std::optional<Side> outcome = outcome_of(entry);
  // Tested before the amount, so a row without a valid outcome refuses the listing even when its
  // amount is 0.
  if (!outcome) unreadable_row(row, "no outcome (outcomeIndex 0 or 1)", entry);
  if (!holds(shares_v)) return;
  // The dereference relies on row_slug above, which throws when the row has no market.
  const double unit = amount_unit(*first_member(entry, {"market"}), slug);
  out.push_back(outcome_position(slug, *outcome, amount_at(shares_v, unit),
                                 amount_at(first_member(entry, {"collateralAmount"}), unit), std::nullopt));
}

}  // namespace

std::vector<Position> parse_positions(const json& body) {
  const json* clob = first_member(body, {"clob"});
  const json* amm = first_member(body, {"amm"});
  if (clob && !clob->is_array()) clob = nullptr;
  if (amm && !amm->is_array()) amm = nullptr;
  // One list may be absent, but not both: returning an empty result here would claim that the
  // account holds nothing.
  if (!clob && !amm) unreadable_positions("the listing has no \"clob\" or \"amm\" list");
  std::vector<Position> out;
  std::size_t row = 0;
  for (const auto& [list, read] : {std::pair{clob, &read_clob_entry}, std::pair{amm, &read_amm_entry}}) {
    if (!list) continue;
    for (const json& entry : *list) {
      // Rows are numbered from 1 across both lists, so after three "clob" entries the first "amm"
      // entry is reported as row 4.
      ++row;
      if (!entry.is_object()) unreadable_row(row, "not an object", entry);
      read(entry, row, out);
    }
  }
  return out;
}

// Three outcomes must stay distinct for the caller: a value when the order's row is found and
// clear, nullopt when no row matches, and a throw when the listing or the matching row cannot
// settle it.
std::optional<UnansweredLookup> find_user_order(const json& body, uint64_t salt, std::string_view signature,
                                                std::string_view slug) {
  auto uncertain = [&](std::string_view why) {
    return EngineError::exchange(fmt::format("limitless: order look-up in market '{}' failed: {}",
                                             net::body_excerpt(slug), why));
  };
  const json* rows = list_of(body, "orders");
  if (!rows) throw uncertain("no order list: " + net::body_excerpt(net::compact(body)));
  for (const json& row : *rows) {
    const json* s = first_member(row, {"salt"});
    std::optional<uint64_t> row_salt = net::count_of(s);
    // A salt may also come as text and is read under the owner id's rule: digits only, from 1 to
    // kMaxOwnerId. A salt that does not read compares unequal and the row is skipped.
    if (!row_salt && s && s->is_string()) row_salt = owner_id_text(s->get_ref<const std::string&>());
    if (row_salt != salt) continue;
    const std::optional<std::string> row_signature = net::string_of(first_member(row, {"signature"}));
    // The signature can only rule a row out: one that names no signature is accepted on its salt
    // alone. Letter case is ignored because hexadecimal digits may be written either way.
    if (row_signature && !ascii_iequals(*row_signature, ascii_lower(signature))) continue;
    const std::optional<std::string> id = nonempty_text(row, {"id", "orderId"});
    // The order is known to exist at this point, so nullopt would wrongly report it as not listed.
    if (!id) throw uncertain("the order's row names no id: " + net::body_excerpt(net::compact(row)));
    const std::string status = ascii_lower(net::string_or_empty(first_member(row, {"status"})));
    UnansweredLookup out;
    out.order_id = *id;
    // A partly filled order still has a remainder that can trade or be canceled, so it counts as
    // open.
    if (status == "live" || status == "open" || status == "partially_filled") {
      out.open = true;
    } else if (status == "matched" || status == "filled") {
      out.reason = "filled";
    } else if (status == "cancelled" || status == "canceled") {
      out.reason = "canceled at the venue";
    } else if (status == "expired") {
      out.reason = "expired at the venue";
    } else {
      // An unfamiliar status is not guessed at: taking it as ended could leave a live order
      // unattended, and taking it as open could hold on to a dead one.
      throw uncertain("the order's status is none the venue documents: " + net::body_excerpt(net::compact(row)));
    }
    return out;
  }
  return std::nullopt;
}

// Rows without an id are skipped, so the result can be shorter than the listing.
std::vector<std::string> user_order_ids(const json& body) {
  std::vector<std::string> ids;
  if (const json* rows = list_of(body, "orders"))
    for (const json& row : *rows)
      if (std::optional<std::string> id = nonempty_text(row, {"id", "orderId"})) ids.push_back(std::move(*id));
  return ids;
}

// Answers true in doubt: a trade in the market whose time does not read counts as recent, and one
// that names no order counts as unknown. `since` is in seconds, as trade_time returns, and a trade
// at exactly that time is included.
bool unknown_order_traded(const json& body, std::string_view slug, double since,
                          const std::function<bool(const std::string&)>& known) {
  const json* trades = list_of(body, "trades");
  if (!trades) throw EngineError::exchange("limitless: trade listing unreadable: " + net::body_excerpt(net::compact(body)));
  for (const json& t : *trades) {
    if (nonempty_text(t, {"slug", "asset_id", "tokenID"}) != std::optional<std::string>(std::string(slug))) continue;
    const std::optional<double> time = trade_time(t);
    if (time && *time < since) continue;
    const std::optional<std::string> order = nonempty_text(t, {"orderId", "orderID"});
    if (!order || !known(*order)) return true;
  }
  return false;
}

std::optional<uint64_t> owner_id_text(std::string_view text) {
  // The digit test refuses signs, spaces and decimals, so "+5" and "5.0" give nothing.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::optional<int64_t> v = num::parse_i64(text);
  if (!v || *v < 1 || uint64_t(*v) > kMaxOwnerId) return std::nullopt;
  return uint64_t(*v);
}

namespace {

// A look-up's value as its error names it.
std::string value_text(const json& value) { return std::string(utf8_prefix(net::compact(value), 64)); }

}  // namespace

// A member that is missing or null leaves the Profile's field as it was constructed, while one
// that is present but out of bounds throws, so a wrong value is never mistaken for an unnamed one.
Profile read_profile(const json& body) {
  Profile p;
  if (const json* id = first_member(body, {"id"}); id && !id->is_null()) {
    std::optional<uint64_t> n = net::count_of(id);
    // Clearing an out-of-range number sends it to the same throw as an unreadable one, since the
    // text reading below applies only to strings.
    if (n && (*n < 1 || *n > kMaxOwnerId)) n.reset();
    if (!n && id->is_string()) n = owner_id_text(id->get_ref<const std::string&>());
    if (!n)
      throw EngineError::exchange(fmt::format("limitless: the account's profile names an id of {}, not a whole "
                                              "number from 1 to {}", value_text(*id), kMaxOwnerId));
    p.id = n;
  }
  const json* rank = first_member(body, {"rank"});
  const json* fee = rank ? first_member(*rank, {"feeRateBps"}) : nullptr;
  if (fee && !fee->is_null()) {
    // One percent is 100 basis points. A rate of 0 is accepted; one above the limit throws and is
    // not clamped, so no order is signed with an altered fee.
    std::optional<uint64_t> bps = net::count_of(fee);
    if (!bps || *bps > kMaxFeeRateBps)
      throw EngineError::exchange(fmt::format("limitless: the account's profile names a fee rate (rank.feeRateBps) "
                                              "of {}, not a whole number of basis points from 0 to {}",
                                              value_text(*fee), kMaxFeeRateBps));
    p.fee_rate_bps = *bps;
  }
  return p;
}

// The match is exact, letter case included. A missing venue or module type gives false, the same
// as any other type.
bool collateral_fee_venue(const json& market) {
  const json* venue = first_member(market, {"venue"});
  return venue && net::string_of(first_member(*venue, {"feeModuleType"})) == std::optional<std::string>("COLLATERAL");
}

// A missing or unreadable count also gives 0, so 0 alone does not prove that nothing was canceled;
// the caller has to judge separately whether the answer could be read.
uint64_t canceled_count(const json& body) {
  return net::count_of(first_member(body, {"canceled"})).value_or(0);
}

}  // namespace vt::limitless
