/*
 * Talks to the Polymarket order and data services over HTTP: it signs and shapes orders, cancels
 * them, reads fills and answers account queries. An order passes through check_order for its
 * terms, prepare_order for the signed body and hash, order_request for the HTTP request and
 * read_order_answer for the reply. Order version, tick size and neg-risk are looked up once and
 * kept. Fill polling carries a time mark and a page cursor from one poll to the next, so a listing
 * cut short is continued later. Separate mutexes guard the sweep state, the polls themselves, the
 * version retry time and the warnings already given.
 */
#include "exchanges/polymarket/api.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/frame.h"
#include "exchanges/live/position_bounds.h"
#include "exchanges/live/order_values.h"
#include "exchanges/live/cursor_trail.h"
#include "exchanges/polymarket/auth.h"
#include "exchanges/polymarket/order.h"
#include "exchanges/polymarket/parse.h"
#include "exchanges/polymarket/requests.h"
#include "net/http.h"
#include "net/runtime.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/float_int.h"
#include "util/log.h"
#include "util/numtext.h"
#include "util/unicase.h"

namespace vt {

namespace {

// A clock before 1970 gives 0, so the timestamp in the headers is never negative.
int64_t unix_seconds() { return std::max<int64_t>(0, num::clamp_to_integer<int64_t>(clock::now_secs())); }

const char* side_name(OrderSide s) { return s == OrderSide::Buy ? "Buy" : "Sell"; }

}  // namespace

// The client is held by pointer and must outlive this object. Members are initialized in the order
// of their declaration, so clob_url_ has to be declared ahead of order_url_, which is built from
// it. Without a signing key the address header is empty, and for a zero account address the
// account text is empty, which own_account then never matches.
PolymarketApi::PolymarketApi(std::string api_key, std::string api_secret, std::string passphrase,
                             const PolymarketWallet& wallet, std::string clob_url, std::string data_api_url,
                             net::HttpClient& client)
    : api_key_(std::move(api_key)),
      l2_key_(api_secret),
      passphrase_(std::move(passphrase)),
      wallet_(wallet),
      clob_url_(std::move(clob_url)),
      order_url_(clob_url_ + "/order"),
      data_api_url_(std::move(data_api_url)),
      client_(&client),
      address_header_(wallet.signing_key ? wallet.signer_text : std::string()),
      account_text_(wallet.account() == Address{} ? std::string() : address_text(wallet.account())) {
  net::wipe(api_secret);  // kept decoded in the key alone
}

// Either match is enough. The key is compared exactly, the address without regard to ASCII case,
// since hexadecimal addresses are written both in mixed and in lower case. Empty values are ruled
// out first, so a record that names nobody is not taken for ours.
bool PolymarketApi::own_account(std::string_view owner, std::string_view maker_address) const {
  if (!owner.empty() && owner == api_key_.reveal()) return true;
  return !maker_address.empty() && !account_text_.empty() && ascii_iequals(maker_address, account_text_);
}

PolymarketApi::~PolymarketApi() = default;

void PolymarketApi::append_l2_auth_headers(std::vector<net::Header>& out, std::string_view method,
                                           std::string_view path, std::string_view body) const {
  // The time is read on each call, so headers belong to one send and are made anew for the next.
  // Method, path and body must be exactly those that go out, or the signature will not fit the
  // request.
  append_polymarket_l2_headers(out, api_key_.reveal(), l2_key_, passphrase_.reveal(), address_header_, method, path,
                               body, unix_seconds());
}

std::vector<net::Header> PolymarketApi::l2_auth_headers(std::string_view method, std::string_view path,
                                                         std::string_view body) const {
  std::vector<net::Header> headers;
  headers.reserve(5);
  append_l2_auth_headers(headers, method, path, body);
  return headers;
}

net::HttpRequest PolymarketApi::authed(std::string method, const std::string& path, std::string body) const {
  // The headers are built first because they read `method` and `body`, which the next statement
  // moves away.
  std::vector<net::Header> headers = l2_auth_headers(method, path, body);
  return net::credential_request(std::move(method), clob_url_ + path, std::move(headers), std::move(body),
                                  net::JsonContent::Never);
}

// --- submission -------------------------------------------------------------

net::HttpRequest PolymarketApi::public_get(const std::string& path) const {
  net::HttpRequest r;
  r.method = "GET";
  r.url = clob_url_ + path;
  return r;
}

int PolymarketApi::fetch_order_version() {
  // This runs as the look-up behind version_, so what it returns is kept and what it throws is
  // not. A transport failure therefore throws, while an answer that names no usable version
  // returns version 2.
  net::HttpResult res = client_->send(public_get("/version"));
  if (!res.ok()) {
    // No answer: nothing is kept, and a later order asks again once the interval passed.
    {
      // The time of the failure is what order_version reads to hold back further queries. The
      // inner block ends the lock before the warning is written.
      std::lock_guard<std::mutex> lk(version_failed_mu_);
      version_failed_at_ = clock::mono();
    }
    VT_WARN(kPolymarketTarget, "polymarket: order version query got no answer, signing version 2 orders",
            log::kv("error", res.error.message));
    throw EngineError::exchange("polymarket: order version query failed: " + res.error.message);
  }
  std::optional<int64_t> version;
  std::string problem;
  if (!res.response->success()) {
    problem = net::status_text(res.response->status);
  } else {
    version = polymarket_read_version(res.response->body);
    if (!version) problem = "no version in the answer";
  }
  if (!version) {
    // A definite answer without a version: version 2, kept, as the venue's client keeps it.
    VT_WARN(kPolymarketTarget, "polymarket: venue names no order version, signing version 2 orders",
            log::kv("error", problem));
    return kPolymarketOrderV2;
  }
  // Version 1 is used as 1 and everything else as 2: an answer of 3 signs version 2 orders and
  // logs a warning.
  const int used = *version == kPolymarketOrderV1 ? kPolymarketOrderV1 : kPolymarketOrderV2;
  if (*version != used)
    VT_WARN(kPolymarketTarget, "polymarket: venue names an order version this connector does not speak, "
                               "signing version 2 orders", log::kv("version", *version));
  else
    VT_DEBUG(kPolymarketTarget, "polymarket: venue order version", log::kv("version", *version));
  return used;
}

int PolymarketApi::order_version() {
  // Three steps, cheapest first: the kept version, then version 2 without a request if a query
  // failed within the retry interval, then a look-up shared with other threads. Without the middle
  // step each order placed during an outage would wait for its own failing request.
  if (std::optional<int> kept = version_.kept()) return *kept;
  {
    std::lock_guard<std::mutex> lk(version_failed_mu_);
    if (version_failed_at_ && clock::mono() - *version_failed_at_ < net::scaled(kVersionRetryInterval))
      return kPolymarketOrderV2;  // no answer lately: not asked again yet
  }
  try {
    // An EngineError from the look-up does not reach the caller, so an order is still signed, as
    // version 2, when the venue cannot be asked.
    return version_.get([this] { return fetch_order_version(); });
  } catch (const EngineError&) {
    return kPolymarketOrderV2;  // no answer (logged by the look-up)
  }
}

int PolymarketApi::refresh_order_version() {
  try {
    // Unlike order_version, this asks even when a version is kept or a query failed a moment ago.
    // If the look-up fails, this call answers version 2 and a later order_version starts without a
    // kept value.
    return version_.refresh([this] { return fetch_order_version(); });
  } catch (const EngineError&) {
    return kPolymarketOrderV2;
  }
}

PolymarketTick PolymarketApi::fetch_tick_size(const std::string& token) const {
  const std::string what = fmt::format("polymarket: tick size look-up for token {} failed", token);
  const net::HttpResponse resp = net::send_checked(*client_, public_get(polymarket_tick_size_path(token)), what);
  const std::optional<double> size = polymarket_read_tick_size(resp.body);
  // Each failure throws instead of falling back to a default size, because a returned value would
  // be kept for the token and would shape its later orders.
  if (!size) throw EngineError::exchange(what + ": no minimum_tick_size in the answer");
  // The table row, not just the number, is needed: it holds the decimals for prices and amounts. A
  // size without a row, such as 0.02, is refused since its rounding is not known.
  const std::optional<PolymarketTick> tick = polymarket_tick(*size);
  if (!tick)
    throw EngineError::exchange(fmt::format("{}: the venue names a tick size of {}, not one of 0.1, 0.01, 0.005, "
                                            "0.0025, 0.001, 0.0001", what, num::display(*size)));
  VT_DEBUG(kPolymarketTarget, "polymarket: market tick size", log::kv("token_id", token),
           log::disp("tick_size", tick->text));
  return *tick;
}

PolymarketTick PolymarketApi::tick_size(std::string_view token) {
  const std::string key(token);
  // Capturing `key` by reference is fine because the look-up runs inside this call or not at all.
  // Tokens are looked up independently, and a failed one is asked for again by the next caller.
  return tick_sizes_.get(key, [&] { return fetch_tick_size(key); });
}

bool PolymarketApi::fetch_neg_risk(const std::string& token) const {
  const std::string what = fmt::format("polymarket: neg-risk look-up for token {} failed", token);
  const net::HttpResponse resp = net::send_checked(*client_, public_get(polymarket_neg_risk_path(token)), what);
  const std::optional<bool> flag = polymarket_read_neg_risk(resp.body);
  // A missing flag is an error and is not read as false: the flag decides which exchange the order
  // is signed for.
  if (!flag) throw EngineError::exchange(what + ": no neg_risk in the answer");
  VT_DEBUG(kPolymarketTarget, "polymarket: market neg-risk", log::kv("token_id", token), log::kv("neg_risk", *flag));
  return *flag;
}

bool PolymarketApi::neg_risk(std::string_view token) {
  const std::string key(token);
  return neg_risks_.get(key, [&] { return fetch_neg_risk(key); });
}

void PolymarketApi::note_neg_risk_differs(const std::string& token, bool requested, bool venue) {
  {
    std::lock_guard<std::mutex> lk(neg_risk_noted_mu_);
    // insert reports false for a token already in the set, so the warning appears once per token
    // however many orders differ. The lock covers only the set, not the logging.
    if (!neg_risk_noted_.insert(token).second) return;
  }
  VT_WARN(kPolymarketTarget, "polymarket: the order's neg_risk differs from the venue's, signing for the venue's "
                             "exchange", log::kv("token_id", token), log::kv("requested", requested),
          log::kv("venue", venue));
}

PolymarketTick PolymarketApi::order_tick(const OrderRequest& request) {
  polymarket_check_order(request, wallet_);  // the refusals that need no look-up first
  live::refuse_gtd_limit(request, kPolymarketName);
  return tick_size(polymarket_token_text(request));
}

PolymarketOrderTerms PolymarketApi::check_order(const OrderRequest& request) {
  // The order of steps matters. order_tick refuses what it can before any request, then the
  // neg-risk look-up runs, then the terms are worked out, which may refuse the price or size. Only
  // an order that passed all of this reports a differing flag, so a refused one does not use up
  // the token's single warning. The venue's flag always replaces the requested one.
  const PolymarketTick tick = order_tick(request);
  const std::string token(polymarket_token_text(request));
  const bool venue_neg_risk = neg_risk(token);
  PolymarketOrderTerms terms = polymarket_order_terms(request, wallet_, tick);
  if (request.neg_risk != venue_neg_risk) note_neg_risk_differs(token, request.neg_risk, venue_neg_risk);
  terms.neg_risk = venue_neg_risk;
  return terms;
}

PolymarketApi::PreparedOrder PolymarketApi::prepare_order(const OrderRequest& request,
                                                          const PolymarketOrderTerms& terms, int version) const {
  // The hash comes from the signed digest before anything is sent, so an order whose submission
  // got no answer can still be found through lookup_order and order_trades. The salt, and in
  // version 2 the time in milliseconds, are taken anew on each call: to send the same order again,
  // reuse the PreparedOrder and do not prepare it a second time.
  PreparedOrder p;
  p.version = version;
  if (version == kPolymarketOrderV1) {
    const PolymarketSignedOrder signed_order = polymarket_sign_order(terms, wallet_, order_salt_below_2_53());
    p.body = polymarket_order_body(request, signed_order, api_key_.reveal());
    p.hash = polymarket_order_hash(signed_order.digest);
  } else {
    // Version 2 also signs a creation time, and its body builder needs the wallet as well as the
    // signed order.
    const PolymarketSignedOrderV2 signed_order =
        polymarket_sign_order_v2(terms, wallet_, order_salt_below_2_53(), uint64_t(clock::now_millis()));
    p.body = polymarket_order_body_v2(request, signed_order, wallet_, api_key_.reveal());
    p.hash = polymarket_order_hash(signed_order.digest);
  }
  VT_DEBUG(kPolymarketTarget, "polymarket: submitting order", log::kv("market", request.market_id),
           log::disp("side", side_name(request.order_side)), log::kv("price", request.price),
           log::kv("size", request.size), log::kv("signed", true));
  return p;
}

net::HttpRequest PolymarketApi::order_request(const PreparedOrder& order) const {
  net::HttpRequest r;
  r.method = "POST";
  r.url = order_url_;
  // Room for the content type and the five authentication headers.
  r.headers.reserve(6);
  r.headers.push_back({"Content-Type", "application/json"});
  append_l2_auth_headers(r.headers, "POST", "/order", order.body);
  // The body is copied, not moved, so one PreparedOrder can be turned into several requests: each
  // gets fresh headers around the same signed order.
  r.body = order.body;
  r.credentials = true;
  return r;
}

live::PlacementReading PolymarketApi::read_order_answer(const net::HttpResponse& response, unsigned attempt) const {
  live::PlacementReading reading = polymarket_read_placement(response.body, response.header("content-type"));
  // Readings other than Placed go back unlogged, for the caller to decide on. For a placed order
  // the text is the order id.
  if (reading.kind != live::PlacementReading::Kind::Placed) return reading;
  const std::string& id = reading.text;
  // Attempts count from 0, so an order accepted at attempt 2 is logged as 3 attempts.
  if (attempt > 0)
    VT_INFO(kPolymarketTarget, "polymarket: order accepted (after retry)", log::kv("order_id", id),
            log::kv("attempts", attempt + 1));
  else
    VT_INFO(kPolymarketTarget, "polymarket: order accepted", log::kv("order_id", id));
  return reading;
}

// --- cancellation -----------------------------------------------------------

void PolymarketApi::cancel_order(const std::string& order_id) const {
  // Returns only if the venue answered with success and named no refusal for this id. A transport
  // failure, a refusal and an error status each throw with their own text; after a transport
  // failure it stays open whether the venue canceled the order.
  std::string body = polymarket_cancel_body(order_id);
  net::HttpRequest r;
  r.method = "DELETE";
  r.url = order_url_;
  r.headers.reserve(6);
  r.headers.push_back({"Content-Type", "application/json"});
  // Signed while `body` still holds its text; the next line moves it into the request.
  append_l2_auth_headers(r.headers, "DELETE", "/order", body);
  r.body = std::move(body);
  r.credentials = true;
  net::HttpResult res = client_->send(r);
  if (!res.ok())
    throw EngineError::exchange(fmt::format("polymarket cancel failed for order {}: {}", order_id, res.error.message));
  const net::HttpResponse& resp = *res.response;
  if (resp.success()) {
    // The venue answers 200 also when it does not cancel: the answer says which it did.
    if (std::optional<PolymarketCancelRefusal> refused = polymarket_cancel_refusal(resp.body, order_id)) {
      VT_WARN(kPolymarketTarget, "polymarket: cancel refused", log::kv("order_id", order_id),
              log::kv("reason", refused->reason));
      // Built as a variable, not thrown at once, so that not_open can be set on it. The flag lets
      // a caller tell an order that is already gone from a cancel that did not work.
      EngineError refusal =
          EngineError::exchange(fmt::format("polymarket cancel refused for order {}: {}", order_id, refused->reason));
      refusal.not_open = refused->not_open;  // the venue holds no open order of that id
      throw refusal;
    }
    VT_DEBUG(kPolymarketTarget, "polymarket: order canceled", log::kv("order_id", order_id));
    return;
  }
  std::string excerpt = net::body_excerpt(resp.body);
  VT_WARN(kPolymarketTarget, "polymarket: cancel failed", log::kv("order_id", order_id),
          log::kv("status", resp.status));
  throw EngineError::exchange(
      fmt::format("polymarket cancel rejected ({}): {}", net::status_text(resp.status), excerpt));
}

UnansweredLookup PolymarketApi::lookup_order(const std::string& hash) const {
  net::HttpResult res = client_->send(authed("GET", polymarket_order_path(hash), ""));
  if (!res.ok())
    throw EngineError::exchange(fmt::format("polymarket: order look-up of {} failed: {}", hash, res.error.message));
  // An error status is not thrown here: the reader gets status and body together and works out
  // what they say about the order.
  return polymarket_read_order(res.response->status, res.response->body, hash);
}

PolymarketOrderTrades PolymarketApi::order_trades(const std::string& hash, const std::string& token,
                                                  int64_t after) const {
  // Each failure on the walk ends in this error, so the caller gets either the trades of the
  // complete listing or an exception, never a partial total that looks final.
  auto uncertain = [&](std::string_view why) {
    return EngineError::exchange(fmt::format("polymarket: order look-up of {} failed: its trades: {}", hash, why));
  };
  PolymarketOrderTrades out;
  std::string cursor = kPolymarketFirstCursor;
  live::CursorTrail trail(cursor);
  for (int page = 1;; ++page) {
    // Only the path is signed; the query never is.
    net::HttpResult res = client_->send(net::credential_request(
        "GET", clob_url_ + polymarket_token_trades_path(token, after, cursor), l2_auth_headers("GET", "/data/trades", ""),
        {}, net::JsonContent::Never));
    if (!res.ok()) throw uncertain(res.error.message);
    const net::HttpResponse& resp = *res.response;
    if (!resp.success()) throw uncertain(net::status_text(resp.status) + ": " + net::body_excerpt(resp.body));
    std::string error;
    const std::optional<net::AnswerJson> answer = net::parse_text(resp.body, error);
    if (!answer) throw uncertain("the answer is not JSON: " + error);
    const net::AnswerJson* list = polymarket_trade_list(*answer);
    if (!list) throw uncertain("the answer lists no trades: " + net::body_excerpt(resp.body));
    if (const char* why = polymarket_add_order_trades(*list, hash, out)) throw uncertain(why);
    const std::string next = net::string_or_empty(net::member(*answer, "next_cursor"));
    if (next.empty() || next == kPolymarketEndCursor) return out;
    // A repeated cursor would send the walk round in circles, so it ends the look-up as uncertain.
    if (!trail.follow(next)) throw uncertain("the listing names a page it gave already");
    // Reached only when a further page was named, so a listing that ends exactly on page
    // kPolymarketLookupTradePages is still returned.
    if (page >= kPolymarketLookupTradePages)
      throw uncertain(fmt::format("the listing goes on past {} pages", kPolymarketLookupTradePages));
    cursor = next;
  }
}

PolymarketCancelAll PolymarketApi::cancel_all() const {
  const net::HttpResponse resp = net::send_checked(*client_, authed("DELETE", "/cancel-all", ""),
                                                     "polymarket cancel-all failed");
  // The count logged and returned is read from the venue's answer, not from any list of orders
  // held here.
  PolymarketCancelAll result = polymarket_read_cancel_all(resp.body);
  VT_INFO(kPolymarketTarget, "polymarket: canceled all orders", log::kv("count", result.count));
  return result;
}

PolymarketCancelAll PolymarketApi::cancel_market(MarketKey key, const std::string& value) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // The kind of key picks the field: a condition goes out as "market", anything else as
  // "asset_id". The body is turned into text once, and authed signs and sends that same text.
  body[key == MarketKey::Condition ? "market" : "asset_id"] = value;
  const net::HttpResponse resp = net::send_checked(
      *client_, authed("DELETE", "/cancel-market-orders", net::compact(body)), "polymarket cancel-market failed");
  PolymarketCancelAll result = polymarket_read_cancel_all(resp.body);
  VT_INFO(kPolymarketTarget, "polymarket: canceled the market's orders",
          log::kv(key == MarketKey::Condition ? "market" : "asset_id", value), log::kv("count", result.count));
  return result;
}

