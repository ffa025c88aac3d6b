#include "exchanges/robinhood/robinhood.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/cursor_trail.h"
#include "exchanges/live/order_values.h"
#include "exchanges/live/path_id.h"
#include "exchanges/robinhood/config.h"
#include "exchanges/robinhood/orders.h"
#include "exchanges/robinhood/parse.h"
#include "net/iso_time.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/siphash.h"

namespace vt::robinhood {

using net::AnswerJson;
using net::HttpRequest;
using net::HttpResponse;

namespace {

// The listing of one order state from the sweep's time on, at its cursor.
std::string listing_path(std::string_view state, const live::FillSweep& sweep) {
  std::string path = fmt::format("{}?state={}", kOrdersPath, state);
  if (auto from = sweep.from(); from && *from > 0.0) path += "&updated_at_start=" + format_iso_timestamp(*from);
  if (sweep.cursor) path += "&cursor=" + net::url_escape(*sweep.cursor);
  return path;
}

// The fills of one listed order in a poll: where they are among the poll's fills, and
// what places the order among the others.
struct OrderFills {
  std::size_t begin = 0, end = 0;
  std::optional<double> created;
  std::size_t listed = 0;  // its place in the listings as read
};

// The poll's fills in the venue's own order: orders by their creation (the listings show
// the newest first, so of orders created together the one listed later is the older),
// each order's executions as it lists them. The frame then sorts them by time, keeping
// this order among fills of one time.
std::vector<Fill> in_venue_order(std::vector<Fill> fills, std::vector<OrderFills> orders) {
  std::stable_sort(orders.begin(), orders.end(), [](const OrderFills& a, const OrderFills& b) {
    const double ca = a.created.value_or(0.0), cb = b.created.value_or(0.0);
    if (ca != cb) return ca < cb;
    return a.listed > b.listed;
  });
  std::vector<Fill> out;
  out.reserve(fills.size());
  for (const OrderFills& o : orders)
    for (std::size_t i = o.begin; i < o.end; ++i) out.push_back(std::move(fills[i]));
  return out;
}

}  // namespace

RobinhoodExchange::FillSweeps RobinhoodExchange::sweeps_from(const live::FillSweep& sweep) {
  FillSweeps s;
  s.by_state.fill(sweep);
  s.history_from = sweep.from().value_or(0.0);
  return s;
}

RobinhoodExchange::RobinhoodExchange(net::Secret api_key, net::Secret private_key,
                                     const std::optional<std::string>& api_url, std::shared_ptr<net::Runtime> runtime,
                                     std::optional<double> history_mark)
    : LiveConnector(live::kRobinhoodVenue,
                    live::credential_base_url(api_url, std::string(kDefaultBaseUrl).c_str(), "api_url"),
                    std::move(runtime)),
      api_key_(std::move(api_key)),
      sweeps_(sweeps_from(live::FillSweep::history_from(history_mark ? *history_mark : live::fill_history_mark()))) {
  const std::string problems =
      net::read_signing_credentials(api_key_.reveal(), private_key, "exchange_key", "exchange_secret", key_);
  private_key.clear();
  if (problems.empty()) return;
  credentials_error_ = "robinhood: cannot sign requests: " + problems;
  VT_WARN(kLogTarget,
          "robinhood: credentials incomplete: orders, cancels and sync_positions fail, poll_fills returns 0 "
          "without asking the venue",
          log::kv("missing", problems));
}

double RobinhoodExchange::history_mark() {
  auto g = sweeps_.lock();
  return g->history_from;
}

void RobinhoodExchange::resume_fill_history(double mark) {
  auto g = sweeps_.lock();
  *g = sweeps_from(live::FillSweep{mark});
}

void RobinhoodExchange::start_fill_history(double mark) {
  auto g = sweeps_.lock();
  *g = sweeps_from(live::FillSweep::history_from(mark));
}

void RobinhoodExchange::remember_pair(const std::string& market_id) {
  const size_t dash = market_id.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == market_id.size()) return;
  auto g = pairs_.lock();  // a poisoned map is used all the same
  (*g)[market_id.substr(0, dash)] = market_id;
}

