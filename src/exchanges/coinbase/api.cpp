/*
 * Speaks to Coinbase's REST interface: signs and sends requests and reads the answers as
 * placements, cancels, order states, fills and positions. An order goes through prepare, which
 * fits its amounts to the product's kept increments, then submit_request, and its answer is read
 * by placement_rules. Open-order listings and look-ups by client id share one page walk,
 * walk_orders, which reports a broken listing as text where most other calls throw. Fill polls
 * share one history walk under a lock, and the products they meet later name the positions that
 * fetch_positions builds from currency accounts.
 */
#include "exchanges/coinbase/api.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "exchanges/coinbase/orders.h"
#include "exchanges/coinbase/parse.h"
#include "exchanges/live/cancel_sorting.h"
#include "exchanges/live/cursor_trail.h"
#include "exchanges/live/fill_history.h"
#include "exchanges/live/found_order.h"
#include "exchanges/live/frame.h"
#include "exchanges/live/path_id.h"
#include "net/iso_time.h"
#include "net/venue_json.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/decimal.h"
#include "util/siphash.h"

namespace vt::coinbase {

using net::AnswerJson;

namespace {

// A body that is not JSON reads as a discarded value: no results in it.
AnswerJson parse_quietly(const std::string& body) {
  std::string error;
  return net::parse_text(body, error).value_or(AnswerJson(AnswerJson::value_t::discarded));
}

}  // namespace

Api::Api(std::string base_url, net::HttpClient& client, net::Secret api_key_name, net::Secret private_key_pem)
    : base_url_(std::move(base_url)), client_(client), api_key_name_(std::move(api_key_name)) {
  // An unreadable key does not fail the construction: its error is kept, and request() throws it
  // whenever a request is to be built, before anything is sent.
  try {
    key_.emplace(Es256Key::from_pem(private_key_pem));
  } catch (const EngineError& e) {
    key_error_ = e.payload();
  }
}

net::HttpRequest Api::request(const char* method, const std::string& suffix, std::string body) const {
  net::HttpRequest req;
  req.method = method;
  req.url = base_url_ + suffix;
  req.body = std::move(body);
  if (!key_) throw EngineError::exchange(key_error_);
  // Signed last, when method, URL and body are in place; a change to the request after this would
  // not be covered by what was signed.
  authorize(req, api_key_name_.reveal(), *key_);
  return req;
}

// Gives back usable steps even when the look-up fails: no answer, an error status, a body that is
// no JSON and one without increments all leave their reason in `error` and end in the fallback
// below. Only an interrupted wait throws.
Api::KeptSteps Api::read_steps(const std::string& product_id) {
  const net::HttpResult result = client_.send(request("GET", product_suffix(product_id)));
  std::string error;
  if (!result.ok()) {
    // A wait a signal or the interpreter's exit ended: the order goes no further.
    const net::HttpError::Kind kind = result.error.kind;
    if (kind == net::HttpError::Kind::Interrupted || kind == net::HttpError::Kind::Shutdown)
      throw EngineError::exchange("coinbase: product look-up for " + product_id + " failed: " + result.error.message);
    error = result.error.message;
  } else if (!result.response->success()) {
    error = net::status_text(result.response->status) + ": " + net::body_excerpt(result.response->body);
  } else if (std::optional<AnswerJson> answer = net::parse_text(result.response->body, error)) {
    if (std::optional<ProductSteps> steps = read_product_steps(*answer, error)) {
      VT_DEBUG(kLogTarget, "coinbase: product steps", log::kv("product_id", product_id),
               log::disp("base_increment", num::decimal_text(steps->base_increment)),
               log::disp("price_increment", num::decimal_text(steps->price_increment)));
      return KeptSteps{*steps, {}};
    }
  }
  VT_WARN(kLogTarget, "coinbase: product increments not read, its orders go out on 8 decimals",
          log::kv("product_id", product_id), log::kv("error", error));
  // The time of the failure starts the wait after which product_steps asks again.
  return KeptSteps{fallback_steps(), clock::mono()};
}

// Fallback steps are used as they are until kStepsRetrySecs have passed since the failure, so a
// venue that fails the look-up is not asked again for each order. A look-up that failed just now
// carries a fresh time and is not repeated in the same call.
ProductSteps Api::product_steps(const std::string& product_id) {
  auto fetch = [&] { return read_steps(product_id); };
  KeptSteps kept = steps_.get(product_id, fetch);
  if (!kept.steps.listed && clock::mono() - kept.failed_at >= std::chrono::seconds(kStepsRetrySecs))
    kept = steps_.get(product_id, fetch, true);
  return kept.steps;
}

void Api::forget_steps(const std::string& product_id) { steps_.forget(product_id); }

// Sends nothing. Fallback steps give no increment, since the venue did not list them.
std::optional<num::Decimal> Api::kept_base_increment(const std::string& product_id) const {
  const std::optional<KeptSteps> kept = steps_.kept(product_id);
  if (!kept || !kept->steps.listed) return std::nullopt;
  return kept->steps.base_increment;
}

Api::Prepared Api::prepare(const OrderRequest& order) {
  // First, so that an order refused here costs no product look-up; product_steps on the next line
  // may send a request.
  check_order(order);
  const OrderAmounts amounts = order_amounts(order, product_steps(order.market_id));
  // The body carries the client order id by which find_order can later search for an order whose
  // placement got no clear answer. The size goes back beside it, because the product's steps may
  // have made it differ from the size asked for.
  Prepared out{order_body(order, amounts, live::client_order_id(order)), amounts.sent_size};
  VT_DEBUG(kLogTarget, "coinbase: submitting order", log::kv("product_id", order.market_id),
           log::kv("side", order.order_side == OrderSide::Buy ? "BUY" : "SELL"), log::kv("price", order.price),
           log::kv("size", order.size), log::disp("base_size", amounts.base_size),
           log::disp("limit_price", amounts.limit_price));
  return out;
}

// The body from prepare is unsigned; each call here signs it anew.
net::HttpRequest Api::submit_request(const std::string& body) const {
  return request("POST", std::string(kOrdersSuffix), body);
}

// The rules hold `this`, so they must not outlive the Api. A reading is one of three: refused,
// placed with the venue's id, or unknown, which leaves open whether the order is live.
live::PlacementRules Api::placement_rules(const std::string& product_id) {
  live::PlacementRules rules;
  rules.read_success = [this, product_id](const net::HttpResponse& res) {
    std::string error;
    const std::optional<AnswerJson> answer = net::parse_text(res.body, error);
    if (!answer) return live::PlacementReading::unknown();  // no JSON: nothing said either way
    const AnswerJson* success = net::member(*answer, "success");
    // Only a boolean false refuses. A missing flag, or one of another type, leaves the decision to
    // the order id: with an id the order counts as placed, without one as unknown.
    const bool refused = success && success->is_boolean() && !success->get<bool>();
    std::optional<std::string> order_id = order_id_in_answer(*answer);
    // "success" false refuses the order whatever else the answer holds, an order id
    // included: the venue's own client reads that flag alone.
    if (refused && refused_for_precision(*answer)) {
      // The product's steps changed since they were read: its next order reads them again.
      VT_WARN(kLogTarget, "coinbase: order refused off its product's increments, they are read again",
              log::kv("product_id", product_id));
      forget_steps(product_id);
    }
    if (refused)
      return live::PlacementReading::refused("coinbase: order refused: " + net::body_excerpt(refusal_reason(*answer)) +
                                             ": " + net::body_excerpt(net::compact(*answer)));
    if (!order_id) return live::PlacementReading::unknown();
    VT_INFO(kLogTarget, "coinbase: order accepted", log::kv("order_id", *order_id));
    return live::PlacementReading::placed(std::move(*order_id));
  };
  rules.read_status = [](const net::HttpResponse& res) -> std::optional<live::PlacementReading> {
    // Other statuses get no reading here and are left to whoever applies the rules.
    if (res.status != 403) return std::nullopt;
    return live::PlacementReading::refused("coinbase: forbidden (403) -- check API key permissions: " +
                                           net::body_excerpt(res.body));
  };
  return rules;
}

// `own` decides what an id unknown to the venue means: when false, the call logs it and returns
// quietly; when true, the same answer throws, so the caller learns that its own order was not
// canceled by this request. A normal return with `own` true therefore means a confirmed cancel.
void Api::cancel_order(const std::string& order_id, bool own) {
  // No order of an id the connector never placed: nothing of it is there to cancel.
  auto not_found = [&] { VT_DEBUG(kLogTarget, "coinbase: order not found (may be filled)", log::kv("order_id", order_id)); };
  live::check_path_id("coinbase", "order_id", order_id);
  const net::HttpResult result =
      client_.send(request("POST", std::string(kBatchCancelSuffix), batch_cancel_body({order_id})));
  if (!result.ok()) throw EngineError::exchange("coinbase cancel failed for order " + order_id + ": " + result.error.message);
  const net::HttpResponse& res = *result.response;
  if (res.success()) {
    // The batch answer carries the order's own result; an answer without one does not
    // say the order was canceled.
    bool confirmed = false;
    for (const auto& r : cancel_results(parse_quietly(res.body))) {
      // Results for other ids are passed over. Should the id be listed twice, a refusal throws
      // even after a success, so the order counts as canceled only when no result speaks against
      // it.
      if (r.order_id != order_id) continue;
      if (!r.success) {
        if (!own && r.failure_reason == kUnknownCancelOrder) return not_found();
        std::string why =
            r.failure_reason.empty() ? std::string("no reason given") : net::body_excerpt(r.failure_reason);
        if (r.failure_reason == kDuplicateCancel)
          why += " (a cancel of it is under way: it stays open until the venue ends it)";
        EngineError refusal = EngineError::exchange("coinbase: cancel rejected for order " + order_id + ": " + why);
        // The venue holds it open no longer (filled, canceled already), or did not cancel
        // it (refused, or an earlier cancel of it is still under way).
        refusal.not_open = cancel_refusal(r.failure_reason) == CancelRefusal::NotOpen;
        throw refusal;
      }
      confirmed = true;
    }
    if (!confirmed)
      throw EngineError::exchange("coinbase: cancel unconfirmed for order " + order_id +
                                  ": the answer holds no result for it: " + net::body_excerpt(res.body));
    VT_DEBUG(kLogTarget, "coinbase: order canceled", log::kv("order_id", order_id));
    return;
  }
  if (res.status == 404 && !own) return not_found();
  EngineError failure = EngineError::exchange("coinbase cancel failed (" + net::status_text(res.status) + "): " +
                                              net::body_excerpt(res.body));
  // A 404: the venue holds no open order of the id (filled or canceled already). That
  // confirms no cancel: the engine reads the venue's fills before it ends the order.
  failure.not_open = res.status == 404;
  throw failure;
}

// Returns nothing when the listing ended or `take` asked to stop, and otherwise the reason it was
// cut short. Request errors come back as that text too and are not thrown, so callers keep the
// pages already taken and must check the result before calling them the whole listing.
std::optional<std::string> Api::walk_orders(const std::string& query, std::string_view what,
                                            const OrdersPageTaker& take) {
  std::optional<std::string> cursor;
  live::CursorTrail trail;
  for (int page = 1;; ++page) {
    std::string suffix = std::string(kOrdersListingSuffix) + "?" + query;
    if (cursor) suffix += "&cursor=" + net::url_escape(*cursor);
    AnswerJson answer;
    std::optional<OpenOrderPage> listed;
    try {
      const net::HttpResponse res =
          net::send_checked(client_, request("GET", suffix), fmt::format("coinbase {} failed", what));
      answer = parse_quietly(res.body);
      listed = open_order_page(answer);
      if (!listed) return fmt::format("coinbase: {} unreadable: {}", what, net::body_excerpt(res.body));
    } catch (const EngineError& e) {
      return e.payload();
    }
    // The page is handed over before its cursor is judged, so its orders count even when the walk
    // breaks off right after. A `take` that returns false ends the walk without these checks.
    if (!take(answer, *listed) || !listed->has_next) return std::nullopt;
    const char* cut = nullptr;
    if (!listed->cursor) cut = "next page without a cursor";
    else if (!trail.follow(*listed->cursor)) cut = "the listing names a page it gave already";
    else if (page >= kOpenOrderPages) cut = "page cap";
    if (cut) return fmt::format("coinbase: {} cut short: {}", what, cut);
    cursor = listed->cursor;
  }
}

// A listing cut short is still returned when it holds orders, with `complete` false, so a cancel
// can reach those it knows. With none collected it throws, since an empty list would read as no
// open orders.
OpenOrderListing Api::list_open_orders(const std::optional<std::string>& product) {
  OpenOrderListing out;
  std::size_t unnamed = 0;  // rows of a product's listing naming no product
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> seen;
  std::string query = "order_status=OPEN&limit=100";
  if (product) query += "&product_ids=" + net::url_escape(*product);
  std::optional<std::string> cut_short = walk_orders(query, "open-order listing", [&](const AnswerJson&,
                                                                                        const OpenOrderPage& page) {
    for (const OrderRef& o : page.orders) {
      // A product's cancel reaches that product's orders only, whatever the venue lists.
      if (product && o.market != *product) {
        // A row without a product may belong to the one asked for, so it makes the listing
        // incomplete, while a row naming another product is simply passed over. Asked for BTC-USD,
        // rows of BTC-USD, ETH-USD and no name give one order and `complete` false.
        if (o.market.empty()) ++unnamed;
        continue;
      }
      // An order can turn up on two pages when the listing shifts between requests; the first one
      // is kept.
      if (seen.insert(o.id).second) out.orders.push_back(o);
    }
    return true;
  });
  if (unnamed > 0 && !cut_short)
    cut_short = fmt::format("coinbase: open-order listing names {} orders without their product", unnamed);
  if (cut_short) {
    VT_WARN(kLogTarget, "coinbase: open-order listing incomplete", log::kv("error", *cut_short),
            log::kv("listed", uint64_t(out.orders.size())));
    if (out.orders.empty()) throw EngineError::exchange(*cut_short);
  }
  out.complete = !cut_short;
  return out;
}

// Looks for an order by its client id among its product's orders in a time span. The query names
// no order status, so filled and canceled orders are searched as well as open ones.
UnansweredLookup Api::find_order(const Order& order) {
  live::ClientIdSearch search(order, "client_order_id", kFoundOrder);
  const std::string query = "product_ids=" + net::url_escape(order.market_id) +
                            live::lookup_span_query(order, "start_date", "end_date") + "&limit=100";
  const std::optional<std::string> cut_short =
      walk_orders(query, "order look-up",
                  [&](const AnswerJson& answer, const OpenOrderPage&) { return search.take(*net::member(answer, "orders")); });
  // The reason for a cut goes along, so a search that did not see the whole listing can be told
  // from one that did.
  return search.result(cut_short);
}

// Nothing means that the venue says it does not know the order, and it takes both a 404 and a body
// saying so. A 404 without those words, another error status or a body without "order" throws, so
// that a failed look-up does not pass for a missing order.
std::optional<UnansweredLookup> Api::read_order_answer(const net::HttpResult& result, const Order& order) {
  if (!result.ok()) throw EngineError::exchange("coinbase: order look-up failed: " + result.error.message);
  const net::HttpResponse& res = *result.response;
  if (res.status == 404 && says_not_found(parse_quietly(res.body))) return std::nullopt;
  if (!res.success())
    throw EngineError::exchange("coinbase: order look-up failed (" + net::status_text(res.status) +
                                "): " + net::body_excerpt(res.body));
  const AnswerJson answer = parse_quietly(res.body);
  const AnswerJson* row = net::member(answer, "order");
  if (!row) throw EngineError::exchange("coinbase: order look-up unreadable: " + net::body_excerpt(res.body));
  // read_order_filled checks the row names the order and reads its state as read_found_order.
  const double filled = live::read_order_filled(*row, kFoundOrder, order, "completion_percentage");
  UnansweredLookup state = live::read_found_order(*row, kFoundOrder);
  // The size checked against the order replaces whatever read_found_order put there.
  state.filled = filled;
  return state;
}

std::optional<double> Api::order_filled(const Order& order) {
  live::check_path_id("coinbase", "order_id", order.id);
  const std::optional<UnansweredLookup> state =
      read_order_answer(client_.send(request("GET", std::string(kOrderSuffix) + order.id)), order);
  // No value means an order unknown to the venue, which is different from a known order with a
  // filled size of 0.
  if (!state) return std::nullopt;
  return state->filled;
}

// The result has one entry per order, at the same index. An entry with neither error nor state is
// an order the venue does not know.
std::vector<Api::OrderLookup> Api::look_up_orders(const std::vector<Order>& orders) {
  std::vector<OrderLookup> out(orders.size());
  // Ties answers back to orders when some were not sent: of three orders with the second refused
  // here, `sent` is {0, 2}, and the second answer belongs to out[2].
  std::vector<std::size_t> sent;  // the index of each request's order
  std::vector<net::HttpRequest> asks;
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // An id no path could name, or a key that signs nothing, is answered here.
    const std::optional<std::string> refused = live::failure_of([&] {
      live::check_path_id("coinbase", "order_id", orders[i].id);
      // The last step of the block: if the check or the signing throws, no request is added, and
      // `asks` and `sent` stay the same length.
      asks.push_back(request("GET", std::string(kOrderSuffix) + orders[i].id));
    });
    if (refused) out[i].error = *refused;
    else sent.push_back(i);
  }
  std::vector<net::HttpResult> answers = net::send_side_by_side(client_, std::move(asks));
  for (std::size_t k = 0; k < sent.size(); ++k) {
    OrderLookup& got = out[sent[k]];
    // Tells a request that got no answer from one whose answer was refused or unreadable; both
    // also leave an error text, as read_order_answer throws for either.
    got.unanswered = !answers[k].ok();
    if (const std::optional<std::string> why =
            live::failure_of([&] { got.state = read_order_answer(answers[k], orders[sent[k]]); }))
      got.error = *why;
  }
  return out;
}