// --- fills -------------------------------------------------------------------

double PolymarketApi::last_fill_timestamp() const {
  std::lock_guard<std::mutex> lk(last_fill_mu_);
  // 0 stands for no mark yet, the same start that poll_fills uses.
  return sweep_.mark.value_or(0.0);
}

void PolymarketApi::resume_fill_history(double mark) {
  std::lock_guard<std::mutex> lk(last_fill_mu_);
  // Replaces the whole sweep, so a cursor left by an unfinished walk goes too and the next poll
  // begins at the first page.
  sweep_ = live::FillSweep{mark};
}

std::vector<Fill> PolymarketApi::poll_fills(PolymarketFillBook& book) {
  // Held for the entire poll, requests included, so that two polls cannot walk the same pages at
  // once. last_fill_mu_ is taken only briefly at the start and end, which keeps
  // last_fill_timestamp from waiting on the network.
  std::lock_guard<std::mutex> poll_lock(poll_mu_);
  double start_ts;
  std::string cursor;
  {
    std::lock_guard<std::mutex> lk(last_fill_mu_);
    start_ts = sweep_.mark.value_or(0.0);
    cursor = sweep_.cursor.value_or(kPolymarketFirstCursor);
  }
  double max_ts = start_ts;
  // Taken from the mark, not from the newest trade seen. The mark stands still until a sweep is
  // finished, so a resumed cursor is used with the same time filter as the walk that produced it.
  const std::optional<int64_t> after = polymarket_trades_after(start_ts);
  live::FillPoll poll(live::kPolymarketVenue);
  log::LineBudget notes(log::kItemLinesPerBatch);  // the attribution's warnings
  // The fills of the poll, once the warnings held back are told of. The venue lists its
  // newest trades first: reversed, they come in the order it matched them.
  auto done = [&] {
    if (notes.held())
      VT_WARN(kPolymarketTarget, "polymarket: more trades attributed with a warning",
              log::kv("count", static_cast<uint64_t>(notes.held())));
    std::vector<Fill> fills = poll.take_fills();
    std::reverse(fills.begin(), fills.end());
    return fills;
  };
  bool finished = false;  // the last page was read
  bool looped = false;    // the listing named a page this walk had read
  live::CursorTrail cursors(cursor);
  // A trade's fills go to the poll one by one, each remembered as reported as it is
  // taken: a poll whose bound falls inside a trade reads its page again next time, and
  // books the rest of the trade then.
  bool first_of_trade = true;
  const PolymarketFillSink take = [&](Fill&& f) {
    // The first fill of a trade is taken without asking, so a trade that is begun yields at least
    // one. Later ones need the poll's consent; on false the fill is neither remembered nor taken,
    // and stays new for the next poll.
    if (!first_of_trade && !poll.next_fill()) return false;
    first_of_trade = false;
    // Must come before the move, which may leave the id empty.
    book.remember(f.fill_id);
    poll.take(std::move(f));
    return true;
  };
  // A trade's maker orders come one by one before the trade itself (the page's parts): a
  // compact record of each is kept until the trade is read.
  std::vector<PolymarketMakerOrder> makers;
  const live::FillParts<net::AnswerJson> maker_parts{[&](const net::AnswerJson& m) {
                                                       if (m.is_object()) makers.push_back(polymarket_read_maker_order(m));
                                                     },
                                                     [&] { makers.clear(); }};
  const std::function<void(const net::AnswerJson&)> take_trade = [&](const net::AnswerJson& t) {
    first_of_trade = true;
    const PolymarketTrade trade = polymarket_read_trade(t, &makers);
    // Cleared at once, so that these maker orders are not counted with the next trade.
    makers.clear();
    // A trade that cannot be read is noted on the poll with its reason and the walk goes on, so
    // one bad record does not hold up the others.
    if (const char* why = polymarket_trade_fills(trade, start_ts, max_ts, book, take, &notes)) poll.unreadable(why);
  };
  // A bound ends the paging at a page (its cursor kept) or inside one (the page is read
  // again from its start by the next poll, the de-duplicator dropping what this one took).
  while (poll.next_page()) {
    // Only the path is signed; the query never is.
    net::HttpResult res = client_->send(net::credential_request(
        "GET", clob_url_ + polymarket_trades_path(cursor, after), l2_auth_headers("GET", "/data/trades", ""), {},
        net::JsonContent::Never));
    // The early returns in this loop hand over what was gathered but skip the sweep update below.
    // Mark and cursor stay as they were, so the next poll walks the same pages again, and the book
    // recognizes the fills already reported.
    if (!res.ok()) {
      VT_WARN(kPolymarketTarget, "polymarket: fill poll network error mid-pagination, returning partial",
              log::kv("error", res.error.message), log::kv("page", poll.pages()),
              log::kv("accumulated", static_cast<uint64_t>(poll.fills().size())));
      return done();
    }
    const net::HttpResponse& resp = *res.response;
    if (!resp.success()) {
      VT_DEBUG(kPolymarketTarget, "polymarket: fill poll returned non-200", log::kv("status", resp.status));
      return done();
    }
    std::string error;
    const std::optional<live::FillPage<net::AnswerJson>> page = live::read_fill_page<net::AnswerJson>(
        resp.body, kPolymarketTradePage, poll, take_trade, error, &maker_parts);
    // A page that stopped inside a trade can leave maker orders whose trade was never read; they
    // must not attach to the first trade of the next page.
    makers.clear();
    if (!page) {
      VT_WARN(kPolymarketTarget, "polymarket: fill poll parse error mid-pagination, returning partial",
              log::kv("error", error), log::kv("page", poll.pages()),
              log::kv("accumulated", static_cast<uint64_t>(poll.fills().size())));
      return done();
    }
    if (!page->has_list) {
      VT_DEBUG(kPolymarketTarget, "polymarket: /data/trades response had no data array");
      return done();
    }
    // `cursor` still names this page, so the next poll starts with it again.
    if (!page->complete) break;
    const std::string next = net::string_or_empty(net::member(page->members, "next_cursor"));
    if (next.empty() || next == kPolymarketEndCursor) {
      finished = true;
      break;
    }
    if (!cursors.follow(next)) {
      VT_WARN(kPolymarketTarget, "polymarket: trade listing names a page it gave already, the next poll starts "
                                 "from the first page", log::kv("page", poll.pages()));
      looped = true;
      break;
    }
    // Moved on only after a page was read in full, so the cursor names the first page not yet
    // finished whenever the loop ends.
    cursor = next;
  }
  {
    // Pages come newest first: the mark moves only once the sweep has read them all, so
    // that the older pages past a bound are read by the next poll. A walk that met a loop
    // leaves the mark where it was and starts again from the first page.
    std::lock_guard<std::mutex> lk(last_fill_mu_);
    // Noted even when the walk is unfinished, as max_ts is local and would be lost. Say the mark
    // is 100 and the first page shows a trade at 180 before a bound stops the poll: the mark stays
    // 100 and the cursor is kept. The next poll may see only older trades, yet the sweep still
    // knows of 180 when it finishes.
    sweep_.saw(max_ts);
    if (finished) sweep_.finish();
    else if (looped) sweep_.cursor.reset();
    else sweep_.cursor = cursor;
  }
  std::vector<Fill> fills = done();
  if (!fills.empty())
    VT_INFO(kPolymarketTarget, "polymarket: polled new fills", log::kv("count", static_cast<uint64_t>(fills.size())),
            log::kv("pages", poll.pages()));
  return fills;
}