void RobinhoodExchange::remember_placed(const std::string& order_id, const std::string& market_id, OrderSide side) {
  if (order_id.empty() || market_id.empty()) return;
  auto g = placed_.lock();  // a poisoned map is used all the same
  g->put(order_id, OrderTerms{market_id, side});
}

std::optional<OrderTerms> RobinhoodExchange::placed(const std::string& order_id) {
  auto g = placed_.lock();
  return g->get(order_id);
}

void RobinhoodExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) {
    remember_pair(o.market_id);
    remember_placed(o.id, o.market_id, o.order_side);
    note_own(o.id);
  }
  auto g = watch_.lock();
  for (const Order& o : orders) g->watch(o.id, o.size, o.filled_size);
}

void RobinhoodExchange::after_submit(const OrderRequest& request, const std::string& order_id) {
  remember_pair(request.market_id);
  remember_placed(order_id, request.market_id, request.order_side);
  watch_.lock()->watch(order_id, request.size);
}

std::string RobinhoodExchange::market_of(const std::string& asset_code) {
  auto g = pairs_.lock();
  auto it = g->find(asset_code);
  return it != g->end() ? it->second : asset_code + "-USD";
}

HttpRequest RobinhoodExchange::signed_request(const char* method, const std::string& path, std::string body) const {
  if (!key_ || !credentials_error_.empty()) throw EngineError::exchange(credentials_error_);
  std::string full = url(path);
  // The venue signs the path as the request line carries it (the base URL's path included).
  std::optional<std::vector<net::Header>> headers =
      net::api_key_request_headers(api_key_.reveal(), *key_, method, full, body);
  if (!headers) throw EngineError::exchange("robinhood: the request URL does not read as a URL");
  const bool post = std::string_view(method) == "POST";
  return net::credential_request(method, std::move(full), std::move(*headers), std::move(body),
                                 post ? net::JsonContent::Always : net::JsonContent::Never);
}

std::optional<double> RobinhoodExchange::size_increment(const std::string& market_id) const {
  const std::optional<PairTerms> terms = pair_terms_.kept(market_id);
  if (!terms) return std::nullopt;
  return num::to_double(terms->asset_increment);
}

PairTerms RobinhoodExchange::pair_terms(const std::string& symbol) {
  return pair_terms_.get(symbol, [&] {
    const std::string what = fmt::format("robinhood: trading pair look-up for {} failed", symbol);
    const HttpResponse res = net::send_checked(
        client(), signed_request("GET", fmt::format("{}?symbol={}", kTradingPairsPath, net::url_escape(symbol))), what);
    PairTerms terms = read_pair_terms(net::parse_or_throw(res.body, what + ": "), symbol);
    VT_DEBUG(kLogTarget, "robinhood: trading pair terms", log::disp("pair", terms.figures()));
    return terms;
  });
}

OrderRequest RobinhoodExchange::as_sent(const OrderRequest& request) {
  check_thread();
  check_order(request);
  const OrderAmounts amounts = order_amounts(request, pair_terms(request.market_id));
  return live::with_sent_amounts(request, amounts.quantity, amounts.limit_price);
}

std::string RobinhoodExchange::submit_order_async(const OrderRequest& r) {
  check_order(r);
  const OrderAmounts amounts = order_amounts(r, pair_terms(r.market_id));
  const std::string client_order_id = live::client_order_id(r);
  const std::string body = order_body(r, amounts, client_order_id);
  VT_DEBUG(kLogTarget, "robinhood: submitting order", log::kv("symbol", r.market_id),
           log::kv("side", r.order_side == OrderSide::Buy ? "buy" : "sell"), log::kv("price", r.price),
           log::kv("size", r.size));
  // Each attempt is signed afresh: the venue refuses a signature older than 30 s.
  live::OrderAnswer sent = send_order(
      r.market_id, [&](int) { return signed_request("POST", std::string(kOrdersPath), body); }, nullptr, client_order_id);
  live::PlacementRules rules;
  rules.read_success = [](const HttpResponse& res) { return live::read_named_order(res, "id"); };
  rules.read_status = [](const HttpResponse& res) -> std::optional<live::PlacementReading> {
    if (res.status != 401 && res.status != 403) return std::nullopt;
    return live::PlacementReading::refused(
        fmt::format("robinhood: forbidden ({}) — check API key: {}", res.status, net::body_excerpt(res.body)));
  };
  std::string order_id = settle_placement(sent, rules, client_order_id);
  VT_INFO(kLogTarget, "robinhood: order accepted", log::kv("order_id", order_id));
  return order_id;
}