// Costs a single request. An id absent from the result is known not to be listed as open only when
// `whole` is true; otherwise it may stand on a later page.
std::optional<Api::OpenIds> Api::open_order_ids() {
  OpenIds out;
  const std::optional<std::string> failed =
      walk_orders("order_status=OPEN&limit=100", "open-order listing", [&](const AnswerJson&, const OpenOrderPage& page) {
        for (const OrderRef& o : page.orders) out.ids.push_back(o.id);
        out.whole = !page.has_next;
        // Also skips the cursor checks in walk_orders, so a first page that promises more without
        // naming a cursor is no failure here.
        return false;  // the first page only
      });
  if (failed) {
    VT_DEBUG(kLogTarget, "coinbase: open-order listing unavailable, the watched orders are looked up one by one",
             log::kv("error", *failed));
    return std::nullopt;
  }
  return out;
}

// Sorts the ids into canceled, no longer open and failed, batch by batch. With a batch size of
// 100, 250 ids would go out as 100, 100 and 50.
live::SortedCancels Api::cancel_orders(const std::vector<std::string>& ids) {
  live::SortedCancels out;
  // What each batch answer names: canceled, refused, or (its own result missing, or an
  // answer that is no JSON) nothing, which confirms no cancel.
  std::vector<std::string> unconfirmed;
  for (size_t at = 0; at < ids.size(); at += kCancelBatch) {
    const std::vector<std::string> batch(ids.begin() + at, ids.begin() + std::min(ids.size(), at + kCancelBatch));
    std::unordered_map<std::string, CancelResult, PeerTextHash, std::equal_to<>> named;
    try {
      const net::HttpResponse sent = net::send_checked(
          client_, request("POST", std::string(kBatchCancelSuffix), batch_cancel_body(batch)), "coinbase batch cancel failed");
      for (CancelResult& r : cancel_results(parse_quietly(sent.body))) {
        // Copied before the result is moved into the map, since the key and the value both need
        // the text.
        std::string id = r.order_id;
        named.try_emplace(std::move(id), std::move(r));  // an id named twice: its first result
      }
    } catch (const EngineError& e) {
      // No answer, or a refusal of the whole request: these orders stay as they were.
      VT_WARN(kLogTarget, "coinbase: batch cancel failed", log::kv("error", e.fmt()),
              log::kv("orders", uint64_t(batch.size())));
      out.failed.insert(out.failed.end(), batch.begin(), batch.end());
      // One failed batch does not stop the rest: the next ids are still sent.
      continue;
    }
    for (const auto& id : batch) {
      auto it = named.find(id);
      // Judged by the ids asked for and not by those the answer lists, so a result for a foreign
      // id has no effect and a missing one is noticed.
      if (it == named.end()) unconfirmed.push_back(id);
      else if (it->second.success) out.canceled.push_back(id);
      else if (cancel_refusal(it->second.failure_reason) == CancelRefusal::NotOpen) out.not_open.push_back(id);
      else {
        VT_DEBUG(kLogTarget, "coinbase: batch cancel refused for an order", log::kv("order_id", id),
                 log::kv("reason", it->second.failure_reason));
        out.failed.push_back(id);
      }
    }
  }
  if (!unconfirmed.empty()) {
    // The answer does not say these were canceled: each is asked again on its own, and
    // counts only as its own answer says.
    VT_WARN(kLogTarget, "coinbase: batch cancel answer names no result for some orders, canceling them one by one",
            log::kv("orders", uint64_t(unconfirmed.size())));
    // cancel_order throws unless the cancel is confirmed or the id passes as not found, and those
    // outcomes are what gets sorted here, with the refusal's not_open telling closed orders from
    // failures.
    live::SortedCancels sorted = live::cancel_sorted(
        unconfirmed, [&](const std::string& id) { cancel_order(id); }, kLogTarget,
        "coinbase: batch cancel: individual cancel failed", "coinbase: batch cancel: order not open");
    auto append = [](std::vector<std::string>& to, std::vector<std::string>& from) {
      to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    };
    append(out.canceled, sorted.canceled);
    append(out.not_open, sorted.not_open);
    append(out.failed, sorted.failed);
  }
  return out;
}

