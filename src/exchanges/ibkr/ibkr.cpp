#include "exchanges/ibkr/ibkr.h"

#include <unordered_set>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/ibkr/config.h"
#include "exchanges/ibkr/orders.h"
#include "exchanges/ibkr/parse.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/path_id.h"
#include "net/concurrent.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/siphash.h"
#include "util/unicase.h"

namespace vt::ibkr {

using net::AnswerJson;
using net::HttpRequest;
using net::HttpResponse;
using net::HttpResult;

namespace {

constexpr int kMaxSessionRefreshes = 3;
constexpr int kMaxConfirmations = 5;
constexpr int kMaxPositionPages = 100;

// A prompt's question as one line of text: its "message" texts, else its "messageIds".
std::string prompt_text(const AnswerJson& answer) {
  // A confirmation prompt has one of the two (is_confirmation_prompt).
  const AnswerJson* it = net::first_member(answer.front(), {"message", "messageIds"});
  if (it->is_string()) return it->get<std::string>();
  if (it->is_array()) {
    std::string out;
    for (const auto& m : *it) {
      if (!out.empty()) out += " | ";
      out += m.is_string() ? m.get<std::string>() : net::compact(m);
    }
    return out;
  }
  return net::compact(*it);
}

}  // namespace

IbkrExchange::IbkrExchange(std::string access_token, std::string account_id,
                           const std::optional<std::string>& base_url, bool paper,
                           std::shared_ptr<net::Runtime> runtime, std::optional<double> history_mark)
    : LiveConnector(live::kIbkrVenue,
                    live::credential_base_url(base_url, base_url_for(std::nullopt, paper).c_str(), "api_url"),
                    std::move(runtime)),
      access_token_(std::move(access_token)),
      account_id_(std::move(account_id)),
      paper_(paper),
      web_api_(ascii_lower(net::url_traits(this->base_url()).host) == net::url_traits(kLiveBaseUrl).host),
      history_mark_(history_mark ? *history_mark : live::fill_history_mark()) {}

ListingClock IbkrExchange::listing_clock() const {
  return web_api_ ? LiveConnector::listing_clock() : ListingClock{};
}

HttpRequest IbkrExchange::request(const char* method, const std::string& path, std::string body) const {
  return net::credential_request(method, url(path),
                                  {{"authorization", "Bearer " + access_token_.reveal()}, {"User-Agent", kUserAgent}},
                                  std::move(body));
}

void IbkrExchange::refresh_session() {
  HttpResult init = send(request("POST", "/iserver/auth/ssodh/init", std::string(kSessionInitBody)));
  if (init.ok()) {
    if (init.response->success())
      VT_DEBUG(kLogTarget, "ibkr: brokerage session initialized via /iserver/auth/ssodh/init");
    else
      VT_WARN(kLogTarget, "ibkr: ssodh/init returned non-200", log::kv("status", net::status_text(init.response->status)),
              log::kv("body", net::body_excerpt(init.response->body)));
  }
  // A new brokerage session: /portfolio/accounts is asked again before the next /portfolio request.
  portfolio_open_.store(false);
  HttpResult tickle = send(request("POST", "/tickle"));
  if (tickle.ok() && !tickle.response->success())
    VT_DEBUG(kLogTarget, "ibkr: tickle returned non-200", log::kv("status", net::status_text(tickle.response->status)));
  runtime().sleep_for(std::chrono::milliseconds(500));
}

std::string IbkrExchange::submit_order_async(const OrderRequest& r) {
  OrderPlan plan = plan_order(r, account_id_);
  VT_DEBUG(kLogTarget, "ibkr: submitting order", log::kv("conid", static_cast<long long>(plan.conid)),
           log::kv("side", plan.side), log::kv("price", r.price), log::kv("size", r.size));

  const std::string orders_path = "/iserver/account/" + account_id_ + "/orders";
  const std::string client_id = r.client_id.value_or(std::string());
  int refreshes = 0;
  live::OrderAnswer sent = send_order(
      r.market_id, [&](int) { return request("POST", orders_path, plan.body); },
      [&](const HttpResponse& res, int) {
        if (res.status != 401) return false;
        if (++refreshes > kMaxSessionRefreshes)
          throw EngineError::exchange(fmt::format(
              "ibkr: unauthorized (401) after {} session refresh attempts — check access token: {}",
              kMaxSessionRefreshes, net::body_excerpt(res.body)));
        VT_WARN(kLogTarget, "ibkr: unauthorized (401), reinitializing brokerage session via /iserver/auth/ssodh/init",
                log::kv("auth_retry", refreshes), log::kv("max", kMaxSessionRefreshes));
        refresh_session();
        return true;
      },
      client_id);
  // The gateway asks to confirm some orders before it places them: each question is
  // answered yes, up to kMaxConfirmations times. Until then the order is not placed.
  HttpResponse res = std::move(sent.response);
  bool replied = false;
  for (int replies = 0; replies < kMaxConfirmations && res.success(); ++replies) {
    std::string error;
    const std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(res.body, error);
    if (!answer || !is_confirmation_prompt(*answer)) break;
    const std::optional<std::string> reply_id = prompt_reply_id(*answer);
    if (!reply_id || !live::is_path_id(*reply_id)) break;  // a prompt that cannot be answered: refused below
    // Confirming answers the venue's question on the user's behalf: the question is
    // logged where it can be seen.
    VT_WARN(kLogTarget, "ibkr: order requires confirmation, sending reply", log::kv("reply_id", *reply_id),
            log::kv("hop", replies + 1), log::kv("message", net::body_excerpt(prompt_text(*answer))));
    HttpResult reply = send(request("POST", "/iserver/reply/" + *reply_id, std::string(kReplyBody)));
    if (!reply.ok()) {
      // A confirmation that went out may have placed the order.
      EngineError failure = EngineError::exchange("ibkr confirm failed: " + reply.error.message);
      failure.outcome_unknown = reply.error.sent || sent.maybe_placed;
      if (failure.outcome_unknown)
        VT_ERROR(kLogTarget, "ibkr: order outcome unknown (the request may have reached the venue)",
                 log::kv("market_id", r.market_id), log::kv("client_order_id", client_id),
                 log::kv("error", reply.error.message));
      throw failure;
    }
    res = std::move(*reply.response);
    replied = true;
  }

  live::PlacementRules rules;
  rules.read_success = [&](const HttpResponse& answer_res) {
    std::string error;
    const std::optional<AnswerJson> parsed = net::parse_text<AnswerJson>(answer_res.body, error);
    if (!parsed) return live::PlacementReading::unknown();
    const AnswerJson& answer = *parsed;
    if (is_confirmation_prompt(answer)) {
      // A question left unanswered: the gateway places nothing before it is confirmed.
      const std::optional<std::string> reply_id = prompt_reply_id(answer);
      if (!reply_id)
        return live::PlacementReading::refused("ibkr: confirmation required but no reply id: " +
                                               net::body_excerpt(net::compact(answer)));
      if (!live::is_path_id(*reply_id)) return live::PlacementReading::refused("ibkr: invalid characters in reply_id");
      return live::PlacementReading::refused(fmt::format("ibkr: too many confirmation prompts ({}), aborting: {}",
                                                         kMaxConfirmations, net::body_excerpt(net::compact(answer))));
    }
    if (std::optional<std::string> order_id = answer_order_id(answer)) {
      VT_INFO(kLogTarget, "ibkr: order accepted", log::kv("order_id", *order_id));
      return live::PlacementReading::placed(std::move(*order_id));
    }
    if (std::optional<std::string> refusal = answer_error(answer)) {
      if (says_client_id_registered(*refusal)) return live::PlacementReading::unknown();
      return live::PlacementReading::refused(fmt::format("ibkr order rejected ({}): {}", net::status_text(answer_res.status),
                                                         net::body_excerpt(answer_res.body)));
    }
    return live::PlacementReading::unknown();
  };
  rules.read_status = [&](const HttpResponse& answer_res) -> std::optional<live::PlacementReading> {
    if (live::outcome_unknown_status(answer_res.status)) return std::nullopt;
    std::string error;
    const std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(answer_res.body, error);
    const std::optional<std::string> refusal = answer ? answer_error(*answer) : std::nullopt;
    // The client order id is taken already: by this order's own earlier attempt (a retry
    // after a 429), or by an order the venue may hold. The answer does not say which.
    if (refusal && says_client_id_registered(*refusal)) return live::PlacementReading::unknown();
    if (replied)
      return live::PlacementReading::refused(fmt::format("ibkr confirm rejected ({}): {}",
                                                         net::status_text(answer_res.status),
                                                         net::body_excerpt(answer_res.body)));
    if (sent.exhausted) return live::PlacementReading::refused("ibkr: retry attempts exhausted for " + r.market_id);
    if (answer_res.status == 403)
      return live::PlacementReading::refused("ibkr: forbidden (403) — check account permissions: " +
                                             net::body_excerpt(answer_res.body));
    return std::nullopt;
  };
  return live::settle_placement(venue(), res, sent.maybe_placed, rules, client_id);
}

void IbkrExchange::cancel_order_async(const std::string& order_id, const std::string&) {
  live::check_path_id(kName, "order_id", order_id);
  live::check_path_id(kName, "account_id", account_id_);
  HttpResult r = send(request("DELETE", "/iserver/account/" + account_id_ + "/order/" + order_id));
  if (!r.ok()) throw EngineError::exchange("ibkr cancel failed for order " + order_id + ": " + r.error.message);
  const HttpResponse& res = *r.response;
  const CancelAnswer answer = read_cancel_answer(res.status, res.body);
  if (answer != CancelAnswer::Canceled) {
    // Refused, the order stays open (and watched) until a cancel goes through, its fills
    // close it or the gateway says it ended; gone, the gateway holds no open order of it.
    EngineError failure = EngineError::exchange("ibkr cancel failed (" + net::status_text(res.status) +
                                                "): " + net::body_excerpt(res.body));
    failure.not_open = answer == CancelAnswer::Gone;
    if (failure.not_open) watch_.lock()->forget(order_id);
    throw failure;
  }
  VT_DEBUG(kLogTarget, "ibkr: order canceled", log::kv("order_id", order_id));
  watch_.lock()->forget(order_id);
}

// The request names the account, as the gateway's published clients do: without it the
// gateway lists the orders of the account selected in its session, which on a login of
// several accounts may be another.
AnswerJson IbkrExchange::order_list(bool prime, bool force) {
  std::string path = "/iserver/account/orders";
  if (!account_id_.empty()) path += "?accountId=" + net::url_escape(account_id_);
  if (prime)
    net::send_checked(client(), request("GET", force ? path + (account_id_.empty() ? "?" : "&") + "force=true" : path),
                      "ibkr list orders failed");
  const HttpResponse res = net::send_checked(client(), request("GET", path), "ibkr list orders failed");
  listed_once_.store(true);
  std::string error;
  std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(res.body, error);
  if (!answer || !order_rows(*answer))
    throw EngineError::exchange("ibkr: order listing unreadable: " + net::body_excerpt(res.body));
  return std::move(*answer);
}

OrderListing IbkrExchange::order_listing(bool prime) {
  return *read_order_listing(order_list(prime, false), account_id_);  // a list: order_list checked it
}

std::optional<OpenOrderListing> IbkrExchange::list_open_orders(const std::optional<std::string>& market) {
  live::check_path_id(kName, "account_id", account_id_);
  // The gateway answers the first request of its order list with an empty list while it
  // gathers the orders: a first call, then the listing.
  OrderListing listing = order_listing(true);
  OpenOrderListing out;
  std::size_t unnamed = 0;  // open rows of a market's listing naming no contract
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen;
  for (OrderRef& o : listing.open) {
    // The list has no filter by contract: a market's cancel takes that contract's rows only.
    if (market && o.market != *market) {
      if (o.market.empty()) ++unnamed;
      continue;
    }
    if (seen.insert(o.id).second) out.orders.push_back(std::move(o));
  }
  out.complete = unnamed == 0;
  if (unnamed > 0)
    VT_WARN(kLogTarget, "ibkr: order list names open orders without their conid, the market's listing is incomplete",
            log::kv("market", *market), log::kv("unnamed", static_cast<uint64_t>(unnamed)));
  return out;
}

std::vector<OrderRef> IbkrExchange::open_order_refs(const std::optional<std::string>& market) {
  std::vector<OrderRef> out = LiveConnector::open_order_refs(market);
  if (market) return out;
  // The orders placed or recalled that the venue may still hold, tracked or not.
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> have;
  for (const OrderRef& o : out) have.insert(o.id);
  auto g = watch_.lock();
  for (std::string& id : g->ids())
    if (have.insert(id).second) out.push_back(OrderRef{std::move(id), std::string()});
  return out;
}

live::CancelAllResult IbkrExchange::cancel_all_async() { return cancel_all_by_listing(); }

UnansweredLookup IbkrExchange::lookup_unanswered(const Order& order) {
  check_thread();
  live::check_path_id(kName, "account_id", account_id_);
  if (order.id.empty()) throw EngineError::exchange("ibkr: order look-up: the order has no customer order id");
  // A fresh list (the gateway keeps what it gathered until force=true): an order placed
  // since an earlier listing is in it.
  const AnswerJson answer = order_list(true, true);
  std::optional<ListedOrder> found;
  for (const AnswerJson& row : *order_rows(answer)) {
    std::optional<ListedOrder> o = read_listed_order(row, account_id_);
    if (!o || o->order_ref != order.id) continue;
    if (found && found->order_id != o->order_id)
      throw EngineError::exchange("ibkr: order look-up: two orders of the list carry the customer order id " +
                                  order.id + ": " + found->order_id + " and " + o->order_id);
    found = std::move(o);
  }
  UnansweredLookup out;
  if (found) {
    out.order_id = found->order_id;
    out.open = !found->ended;
    out.filled = found->filled.value_or(0.0);
    if (found->ended) out.reason = found->reason ? found->reason : "filled";
  } else {
    if (listing_gathering(answer))
      throw EngineError::exchange("ibkr: order look-up: the gateway is still gathering the account's orders (its list "
                                  "says \"snapshot\": false); asked again later");
    // Not in the list: not open. An order of an earlier session that ended there shows in
    // the trades of the last seven days, under its customer order id.
    std::string path = "/iserver/account/trades?days=7&accountId=" + net::url_escape(account_id_);
    const HttpResponse res = net::send_checked(client(), request("GET", path), "ibkr: order look-up: trades failed");
    const AnswerJson trades = net::parse_or_throw(res.body, "ibkr: order look-up: trades unreadable: ");
    if (!trades.is_array())
      throw EngineError::exchange("ibkr: order look-up: trades unreadable: " + net::body_excerpt(res.body));
    if (std::optional<TradedOrder> traded = traded_order(trades, account_id_, order.id)) {
      out.order_id = traded->order_id;
      out.filled = traded->filled;
      out.reason = traded->filled >= order.size * (1.0 - 1e-9) ? "filled" : "ended at the venue";
    }
  }
  VT_INFO(kLogTarget, "ibkr: order looked up by its customer order id", log::kv("client_order_id", order.id),
          log::kv("order_id", out.order_id.value_or(std::string())), log::kv("open", out.open),
          log::kv("filled", out.filled));
  if (out.open) {
    // From now on one of this connector's own orders: its cancels, the account's and the
    // market's, reach it by its id, and the list's end of it is handed on.
    track_found(order.market_id, *out.order_id, order.size - out.filled);
    remember_placed(*out.order_id);
    watch_.lock()->watch(*out.order_id, order.size, out.filled);
  }
  return out;
}

std::optional<double> IbkrExchange::lookup_filled(const Order& order) {
  check_thread();
  live::check_path_id(kName, "account_id", account_id_);
  // A fresh list (the gateway keeps what it gathered until force=true).
  const AnswerJson answer = order_list(true, true);
  for (const AnswerJson& row : *order_rows(answer)) {
    std::optional<ListedOrder> o = read_listed_order(row, account_id_);
    if (!o || o->order_id != order.id) continue;
    if (!o->filled)
      throw EngineError::exchange("ibkr: order list names order " + order.id + " without its filled quantity");
    return o->filled;
  }
  if (listing_gathering(answer))
    throw EngineError::exchange("ibkr: order look-up: the gateway is still gathering the account's orders (its list "
                                "says \"snapshot\": false); asked again later");
  return std::nullopt;
}

void IbkrExchange::remember_placed(const std::string& order_id) {
  auto g = placed_.lock();  // a poisoned record is used all the same
  g->put(order_id, 1);
}

bool IbkrExchange::placed(const std::string& order_id) {
  auto g = placed_.lock();
  return g->get(order_id).has_value();
}

void IbkrExchange::after_submit(const OrderRequest& request, const std::string& order_id) {
  remember_placed(order_id);
  watch_.lock()->watch(order_id, request.size);
}

void IbkrExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) remember_placed(o.id);
  auto g = watch_.lock();
  for (const Order& o : orders) g->watch(o.id, o.size, o.filled_size);
}

