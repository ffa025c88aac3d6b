/*
 * Turns the venue's JSON answers (fill activities, open orders, single orders, positions) into the
 * engine's values. Fills and positions both get their market name from listed_market, which first
 * asks a lookup supplied by the caller and only then derives a pair from the symbol's ending.
 * KnownMarkets is the memory meant for such a lookup: orders and crypto listings feed it, and it
 * does no locking of its own. An unusable fill is left out or marked bad on its own, whereas a
 * position row without its essentials throws and refuses the whole listing.
 */
#include "exchanges/alpaca/parse.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/alpaca/config.h"
#include "exchanges/live/frame.h"
#include "net/venue_json.h"

namespace vt::alpaca {

using net::AnswerJson;

namespace {

using net::member;

std::string text_member(const AnswerJson& obj, const char* key) { return net::string_or_empty(member(obj, key)); }

bool is_fill_activity(const AnswerJson& e) { return net::string_is(member(e, "activity_type"), "fill"); }

}  // namespace

namespace {
// Decimal text or a word; a magnitude past the largest double does not read.
constexpr num::FloatText kAmountText{.overflow_to_infinity = false, .signed_nan = true};
}  // namespace

// A missing or unreadable number comes back as 0.0, indistinguishable from a real zero. Use it
// only where that does no harm: activity_entry rejects a size of 0, and parse_positions reads
// sizes and entry prices through amount_or_nan instead.
double number_member(const AnswerJson& obj, const char* key) {
  return net::amount_of(member(obj, key), kAmountText).value_or(0.0);
}

namespace {

// Longest first where one quote ends another ("USDT" before "USD").
constexpr std::string_view kQuotes[] = {"USDT", "USDC", "USD", "BTC"};
// The most symbols KnownMarkets holds; beyond it the earliest added drop out.
constexpr std::size_t kKnownCap = 10000;

}  // namespace

std::optional<std::string> crypto_pair(std::string_view symbol) {
  if (symbol.find('/') != std::string_view::npos) return std::nullopt;
  for (std::string_view quote : kQuotes) {
    // The strict size comparison demands at least one character before the quote, so "USD" alone
    // is no pair. "BTCUSD" gives "BTC/USD" and "ETHBTC" gives "ETH/BTC".
    if (symbol.size() > quote.size() && symbol.substr(symbol.size() - quote.size()) == quote)
      return std::string(symbol.substr(0, symbol.size() - quote.size())) + "/" + std::string(quote);
  }
  return std::nullopt;
}

std::optional<std::string> unslashed_pair(std::string_view symbol) {
  constexpr std::size_t kLongestShareSymbol = 5;
  // Up to five characters a symbol is taken for a share, even when it ends like a quote; "BTCUSD"
  // has six and goes on.
  if (symbol.size() <= kLongestShareSymbol) return std::nullopt;
  // A digit, point or other sign rules a pair out. Lowercase letters pass this loop, but the
  // quotes are uppercase, so "btcusd" still finds no pair in crypto_pair.
  for (char c : symbol)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  return crypto_pair(symbol);
}

std::string listed_market(const AnswerJson& element, const KnownMarket& known) {
  std::string symbol = text_member(element, "symbol");
  if (symbol.empty() || symbol.find('/') != std::string::npos) return symbol;
  // The known spelling comes before any derived one, so that a fill or position is booked under
  // the same market name as the order behind it.
  if (known)
    if (std::optional<std::string> market = known(symbol)) return *market;
  const AnswerJson* listed_class = member(element, "asset_class");
  // Without an asset class the symbol alone must decide, hence the stricter unslashed_pair. A
  // class of "crypto" settles the question, so crypto_pair applies at any length; under another
  // class the symbol stays as it is.
  if (!listed_class) {
    if (std::optional<std::string> pair = unslashed_pair(symbol)) return *pair;
  } else if (net::string_or_empty(listed_class) == "crypto") {
    if (std::optional<std::string> pair = crypto_pair(symbol)) return *pair;
  }
  return symbol;
}

// Files the market under its slashless symbol: "BTC/USD" is found by "BTCUSD". An order that
// itself wrote "BTCUSD" is stored too, mapped to that same text, so its fills keep the spelling
// the order used. A share such as "AAPL" is not stored.
void KnownMarkets::remember_order(const std::string& market) {
  std::string symbol;
  for (char c : market)
    if (c != '/') symbol.push_back(c);
  if (symbol.size() == market.size() && !crypto_pair(market)) return;  // no pair: never listed otherwise
  // The flag is true only for a new symbol, so an overwritten one keeps its single place in
  // order_. A second entry would make the trimming below erase a symbol too early.
  if (by_symbol_.insert_or_assign(symbol, market).second) order_.push_back(symbol);
  while (order_.size() > kKnownCap) {
    by_symbol_.erase(order_.front());
    order_.pop_front();
  }
}

void KnownMarkets::remember_listing(const AnswerJson& answer) {
  if (!answer.is_array()) return;
  for (const AnswerJson& e : answer) remember_element(e);
}

void KnownMarkets::remember_element(const AnswerJson& e) {
  const std::string symbol = text_member(e, "symbol");
  // A symbol already held is left alone, because remember_order overwrites and the pair derived
  // from a listing would replace the spelling an order used.
  if (by_symbol_.count(symbol) || net::string_or_empty(member(e, "asset_class")) != "crypto") return;
  if (std::optional<std::string> pair = crypto_pair(symbol)) remember_order(*pair);
}

std::optional<std::string> KnownMarkets::find(const std::string& symbol) const {
  auto it = by_symbol_.find(symbol);
  if (it == by_symbol_.end()) return std::nullopt;
  return it->second;
}

// Checks nothing: missing text becomes empty, and a missing number or time becomes 0.
// activity_entry decides whether the result is usable. The side is Long for buys and sells alike;
// order_side carries the direction.
Fill activity_fill(const AnswerJson& a, const KnownMarket& known) {
  Fill f;
  f.fill_id = text_member(a, "id");
  f.order_id = text_member(a, "order_id");
  f.market_id = listed_market(a, known);
  f.side = Side::Long;
  f.order_side = net::order_side_of(member(a, "side"));
  f.price = number_member(a, "price");
  f.size = number_member(a, "qty");
  f.fee = 0.0;
  f.timestamp = net::iso_time_of(member(a, "transaction_time")).value_or(0.0);
  f.whole_second = net::whole_second_of(member(a, "transaction_time"));
  f.token_id = std::nullopt;
  f.exchange = kName;
  f.is_maker = false;
  f.multiplier = 1.0;
  return f;
}

live::EntryFill activity_entry(const AnswerJson& e, const std::function<bool(const std::string&)>& first_seen,
                               const KnownMarket& known) {
  if (!is_fill_activity(e)) return live::EntryFill::passed();
  Fill f = activity_fill(e, known);
  // A size that is not a finite number above zero is no execution (NaN and infinity
  // would poison the engine's positions).
  if (!(std::isfinite(f.size) && f.size > 0.0)) return live::EntryFill::bad("size is not a finite number above 0");
  if (f.fill_id.empty()) return live::EntryFill::bad("no activity id");
  // Asked last, so that an entry refused for its size or its missing id never reaches first_seen.
  if (!first_seen(f.fill_id)) return live::EntryFill::passed();
  return live::EntryFill::of(std::move(f));
}

std::vector<Fill> parse_activities(const AnswerJson& answer,
                                   const std::function<bool(const std::string&)>& first_seen,
                                   const KnownMarket& known) {
  std::vector<Fill> fills;
  if (!answer.is_array()) return fills;
  // Only entries that carry a fill are kept; passed and bad ones are left out alike, and the rest
  // keep the answer's order.
  for (const AnswerJson& e : answer)
    if (auto f = activity_entry(e, first_seen, known).fill) fills.push_back(std::move(*f));
  return fills;
}

std::optional<std::string> activity_id(const AnswerJson& activity) {
  return net::nonempty_string(member(activity, "id"));
}

// Matches the exact lowercase words. Null means that the status is not one of these ends, which
// includes "filled" and "partially_filled".
const char* end_reason(std::string_view status) {
  if (status == "canceled") return "canceled at the venue";
  if (status == "expired") return "expired at the venue";
  if (status == "rejected") return "rejected at the venue";
  if (status == "replaced") return "replaced at the venue";
  return nullptr;
}

// Needs both an order id and an ending status. A "canceled" activity with a cum_qty of "3" gives
// an end with 3 filled, while one with "partially_filled" gives nothing.
std::optional<VenueEnd> activity_end(const AnswerJson& activity) {
  if (!is_fill_activity(activity)) return std::nullopt;
  std::optional<std::string> order = net::nonempty_string(member(activity, "order_id"));
  std::optional<std::string> status = net::string_of(member(activity, "order_status"));
  const char* reason = status ? end_reason(*status) : nullptr;
  if (!order || !reason) return std::nullopt;
  std::optional<double> filled = net::amount_of(member(activity, "cum_qty"), kAmountText);
  // The amount format also accepts words, so a NaN can get this far. It is dropped as a count, but
  // the end itself is still reported.
  if (filled && !std::isfinite(*filled)) filled.reset();
  return VenueEnd{std::move(*order), reason, filled};
}

// Passes the status on unjudged, whatever word it is; only a missing or non-text status makes the
// whole state unknown.
std::optional<OrderState> order_state(const AnswerJson& order) {
  std::optional<std::string> status = net::string_of(member(order, "status"));
  if (!status) return std::nullopt;
  std::optional<double> filled = net::amount_of(member(order, "filled_qty"), kAmountText);
  if (filled && !std::isfinite(*filled)) filled.reset();
  return OrderState{std::move(*status), filled};
}

std::optional<std::vector<std::string>> listed_order_ids(const AnswerJson& answer) {
  // No array gives nothing, while an empty array gives an empty list. The two must stay apart: the
  // first says nothing about the orders, the second says that none is listed as open.
  if (!answer.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const AnswerJson& o : answer)
    if (std::optional<std::string> id = net::nonempty_string(member(o, "id"))) ids.push_back(std::move(*id));
  return ids;
}

std::vector<Position> parse_positions(const AnswerJson& answer, const std::function<void(const Position&)>& on_short,
                                      const KnownMarket& known) {
  std::vector<Position> out;
  if (!answer.is_array()) return out;
  std::size_t row = 0;
  for (const AnswerJson& e : answer) {
    // Counted from 1 and before any row is skipped, so the number in an error matches the row's
    // place in the answer.
    ++row;
    auto unreadable = [&](std::string_view what) {
      return live::position_row_unreadable(kName, row, what, net::compact(e));
    };
    Position p;
    p.side = Side::Long;
    // A size or entry price that is there but does not read stays NaN: the engine
    // refuses the listing holding it rather than lose the position. A row without its
    // size (missing, null, of another kind) refuses the listing here: skipped, it would
    // say the position is gone.
    const std::optional<double> size = net::amount_or_nan(member(e, "qty"), kAmountText);
    if (!size) throw unreadable("no size (qty)");
    p.size = *size;
    // A flat row leaves before the symbol and side checks and so cannot refuse the listing. NaN
    // does not equal 0.0, so an unreadable size goes on.
    if (p.size == 0.0) continue;
    if (!net::nonempty_string(member(e, "symbol"))) throw unreadable("no symbol (symbol)");
    p.market_id = listed_market(e, known);
    // The venue writes a short's quantity negative and its side "short"; a side "short"
    // with a positive one is a short all the same. A row that names no side is not the
    // venue's listing of a position.
    const AnswerJson* side = member(e, "side");
    // Taking the magnitude first makes "5" and "-5" both -5 for a short; a plain negation would
    // turn "-5" into a long.
    if (net::string_is(side, "short")) p.size = -std::fabs(p.size);
    else if (!net::string_is(side, "long"))
      throw unreadable(side && !side->is_null() ? "side (side) is neither long nor short" : "no side (side)");
    const AnswerJson* cost = member(e, "avg_entry_price");
    // Separates a row that lists no entry price from one listing a price of zero, since both read
    // as 0.0 below. mark_listed does the same for unrealized_pl.
    p.cost_listed = cost != nullptr && !cost->is_null();
    p.avg_entry_price = net::amount_or_nan(cost, kAmountText).value_or(0.0);
    p.realized_pnl = 0.0;
    p.unrealized_pnl = number_member(e, "unrealized_pl");
    p.mark_listed = member(e, "unrealized_pl") != nullptr && !member(e, "unrealized_pl")->is_null();
    p.token_id = std::nullopt;
    p.exchange = kName;
    p.multiplier = 1.0;
    // Called once the position is complete and before it is moved into the list. A size of NaN is
    // not below zero, so such a row is not announced as a short.
    if (p.size < 0.0 && on_short) on_short(p);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vt::alpaca
