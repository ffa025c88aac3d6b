/*
 * Builds the JSON bodies that ask the venue about an account and turns its answers into the
 * engine's fills, positions, balances and order states. A page of fills runs through parse_fills,
 * which hands each element to fill_entry; that offers the fill's id to the caller, builds the
 * record and checks it. The caller owns what lasts between pages, the newest fill time and the
 * memory of seen ids, and fill_start_time turns that time into the start of the next request.
 * Times are milliseconds while they serve the window and seconds once in a record. Unreadable
 * input is treated by its cost: a bad fill is dropped, an open order without id or coin marks the
 * listing as not whole, and a position or balance row without its coin or size throws.
 */
#include "exchanges/hyperliquid/parse.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "exchanges/hyperliquid/config.h"
#include "exchanges/live/content_id.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/frame.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/float_int.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::hyperliquid {

using net::AnswerJson;
using nlohmann::ordered_json;

namespace {

using net::member;

std::string text_of(const AnswerJson& obj, const char* name) { return net::string_or_empty(member(obj, name)); }

// A member holding a number as text; 0.0 for anything else (a JSON number included).
double number_text(const AnswerJson& obj, const char* name) {
  return net::amount_text(member(obj, name), kNumberText).value_or(0.0);
}

// A non-negative integer in decimal, or a string unchanged.
std::optional<std::string> id_text(const AnswerJson& obj, const char* name) {
  // The number 12 and the string "12" give the same id, so it does not matter which form the venue
  // uses. A negative or fractional number gives nothing, and the caller then picks its own
  // fallback.
  const AnswerJson* v = member(obj, name);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

}  // namespace

// An ordered_json keeps its members in the order they are assigned, so the body is written out as
// type, user, startTime; the other request builders rely on the same.
ordered_json fills_request(const Address& user, uint64_t start_ms) {
  ordered_json body = ordered_json::object();
  body["type"] = "userFillsByTime";
  body["user"] = address_text(user);
  body["startTime"] = start_ms;
  return body;
}

ordered_json positions_request(const Address& user) {
  ordered_json body = ordered_json::object();
  body["type"] = "clearinghouseState";
  body["user"] = address_text(user);
  return body;
}

ordered_json spot_state_request(const Address& user) {
  ordered_json body = ordered_json::object();
  body["type"] = "spotClearinghouseState";
  body["user"] = address_text(user);
  return body;
}

ordered_json open_orders_request(const Address& user) {
  ordered_json body = ordered_json::object();
  body["type"] = "frontendOpenOrders";
  body["user"] = address_text(user);
  return body;
}

ordered_json role_request(const Address& user) {
  ordered_json body = ordered_json::object();
  body["type"] = "userRole";
  body["user"] = address_text(user);
  return body;
}

ordered_json order_status_request(const Address& user, std::string_view cloid) {
  ordered_json body = ordered_json::object();
  body["type"] = "orderStatus";
  body["user"] = address_text(user);
  body["oid"] = std::string(cloid);
  return body;
}

ordered_json order_status_request(const Address& user, uint64_t oid) {
  ordered_json body = order_status_request(user, std::string_view());
  // Assigning to a member that already exists replaces its value and keeps its place, so the empty
  // text set by the call above never leaves this function and "oid" stays last.
  body["oid"] = oid;  // a number: the venue's own id of the order
  return body;
}

std::optional<Address> address_of_text(std::string_view text) {
  // 42 is the two characters of "0x" plus two hex digits for each of the 20 bytes. The prefix must
  // be in lower case, while the digits are left to hex_decode to judge.
  if (text.size() != 42 || text.substr(0, 2) != "0x") return std::nullopt;
  std::vector<uint8_t> bytes;
  // hex_decode returns a true value on failure. The size check keeps the copy below within the
  // fixed-size address.
  if (hex_decode(text.substr(2), bytes) || bytes.size() != 20) return std::nullopt;
  Address out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

AccountOfSigner account_of_role(const AnswerJson& answer, const Address& signer) {
  const std::optional<std::string> role = net::string_of(member(answer, "role"));
  // An absent or non-text role is an empty optional, which equals none of the names compared here
  // and below, so it falls through to the last return.
  if (role == "user" || role == "vault" || role == "subAccount") return {signer, {}};
  if (role == "agent") {
    const AnswerJson* data = member(answer, "data");
    const std::optional<std::string> user = data ? net::string_of(member(*data, "user")) : std::nullopt;
    const std::optional<Address> account = user ? address_of_text(*user) : std::nullopt;
    // The zero address is no account: nothing is held or traded under it.
    if (account && *account == Address{})
      return {std::nullopt, "the venue says it is an API wallet (agent) of the zero address, which is no account: " +
                                net::body_excerpt(net::compact(answer))};
    if (account) return {account, {}};
    return {std::nullopt, "the venue says it is an API wallet (agent) but names no account it trades for: " +
                              net::body_excerpt(net::compact(answer))};
  }
  if (role == "missing")
    return {std::nullopt, "the venue knows no account of it, nor an account it is an API wallet of (userRole: missing)"};
  return {std::nullopt, "the venue's userRole answer does not read: " + net::body_excerpt(net::compact(answer))};
}

CloidStatus read_order_status(const AnswerJson& answer, std::string_view cloid) {
  return read_order_status(answer, cloid, false);
}

CloidStatus read_order_status(const AnswerJson& answer, std::string_view key, bool by_oid) {
  // Builds the error without throwing it, so that each place that gives up says `throw` itself and
  // all of them share one text with the sought key and an excerpt of the answer.
  auto unreadable = [&] {
    return EngineError::exchange("hyperliquid: order status of " + std::string(key) +
                                 " does not read: " + net::body_excerpt(net::compact(answer)));
  };
  const std::optional<std::string> top = net::string_of(member(answer, "status"));
  // The default result has no order_id, which is how a caller tells "no such order" from an order
  // that has ended.
  if (top == "unknownOid") return {};
  if (top != "order") throw unreadable();
  const AnswerJson* held = member(answer, "order");
  const AnswerJson* order = held ? member(*held, "order") : nullptr;
  const std::optional<std::string> status = held ? net::string_of(member(*held, "status")) : std::nullopt;
  const AnswerJson* oid = order ? member(*order, "oid") : nullptr;
  std::optional<std::string> coin = order ? net::nonempty_string(member(*order, "coin")) : std::nullopt;
  // A missing "order" leaves `oid` null, so passing this line also proves that `order` may be
  // dereferenced below.
  if (!status || !oid || !oid->is_number_unsigned() || !coin) throw unreadable();
  // An answer about another order is none about this one.
  if (by_oid) {
    // Compared as decimal text, so `key` must be written as std::to_string writes it: "0123" would
    // not match oid 123. The other branch compares hex digits without regard to case and accepts
    // an answer that names no cloid at all.
    if (std::to_string(oid->get<uint64_t>()) != key) throw unreadable();
  } else if (const std::optional<std::string> named = net::string_of(member(*order, "cloid"));
             named && !ascii_iequals(*named, key)) {
    throw unreadable();
  }
  CloidStatus out;
  out.order_id = std::to_string(oid->get<uint64_t>());
  out.coin = std::move(*coin);
  // The net:: reader is used here, not the local number_text, because an unread value must stay
  // distinct from 0: a "sz" taken as 0 would make the whole order look filled.
  const std::optional<double> left = net::number_text(member(*order, "sz"), kNumberText);
  const std::optional<double> size = net::number_text(member(*order, "origSz"), kNumberText);
  // With "origSz" "5" and "sz" "2", 3 is filled. Requiring size >= left keeps `filled` from going
  // negative, and any pair that fails the test leaves it at its default.
  if (left && size && std::isfinite(*left) && std::isfinite(*size) && *left >= 0.0 && *size >= *left)
    out.filled = *size - *left;
  const std::string& s = *status;
  if (s == "open") {
    out.open = true;
    // A "sz" of 0 on an open order is treated like one that does not read: the remainder counts as
    // unbounded rather than as nothing left.
    out.remaining = left && std::isfinite(*left) && *left > 0.0 ? *left : std::numeric_limits<double>::infinity();
  } else if (s == "filled") {
    out.reason = "filled";
  } else if (s == "canceled") {
    out.reason = "canceled at the venue";
  } else if (s.ends_with("Canceled") || s == "scheduledCancel") {
    // The suffix test is case-sensitive, so the plain "canceled" needs the branch above, and
    // "scheduledCancel" is named because it does not end in "Canceled". The venue's word is kept
    // in the reason.
    out.reason = "canceled at the venue (" + s + ")";
  } else if (s == "triggered") {
    out.reason = "triggered at the venue";
  } else if (s == "rejected" || s.ends_with("Rejected")) {
    // Refused when it was sent: never on the book, unless some of it traded first.
    if (out.filled <= 0.0) return {};
    // Reached only with something filled: "origSz" "5" and "sz" "3" leave 2 traded, and returning
    // an empty result would lose that trade.
    out.reason = "rejected at the venue (" + s + ")";
  } else {
    // A status not listed above is refused rather than guessed, since taking it for open or ended
    // could each be wrong. A new venue status needs its own branch.
    throw unreadable();
  }
  return out;
}

std::optional<OpenOrders> parse_open_orders(const AnswerJson& answer) {
  // Nothing at all means the answer was no listing; an empty list with `whole` true means the
  // account has no open orders. Callers must keep the two apart.
  if (!answer.is_array()) return std::nullopt;
  OpenOrders out;
  for (const auto& element : answer) {
    const AnswerJson* oid = member(element, "oid");
    std::optional<std::string> coin = net::nonempty_string(member(element, "coin"));
    if (!oid || !oid->is_number_unsigned() || !coin) {
      // Clearing the flag tells the caller that an order absent from this list may still be open,
      // while the readable ones are still returned.
      out.whole = false;
      continue;
    }
    out.orders.push_back({std::to_string(oid->get<uint64_t>()), std::move(*coin),
                          net::nonempty_string(member(element, "cloid"))});
  }
  return out;
}

uint64_t fill_start_time(double last_fill_ms, uint64_t now_ms) {
  // NaN fails this comparison as 0 and negatives do, and so takes the one-hour fallback.
  if (last_fill_ms > 0.0) return num::clamp_to_integer<uint64_t>(last_fill_ms);
  // The test prevents unsigned wrap-around: at now_ms 1,000 the subtraction would give a huge
  // start time instead of 0.
  return now_ms >= 3'600'000 ? now_ms - 3'600'000 : 0;
}

std::optional<double> fill_time_ms(const AnswerJson& fill) {
  const AnswerJson* v = member(fill, "time");
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return static_cast<double>(v->get<uint64_t>());
  if (v->is_string()) {
    const auto t = net::number_text(v, kNumberText);
    if (!t) return std::nullopt;
    // "1700000000" is below the bound, so it is seconds and becomes 1,700,000,000,000 ms;
    // "1700000000123" is above it and stays as it is. Exactly 1e12 counts as seconds, and
    // time_to_second must use the same bound.
    return *t > 1e12 ? *t : *t * 1000.0;
  }
  return std::nullopt;
}

bool time_to_second(const AnswerJson& fill) {
  const AnswerJson* t = member(fill, "time");
  // The fill_time_ms check is what makes the dereference on the next line valid: for a string it
  // gives a value only when the number was read.
  if (!t || !t->is_string() || !fill_time_ms(fill)) return false;
  return *net::number_text(t, kNumberText) <= 1e12 && net::whole_second_of(t);
}

std::optional<double> state_time(const AnswerJson& answer, std::string* missing) {
  // The plausibility check works in seconds, hence the division before it. On success `missing` is
  // left untouched, so a caller should look at it only when nothing is returned.
  if (std::optional<double> ms = fill_time_ms(answer); ms && live::plausible_fill_time(*ms / 1000.0, clock::now_secs()))
    return *ms / 1000.0;
  if (missing) {
    const AnswerJson* v = member(answer, "time");
    *missing = v ? "time " + net::compact(*v) : "time";
  }
  return std::nullopt;
}

std::string fill_id(const AnswerJson& fill) {
  // A "tid" that is neither a non-negative integer nor a string counts as absent and leads to the
  // content hash.
  if (auto tid = id_text(fill, "tid")) return *tid;
  return live::content_id("hl_fill_", live::record_text(fill));
}

// Converts without judging: an unreadable price or size becomes 0.0 here, and fill_entry is what
// turns such a record away. Code that calls this directly must make that check itself.
Fill fill_from_object(const AnswerJson& fill) {
  Fill f;
  f.fill_id = fill_id(fill);
  f.order_id = id_text(fill, "oid").value_or("");
  f.market_id = text_of(fill, "coin");
  // The same for every fill; whether it bought or sold is carried by order_side.
  f.side = Side::Long;
  const AnswerJson* side = member(fill, "side");
  f.order_side = side && side->is_string() && side->get_ref<const std::string&>() != "B" ? OrderSide::Sell
                                                                                        : OrderSide::Buy;
  f.price = number_text(fill, "px");
  f.size = number_text(fill, "sz");
  // Signed: a negative fee is a maker rebate.
  f.fee = number_text(fill, "fee");
  // 1,700,000,000,123 ms becomes 1700000000.123 s. A time that does not read becomes 0, the epoch.
  f.timestamp = fill_time_ms(fill).value_or(0.0) / 1000.0;
  f.whole_second = time_to_second(fill);
  f.token_id = std::nullopt;
  f.exchange = "hyperliquid";
  const AnswerJson* crossed = member(fill, "crossed");
  // An order that crossed the spread took liquidity, so maker is the negation. Without a boolean
  // "crossed" the fill counts as taker.
  f.is_maker = crossed && crossed->is_boolean() ? !crossed->get<bool>() : false;
  f.multiplier = 1.0;
  return f;
}

std::optional<std::string> fee_token(const AnswerJson& fill) { return net::nonempty_string(member(fill, "feeToken")); }

FeeIn fee_in(const std::string& token, const MarketTokens& tokens) {
  // Names are compared exactly, case included, and the quote is tried first.
  if (token == tokens.quote) return FeeIn::Quote;
  if (token == tokens.base) return FeeIn::Base;
  return FeeIn::Other;
}

live::EntryFill fill_entry(const AnswerJson& obj, double& newest_ms,
                           const std::function<bool(const std::string&)>& first_seen) {
  // The id is offered before the price and size are checked, so a caller that remembers ids sees
  // an unreadable fill reported once and passed over when it is listed again.
  if (!first_seen(fill_id(obj))) return live::EntryFill::passed();
  Fill f = fill_from_object(obj);
  if (!std::isfinite(f.price) || f.price <= 0.0 || !std::isfinite(f.size) || f.size <= 0.0)
    return live::EntryFill::bad("price or size is not a finite number above 0");
  // Raised only after the fill has passed its checks, so a bad or repeated fill cannot move the
  // start of the next window.
  if (auto t = fill_time_ms(obj); t && *t > newest_ms) newest_ms = *t;
  return live::EntryFill::of(std::move(f));
}

FillPage parse_fills(const AnswerJson& answer, double newest_ms,
                     const std::function<bool(const std::string&)>& first_seen) {
  FillPage page;
  page.newest_ms = newest_ms;
  if (!answer.is_array()) return page;
  // page.newest_ms goes in by reference and rises as the loop runs, so the answer need not be
  // sorted by time. Passed-over and unreadable elements both come back without a fill and are left
  // out.
  for (const auto& obj : answer)
    if (auto f = fill_entry(obj, page.newest_ms, first_seen).fill) page.fills.push_back(std::move(*f));
  return page;
}

std::vector<Position> parse_positions(const AnswerJson& answer) {
  std::vector<Position> out;
  const AnswerJson* list = member(answer, "assetPositions");
  if (!list || !list->is_array() || list->empty()) return out;
  // Counts from 1 and includes rows skipped as flat, so the number in an error matches the row's
  // place in the venue's list.
  std::size_t row = 0;
  for (const auto& element : *list) {
    ++row;
    const AnswerJson* inner = member(element, "position");
    // Accepts both shapes, the position nested under "position" or the element itself; errors
    // still quote the whole element.
    const AnswerJson& pos = inner ? *inner : element;
    // A row read in part would be taken as flat, and its position wiped.
    std::optional<std::string> coin = net::nonempty_string(member(pos, "coin"));
    if (!coin) throw live::position_row_unreadable("hyperliquid", row, "no coin (coin)", net::compact(element));
    const AnswerJson* szi = member(pos, "szi");
    if (!szi || !szi->is_string())
      throw live::position_row_unreadable("hyperliquid", row, "no size (szi)", net::compact(element));
    // A size or entry price written as text that does not read stays NaN: the engine
    // refuses the listing holding it rather than lose the position.
    const double size = *net::amount_text_or_nan(szi, kNumberText);
    // Comparing NaN gives false, so an unreadable size is not skipped as flat here. fabs keeps
    // shorts: a size of -0.5 passes on.
    if (std::fabs(size) <= 1e-10) continue;
    Position p;
    p.market_id = std::move(*coin);
    // Set for shorts too; the sign of `size` holds the direction.
    p.side = Side::Long;
    p.size = size;
    // The venue lists no entry price for some positions ("entryPx" is optional): the
    // engine then keeps its own.
    const std::optional<double> entry = net::amount_text_or_nan(member(pos, "entryPx"), kNumberText);
    p.avg_entry_price = entry.value_or(0.0);
    // Tells an unlisted entry price from a listed one: without "entryPx" text the price is 0.0 and
    // this is false, while garbage text gives NaN and true.
    p.cost_listed = entry.has_value();
    p.realized_pnl = 0.0;
    p.unrealized_pnl = number_text(pos, "unrealizedPnl");
    p.mark_listed = member(pos, "unrealizedPnl") != nullptr;
    p.token_id = std::nullopt;
    p.exchange = "hyperliquid";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<SpotBalance> parse_spot_balances(const AnswerJson& answer) {
  std::vector<SpotBalance> out;
  const AnswerJson* list = member(answer, "balances");
  if (!list || !list->is_array()) return out;
  std::size_t row = 0;
  for (const auto& element : *list) {
    ++row;
    std::optional<std::string> coin = net::nonempty_string(member(element, "coin"));
    if (!coin) throw live::position_row_unreadable("hyperliquid", row, "no coin (coin)", net::compact(element));
    const AnswerJson* total = member(element, "total");
    if (!total || !total->is_string())
      throw live::position_row_unreadable("hyperliquid", row, "no size (total)", net::compact(element));
    SpotBalance b;
    b.total = *net::amount_text_or_nan(total, kNumberText);
    // As with positions, a NaN total fails this test and is kept for the caller to see, while dust
    // and zero balances are dropped.
    if (std::fabs(b.total) <= 1e-10) continue;
    // A missing cost becomes 0.0, but cost text that is no number stays NaN, because value_or
    // replaces only an absent value.
    b.entry_notional = net::amount_text_or_nan(member(element, "entryNtl"), kNumberText).value_or(0.0);
    b.coin = std::move(*coin);
    // The index is optional: a balance without a usable one is still returned, identified by its
    // coin name alone.
    if (const AnswerJson* token = member(element, "token"); token && token->is_number_unsigned())
      b.token = token->get<uint64_t>();
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace vt::hyperliquid