void RobinhoodExchange::cancel_order_async(const std::string& order_id, const std::string&) {
  live::check_path_id(kName, "order_id", order_id);
  net::HttpResult r = send(signed_request("POST", std::string(kOrdersPath) + order_id + "/cancel/"));
  if (!r.ok()) throw EngineError::exchange("robinhood cancel failed for order " + order_id + ": " + r.error.message);
  const HttpResponse& res = *r.response;
  if (res.status == 404 && !is_own_order(order_id)) {
    // No open order of an id this connector never placed: nothing of it is there to cancel.
    VT_DEBUG(kLogTarget, "robinhood: order not found (may be filled)", log::kv("order_id", order_id));
    return;
  }
  if (!res.success()) {
    EngineError failure = EngineError::exchange("robinhood cancel failed (" + net::status_text(res.status) +
                                                "): " + net::body_excerpt(res.body));
    // The venue holds no open order of that id (filled, canceled, or never placed): an
    // order of this connector's ends once its fills are read.
    failure.not_open = res.status == 404;
    if (failure.not_open) watch_.lock()->forget(order_id);
    throw failure;
  }
  VT_DEBUG(kLogTarget, "robinhood: order canceled", log::kv("order_id", order_id));
  watch_.lock()->forget(order_id);
}

std::optional<RobinhoodExchange::ListingCut> RobinhoodExchange::walk_orders(const std::string& query,
                                                                            std::string_view what,
                                                                            const OrdersPageTaker& take) {
  std::optional<std::string> cursor;
  live::CursorTrail trail;
  for (int page = 1;; ++page) {
    std::string path = std::string(kOrdersPath) + "?" + query;
    if (cursor) path += "&cursor=" + net::url_escape(*cursor);
    AnswerJson answer;
    std::optional<std::vector<OrderRef>> listed;
    try {
      const HttpResponse res =
          net::send_checked(client(), signed_request("GET", path), fmt::format("robinhood {} failed", what));
      std::string error;
      answer = net::parse_text(res.body, error).value_or(AnswerJson());
      listed = listed_orders(answer);
      if (!listed)
        throw EngineError::exchange(fmt::format("robinhood: {} unreadable: {}", what, net::body_excerpt(res.body)));
    } catch (const EngineError& e) {
      // A listing it cannot read says nothing of what is listed.
      return ListingCut{page, e.payload(), false};
    }
    if (!take(answer, *listed)) return std::nullopt;
    const NextPage next = next_page(answer);
    if (!next.more) return std::nullopt;
    if (!next.cursor) return ListingCut{page, "next page without a usable cursor", true};
    if (!trail.follow(*next.cursor)) return ListingCut{page, "the listing names a page it gave already", true};
    if (page >= kMaxPages) return ListingCut{page, "page cap", true};
    cursor = next.cursor;
  }
}

