#include "exchanges/robinhood/robinhood.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/live/path_id.h"
#include "exchanges/robinhood/config.h"
#include "exchanges/robinhood/orders.h"
#include "exchanges/robinhood/parse.h"
#include "net/iso_time.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"
#include "util/uuid.h"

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

// A page of the order listing: its orders, and the link to the next page.
const live::FillPageShape kOrderPage{{"results"}, false, {"next"}};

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

void RobinhoodExchange::recall_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) remember_pair(o.market_id);
}

void RobinhoodExchange::after_submit(const OrderRequest& request, const std::string&) {
  remember_pair(request.market_id);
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

std::string RobinhoodExchange::submit_order_async(const OrderRequest& r) {
  check_order(r);
  const OrderAmounts amounts = order_amounts(r, pair_terms(r.market_id));
  // One client order id for every attempt, so the venue can tell a retry from a new order.
  const std::string client_order_id = uuid_v4();
  const std::string body = order_body(r, amounts, client_order_id);
  VT_DEBUG(kLogTarget, "robinhood: submitting order", log::kv("symbol", r.market_id),
           log::kv("side", r.order_side == OrderSide::Buy ? "buy" : "sell"), log::kv("price", r.price),
           log::kv("size", r.size));
  // Each attempt is signed afresh: the venue refuses a signature older than 30 s.
  live::OrderAnswer sent = send_order(
      r.market_id, [&](int) { return signed_request("POST", std::string(kOrdersPath), body); }, nullptr, client_order_id);
  const HttpResponse& res = sent.response;
  if (res.status == 401 || res.status == 403)
    throw EngineError::exchange(
        fmt::format("robinhood: forbidden ({}) — check API key: {}", res.status, net::body_excerpt(res.body)));
  if (!res.success()) reject_order(res);
  std::string order_id = answer_order_id(net::parse_or_throw(res.body, "robinhood parse error: "));
  VT_INFO(kLogTarget, "robinhood: order accepted", log::kv("order_id", order_id));
  return order_id;
}

void RobinhoodExchange::cancel_order_async(const std::string& order_id, const std::string&) {
  live::check_path_id(kName, "order_id", order_id);
  send_cancel(signed_request("POST", std::string(kOrdersPath) + order_id + "/cancel/"), order_id, log::Level::Debug,
              "robinhood: order not found (may be filled)");
}

std::vector<std::string> RobinhoodExchange::listed_open_ids(bool& complete) {
  std::vector<std::string> ids;
  complete = true;
  for (std::string_view state : kOpenStates) {
    std::optional<std::string> cursor;
    for (int page = 1;; ++page) {
      std::string path = fmt::format("{}?state={}", kOrdersPath, state);
      if (cursor) path += "&cursor=" + net::url_escape(*cursor);
      AnswerJson answer;
      try {
        const HttpResponse res = net::send_checked(client(), signed_request("GET", path), "robinhood cancel-all list failed");
        answer = net::parse_or_warn(res.body, kLogTarget, "robinhood: cancel-all response parse failed");
      } catch (const EngineError& e) {
        if (page == 1 && state == kOpenStates[0]) throw;
        VT_WARN(kLogTarget, "robinhood: cancel-all listing cut short", log::disp("state", std::string(state)),
                log::kv("page", page), log::kv("error", e.fmt()));
        complete = false;
        break;
      }
      for (std::string& id : open_order_ids(answer)) ids.push_back(std::move(id));
      const NextPage next = next_page(answer);
      if (!next.more) break;
      if (!next.cursor || page >= kMaxPages) {
        VT_WARN(kLogTarget, "robinhood: cancel-all listing cut short", log::disp("state", std::string(state)),
                log::kv("page", page), log::kv("error", next.cursor ? "page cap" : "next page without a usable cursor"));
        complete = false;
        break;
      }
      cursor = next.cursor;
    }
  }
  return ids;
}

live::CancelAllResult RobinhoodExchange::cancel_all_async() {
  if (!can_sign()) {
    // Nothing can have been placed without credentials.
    VT_DEBUG(kLogTarget, "robinhood: skipping cancel-all (no credentials)");
    return {};
  }
  bool complete = true;
  std::vector<std::string> ids = listed_open_ids(complete);
  if (!complete) {
    // The listing was cut short: the orders this connector placed are canceled too,
    // listed or not, so that none is left behind.
    std::set<std::string> listed(ids.begin(), ids.end());
    for (std::string& id : all_tracked_ids())
      if (listed.insert(id).second) ids.push_back(std::move(id));
  }
  live::CancelAllResult result = cancel_each(ids, "robinhood: cancel-all: individual cancel failed");
  VT_INFO(kLogTarget, "robinhood: canceled all orders", log::kv("count", result.count));
  return result;
}

// Each poll reads the listing of each order state the executions of which it reports
// (partly filled, filled, canceled), of the orders updated since that listing's mark
// less the overlap, page after page by the venue's cursor, within the bounds of one poll
// (live::FillPoll, one for all three listings). Only a listing read to its last page
// moves its mark (to the latest update it saw); one cut short (a bound, a failure) goes
// on from its cursor at the next poll, a page cut inside read again from its start.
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
  auto first_seen = [this](const std::string& id) { return first_time_fill(id); };
  std::vector<std::string> closed;
  bool failed = false;
  for (size_t s = 0; s < sweeps.by_state.size() && !failed && !poll.cut(); ++s) {
    live::FillSweep& sweep = sweeps.by_state[s];
    const std::string state(kFillStates[s]);
    bool complete = false;
    for (int page_no = 1; poll.next_page(); ++page_no) {
      std::optional<live::FillPage<AnswerJson>> page;
      try {
        page = read_fills<AnswerJson>(signed_request("GET", listing_path(state, sweep)), kOrderPage, poll,
                                        [&](const AnswerJson& o) {
                                          ListedOrder got = read_listed_order(o, sweeps.history_from, poll, first_seen);
                                          if (got.updated) sweep.saw(*got.updated);
                                          if (got.closed) closed.push_back(std::move(*got.closed));
                                        });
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
      if (!next.cursor) {
        VT_WARN(kLogTarget, "robinhood: order listing gives no usable cursor for its next page",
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
  for (const std::string& id : closed) order_closed(id);
  std::vector<Fill> fills = poll.take_fills();
  for (const Fill& f : fills) remember_pair(f.market_id);
  if (!fills.empty()) VT_INFO(kLogTarget, "robinhood: polled new fills", log::kv("count", uint64_t(fills.size())));
  return fills;
}

// The holdings, page after page: a listing is taken whole or not at all, since the
// engine replaces the venue's positions with it.
std::vector<Position> RobinhoodExchange::fetch_positions_async() {
  std::vector<Position> positions;
  std::optional<std::string> cursor;
  auto market = [this](const std::string& asset) { return market_of(asset); };
  for (int page = 1;; ++page) {
    std::string path(kHoldingsPath);
    if (cursor) path += "?cursor=" + net::url_escape(*cursor);
    std::optional<AnswerJson> answer = read_json<AnswerJson>(signed_request("GET", path), Read::Positions);
    if (!answer) {
      if (page == 1) return {};
      throw EngineError::exchange(fmt::format("robinhood: position fetch failed on page {}: no listing", page));
    }
    for (Position& p : parse_holdings(*answer, market)) positions.push_back(std::move(p));
    const NextPage next = next_page(*answer);
    if (!next.more) break;
    if (!next.cursor) throw EngineError::exchange("robinhood: position fetch failed: next page without a usable cursor");
    if (page >= kMaxPages)
      throw EngineError::exchange(fmt::format("robinhood: position fetch failed: more than {} pages", kMaxPages));
    cursor = next.cursor;
  }
  if (!positions.empty())
    VT_INFO(kLogTarget, "robinhood: fetched positions for reconciliation", log::kv("count", uint64_t(positions.size())));
  return positions;
}

}  // namespace vt::robinhood
