/*
 * Builds the signed HTTP requests for the venue's order, fill, settlement and position endpoints
 * and turns its answers about orders into plain values. Each builder puts together a URL, with a
 * query where the endpoint needs one, and ends in signed_for, so signing happens in one place. The
 * readers keep no state and work from the answer's text. A caller pages through a listing by
 * handing the cursor of one page to the next request. Answers about a single order report doubt as
 * a value, while an order listing that cannot be read throws, so that it never passes for an empty
 * one.
 */
#include "exchanges/kalshi/requests.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "exchanges/kalshi/orders.h"
#include "exchanges/kalshi/parse.h"
#include "exchanges/live/fill_pages.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/unicase.h"

namespace vt::kalshi {

namespace {
// A request to `url`, signed over the path it is sent to (the base URL's own path
// included, the query left out), as the venue's client signs it.
net::HttpRequest signed_for(const char* method, std::string url, const Credentials& c, std::string body = {}) {
  // The target is taken while `url` is still whole, since the string is moved into the request
  // below. A URL that gives no target throws here, before anything is signed.
  const std::optional<std::string> target = net::request_target(url);
  if (!target) throw EngineError::exchange("kalshi: the request URL does not read as a URL");
  net::HttpRequest r;
  r.method = method;
  r.url = std::move(url);
  r.body = std::move(body);
  return signed_request(std::move(r), c, method, *target);
}

// The query pair naming the subaccount every request reads or acts on.
std::pair<std::string, std::string> subaccount_pair() { return {"subaccount", std::to_string(kSubaccount)}; }

// A page of the order listing at `url`: the same query, in the order the venue's client
// writes it, for the current listing and the archived one.
net::HttpRequest order_listing(const std::string& url, const std::optional<std::string>& ticker,
                               std::optional<int64_t> min_ts, const std::optional<std::string>& status,
                               const std::optional<std::string>& cursor, const Credentials& c) {
  // A filter that is not given is left out of the query altogether, not sent empty. The page size
  // and the subaccount go on every page, so a page reached by cursor asks for the same account as
  // the first.
  std::vector<std::pair<std::string, std::string>> query;
  if (ticker) query.emplace_back("ticker", ticker_text(*ticker));
  if (min_ts) query.emplace_back("min_ts", std::to_string(*min_ts));
  if (status) query.emplace_back("status", *status);
  query.emplace_back("limit", std::to_string(kOrderPageSize));
  if (cursor) query.emplace_back("cursor", *cursor);
  query.push_back(subaccount_pair());
  return signed_for("GET", url + "?" + net::form_encode(query), c);
}
}  // namespace

std::string ticker_text(std::string_view market_id) { return ascii_upper(market_id); }

net::HttpRequest order_request(const std::string& api_url, const std::string& body, const Credentials& c) {
  return signed_for("POST", api_url + "/portfolio/events/orders", c, body);
}

net::HttpRequest cancel_request(const std::string& api_url, const std::string& order_id, const std::string& market,
                                 const Credentials& c) {
  // The subaccount travels in the query here because a cancel has no body. An order whose market
  // is not known can still be canceled: the pair naming the market is then left out.
  std::vector<std::pair<std::string, std::string>> query{subaccount_pair()};
  if (!market.empty()) query.emplace_back("market_ticker", ticker_text(market));
  return signed_for("DELETE", api_url + "/portfolio/events/orders/" + order_id + "?" + net::form_encode(query), c);
}

namespace {
// A page of a listing swept as the fills are (the fills', the settlements'), at `url`.
net::HttpRequest swept_listing(const std::string& url, std::optional<int64_t> min_ts,
                               const std::optional<std::string>& cursor, const Credentials& c) {
  std::vector<std::pair<std::string, std::string>> query;
  if (min_ts) query.emplace_back("min_ts", std::to_string(*min_ts));
  query.emplace_back("limit", std::to_string(kFillPageSize));
  if (cursor) query.emplace_back("cursor", *cursor);
  query.push_back(subaccount_pair());
  return signed_for("GET", url + "?" + net::form_encode(query), c);
}
}  // namespace

net::HttpRequest fills_request(const std::string& api_url, std::optional<int64_t> min_ts,
                                const std::optional<std::string>& cursor, const Credentials& c) {
  return swept_listing(api_url + "/portfolio/fills", min_ts, cursor, c);
}

net::HttpRequest settlements_request(const std::string& api_url, std::optional<int64_t> min_ts,
                                     const std::optional<std::string>& cursor, const Credentials& c) {
  return swept_listing(api_url + "/portfolio/settlements", min_ts, cursor, c);
}

net::HttpRequest orders_request(const std::string& api_url, const std::optional<std::string>& ticker,
                                const std::optional<std::string>& status, const std::optional<std::string>& cursor,
                                const Credentials& c, std::optional<int64_t> min_ts) {
  return order_listing(api_url + "/portfolio/orders", ticker, min_ts, status, cursor, c);
}

net::HttpRequest historical_orders_request(const std::string& api_url, const std::string& ticker,
                                           const std::optional<std::string>& cursor, const Credentials& c,
                                           std::optional<int64_t> min_ts) {
  // The archived listing is asked for without a status, so a caller sorts its orders by the status
  // each one carries.
  return order_listing(api_url + "/historical/orders", ticker, min_ts, std::nullopt, cursor, c);
}

net::HttpRequest positions_request(const std::string& api_url, const std::optional<std::string>& cursor,
                                    const Credentials& c) {
  std::vector<std::pair<std::string, std::string>> query{{"count_filter", "position"},
                                                         {"limit", std::to_string(kPositionPageSize)}};
  if (cursor) query.emplace_back("cursor", *cursor);
  query.push_back(subaccount_pair());
  return signed_for("GET", api_url + "/portfolio/positions?" + net::form_encode(query), c);
}

// Only an order id proves a placement. Any other answer, whether unparsable, without an id or with
// an empty one, reads as unknown and not as refused, because the order may still have reached the
// book. The HTTP status is not looked at here.
live::PlacementReading read_placement(const net::HttpResponse& response) {
  std::string error;
  const std::optional<net::AnswerJson> body = net::parse_text(response.body, error);
  if (body)
    if (auto id = net::nonempty_string(net::member(*body, "order_id"))) return live::PlacementReading::placed(*id);
  return live::PlacementReading::unknown();
}

PlacedCounts placed_counts(std::string_view body) {
  PlacedCounts out;
  std::string error;
  const std::optional<net::AnswerJson> answer = net::parse_text(body, error);
  if (!answer) return out;
  // A count that is missing, negative, infinite or NaN stays unset, which keeps "not told" apart
  // from a real 0. The two counts are read independently, so one can be set without the other.
  auto count = [&](const char* key) -> std::optional<double> {
    std::optional<double> x = net::amount_of(net::member(*answer, key), {});
    if (x && !(std::isfinite(*x) && *x >= 0.0)) return std::nullopt;
    return x;
  };
  out.filled = count("fill_count");
  out.remaining = count("remaining_count");
  return out;
}

// Each early return hands back the default CancelAnswer, so the kind is decided only by an answer
// that names this very order and gives a readable amount.
CancelAnswer read_cancel_answer(std::string_view body, const std::string& order_id) {
  CancelAnswer out;
  std::string error;
  const std::optional<net::AnswerJson> answer = net::parse_text(body, error);
  if (!answer) return out;
  // An answer about another order, or about none, says nothing of this one.
  const net::AnswerJson* id = net::member(*answer, "order_id");
  if (!id || !(id->is_string() && *id == order_id)) return out;
  const std::optional<double> reduced = net::amount_of(net::member(*answer, "reduced_by"), {});
  // Written as a negated comparison so that a NaN is turned away along with negative amounts.
  if (!reduced || !(*reduced >= 0.0)) return out;
  // The amount taken off the order decides: 3.00 reads as Canceled with `reduced` 3, while 0 means
  // nothing was left to cancel and reads as NotOpen.
  out.kind = *reduced > 0.0 ? CancelAnswer::Kind::Canceled : CancelAnswer::Kind::NotOpen;
  if (out.kind == CancelAnswer::Kind::Canceled) out.reduced = *reduced;
  return out;
}

namespace {
// The 16 bytes of a UUID's text (8-4-4-4-12 hex digits, any letter case, within braces
// or not) as 32 lower-case hex digits; nothing for other text.
std::optional<std::string> uuid_digits(std::string_view text) {
  // Braces count only as a pair around exactly 36 characters; a single brace fails the length
  // check that follows.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The four hyphens must stand at these offsets, which leaves 36 - 4 = 32 characters to be hex
    // digits.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= '0' && c <= '9') digits += c;
    else if (c >= 'a' && c <= 'f') digits += c;
    else if (c >= 'A' && c <= 'F') digits += static_cast<char>(c - 'A' + 'a');
    else return std::nullopt;
  }
  return digits;
}
}  // namespace