std::optional<OpenOrderListing> RobinhoodExchange::list_open_orders(const std::optional<std::string>& market) {
  if (!can_sign()) {
    // Nothing can have been placed without credentials.
    VT_DEBUG(kLogTarget, "robinhood: no open-order listing (no credentials)");
    return OpenOrderListing{};
  }
  OpenOrderListing out;
  std::string cut_short;  // why some page was not read
  std::size_t unnamed = 0;  // rows of a market's listing naming no symbol
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen;
  for (std::string_view state : kOpenStates) {
    std::string query = fmt::format("state={}", state);
    if (market) query += "&symbol=" + net::url_escape(*market);
    const std::optional<ListingCut> cut =
        walk_orders(query, "open-order listing", [&](const AnswerJson&, std::vector<OrderRef>& listed) {
          for (OrderRef& o : listed) {
            // A market's cancel reaches that market's orders only, whatever the venue lists.
            if (market && o.market != *market) {
              if (o.market.empty()) ++unnamed;
              continue;
            }
            // Each order once: listed on two pages, or in both states while it changes.
            if (seen.insert(o.id).second) out.orders.push_back(std::move(o));
          }
          return true;
        });
    if (!cut) continue;
    VT_WARN(kLogTarget, "robinhood: open-order listing cut short", log::disp("state", std::string(state)),
            log::kv("page", cut->page), log::kv("error", cut->why));
    if (cut_short.empty()) cut_short = cut->why;
  }
  if (unnamed > 0 && cut_short.empty())
    cut_short = fmt::format("robinhood: open-order listing names {} orders without their symbol", unnamed);
  if (!cut_short.empty() && out.orders.empty()) throw EngineError::exchange(cut_short);
  out.complete = cut_short.empty();
  return out;
}

UnansweredLookup RobinhoodExchange::lookup_unanswered(const Order& order) {
  check_thread();
  if (!can_sign()) throw EngineError::exchange(credentials_error_);
  live::ClientIdSearch search(order, "client_order_id", kFoundOrder);
  const std::string query =
      "symbol=" + net::url_escape(order.market_id) + live::lookup_span_query(order, "created_at_start", "created_at_end");
  const std::optional<ListingCut> cut = walk_orders(
      query, "order look-up",
      [&](const AnswerJson& answer, std::vector<OrderRef>&) { return search.take(*net::member(answer, "results")); });
  std::optional<std::string> cut_short;
  if (cut) cut_short = cut->paging ? "robinhood: order look-up cut short: " + cut->why : cut->why;
  const UnansweredLookup found = search.result(cut_short);
  if (!found.order_id) return found;
  const std::string& id = *found.order_id;
  live::check_path_id(kName, "order_id", id);  // an id no cancel could name is no answer
  // The connector's own from now on: its executions booked under the order's market and
  // side, its end watched while it rests.
  note_own(id);
  remember_pair(order.market_id);
  remember_placed(id, order.market_id, order.order_side);
  if (found.open) {
    track_found(order.market_id, id, order.size - found.filled);
    watch_.lock()->watch(id, order.size, found.filled);
  }
  VT_INFO(kLogTarget, "robinhood: order found by its client id", log::kv("client_order_id", order.id),
          log::kv("order_id", id), log::kv("open", found.open), log::kv("filled", found.filled));
  return found;
}

std::optional<double> RobinhoodExchange::lookup_filled(const Order& order) {
  check_thread();
  if (!can_sign()) throw EngineError::exchange(credentials_error_);
  live::check_path_id(kName, "order_id", order.id);
  net::HttpResult r = send(signed_request("GET", std::string(kOrdersPath) + order.id + "/"));
  if (!r.ok()) throw EngineError::exchange("robinhood: order look-up failed: " + r.error.message);
  const HttpResponse& res = *r.response;
  std::string error;
  const std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(res.body, error);
  if (res.status == 404 && answer && says_errors(*answer)) return std::nullopt;  // no order of that id
  if (!res.success())
    throw EngineError::exchange("robinhood: order look-up failed (" + net::status_text(res.status) +
                                "): " + net::body_excerpt(res.body));
  if (!answer) throw EngineError::exchange("robinhood: order look-up unreadable: " + net::body_excerpt(res.body));
  return live::read_order_filled(*answer, kFoundOrder, order);
}

live::CancelAllResult RobinhoodExchange::cancel_all_async() { return cancel_all_by_listing(); }