namespace {
// The trades answer: the answer itself, an array.
const live::FillPageShape kTradeList{{}, true, {}};
}  // namespace

// One answer lists the trades of seven days; when a bound of the poll cuts it, the next
// poll reads it again and the de-duplicator drops what this one took. The request names
// the account, as the gateway's published clients do: without it the gateway lists the
// account selected in its session, which on a login of several accounts may be another.
std::vector<Fill> IbkrExchange::poll_fills_async() {
  live::FillPoll poll(venue());
  poll.next_page();
  live::ContentIds synthetic("ibkr_fill_");
  const double mark = history_mark_.load();
  auto first_seen = [this](const std::string& id) { return first_time_fill(id); };
  auto placed_order = [this](const std::string& id) { return placed(id); };
  try {
    std::string path = "/iserver/account/trades?days=7";
    if (!account_id_.empty()) path += "&accountId=" + net::url_escape(account_id_);
    read_fills<AnswerJson>(request("GET", path), kTradeList, poll, [&](const AnswerJson& t) {
      poll.add(trade_entry(t, account_id_, mark, synthetic, first_seen, placed_order));
    });
  } catch (const EngineError& e) {
    // An answer that breaks after some trades: those were read (and are known now).
    if (poll.fills().empty()) throw;
    VT_WARN(kLogTarget, "ibkr: fill poll answer broken off, returning what it held before", log::kv("error", e.fmt()));
  }
  std::vector<Fill> fills = poll.take_fills();
  if (!fills.empty()) VT_INFO(kLogTarget, "ibkr: polled new fills", log::kv("count", uint64_t(fills.size())));
  settle_ends(fills);
  return fills;
}

