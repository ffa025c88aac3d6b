#include "exchanges/alpaca/alpaca.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "exchanges/alpaca/config.h"
#include "exchanges/alpaca/orders.h"
#include "exchanges/alpaca/parse.h"
#include "exchanges/live/fill_history.h"
#include "net/concurrent.h"
#include "net/iso_time.h"
#include "exchanges/live/path_id.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/log.h"

namespace vt::alpaca {

using net::AnswerJson;
using net::HttpRequest;
using net::HttpResponse;
using net::HttpResult;

AlpacaExchange::AlpacaExchange(std::string key_id, std::string secret_key, const std::optional<std::string>& api_url,
                               bool paper, std::shared_ptr<net::Runtime> runtime, std::optional<double> history_mark)
    : LiveConnector(live::kAlpacaVenue,
                    live::credential_base_url(api_url, base_url_for(std::nullopt, paper).c_str(), "api_url"),
                    std::move(runtime)),
      key_id_(std::move(key_id)),
      secret_key_(std::move(secret_key)),
      fill_sweep_(live::FillSweep::history_from(history_mark ? *history_mark : live::fill_history_mark())),
      paper_(paper) {}

double AlpacaExchange::last_fill_time() {
  auto g = fill_sweep_.lock();
  return g->mark.value_or(0.0);
}

HttpRequest AlpacaExchange::request(const char* method, const std::string& path, std::string body) const {
  return net::credential_request(method, url(path),
                                  {{"APCA-API-KEY-ID", key_id_.reveal()},
                                   {"APCA-API-SECRET-KEY", secret_key_.reveal()},
                                   {"User-Agent", kUserAgent}},
                                  std::move(body));
}

std::string AlpacaExchange::submit_order_async(const OrderRequest& r) {
  check_order(r);
  const char* side = r.order_side == OrderSide::Buy ? "buy" : "sell";
  if (r.time_in_force == TimeInForce::GTD)
    VT_WARN(kLogTarget, "alpaca: GTD time-in-force not supported, downgrading to GTC", log::kv("symbol", r.market_id));
  const std::string client_order_id = live::client_order_id(r);
  const std::string body = order_body(r, client_order_id);
  VT_DEBUG(kLogTarget, "alpaca: submitting order", log::kv("symbol", r.market_id), log::kv("side", side),
           log::kv("price", r.price), log::kv("size", r.size));
  live::OrderAnswer sent =
      send_order(
      r.market_id, [&](int) { return request("POST", std::string(kOrdersPath), body); }, nullptr, client_order_id);
  live::PlacementRules rules;
  rules.read_success = [](const HttpResponse& res) { return live::read_named_order(res, "id"); };
  rules.read_status = [](const HttpResponse& res) -> std::optional<live::PlacementReading> {
    // A 403 refuses the order itself (the venue's refusal, read as any other) or the key.
    if (res.status == 403 && !says_order_forbidden(res.body))
      return live::PlacementReading::refused("alpaca: forbidden (403) — check API key permissions: " +
                                             net::body_excerpt(res.body));
    // The client id was used already: by this order's own earlier attempt (a retry after a
    // 429), or by an order the venue may hold. The answer does not say which.
    if (res.status == 422 && says_client_id_taken(res.body)) return live::PlacementReading::unknown();
    return std::nullopt;
  };
  std::string order_id = settle_placement(sent, rules, client_order_id);
  VT_INFO(kLogTarget, "alpaca: order accepted", log::kv("order_id", order_id));
  // The order as the venue took it: what it filled at once, when the answer says, and
  // whether it ended there already (filled, or canceled as it was taken: a FOK order not
  // filled whole, the rest of an IOC order).
  std::string error;
  if (std::optional<AnswerJson> doc = net::parse_text<AnswerJson>(sent.response.body, error))
    if (std::optional<OrderState> state = order_state(*doc)) {
      const bool ended = state->status == "filled" || end_reason(state->status) != nullptr;
      if (state->filled) state_placed_fill(order_id, *state->filled, ended);
      else if (ended) state_placed_end(order_id);
    }
  return order_id;
}

void AlpacaExchange::cancel_order_async(const std::string& order_id, const std::string&) {
  cancel_by_id(order_id, true);
}

void AlpacaExchange::cancel_by_id(const std::string& order_id, bool ask_after_422) {
  live::check_path_id(kName, "order_id", order_id);
  HttpResult r = send(request("DELETE", std::string(kOrdersPath) + "/" + order_id));
  if (!r.ok()) throw EngineError::exchange("alpaca cancel failed for order " + order_id + ": " + r.error.message);
  const HttpResponse& res = *r.response;
  if (res.success()) {
    VT_DEBUG(kLogTarget, "alpaca: order canceled", log::kv("order_id", order_id));
  } else if (res.status == 404 && says_not_found(res.body) && !is_own_order(order_id)) {
    // No order of an id this connector never placed: nothing of it is there to cancel.
    VT_WARN(kLogTarget, "alpaca: cancel returned 404 (already filled / canceled / unknown id)",
            log::kv("order_id", order_id));
    return;
  } else {
    EngineError refusal = EngineError::exchange("alpaca cancel failed (" + net::status_text(res.status) +
                                                "): " + net::body_excerpt(res.body));
    // A 422 says the order's status is not cancelable (it was filled, canceled or expired
    // there); a 404 with the venue's own "not found" that it holds no order of the id:
    // neither is open there, and an order of this connector's ends once its fills are
    // read. A 404 without the venue's error (a gateway's) says nothing of the order.
    refusal.not_open = res.status == 422 || (res.status == 404 && says_not_found(res.body));
    if (res.status == 422 && ask_after_422) {
      // The venue answers so too of an order it holds open in a state it does not cancel
      // from at that instant: its look-up says which (failing, the 422 stands).
      std::optional<OrderState> state;
      try {
        state = order_state_of(order_id);
      } catch (const EngineError& e) {
        VT_DEBUG(kLogTarget, "alpaca: look-up after a 422 to a cancel failed", log::kv("order_id", order_id),
                 log::kv("error", e.fmt()));
      }
      if (state && !end_reason(state->status) && state->status != "filled") {
        refusal = EngineError::exchange("alpaca cancel failed (" + net::status_text(res.status) +
                                        "): " + net::body_excerpt(res.body) + "; the order is open there (status " +
                                        state->status + ")");
        VT_WARN(kLogTarget, "alpaca: cancel answered 422, and the order's look-up says it is open: it stays listed",
                log::kv("order_id", order_id), log::kv("status", state->status));
      }
    }
    if (refusal.not_open) watch_.lock()->forget(order_id);
    throw refusal;
  }
  watch_.lock()->forget(order_id);
}

UnansweredLookup AlpacaExchange::lookup_unanswered(const Order& order) {
  check_thread();
  const std::string path =
      std::string(kOrdersPath) + ":by_client_order_id?" + net::form_encode({{"client_order_id", order.id}});
  HttpResult r = send(request("GET", path));
  if (!r.ok()) throw EngineError::exchange("alpaca: order look-up failed: " + r.error.message);
  const HttpResponse& res = *r.response;
  UnansweredLookup out;
  // The venue's own "not found": no order of that client id, open or ended. A 404 without
  // it (a gateway's) is no answer about the order.
  if (res.status == 404 && says_not_found(res.body)) return out;
  if (!res.success())
    throw EngineError::exchange("alpaca: order look-up failed (" + net::status_text(res.status) +
                                "): " + net::body_excerpt(res.body));
  const AnswerJson doc = net::parse_or_throw(res.body, "alpaca: order look-up unreadable: ");
  std::optional<std::string> id = net::nonempty_string(net::member(doc, "id"));
  const std::optional<std::string> client_id = net::string_of(net::member(doc, "client_order_id"));
  const std::optional<OrderState> state = order_state(doc);
  // An answer about another order, or without the order's id and status, says nothing certain.
  if (!id || !state || (client_id && *client_id != order.id))
    throw EngineError::exchange("alpaca: order look-up unreadable: " + net::body_excerpt(res.body));
  note_own(*id);  // its own from now on: a 404 to its cancel says it is no longer open
  out.filled = state->filled.value_or(0.0);
  if (const char* reason = end_reason(state->status)) {
    out.reason = reason;
  } else if (state->status == "filled") {
    out.reason = "filled";
  } else {
    out.open = true;
    track_found(order.market_id, *id, order.size - out.filled);
    known_.lock()->remember_order(order.market_id);
    watch_.lock()->watch(*id, order.size, out.filled);
  }
  VT_INFO(kLogTarget, "alpaca: order found by its client id", log::kv("client_order_id", order.id),
          log::kv("order_id", *id), log::kv("status", state->status));
  out.order_id = std::move(id);
  return out;
}

std::optional<double> AlpacaExchange::lookup_filled(const Order& order) {
  check_thread();
  const std::optional<OrderState> state = order_state_of(order.id);
  if (!state) return std::nullopt;
  // Without the order's fill count, the answer says nothing certain.
  if (!state->filled) throw EngineError::exchange("alpaca: order look-up unreadable: no filled_qty of order " + order.id);
  return state->filled;
}

std::optional<OrderState> AlpacaExchange::order_state_of(const std::string& order_id) {
  live::check_path_id(kName, "order_id", order_id);
  HttpResult r = send(request("GET", std::string(kOrdersPath) + "/" + order_id));
  if (!r.ok()) throw EngineError::exchange("alpaca: order look-up failed: " + r.error.message);
  const HttpResponse& res = *r.response;
  // The venue's own "not found": no order of that id. A 404 without it (a gateway's) says
  // nothing of the order: a failed look-up.
  if (res.status == 404 && says_not_found(res.body)) return std::nullopt;
  if (!res.success())
    throw EngineError::exchange("alpaca: order look-up failed (" + net::status_text(res.status) +
                                "): " + net::body_excerpt(res.body));
  const AnswerJson doc = net::parse_or_throw(res.body, "alpaca: order look-up unreadable: ");
  const std::optional<std::string> id = net::string_of(net::member(doc, "id"));
  std::optional<OrderState> state = order_state(doc);
  // An answer about another order, or without its status, says nothing certain.
  if (!id || *id != order_id || !state)
    throw EngineError::exchange("alpaca: order look-up unreadable: " + net::body_excerpt(res.body));
  return state;
}

std::vector<std::string> AlpacaExchange::watched_ids() {
  auto g = watch_.lock();  // a poisoned watch is read all the same
  return g->ids();
}

live::CancelAllResult AlpacaExchange::cancel_all_async() {
  // The orders of this connector before the cancel (placed in this run, or recalled from
  // an earlier one): the venue's answer names each that it held open.
  std::vector<std::string> mine = all_tracked_ids();
  {
    std::unordered_set<std::string> seen(mine.begin(), mine.end());
    for (std::string& id : watched_ids())
      if (seen.insert(id).second) mine.push_back(std::move(id));
  }
  const HttpResponse res = net::send_checked(client(), request("DELETE", std::string(kOrdersPath)), "alpaca cancel-all failed");
  CancelAllResults results =
      cancel_all_results(net::parse_or_warn(res.body, kLogTarget, "alpaca: cancel-all response parse failed"));
  // Its cancels of single orders take a 422 as the venue's word, as its answer's own 422s
  // are taken: a look-up of each would hold the whole cancel-all up.
  const auto cancel_unasked = [this](const std::string& id) { cancel_by_id(id, false); };
  live::CancelAllResult out;
  out.canceled_only.emplace();
  if (!results.readable) {
    // An answer that says nothing of what was canceled: each order this connector placed
    // is canceled on its own, and its own answer says whether it was.
    VT_WARN(kLogTarget, "alpaca: cancel-all answer unreadable, canceling the orders placed one by one",
            log::kv("count", static_cast<uint64_t>(mine.size())));
    out = cancel_each(mine, "alpaca: cancel-all: order cancel failed", cancel_unasked);
    forget_ended(out);
    return out;
  }
  std::unordered_set<std::string> named(results.canceled.begin(), results.canceled.end());
  for (const auto& [id, status] : results.failed) {
    named.insert(id);
    if (status == 422) {  // not cancelable: no longer open there
      out.not_open.push_back(id);
      continue;
    }
    VT_WARN(kLogTarget, "alpaca: cancel-all: per-order cancel failed", log::kv("order_id", id), log::kv("status", status));
    out.not_canceled.push_back(id);
  }
  out.count = results.canceled.size();
  // Only what the venue reports canceled leaves the tracker.
  *out.canceled_only = std::move(results.canceled);
  // An order of this connector the answer does not name was not open at the venue (filled,
  // expired, canceled there), or the cancel-all missed it: its own cancel says which.
  std::vector<std::string> unnamed;
  for (const std::string& id : mine)
    if (!named.count(id)) unnamed.push_back(id);
  if (!unnamed.empty()) {
    live::CancelAllResult each = cancel_each(unnamed, "alpaca: cancel-all: order cancel failed", cancel_unasked);
    out.count += each.count;
    out.canceled_only->insert(out.canceled_only->end(), each.canceled_only->begin(), each.canceled_only->end());
    out.not_canceled.insert(out.not_canceled.end(), each.not_canceled.begin(), each.not_canceled.end());
    out.not_open.insert(out.not_open.end(), each.not_open.begin(), each.not_open.end());
  }
  out.whole = out.not_canceled.empty();  // the venue's own cancel of every open order
  forget_ended(out);
  VT_INFO(kLogTarget, "alpaca: canceled all orders", log::kv("count", out.count));
  return out;
}

void AlpacaExchange::forget_ended(const live::CancelAllResult& result) {
  auto g = watch_.lock();
  if (result.canceled_only)
    for (const std::string& id : *result.canceled_only) g->forget(id);
  for (const std::string& id : result.not_open) g->forget(id);
}

void AlpacaExchange::after_submit(const OrderRequest& request, const std::string& order_id) {
  {
    auto g = known_.lock();  // a poisoned record is used all the same
    g->remember_order(request.market_id);
  }
  watch_.lock()->watch(order_id, request.size);
}

void AlpacaExchange::recall_orders(const std::vector<Order>& orders) {
  {
    auto g = known_.lock();
    for (const Order& o : orders) g->remember_order(o.market_id);
  }
  for (const Order& o : orders) note_own(o.id);
  auto g = watch_.lock();
  for (const Order& o : orders) g->watch(o.id, o.size, o.filled_size);
}

std::optional<std::string> AlpacaExchange::known_market(const std::string& symbol) {
  auto g = known_.lock();
  return g->find(symbol);
}

void AlpacaExchange::remember_listing(const AnswerJson& answer) {
  auto g = known_.lock();
  g->remember_listing(answer);
}

void AlpacaExchange::remember_element(const AnswerJson& element) {
  auto g = known_.lock();
  g->remember_element(element);
}

void AlpacaExchange::resume_fill_history(double mark) {
  auto g = fill_sweep_.lock();
  *g = live::FillSweep{mark};
}

void AlpacaExchange::start_fill_history(double mark) {
  auto g = fill_sweep_.lock();
  *g = live::FillSweep::history_from(mark);
}

namespace {
// A page of fill activities: the answer itself, an array.
const live::FillPageShape kActivityPage{{}, true, {}};
}  // namespace

// A sweep asks for the activities after its mark less the overlap, oldest first, one
// page and then the following ones (page_token: the last activity listed) while a page
// comes back full, so that a run of fills longer than a page, or many fills of one
// instant, are all read before the mark moves. A sweep cut short (a bound of the poll,
// a failure) goes on from its page token at the next poll, under the same mark; a page
// cut in the middle is read again from its start.
std::vector<Fill> AlpacaExchange::poll_fills_async() {
  live::FillSweep sweep;
  {
    auto g = fill_sweep_.lock();  // a poisoned mark is used all the same
    sweep = *g;
  }
  std::string first(kActivitiesPath);
  if (auto from = sweep.from(); from && *from > 0.0) first += "&after=" + net::url_escape(format_iso_timestamp(*from));
  live::FillPoll poll(venue());
  auto first_seen = [this](const std::string& id) { return first_time_fill(id); };
  auto known = [this](const std::string& symbol) { return known_market(symbol); };
  std::vector<VenueEnd> said;  // the ends the activities read name
  bool complete = false;
  while (poll.next_page()) {
    const std::string path = sweep.cursor ? first + "&page_token=" + net::url_escape(*sweep.cursor) : first;
    HttpResult r = send(request("GET", path));
    if (!r.ok()) {
      if (poll.fills().empty()) throw EngineError::exchange("alpaca: fill poll failed: " + r.error.message);
      VT_WARN(kLogTarget, "alpaca: fill poll failed mid-pagination, returning partial", log::kv("error", r.error.message),
              log::kv("page", poll.pages()));
      break;
    }
    const HttpResponse& res = *r.response;
    if (!res.success()) {
      VT_DEBUG(kLogTarget, "alpaca: fill poll returned non-200", log::kv("status", net::status_text(res.status)),
               log::kv("body", net::body_excerpt(res.body)));
      break;
    }
    std::string error;
    std::optional<live::FillPage<AnswerJson>> page = live::read_fill_page<AnswerJson>(
        res.body, kActivityPage, poll,
        [&](const AnswerJson& e) {
          remember_element(e);
          live::EntryFill f = activity_entry(e, first_seen, known);
          if (f.fill) sweep.saw(f.fill->timestamp);
          // An activity read (its fill new, or passed on before) may say its order ended.
          if (!f.unreadable)
            if (std::optional<VenueEnd> end = activity_end(e)) said.push_back(std::move(*end));
          poll.add(std::move(f));
        },
        error);
    if (!page) {
      if (poll.fills().empty()) throw EngineError::exchange("alpaca: fill parse error: " + error);
      VT_WARN(kLogTarget, "alpaca: fill poll failed mid-pagination, returning partial", log::kv("error", error),
              log::kv("page", poll.pages()));
      break;
    }
    if (!page->complete) break;
    std::optional<std::string> last = page->last ? activity_id(*page->last) : std::nullopt;
    if (page->listed < kActivitiesPageSize || !last) {
      complete = true;
      break;
    }
    // An id no activity has cannot name the next page: the sweep stays where it is.
    if (last->size() > live::kFillTextBytes) break;
    sweep.cursor = std::move(last);
  }
  if (complete) sweep.finish();
  {
    auto g = fill_sweep_.lock();
    if (!g.poisoned()) *g = sweep;
  }
  std::vector<Fill> fills = poll.take_fills();
  if (!fills.empty()) VT_INFO(kLogTarget, "alpaca: polled new fills", log::kv("count", uint64_t(fills.size())));
  settle_ends(fills, said);
  return fills;
}

void AlpacaExchange::settle_ends(const std::vector<Fill>& fills, const std::vector<VenueEnd>& said) {
  std::vector<VenueEnd> due;
  std::vector<std::string> watched;
  {
    auto g = watch_.lock();
    g->passed(fills);
    // An order's latest activity read (the listing runs oldest first) decides for it.
    std::unordered_set<std::string> decided;
    for (auto it = said.rbegin(); it != said.rend(); ++it) {
      if (!decided.insert(it->order_id).second || !g->watched(it->order_id)) continue;
      g->forget(it->order_id);
      due.push_back(*it);
    }
    watched = g->ids();
  }
  end_orders(due);
  if (!watched.empty()) look_up_ends(watched);
}

void AlpacaExchange::end_orders(const std::vector<VenueEnd>& ends) {
  for (const VenueEnd& e : ends) {
    VT_INFO(kLogTarget, "alpaca: order ended at the venue", log::kv("order_id", e.order_id),
            log::disp("reason", e.reason), log::kv("filled", e.filled.value_or(0.0)));
    order_ended(e.order_id, e.reason, e.filled);
  }
}

void AlpacaExchange::look_up_ends(const std::vector<std::string>& watched) {
  // The listing and the look-ups end by the poll's deadline for them.
  std::optional<net::CallDeadline> bound;
  if (const std::optional<net::SteadyTime> by = net::side_deadline()) bound.emplace(*by);
  // One listing of the open orders: an order it names is open there.
  HttpResult r = send(request("GET", std::string(kOpenOrdersPath)));
  std::optional<std::vector<std::string>> open;
  if (r.ok() && r.response->success()) {
    std::string error;
    if (std::optional<AnswerJson> answer = net::parse_text<AnswerJson>(r.response->body, error))
      open = listed_order_ids(*answer);
  }
  if (!open) {
    VT_DEBUG(kLogTarget, "alpaca: open-order listing unavailable, ended orders are looked for at the next poll",
             log::kv("error", r.ok() ? net::status_text(r.response->status) : r.error.message));
    if (!r.ok()) live::ends_left_for_next_poll("the listing of open orders went unanswered");
    return;
  }
  // A listing as long as its limit may leave some open orders out: every watched order
  // is looked up then, in turn.
  const bool whole = open->size() < kOpenOrdersLimit;
  const std::unordered_set<std::string> listed(open->begin(), open->end());
  const std::vector<std::string> ask =
      live::ends_to_look_up(watched, whole ? &listed : nullptr, kEndLookupsPerPoll, lookup_turn_);
  if (ask.empty()) return;
  // The look-ups go side by side, each ending by the poll's deadline: a venue that holds
  // them costs the poll that deadline once, not a time-out per order. One unanswered by
  // then leaves its order watched, looked up again by a later poll.
  std::vector<std::string> ids;
  std::vector<net::HttpRequest> asks;
  for (const std::string& id : ask) {
    if (live::failure_of([&] { live::check_path_id(kName, "order_id", id); })) continue;
    ids.push_back(id);
    asks.push_back(request("GET", std::string(kOrdersPath) + "/" + id));
  }
  std::vector<HttpResult> answers = net::send_side_by_side(client(), std::move(asks));
  std::vector<VenueEnd> due;
  uint64_t unanswered = 0;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const std::string& id = ids[k];
    const HttpResult& got = answers[k];
    if (!got.ok()) {
      ++unanswered;
      VT_DEBUG(kLogTarget, "alpaca: order look-up failed", log::kv("order_id", id), log::kv("error", got.error.message));
      continue;
    }
    if (!got.response->success()) {
      VT_DEBUG(kLogTarget, "alpaca: order look-up failed", log::kv("order_id", id),
               log::kv("status", net::status_text(got.response->status)));
      continue;
    }
    std::string error;
    std::optional<AnswerJson> doc = net::parse_text<AnswerJson>(got.response->body, error);
    std::optional<OrderState> state = doc ? order_state(*doc) : std::nullopt;
    if (!state) continue;
    auto g = watch_.lock();
    if (const char* reason = end_reason(state->status)) {
      if (!g->watched(id)) continue;  // ended meanwhile (a cancel's answer)
      g->forget(id);
      due.push_back(VenueEnd{id, reason, state->filled});
    } else if (state->status == "filled") {
      g->forget(id);  // its fills close it
    }
  }
  if (unanswered > 0) {
    VT_WARN(kLogTarget, "alpaca: order look-ups unanswered by the poll's deadline, asked again at the next poll",
            log::kv("count", unanswered), log::kv("asked", uint64_t(ids.size())));
    live::ends_left_for_next_poll("order look-ups of the poll went unanswered by its deadline");
  }
  end_orders(due);
}

std::vector<Position> AlpacaExchange::fetch_positions_async() {
  const AnswerJson answer = read_positions<AnswerJson>(request("GET", std::string(kPositionsPath)));
  if (!answer.is_array()) throw live::position_list_missing(kName, net::compact(answer));
  remember_listing(answer);
  std::vector<Position> positions = parse_positions(
      answer,
      [](const Position& p) {
        VT_DEBUG(kLogTarget, "alpaca: short position parsed as negative size", log::kv("symbol", p.market_id),
                 log::kv("qty", p.size));
      },
      [this](const std::string& symbol) { return known_market(symbol); });
  if (!positions.empty())
    VT_INFO(kLogTarget, "alpaca: fetched positions for reconciliation", log::kv("count", uint64_t(positions.size())));
  return positions;
}

}  // namespace vt::alpaca