// Gives the lock that guards walk_. A poll holds it through all its requests, so waiting can take
// long: the wait runs in slices of kSlice with a check for an interrupt after each, and an
// interrupted one throws without the lock. A plain lock() could not be ended that way.
std::unique_lock<std::timed_mutex> Api::hold_walk() {
  // A free lock is taken at once, without setting up the wait.
  std::unique_lock<std::timed_mutex> lk(walk_mu_, std::try_to_lock);
  if (lk.owns_lock()) return lk;
  interrupt::Blocking others_run;
  interrupt::Wait waiting;
  while (!lk.try_lock_for(interrupt::kSlice))
    if (const interrupt::Reason why = waiting.check(); why != interrupt::Reason::None)
      throw EngineError::exchange(std::string("coinbase: fill poll failed: ") + interrupt::describe(why));
  return lk;
}

// Like the three calls after it, waits for a poll under way, so the walk's marks do not change
// between two of its pages.
void Api::resume_fill_history(double mark) {
  auto lock = hold_walk();
  walk_.resume(mark);
}

void Api::start_fill_history(double mark) {
  auto lock = hold_walk();
  walk_.start(mark);
}

std::optional<double> Api::fill_ground() {
  auto lock = hold_walk();
  return walk_.ground();
}

std::size_t Api::fill_stretches() {
  auto lock = hold_walk();
  return walk_.stretches();
}