void IbkrExchange::settle_ends(const std::vector<Fill>& fills) {
  {
    auto g = watch_.lock();
    g->passed(fills);
    if (g->size() == 0) return;
  }
  OrderListing listing;
  // The order list is asked beside the fill listing: it ends by the poll's deadline for such
  // look-ups (net::SideDeadline).
  std::optional<net::CallDeadline> bound;
  if (const std::optional<net::SteadyTime> by = net::side_deadline()) bound.emplace(*by);
  if (auto error = live::failure_of([&] { listing = order_listing(!listed_once_.load()); })) {
    VT_DEBUG(kLogTarget, "ibkr: order listing unavailable, ended orders are looked for at the next poll",
             log::kv("error", *error));
    return;
  }
  std::vector<ListedEnd> due;
  {
    auto g = watch_.lock();
    for (ListedEnd& e : listing.ended) {
      if (!g->watched(e.order_id)) continue;
      g->forget(e.order_id);
      if (e.reason) due.push_back(std::move(e));  // none: filled, its fills close it
    }
  }
  for (const ListedEnd& e : due) {
    VT_INFO(kLogTarget, "ibkr: order ended at the venue", log::kv("order_id", e.order_id), log::disp("reason", e.reason),
            log::kv("filled", e.filled.value_or(0.0)));
    order_ended(e.order_id, e.reason, e.filled);
  }
}