// Each poll reads the listing of each order state the executions or end of which it
// reports (partly filled, filled, canceled, failed), of the orders updated since that
// listing's mark less the overlap, page after page by the venue's cursor, within the
// bounds of one poll (live::FillPoll, one for all four listings). Only a listing read to
// its last page moves its mark (to the latest update it saw); one cut short (a bound, a
// failure) goes on from its cursor at the next poll, a page cut inside read again from
// its start. An execution is new when neither the memory of the orders' executions
// (ExecutionMemory) nor the de-duplicator has it.
std::vector<Fill> RobinhoodExchange::poll_fills_async() {
  if (!can_sign()) {
    VT_DEBUG(kLogTarget, "robinhood: skipping fill poll (no credentials)");
    return {};
  }
  FillSweeps sweeps;
  {
    auto g = sweeps_.lock();  // a poisoned mark is used all the same
    sweeps = *g;
  }
  live::FillPoll poll(venue());
  {
    auto g = executions_.lock();
    g->begin_poll();
  }
  auto placed_as = [this](const std::string& id) { return placed(id); };
  auto first_seen = [this](const Fill& f) {
    {
      auto g = executions_.lock();  // a poisoned memory is used all the same
      if (!g->first_time(f.order_id, f.fill_id)) return false;
    }
    return first_time_fill(f.fill_id);
  };
  std::vector<std::pair<std::string, std::optional<double>>> closed;  // id, last update
  std::vector<std::pair<std::string, const char*>> ended;  // id, why: closed short of filled
  std::vector<OrderFills> orders;
  OrderExecutions executions(sweeps.history_from);
  const live::FillParts<AnswerJson> parts{[&](const AnswerJson& x) { executions.take(x); },
                                          [&] { executions.clear(); }};
  bool failed = false;
  for (size_t s = 0; s < sweeps.by_state.size() && !failed && !poll.cut(); ++s) {
    live::FillSweep& sweep = sweeps.by_state[s];
    const std::string state(kFillStates[s]);
    bool complete = false;
    live::CursorTrail cursors(sweep.cursor);  // the pages asked for in this poll
    for (int page_no = 1; poll.next_page(); ++page_no) {
      std::optional<live::FillPage<AnswerJson>> page;
      executions.clear();
      try {
        page = read_fills<AnswerJson>(
            signed_request("GET", listing_path(state, sweep)), kOrderPage, poll,
            [&](const AnswerJson& o) {
              OrderFills placed{poll.fills().size(), 0, std::nullopt, orders.size()};
              ListedOrder got = read_listed_order(o, executions, poll, placed_as, first_seen);
              executions.clear();
              if (got.listed_otherwise)
                VT_WARN(kLogTarget, "robinhood: order listed under another symbol or side than it was placed with, "
                        "its executions booked as placed",
                        log::kv("order_id", net::string_or_empty(net::member(o, "id"))),
                        log::kv("listed_symbol", net::body_excerpt(net::string_or_empty(net::member(o, "symbol")))),
                        log::kv("listed_side", net::body_excerpt(net::string_or_empty(net::member(o, "side")))));
              placed.end = poll.fills().size();
              placed.created = got.created;
              orders.push_back(placed);
              if (got.updated) sweep.saw(*got.updated);
              if (got.closed && got.end_reason) ended.emplace_back(*got.closed, got.end_reason);
              if (got.closed) closed.emplace_back(std::move(*got.closed), got.updated);
            },
            &parts);
      } catch (const EngineError& e) {
        if (poll.fills().empty()) throw;
        VT_WARN(kLogTarget, "robinhood: fill poll failed mid-pagination, returning partial", log::kv("error", e.fmt()),
                log::disp("state", state), log::kv("page", page_no));
        failed = true;
        break;
      }
      if (!page) {
        sweep.cursor.reset();  // a cursor the venue no longer takes is not asked for again
        break;
      }
      if (!page->complete) break;  // a bound: the sweep goes on from this page
      const NextPage next = next_page(page->members);
      if (!next.more) {
        complete = true;
        break;
      }
      if (!next.cursor || !cursors.follow(*next.cursor)) {
        // No page to go on to (or one this poll read already): the next poll starts the
        // listing again from its first page, under the same mark.
        VT_WARN(kLogTarget,
                next.cursor ? "robinhood: order listing names a page it gave already"
                            : "robinhood: order listing gives no usable cursor for its next page",
                log::disp("state", state), log::kv("page", page_no));
        sweep.cursor.reset();
        break;
      }
      sweep.cursor = next.cursor;
    }
    if (complete) sweep.finish();
  }
  {
    auto g = sweeps_.lock();
    if (!g.poisoned()) *g = sweeps;
  }
  {
    // A closed order is listed again only while its listing asks for orders updated
    // since before its last update.
    auto g = executions_.lock();
    for (const auto& [id, updated] : closed) g->closed(id, updated);
    std::optional<double> from;
    for (size_t s = 0; s < sweeps.by_state.size(); ++s) {
      if (kFillStates[s] == "partially_filled") continue;  // lists open orders only
      const std::optional<double> f = sweeps.by_state[s].from();
      if (!f) {
        from.reset();
        break;
      }
      from = from ? std::min(*from, *f) : *f;
    }
    if (from) g->forget_closed_before(*from);
  }
  std::vector<Fill> fills = in_venue_order(poll.take_fills(), std::move(orders));
  // An order of this connector's that the venue canceled (or failed) is handed to the
  // engine as ended: every execution of it was read, and is among the fills passed on.
  std::vector<std::pair<std::string, const char*>> due;
  {
    auto g = watch_.lock();
    g->passed(fills);
    for (auto& [id, why] : ended) {
      if (!g->watched(id)) continue;
      g->forget(id);
      due.emplace_back(id, why);
    }
  }
  for (const auto& c : closed) order_closed(c.first);
  for (const auto& [id, why] : due) {
    VT_INFO(kLogTarget, "robinhood: order ended at the venue", log::kv("order_id", id), log::disp("reason", why));
    order_ended(id, why);
  }
  for (const Fill& f : fills) remember_pair(f.market_id);
  if (!fills.empty()) VT_INFO(kLogTarget, "robinhood: polled new fills", log::kv("count", uint64_t(fills.size())));
  return fills;
}