// Learns which product a currency is traded in, for product_for. A fill in BTC-USDC makes it the
// product of BTC; a later one in BTC-USD replaces it, and from then on BTC-USDC no longer does.
void Api::note_product(const std::string& product_id) {
  const std::string base = base_currency(product_id);
  // An id with no base currency to split off teaches nothing.
  if (base.empty() || base == product_id) return;
  std::lock_guard lock(products_mu_);
  // "<currency>-USD", once traded, stays the currency's product.
  if (products_.get(base) == base + "-USD") return;
  products_.put(base, product_id);
}

std::string Api::product_for(const std::string& currency) {
  std::lock_guard lock(products_mu_);
  // A currency not met in a fill is taken to trade against USD: ETH becomes ETH-USD.
  return products_.get(currency).value_or(currency + "-USD");
}

namespace {
// A page of historical fills: its "fills", and the "cursor" of the page after it.
const live::FillPageShape kFillPage{{"fills"}, false, {"cursor"}};
}  // namespace

// Reads one page for the history walk. The fills go into `poll`; the result tells the walk which
// times the page covered, where already known fills begin and which page follows. No answer at all
// throws, while an error status comes back as Refused.
FillPageRead Api::read_fill_page(const FillQuery& query, live::FillPoll& poll,
                                 const std::function<bool(const std::string&)>& first_seen) {
  std::string suffix = "/orders/historical/fills?limit=100";
  // A bound that is missing, or 0 or less, is left out of the query, which leaves that end open.
  if (query.start && *query.start > 0.0)
    suffix += "&start_sequence_timestamp=" + net::url_escape(format_iso_timestamp(*query.start));
  if (query.end && *query.end > 0.0)
    suffix += "&end_sequence_timestamp=" + net::url_escape(format_iso_timestamp(*query.end));
  if (query.cursor) suffix += "&cursor=" + net::url_escape(*query.cursor);
  const net::HttpResult result = client_.send(request("GET", suffix));
  if (!result.ok()) throw EngineError::exchange("coinbase: fill poll failed: " + result.error.message);
  FillPageRead out;
  if (!result.response->success()) {
    VT_DEBUG(kLogTarget, "coinbase: fill poll returned non-200", log::kv("status", result.response->status));
    out.status = FillPageRead::Status::Refused;
    return out;
  }
  const double now = clock::now_secs();
  std::string error;
  const std::optional<live::FillPage<AnswerJson>> page = live::read_fill_page<AnswerJson>(
      result.response->body, kFillPage, poll,
      [&](const AnswerJson& f) {
        // Where the walk stands in the listing: the times it lists by, when they are times.
        std::optional<double> t = listing_time(f);
        // A time that is not plausible is dropped before it can stretch the range the walk steers
        // by; the fill itself is still handed to the poll below.
        if (t && !live::plausible_fill_time(*t, now)) t.reset();
        if (t) {
          // Compared both ways, so the order within the page does not matter: times 100, 90 and 95
          // give newest 100 and oldest 90.
          if (!out.newest || *t > *out.newest) out.newest = t;
          if (!out.oldest || *t < *out.oldest) out.oldest = t;
        }
        poll.add(fill_entry(f, [&](const std::string& id) {
          // Asked once and kept, because asking may itself mark the id as seen; a second call
          // could then call a new fill old.
          const bool fresh = first_seen(id);
          // If of the times 100, 95 and 90 the last two were seen before, this ends at 90.
          if (!fresh && t && (!out.oldest_known || *t < *out.oldest_known)) out.oldest_known = t;
          return fresh;
        }));
      },
      error);
  if (!page) {
    // A page that breaks after some fills: those were read (and are known now); the
    // walk stays at the page, so the next poll asks for it again.
    if (poll.fills().empty()) throw EngineError::exchange("coinbase: fill parse error: " + error);
    VT_WARN(kLogTarget, "coinbase: fill page broken off, returning what it held before", log::kv("error", error));
    out.status = FillPageRead::Status::Broken;
    return out;
  }
  // Parsed, yet not complete: `listed` and `next` stay unset, so the walk is not led past this
  // page.
  if (!page->complete) {
    out.status = FillPageRead::Status::Broken;
    return out;
  }
  out.listed = page->listed;
  out.next = page_cursor(page->members);
  return out;
}