void IbkrExchange::note_portfolio_status(long status) {
  if (status == 401) portfolio_open_.store(false);
}

void IbkrExchange::open_portfolio() {
  if (portfolio_open_.load()) return;
  HttpResult r = send(request("GET", "/portfolio/accounts"));
  if (!r.ok()) throw EngineError::exchange("ibkr: position fetch failed: portfolio accounts: " + r.error.message);
  const HttpResponse& res = *r.response;
  if (!res.success()) {
    note_portfolio_status(res.status);
    throw EngineError::exchange(fmt::format("ibkr: position fetch failed: portfolio accounts ({}): {}",
                                            net::status_text(res.status), net::body_excerpt(res.body)));
  }
  std::string error;
  const std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(res.body, error);
  if (!answer || !answer->is_array())
    throw EngineError::exchange("ibkr: position fetch failed: portfolio accounts: no account list: " +
                                net::body_excerpt(res.body));
  portfolio_open_.store(true);
}

void IbkrExchange::invalidate_positions() {
  HttpResult r = send(request("POST", "/portfolio/" + account_id_ + "/positions/invalidate"));
  if (!r.ok()) throw EngineError::exchange("ibkr: position fetch failed: cache invalidation: " + r.error.message);
  const HttpResponse& res = *r.response;
  std::string error;
  const std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(res.body, error);
  const AnswerJson* refusal = answer ? net::member(*answer, "error") : nullptr;
  if (!res.success() || (refusal && !refusal->is_null())) {
    note_portfolio_status(res.status);
    throw EngineError::exchange(fmt::format("ibkr: position fetch failed: cache invalidation ({}): {}",
                                            net::status_text(res.status), net::body_excerpt(res.body)));
  }
}