bool same_client_id(std::string_view echoed, std::string_view ours) {
  if (echoed == ours) return true;
  const std::optional<std::string> a = uuid_digits(echoed);
  // `a` must hold a value before the comparison: two texts that are no UUIDs both give nothing,
  // and two empty optionals compare equal, which would match unrelated ids.
  return a && a == uuid_digits(ours);
}

OrderPage read_order_page(std::string_view body) {
  const net::AnswerJson doc = net::parse_or_throw(body, "kalshi: order listing unreadable: ");
  const net::AnswerJson* orders = net::member(doc, "orders");
  if (!orders || !orders->is_array())
    throw EngineError::exchange("kalshi: order listing unreadable: no \"orders\" list: " +
                                net::body_excerpt(net::compact(doc)));
  OrderPage page;
  for (const net::AnswerJson& o : *orders) {
    std::optional<std::string> id = net::nonempty_string(net::member(o, "order_id"));
    // A record without an id cannot be matched to an order, so it is dropped without being
    // counted.
    if (!id) continue;
    // An id over the length limit is counted instead of kept, so the caller can tell that the page
    // held an order it did not get. This comes before the subaccount check, so such a record
    // counts whoever's it is.
    if (id->size() > live::kFillTextBytes) {
      ++page.unreadable;
      continue;
    }
    const Subaccount whose = subaccount_of(o);
    if (whose == Subaccount::Other) continue;
    if (whose == Subaccount::Unreadable) {
      // The order may be the account's own, so it is counted apart and not silently passed over as
      // another subaccount's is.
      ++page.unplaced;
      continue;
    }
    // Status and filled count start unset, so a record that lacks them differs from one with an
    // empty status or a fill of 0.
    ListedOrder listed{std::move(*id), net::string_or_empty(net::member(o, "client_order_id")),
                       net::string_or_empty(net::member(o, "ticker")), std::nullopt, std::nullopt};
    // A status that is there but no text is none of the venue's: "" (not resting).
    if (const net::AnswerJson* status = net::member(o, "status")) listed.status = net::string_or_empty(status);
    std::optional<double> filled = net::amount_of(net::first_member(o, {"fill_count_fp", "fill_count"}), {});
    if (filled && std::isfinite(*filled) && *filled >= 0.0) listed.filled = filled;
    page.orders.push_back(std::move(listed));
  }
  page.cursor = net::nonempty_string(net::member(doc, "cursor"));
  return page;
}

OrderPage read_resting_page(std::string_view body) {
  OrderPage page = read_order_page(body);
  // An order with no status at all is kept, since nothing says it has stopped resting; one whose
  // status is not text was read as "" and goes. The cursor is untouched, so a page left empty here
  // can still have a next one.
  std::erase_if(page.orders, [](const ListedOrder& o) { return o.status && !ascii_iequals(*o.status, "resting"); });
  return page;
}

OrderSearchPage find_order(std::string_view body, const std::function<bool(const ListedOrder&)>& match) {
  OrderPage listed = read_order_page(body);
  OrderSearchPage page;
  // The first match in listing order wins and the rest are not tried. The two counts still cover
  // the whole page, so when nothing matched a caller can see whether the order might be among the
  // records that could not be read.
  for (ListedOrder& o : listed.orders) {
    if (!match(o)) continue;
    page.order = std::move(o);
    break;
  }
  page.cursor = std::move(listed.cursor);
  page.unreadable = listed.unreadable;
  page.unplaced = listed.unplaced;
  return page;
}

}  // namespace vt::kalshi