// The holdings, page after page: a listing is taken whole or not at all, since the
// engine replaces the venue's positions with it.
std::vector<Position> RobinhoodExchange::fetch_positions_async() {
  std::vector<Position> positions;
  std::optional<std::string> cursor;
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> cursors;  // asked for already
  auto market = [this](const std::string& asset) { return market_of(asset); };
  for (int page = 1;; ++page) {
    std::string path(kHoldingsPath);
    if (cursor) path += "?cursor=" + net::url_escape(*cursor);
    const AnswerJson answer = read_positions<AnswerJson>(signed_request("GET", path), page);
    if (const AnswerJson* results = net::member(answer, "results"); !results || !results->is_array())
      throw live::position_list_missing(kName, net::compact(answer), page);
    std::vector<Position> listed;
    try {
      listed = parse_holdings(answer, market, page);
    } catch (const EngineError& e) {
      VT_ERROR(kLogTarget, "robinhood: the holdings cannot be taken, positions left as they were",
               log::kv("page", page), log::kv("error", e.payload()));
      throw;
    }
    for (Position& p : listed) positions.push_back(std::move(p));
    const NextPage next = next_page(answer);
    if (!next.more) break;
    if (!next.cursor) throw EngineError::exchange("robinhood: position fetch failed: next page without a usable cursor");
    if (!cursors.insert(*next.cursor).second)
      throw EngineError::exchange("robinhood: position fetch failed: the listing names a page it gave already");
    if (page >= kMaxPages)
      throw EngineError::exchange(fmt::format("robinhood: position fetch failed: more than {} pages", kMaxPages));
    cursor = next.cursor;
  }
  if (!positions.empty())
    VT_INFO(kLogTarget, "robinhood: fetched positions for reconciliation", log::kv("count", uint64_t(positions.size())));
  return positions;
}

}  // namespace vt::robinhood