std::vector<Position> IbkrExchange::fetch_positions_async() {
  live::check_path_id(kName, "account_id", account_id_);
  // The engine replaces the venue's positions with what this returns: a page that fails
  // or does not read would drop the positions it holds, so the listing is taken whole or
  // not at all; and so is a page the gateway may have kept from before the latest fills.
  open_portfolio();
  invalidate_positions();
  std::vector<Position> positions;
  std::size_t rows = 0;
  for (int page = 0;; ++page) {
    if (page == kMaxPositionPages)
      throw EngineError::exchange(fmt::format("ibkr: position fetch failed: more than {} pages", kMaxPositionPages));
    HttpResult r = send(request("GET", "/portfolio/" + account_id_ + "/positions/" + std::to_string(page)));
    if (!r.ok())
      throw EngineError::exchange(fmt::format("ibkr: position fetch failed on page {}: {}", page, r.error.message));
    const HttpResponse& res = *r.response;
    if (!res.success()) {
      note_portfolio_status(res.status);
      throw EngineError::exchange(fmt::format("ibkr: position fetch failed on page {} ({}): {}", page,
                                              net::status_text(res.status), net::body_excerpt(res.body)));
    }
    AnswerJson answer = net::parse_or_throw(res.body, fmt::format("ibkr: position parse error on page {}: ", page));
    if (!answer.is_array())
      throw EngineError::exchange(
          fmt::format("ibkr: position fetch failed on page {}: no list: {}", page, net::body_excerpt(res.body)));
    if (answer.empty()) break;
    // Rows are counted across the pages (a page holds 100).
    std::vector<Position> more = parse_positions(answer, rows + 1);
    rows += answer.size();
    positions.insert(positions.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  if (!positions.empty())
    VT_INFO(kLogTarget, "ibkr: fetched positions for reconciliation", log::kv("count", uint64_t(positions.size())));
  return positions;
}

}  // namespace vt::ibkr