// --- account queries --------------------------------------------------------

std::vector<Position> PolymarketApi::fetch_positions() const {
  const Address& account = wallet_.account();
  // A zero address has no positions to list, and an empty result would read as an account that
  // holds none, so this throws.
  if (account == Address{})
    throw EngineError::exchange("polymarket: no wallet address: the account's positions cannot be listed");
  // The engine replaces its positions with the listing: it is read to its end, page after
  // page, or not taken at all (an empty one: the account holds none).
  // A page ends the listing only when it lists nothing: the venue may hold a page to fewer
  // entries than asked for, so a short page says nothing of the next one.
  std::vector<Position> positions;
  std::unordered_set<std::string> assets;  // a position that moved to a later page while the pages were read
  std::size_t offset = 0;
  for (int page = 1;; ++page) {
    net::HttpRequest r;
    r.method = "GET";
    r.url = polymarket_positions_url(data_api_url_, account, offset);
    net::HttpResult res = client_->send(r);
    if (!res.ok()) throw EngineError::exchange(fmt::format("polymarket: position fetch failed: {}", res.error.message));
    const net::HttpResponse& resp = *res.response;
    if (!resp.success()) throw live::position_fetch_refused("polymarket", resp, page);
    PolymarketPositionPage listed = polymarket_read_positions(resp.body);
    // An answer without a list is an error, unlike an empty list: taken as empty, it would wipe
    // the engine's positions.
    if (!listed.has_list) throw live::position_list_missing("polymarket", resp.body, page);
    // The first entry seen for a market is kept and a later one dropped, so a position that slid
    // to the next page between two requests is not counted twice.
    for (Position& p : listed.positions)
      if (assets.insert(p.market_id).second) positions.push_back(std::move(p));
    if (listed.listed == 0) break;  // past the last page
    // Advances by the entries the venue listed, not by the positions kept. If 50 were listed and 3
    // of them gave no new position, the offset still grows by 50; growing by 47 would read some
    // again.
    offset += listed.listed;
    // The empty page that ends the listing has to fall within the limit too. With a limit of 3,
    // three pages with entries would throw, since the empty one would be the fourth.
    if (page >= kPolymarketPositionPages)
      throw EngineError::exchange(
          fmt::format("polymarket: position fetch failed: the listing goes on past {} pages", kPolymarketPositionPages));
  }
  // A contract costs 0 to 1 dollar: an entry price outside that is no position's.
  live::refuse_implausible("polymarket", kPolymarketTarget, positions, live::prediction_position_problem);
  if (!positions.empty())
    VT_INFO(kPolymarketTarget, "polymarket: fetched positions for reconciliation",
            log::kv("count", static_cast<uint64_t>(positions.size())), log::kv("user", address_text(account)));
  return positions;
}

std::string PolymarketApi::account_query(const std::string& path, const char* what) const {
  // Shared by the signed read-only queries below. It returns the body unread, and `what` serves
  // only to name the query in the errors.
  net::HttpRequest r = authed("GET", path, "");
  net::HttpResult res = client_->send(r);
  if (!res.ok()) throw EngineError::exchange(fmt::format("polymarket: {} request failed: {}", what, res.error.message));
  const net::HttpResponse& resp = *res.response;
  if (!resp.success())
    throw EngineError::exchange(fmt::format("polymarket: {} HTTP {}: {}", what, net::status_text(resp.status),
                                            net::body_excerpt(resp.body)));
  return resp.body;
}

bool PolymarketApi::check_order_scoring(const std::string& order_id) const {
  return polymarket_read_scoring(account_query(polymarket_scoring_path(order_id), "order-scoring"));
}

std::pair<double, double> PolymarketApi::balance_allowance(const std::optional<std::string>& token_id) const {
  // The wallet's signature type goes into the query beside the optional token, so the venue is
  // asked about the same kind of wallet that the orders are signed for.
  return polymarket_read_balance(
      account_query(polymarket_balance_path(token_id, wallet_.signature_type), "balance-allowance"));
}

}  // namespace vt
