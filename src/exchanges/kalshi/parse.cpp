#include "exchanges/kalshi/parse.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/live/content_id.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/frame.h"
#include "net/venue_json.h"
#include "util/clock.h"
#include "util/numparse.h"

namespace vt::kalshi {

using json = net::AnswerJson;

namespace {

using net::first_member;
using net::member;

std::optional<double> number_at(const json& record, std::initializer_list<const char*> keys) {
  return net::amount_of(first_member(record, keys), {});
}

std::string text_or_empty(const json& record, const char* key) { return net::string_or_empty(member(record, key)); }

std::optional<std::string> nonempty_text(const json& record, const char* key) {
  return net::nonempty_string(member(record, key));
}

// Dollars when the dollar key gives a value above 0, else the cent value / 100.
double dollars_or_cents(const json& record, const char* dollars_key, std::initializer_list<const char*> cent_keys) {
  auto d = number_at(record, {dollars_key});
  if (d && *d > 0.0) return *d;
  auto c = number_at(record, cent_keys);
  return c ? *c / 100.0 : 0.0;
}

// The price one side of a fill names, in dollars: its dollar text ("<side>_price_dollars",
// else "<side>_price_fixed") when above 0, else its cents ("<side>_price") / 100. A
// cents value that is there (not null) decides (0 when it is no price above 0), and so
// does a dollar text without one; nothing when the side names no price at all.
std::optional<double> side_price(const json& record, bool no) {
  const json* dollars = member(record, no ? "no_price_dollars" : "yes_price_dollars");
  const json* fixed = member(record, no ? "no_price_fixed" : "yes_price_fixed");
  const json* cents = member(record, no ? "no_price" : "yes_price");
  for (const json* v : {dollars, fixed})
    if (auto d = net::amount_of(v, {}); d && *d > 0.0) return d;
  if (cents && !cents->is_null()) {
    const auto c = net::amount_of(cents, {});
    return c && *c > 0.0 ? *c / 100.0 : 0.0;
  }
  if ((dollars && !dollars->is_null()) || (fixed && !fixed->is_null())) return 0.0;
  return std::nullopt;
}

// A fill's price on its side (No when `no`): that side's own price (side_price), else 1
// less the other side's (a contract's yes and no prices add up to a dollar), else the
// deprecated "price", the price of the side the record names ("side"; the fill's own
// when it names none): in dollars below 1 (the venue's answers now), in cents from 1 on
// (its earlier answers, whole cents: 1 is a cent, never a price of a dollar, which no
// contract trades at).
double fill_price(const json& record, bool no) {
  if (auto own = side_price(record, no)) return *own;
  if (auto other = side_price(record, !no); other && *other > 0.0 && *other < 1.0) return 1.0 - *other;
  auto p = number_at(record, {"price"});
  if (!p || !(*p > 0.0)) return 0.0;
  const double dollars = *p < 1.0 ? *p : *p / 100.0;
  const json* side = member(record, "side");
  const bool priced_no = side && side->is_string() ? !net::string_is(side, "yes") : no;
  return priced_no == no ? dollars : 1.0 - dollars;
}

// The first three pieces of `s` split at `sep`, each a signed integer.
bool three_fields(std::string_view s, char sep, int64_t out[3]) {
  for (int k = 0; k < 3; ++k) {
    size_t p = s.find(sep);
    if (k < 2 && p == std::string_view::npos) return false;
    auto v = num::parse_i64(s.substr(0, p));
    if (!v) return false;
    out[k] = *v;
    if (p == std::string_view::npos) break;
    s.remove_prefix(p + 1);
  }
  return true;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
__int128 days_from_civil(__int128 y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  __int128 era = (y >= 0 ? y : y - 399) / 400;
  __int128 yoe = y - era * 400;
  __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A venue time as Kalshi writes one: a number of seconds, or RFC 3339 text in UTC with
// its fraction of a second kept (parse_rfc3339_seconds).
std::optional<double> time_value(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (auto x = num::parse_float(s)) return *x;
    if (auto x = parse_rfc3339_seconds(s)) return *x;
  }
  return std::nullopt;
}

// A fill's time: its "created_time" (to the fraction the venue gives) before the legacy
// whole-second "ts"; and whether it names a whole second (Fill::whole_second).
double timestamp_of(const json& record) {
  return time_value(first_member(record, {"created_time", "ts"})).value_or(0.0);
}
bool whole_second_of(const json& record) { return net::whole_second_of(first_member(record, {"created_time", "ts"})); }

}  // namespace

std::optional<double> json_number(const json& value) { return net::amount_of(&value, {}); }

std::optional<double> parse_rfc3339_seconds(std::string_view text) {
  while (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t), time = text.substr(t + 1);
  int64_t ymd[3], hms[3];
  if (!three_fields(date, '-', ymd)) return std::nullopt;
  double fraction = 0.0;
  size_t dot = time.find('.');
  if (dot != std::string_view::npos) {
    fraction = num::parse_float("0." + std::string(time.substr(dot + 1))).value_or(0.0);
    time = time.substr(0, dot);
  }
  if (!three_fields(time, ':', hms)) return std::nullopt;
  int64_t year = ymd[0], month = ymd[1], day = ymd[2];
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (hms[0] < 0 || hms[0] > 23 || hms[1] < 0 || hms[1] > 59 || hms[2] < 0 || hms[2] > 59) return std::nullopt;
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t month_len = month == 2 && is_leap(year) ? 29 : kMonthDays[month - 1];
  if (day > month_len) return std::nullopt;
  __int128 secs = days_from_civil(year, month, day) * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2];
  return static_cast<double>(secs) + fraction;
}

namespace {
// true for `long_word`, false for `short_word` (any letter case), nothing otherwise.
std::optional<bool> word_of(const json* v, std::string_view long_word, std::string_view short_word) {
  if (net::string_is(v, long_word)) return true;
  if (net::string_is(v, short_word)) return false;
  return std::nullopt;
}
}  // namespace

std::optional<Direction> stated_direction(const json& r) {
  const std::optional<bool> outcome_yes = word_of(member(r, "outcome_side"), "yes", "no");
  const std::optional<bool> book_bid = word_of(member(r, "book_side"), "bid", "ask");
  if (outcome_yes || book_bid) {
    if (!(outcome_yes && book_bid && *outcome_yes != *book_bid)) {
      const bool long_yes = outcome_yes ? *outcome_yes : *book_bid;
      return Direction{long_yes ? Side::Yes : Side::No, OrderSide::Buy, FillDirection::Position};
    }
  }
  const json* side = member(r, "side");
  const json* action = member(r, "action");
  if (!side && !action) return std::nullopt;
  Direction d;
  d.order_side = net::order_side_of(action);
  d.side = side && side->is_string() && !net::string_is(side, "yes") ? Side::No : Side::Yes;  // "yes" when not text
  return d;
}

Fill fill_from_record(const json& r, const std::optional<Direction>& placed) {
  Fill f;
  if (auto id = nonempty_text(r, "fill_id")) f.fill_id = *id;
  else if (!member(r, "fill_id")) f.fill_id = nonempty_text(r, "id").value_or("");
  f.order_id = text_or_empty(r, "order_id");
  f.market_id = text_or_empty(r, "ticker");
  double count_fp = number_at(r, {"count_fp"}).value_or(0.0);
  double count = number_at(r, {"count"}).value_or(0.0);
  f.size = std::fmax(count_fp, count);  // a NaN on one side gives the other
  const std::optional<Direction> direction =
      placed ? Direction{placed->side, placed->order_side, FillDirection::Recorded} : stated_direction(r);
  f.side = direction ? direction->side : Side::Long;
  f.order_side = direction ? direction->order_side : OrderSide::Buy;
  if (direction) f.direction = direction->form;
  f.price = fill_price(r, f.side == Side::No);
  f.timestamp = timestamp_of(r);
  f.whole_second = whole_second_of(r);
  f.fee = dollars_or_cents(r, "fee_cost", {"fee", "taker_fee"});
  const json* taker = member(r, "is_taker");
  f.is_maker = taker && taker->is_boolean() ? !taker->get<bool>() : false;
  f.exchange = "kalshi";
  f.multiplier = 1.0;
  return f;
}

Subaccount subaccount_of(const json& record) {
  const json* v = member(record, "subaccount_number");
  if (!v || v->is_null()) return Subaccount::Primary;
  const std::optional<double> n = v->is_boolean() ? std::nullopt : json_number(*v);
  if (!n || !(*n >= 0.0) || *n != std::floor(*n) || std::isinf(*n)) return Subaccount::Unreadable;
  return *n == 0.0 ? Subaccount::Primary : Subaccount::Other;
}

live::EntryFill fill_of_record(const json& record, live::ContentIds& content_ids,
                               const std::function<bool(const std::string&)>& first_seen,
                               const std::function<std::optional<Direction>(const std::string&)>& placed) {
  switch (subaccount_of(record)) {
    case Subaccount::Primary: break;
    case Subaccount::Other: return live::EntryFill::passed();
    case Subaccount::Unreadable: return live::EntryFill::bad("its subaccount_number names no subaccount");
  }
  Fill f = fill_from_record(record, placed(net::string_or_empty(member(record, "order_id"))));
  if (f.fill_id.empty()) f.fill_id = content_ids.next(live::record_text(record));
  if (!first_seen(f.fill_id)) return live::EntryFill::passed();
  return live::EntryFill::of(std::move(f));
}

std::vector<Fill> parse_fills(const json& fills, const std::function<bool(const std::string&)>& first_seen,
                              const std::function<std::optional<Direction>(const std::string&)>& placed) {
  std::vector<Fill> out;
  if (!fills.is_array()) return out;
  live::ContentIds content_ids("kalshi_fill_");
  for (const json& record : fills)
    if (auto f = fill_of_record(record, content_ids, first_seen, placed).fill) out.push_back(std::move(*f));
  return out;
}

namespace {
// A settlement's contracts of one outcome: its fixed-point count ("<side>_count_fp"), else
// the older whole count ("<side>_count"); nothing when it gives neither, NaN when the one
// it gives is no count.
std::optional<double> settled_count(const json& r, const char* fp_key, const char* key) {
  for (const char* k : {fp_key, key}) {
    const json* v = member(r, k);
    if (!v || v->is_null()) continue;
    const std::optional<double> n = v->is_boolean() ? std::nullopt : json_number(*v);
    return n && std::isfinite(*n) && *n >= 0.0 ? *n : std::nan("");
  }
  return std::nullopt;
}

// What one YES contract of a settlement paid, in dollars (see settlement_of_record);
// nothing when the record does not say.
std::optional<double> yes_payout(const json& r, double yes, double no) {
  if (const json* v = member(r, "revenue"); v && !v->is_null() && !v->is_boolean()) {
    const std::optional<double> cents = json_number(*v);
    if (!cents || !std::isfinite(*cents)) return std::nullopt;
    return (*cents / 100.0 - no) / (yes - no);
  }
  if (net::string_is(member(r, "market_result"), "yes")) return 1.0;
  if (net::string_is(member(r, "market_result"), "no")) return 0.0;
  if (net::string_is(member(r, "market_result"), "scalar"))
    if (const json* v = member(r, "value"); v && !v->is_null() && !v->is_boolean())
      if (const std::optional<double> cents = json_number(*v)) return *cents / 100.0;
  return std::nullopt;
}
}  // namespace

live::EntryFill settlement_of_record(const json& r, const std::function<bool(const std::string&)>& first_seen) {
  switch (subaccount_of(r)) {
    case Subaccount::Primary: break;
    case Subaccount::Other: return live::EntryFill::passed();
    case Subaccount::Unreadable: return live::EntryFill::bad("its subaccount_number names no subaccount");
  }
  const std::optional<std::string> ticker = nonempty_text(r, "ticker");
  if (!ticker) return live::EntryFill::bad("the settlement names no market (ticker)");
  // The settled time as the venue writes it names the settlement; read as a time, it is
  // when the venue closed the position.
  const json* settled = member(r, "settled_time");
  const std::optional<double> at = time_value(settled);
  if (!at || !std::isfinite(*at)) return live::EntryFill::bad("the settlement has no settled_time");
  const std::string at_text = settled->is_string() ? settled->get<std::string>() : net::compact(*settled);
  const std::optional<double> yes = settled_count(r, "yes_count_fp", "yes_count");
  const std::optional<double> no = settled_count(r, "no_count_fp", "no_count");
  if (!yes && !no) return live::EntryFill::bad("the settlement gives no counts");
  const double y = yes.value_or(0.0), n = no.value_or(0.0);
  if (std::isnan(y) || std::isnan(n)) return live::EntryFill::bad("a count of the settlement is no count");
  // The venue counts contracts in hundredths: as many NO as YES is nothing held.
  const double net = y - n;
  if (std::fabs(net) < 0.005) return live::EntryFill::passed();
  std::optional<double> paid = yes_payout(r, y, n);
  // Up to the rounding of a payout in whole cents over the counts.
  constexpr double kSlack = 1e-9;
  if (!paid || !(*paid >= -kSlack && *paid <= 1.0 + kSlack))
    return live::EntryFill::bad("the settlement's payout is no price from 0 to 1");
  const double yes_paid = std::clamp(*paid, 0.0, 1.0);
  Fill f;
  f.fill_id = std::string(kSettlementIdPrefix) + *ticker + ":" + at_text;
  f.market_id = *ticker;
  f.side = net > 0.0 ? Side::Yes : Side::No;
  f.order_side = OrderSide::Sell;
  f.direction = FillDirection::Stated;
  f.size = std::fabs(net);
  f.price = f.side == Side::Yes ? yes_paid : 1.0 - yes_paid;
  f.fee = 0.0;
  f.timestamp = *at;
  f.whole_second = net::whole_second_of(settled);
  f.exchange = "kalshi";
  f.multiplier = 1.0;
  f.settlement = true;
  if (!first_seen(f.fill_id)) return live::EntryFill::passed();
  return live::EntryFill::of(std::move(f));
}

std::optional<std::vector<PositionRow>> position_rows(const json& body, int page) {
  const json* rows = first_member(body, {"market_positions", "positions"});
  if (!rows || !rows->is_array()) return std::nullopt;
  std::vector<PositionRow> out;
  // A position or traded amount that is there but does not read stays NaN: the
  // engine refuses the listing holding it rather than lose the position.
  auto held = [&](const json& row, const char* key) { return net::amount_or_nan(first_member(row, {key}), {}); };
  // A member that is there with a value (null is none).
  auto given = [](const json& row, const char* key) {
    const json* v = member(row, key);
    return v && !v->is_null();
  };
  std::size_t index = 0;
  for (const json& row : *rows) {
    ++index;
    // A row that does not say which market or how many contracts cannot be passed over:
    // left out, it would read as a market the account holds nothing of.
    auto ticker = nonempty_text(row, "ticker");
    if (!ticker) throw live::position_row_unreadable("kalshi", index, "no market (ticker)", net::compact(row), page);
    const bool has_fp = given(row, "position_fp"), has_position = given(row, "position");
    if (!has_fp && !has_position)
      throw live::position_row_unreadable("kalshi", index, "no size (position_fp)", net::compact(row), page);
    // A size there of no kind a number has (an object, true) reads as NaN too.
    auto size_at = [&](const char* key) { return held(row, key).value_or(std::nan("")); };
    PositionRow entry{*ticker, std::nullopt, {}};
    // The current field decides wherever it is given, a flat "0" included; the older
    // integer one only where it is not.
    const double signed_position = has_fp ? size_at("position_fp") : size_at("position");
    if (signed_position != 0.0) {  // a NaN too: the engine refuses it
      Position p;
      p.market_id = *ticker;
      p.side = signed_position < 0.0 ? Side::No : Side::Yes;
      p.size = std::fabs(signed_position);
      // The position's cost: "market_exposure_dollars", else "market_exposure" in cents.
      // (Its "total_traded" counts every contract traded in the market, those sold again
      // included: no entry price.)
      std::optional<double> cost = held(row, "market_exposure_dollars");
      if (!cost) {
        cost = held(row, "market_exposure");
        if (cost) *cost /= 100.0;
      }
      const double paid = cost.value_or(0.0);
      p.avg_entry_price = std::isnan(paid) ? paid : paid != 0.0 ? paid / p.size : 0.0;
      // What the venue locked in, less the fees it took ("fees_paid_dollars", else
      // "fees_paid" in cents): the engine's realized P&L is net of fees.
      std::optional<double> fees = number_at(row, {"fees_paid_dollars"});
      if (!fees) {
        fees = number_at(row, {"fees_paid"});
        if (fees) *fees /= 100.0;
      }
      p.realized_pnl = number_at(row, {"realized_pnl_dollars"}).value_or(0.0) - fees.value_or(0.0);
      p.unrealized_pnl = 0.0;  // the listing names no price to value the position at
      p.mark_listed = false;
      p.exchange = "kalshi";
      p.multiplier = 1.0;
      // When the venue last changed the position: every fill stamped up to it is counted.
      const json* updated = member(row, "last_updated_ts");
      if (std::optional<double> t = time_value(updated); t && live::plausible_fill_time(*t, clock::now_secs())) {
        p.listed_at = *t;
        p.listed_to_second = net::whole_second_of(updated);
      } else
        entry.unstamped = updated ? "last_updated_ts " + net::compact(*updated) : "last_updated_ts";
      entry.position = std::move(p);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::optional<std::vector<Position>> parse_positions(const json& body) {
  std::optional<std::vector<PositionRow>> rows = position_rows(body, 0);
  if (!rows) return std::nullopt;
  std::vector<Position> out;
  for (PositionRow& row : *rows)
    if (row.position) out.push_back(std::move(*row.position));
  return out;
}

}  // namespace vt::kalshi