std::vector<Fill> Api::poll_fills(const std::function<bool(const std::string&)>& first_seen) {
  live::FillPoll poll(live::kCoinbaseVenue);
  {
    auto lock = hold_walk();
    walk_.run(poll, [&](const FillQuery& q) { return read_fill_page(q, poll, first_seen); });
  }
  // Listed newest first: reversed, in the order the venue made them.
  std::vector<Fill> fills = poll.take_fills();
  std::reverse(fills.begin(), fills.end());
  // Goes from oldest to newest, so of two products of one currency the later traded is remembered,
  // apart from the USD one, which stays.
  for (const Fill& f : fills) note_product(f.market_id);
  if (!fills.empty()) VT_INFO(kLogTarget, "coinbase: polled new fills", log::kv("count", fills.size()));
  return fills;
}

// All or nothing: a failure on whichever page throws and drops what was gathered, because a
// shortened list would make holdings look closed. Accounts are held by currency, so product_for
// supplies the product each is reported under.
std::vector<Position> Api::fetch_positions() {
  AccountListing accounts;
  std::optional<std::string> cursor;
  std::unordered_set<std::string, PeerTextHash, std::equal_to<>> asked;  // cursors asked for
  auto product_of = [this](const std::string& currency) { return product_for(currency); };
  for (int page = 1;; ++page) {
    // Tested before the request, so a listing of exactly kAccountPages pages still succeeds, and
    // only the need for one more throws.
    if (page > kAccountPages)
      throw EngineError::exchange(fmt::format(
          "coinbase: account listing longer than {} pages of {}, positions left as they were", kAccountPages,
          kAccountsPageSize));
    std::string suffix = fmt::format("{}?limit={}", kAccountsSuffix, kAccountsPageSize);
    if (cursor) suffix += "&cursor=" + net::url_escape(*cursor);
    const net::HttpResult result = client_.send(request("GET", suffix));
    if (!result.ok()) throw EngineError::exchange("coinbase: account fetch failed: " + result.error.message);
    // A page refused or without its list fails the listing, the first one included: an
    // empty listing says the account holds nothing.
    if (!result.response->success()) throw live::position_fetch_refused("coinbase", *result.response, page);
    const AnswerJson answer = net::parse_or_throw(result.response->body, "coinbase: account parse error: ");
    if (!accounts.add_page(answer, product_of, page))
      throw live::position_list_missing("coinbase", result.response->body, page);
    bool more = false;
    cursor = next_account_page(answer, more);
    // Tested before the cursor, so one named on the last page is ignored. If more is promised, the
    // cursor must be there and be new, or the loop would read the same accounts again.
    if (!more) break;
    if (!cursor) throw EngineError::exchange("coinbase: account listing says more pages follow but names no cursor");
    if (!asked.insert(*cursor).second)
      throw EngineError::exchange("coinbase: account listing names a page it gave already");
  }
  std::vector<Position> positions = accounts.positions();
  if (!positions.empty())
    VT_INFO(kLogTarget, "coinbase: fetched positions for reconciliation", log::kv("count", positions.size()));
  return positions;
}

}  // namespace vt::coinbase
