/*
 * Does the work that live venue connectors share around their own requests: tracking open orders,
 * retrying submissions, sorting cancel results and handing fills to the engine. The blocking
 * methods check the thread, call the venue's `_async` step and then update the tracker and run the
 * `after_` hooks. Fill polls apply new fills to the same tracker, then pass them through a buffer
 * into the report. Each shared record has its own lock, and a poisoned tracker is still read but
 * no longer changed. Errors carry two flags that callers rely on: outcome_unknown for submissions
 * and not_open for cancels.
 */
#include "exchanges/live/frame.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "exchanges/live/cancel_sorting.h"
#include "exchanges/live/fill_history.h"
#include "net/concurrent.h"
#include "net/venue_clock.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/line_budget.h"
#include "util/log.h"
#include "util/siphash.h"
#include "util/uuid.h"

namespace vt::live {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Venue tables

const VenueTable kPolymarketVenue{
    "polymarket", "_vantrel::exchanges::polymarket", "poly_fill_",
    "polymarket: cancel_for_market: order cancel failed (may already be filled)",
    "polymarket: canceled orders for market", "polymarket: fill polling error", "polymarket: fills lock poisoned",
    {429, 502, 503, 504}, "polymarket: transient error, retrying", true,
    "polymarket request failed for market {}: {}", "polymarket: order rejected", "polymarket order rejected ({}): {}",
    30000ms, 10000ms, false};

// Only 429 is listed as retryable, so send_order hands a 5xx back at once unless the venue's extra
// rule asks for another attempt. The retry message names the status itself, so it isn't logged as
// a separate field.
const VenueTable kKalshiVenue{
    "kalshi", "_vantrel::exchanges::kalshi", "kalshi_fill_",
    "kalshi: cancel_for_market: order cancel failed (may already be filled)", "kalshi: canceled orders for market",
    "kalshi: fill polling error", "kalshi: fills lock poisoned",
    {429}, "kalshi: rate limited (429), retrying", false,
    "kalshi order failed for market {}: {}", "kalshi: order rejected", "kalshi order rejected ({}): {}",
    30000ms, 10000ms, true};

const VenueTable kLimitlessVenue{
    "limitless", "_vantrel::exchanges::limitless", "limitless_fill_",
    "limitless: cancel_for_market: order cancel failed (may already be filled)",
    "limitless: canceled orders for market", "limitless: fill polling error", "limitless: fills lock poisoned",
    {429}, "limitless: rate limited (429), retrying", false,
    "limitless request failed for market {}: {}", "limitless: order rejected", "limitless order rejected ({}): {}",
    10000ms, 5000ms, true};

// The transport message uses `{1}` because send_order formats it with the market id first and the
// error second: this text leaves the market out. With an empty status list, no answer is retryable
// by its status.
const VenueTable kHyperliquidVenue{
    "hyperliquid", "_vantrel::exchanges::hyperliquid", "hl_fill_",
    "hyperliquid: cancel_for_market: order cancel failed", "hyperliquid: canceled orders for market",
    "hyperliquid: fill polling error", "hyperliquid: fills lock poisoned",
    {}, "", false,  // submissions are never retried
    "hyperliquid exchange request failed: {1}", "hyperliquid: order rejected",
    "hyperliquid exchange request failed ({}): {}", 10000ms, 5000ms, true};

const VenueTable kCoinbaseVenue{
    "coinbase", "_vantrel::exchanges::coinbase", "coinbase_fill_",
    "coinbase: cancel_for_market: order cancel failed (may already be filled)", "coinbase: canceled orders for market",
    "coinbase: fill polling error", "coinbase: fills lock poisoned",
    {429}, "coinbase: rate limited (429), retrying", false,
    "coinbase order failed for {}: {}", "coinbase: order rejected", "coinbase order rejected ({}): {}",
    10000ms, 5000ms, true};

const VenueTable kIbkrVenue{
    "ibkr", "_vantrel::exchanges::ibkr", "ibkr_fill_",
    "ibkr: cancel_for_market: order cancel failed (may already be filled)", "ibkr: canceled orders for market",
    "ibkr: fill polling error", "ibkr: fills lock poisoned",
    {429}, "ibkr: rate limited (429), retrying", false,
    "ibkr order failed for {}: {}", "ibkr: order rejected", "ibkr order rejected ({}): {}",
    30000ms, 10000ms, true};

const VenueTable kAlpacaVenue{
    "alpaca", "_vantrel::exchanges::alpaca", "alpaca_fill_",
    "alpaca: cancel_for_market: order cancel failed (may already be filled)", "alpaca: canceled orders for market",
    "alpaca: fill polling error", "alpaca: fills lock poisoned",
    {429}, "alpaca: rate limited (429), retrying", false,
    "alpaca order failed for {}: {}", "alpaca: order rejected", "alpaca order rejected ({}): {}",
    30000ms, 10000ms, true};

const VenueTable kRobinhoodVenue{
    "robinhood", "_vantrel::exchanges::robinhood", "robinhood_fill_",
    "robinhood: cancel_for_market: order cancel failed (may already be filled)",
    "robinhood: canceled orders for market", "robinhood: fill polling error", "robinhood: fills lock poisoned",
    {429}, "robinhood: rate limited (429), retrying", false,
    "robinhood order failed for {}: {}", "robinhood: order rejected", "robinhood order rejected ({}): {}",
    30000ms, 10000ms, true};

// ---------------------------------------------------------------------------

namespace {
// Builds the transport settings from the venue's table; the retry rules are not part of them,
// since send_order applies those itself.
net::HttpOptions client_options(const VenueTable& v, const std::string& base_url) {
  net::HttpOptions o;
  o.timeout = v.timeout;
  o.connect_timeout = v.connect_timeout;
  o.follow_redirects = v.follow_redirects;
  o.writes_once = true;  // orders and cancels are never sent twice by the transport
  // The venue's clock is read from the answers of its API host (listing_clock).
  const net::UrlTraits base = net::url_traits(base_url);
  // A base URL that can't be parsed leaves clock_host unset here, and the client is still built.
  if (base.parsed) o.clock_host = base.host;
  return o;
}
}  // namespace

LiveConnector::LiveConnector(const VenueTable& venue, std::string base_url, std::shared_ptr<net::Runtime> runtime)
    : venue_(venue), base_url_(std::move(base_url)), runtime_(std::move(runtime)), open_orders_(venue.name, 10000) {
  // The check reads the member because the parameter has already been moved from. It comes before
  // the client is made, which is given the same runtime.
  if (!runtime_) throw std::invalid_argument("a live connector needs the engine's runtime");
  client_ = std::make_unique<net::HttpClient>(runtime_, client_options(venue_, base_url_));
}

LiveConnector::~LiveConnector() = default;

// Called at the start of the blocking operations. They wait for work done on the runtime's
// workers, so a worker that waited here could hold up the very work it waits for.
void LiveConnector::check_thread() const {
  if (net::on_runtime_worker())
    throw EngineError::exchange(std::string(venue_.name) +
                                ": a connector operation cannot block on a runtime worker thread");
}

// Records what a placement's answer said was filled, for submit_order_report to pick up by order
// id. An unusable amount is dropped without losing the end: NaN with `ended` true becomes an end
// of unknown amount, and NaN with `ended` false records nothing.
void LiveConnector::state_placed_fill(const std::string& order_id, double filled, bool ended) {
  if (!std::isfinite(filled) || filled < 0.0) {
    if (ended) state_placed_end(order_id);
    return;
  }
  auto g = placed_fills_.lock();  // a poisoned record is used all the same
  g->put(order_id, PlacedStatement{filled, ended});
}

void LiveConnector::state_placed_end(const std::string& order_id) {
  auto g = placed_fills_.lock();
  // The amount stays empty instead of 0, since 0 would state that nothing was filled.
  g->put(order_id, PlacedStatement{std::nullopt, true});
}

void LiveConnector::state_cancel_reduced(const std::string& order_id, double reduced) {
  // A reduction of 0 is kept as a statement of its own; a missing entry means that no usable
  // figure was given.
  if (!std::isfinite(reduced) || reduced < 0.0) return;
  auto g = cancel_reductions_.lock();
  g->put(order_id, reduced);
}

void LiveConnector::state_placed_price(const std::string& order_id, double price) {
  // Unlike the amounts above, 0 is refused here: it is no price an order could have been placed
  // at.
  if (!std::isfinite(price) || price <= 0.0) return;
  auto g = placed_prices_.lock();
  g->put(order_id, price);
}

// The submission must come first: the records are read under the id it returns, and they hold what
// was stated by then. Without a record, the report's fields keep their defaults.
PlacedOrder LiveConnector::submit_order_report(const OrderRequest& request) {
  PlacedOrder out;
  out.order_id = submit_order(request);
  {
    auto g = placed_fills_.lock();
    if (std::optional<PlacedStatement> said = g->get(out.order_id)) {
      out.filled = said->filled;
      out.ended = said->ended;
    }
  }
  auto g = placed_prices_.lock();
  out.price = g->get(out.order_id);
  return out;
}

CanceledOrder LiveConnector::cancel_order_report(const std::string& order_id) {
  // A failed cancel throws here, so no reduction is reported for it.
  cancel_order(order_id);
  // A cancel that went through states what it reduced the order by where its venue's
  // answer says (a venue cancels an order once: nothing older stands under its id).
  auto g = cancel_reductions_.lock();
  return CanceledOrder{g->get(order_id)};
}

// Nothing is tracked or noted as own unless the venue step returned an id. The tracker's lock ends
// with its braces, before after_submit runs, so that hook may use the tracker itself. A poisoned
// tracker doesn't fail the submission, since the order is already placed.
std::string LiveConnector::submit_order(const OrderRequest& request) {
  check_thread();
  std::string id = submit_order_async(request);
  {
    auto g = open_orders_.lock();
    if (!g.poisoned()) g->track(request.market_id, id, request.size);
  }
  note_own(id);
  after_submit(request, id);
  return id;
}

// A "not open" answer takes the id out of the tracker but still reaches the caller as an error,
// and after_cancel isn't run for it. Other failures leave the id tracked, because the order may
// still rest at the venue.
void LiveConnector::cancel_order(const std::string& order_id) {
  check_thread();
  try {
    cancel_order_async(order_id, "");
  } catch (const EngineError& e) {
    // The venue holds no open order of the id: nothing of it is left to cancel there.
    if (e.not_open) order_closed(order_id);
    throw;
  }
  {
    auto g = open_orders_.lock();
    if (!g.poisoned()) g->untrack(order_id);
  }
  after_cancel(order_id);
}

// Cancels an order whose placement got no answer, by first looking up the venue's id for it. An
// order the venue doesn't hold and one that has already ended both give NotOpen. A look-up that
// throws goes on to the caller, as nothing is known then.
UnansweredCancel LiveConnector::cancel_unanswered(const Order& order) {
  if (!looks_up_unanswered()) return Exchange::cancel_unanswered(order);
  const UnansweredLookup found = lookup_unanswered(order);
  if (!found.order_id || !found.open) return UnansweredCancel::NotOpen;
  try {
    cancel_order(*found.order_id);
  } catch (const EngineError& e) {
    // The order can fill or end between the look-up and the cancel. Only that case becomes
    // NotOpen; after any other failure it may still be open.
    if (!e.not_open) throw;
    return UnansweredCancel::NotOpen;
  }
  VT_INFO(venue_.log_target, fmt::format("{}: order found by its client id and canceled", venue_.name),
          log::kv("client_order_id", order.id), log::kv("order_id", *found.order_id));
  return UnansweredCancel::Canceled;
}

uint64_t LiveConnector::cancel_all() { return cancel_all_report().count; }

CancelAllReport LiveConnector::cancel_all_report() {
  check_thread();
  // This must be read before the cancel is sent: a list taken afterwards would include orders
  // placed meanwhile, and they would be dropped from the tracker as canceled.
  const std::vector<std::string> before = all_tracked_ids();
  CancelAllResult r = cancel_all_async();
  std::vector<std::string> gone;
  // With canceled_only set, the venue step has named exactly what it canceled. Otherwise the list
  // is worked out by subtraction: with A, B and C tracked, B in not_canceled and C in not_open,
  // only A is gone.
  if (r.canceled_only) {
    gone = std::move(*r.canceled_only);
  } else {
    // Ids whose cancel the venue refused are still open there: keep them. So are the
    // orders placed while the cancel ran, which it did not know of.
    // Nor were those the venue says are not open canceled by it.
    std::unordered_set<std::string> refused(r.not_canceled.begin(), r.not_canceled.end());
    refused.insert(r.not_open.begin(), r.not_open.end());
    gone.reserve(before.size());
    for (const std::string& id : before)
      if (!refused.count(id)) gone.push_back(id);
  }
  {
    auto g = open_orders_.lock();
    if (!g.poisoned()) g->untrack_many(gone);  // one pass, however many ids the answer lists
  }
  // At this point the canceled ids have left the tracker, while those that were not open are still
  // in it; they are taken out after the hook.
  after_cancel_all();
  {
    auto g = open_orders_.lock();
    if (!g.poisoned()) g->untrack_many(r.not_open);
  }
  // Worked out before the moves below: a moved-from not_canceled could look empty and make a
  // partial cancel pass for a whole one.
  const bool whole = r.whole && r.not_canceled.empty();
  CancelAllReport out{r.count, std::move(r.not_canceled), std::move(gone), whole};
  out.not_open = std::move(r.not_open);
  return out;
}

// Cancels a given list of orders, each with its own market, and updates the tracker from the
// sorted results.
CancelAllReport LiveConnector::cancel_orders(const std::vector<OrderRef>& orders) {
  check_thread();
  std::vector<std::string> ids;
  std::unordered_map<std::string, std::string, PeerTextHash, std::equal_to<>> market_of;
  ids.reserve(orders.size());
  // A repeated id is sent once, under the market it came with first: (X, M1) and (X, M2) give one
  // cancel of X in M1. Each id in `ids` therefore has an entry in the map, which the look-up below
  // relies on.
  for (const OrderRef& o : orders)
    if (market_of.try_emplace(o.id, o.market).second) ids.push_back(o.id);
  const std::string failed = fmt::format("{}: cancel-all: order cancel failed", venue_.name);
  const std::string not_open = fmt::format("{}: cancel-all: order not open", venue_.name);
  return close_sorted(cancel_sorted(
      ids, [&](const std::string& id) { cancel_order_async(id, market_of.find(id)->second); }, venue_.log_target,
      failed.c_str(), not_open.c_str()));
}

// Both groups leave the tracker, but after_cancel runs only for orders this cancel took out. Ids
// whose cancel failed aren't touched and stay tracked. The lists are walked before `sorted` is
// moved into the report.
CancelAllReport LiveConnector::close_sorted(SortedCancels sorted) {
  for (const std::string& id : sorted.canceled) {
    order_closed(id);
    after_cancel(id);
  }
  for (const std::string& id : sorted.not_open) order_closed(id);
  return sorted_report(std::move(sorted));
}

// Fits the listing-based cancel to the result cancel_all_report expects. Setting canceled_only
// makes that method use the listed ids as they are instead of subtracting from the tracker.
CancelAllResult LiveConnector::cancel_all_by_listing() {
  CancelAllReport r = cancel_known_and_listed(*this, {}, std::nullopt);
  CancelAllResult out;
  out.count = r.count;
  out.whole = r.whole;
  out.not_canceled = std::move(r.left_open);
  out.canceled_only = std::move(r.canceled);
  out.not_open = std::move(r.not_open);
  return out;
}

// One lock spans the whole loop, so the markets and their orders come from the same state of the
// tracker.
std::vector<OrderRef> LiveConnector::open_order_refs(const std::optional<std::string>& market) {
  std::vector<OrderRef> out;
  auto g = open_orders_.lock();  // a poisoned tracker is read all the same
  for (const std::string& m : market ? std::vector<std::string>{*market} : g->markets())
    for (std::string& id : g->orders_for_market(m)) out.push_back(OrderRef{std::move(id), m});
  return out;
}

// This method and cancel_for_market_report call each other, but on opposite answers of
// cancels_by_listing. That answer must not change between the two calls, or they could go round in
// circles.
uint64_t LiveConnector::cancel_for_market(const std::string& market_id) {
  if (cancels_by_listing()) return cancel_for_market_report(market_id).count;
  return cancel_each_for_market(market_id);
}

CancelAllReport LiveConnector::cancel_for_market_report(const std::string& market_id) {
  if (cancels_by_listing()) {
    check_thread();
    return cancel_known_and_listed(*this, {}, market_id);
  }
  return tracked_market_report(market_id, [&] { return cancel_for_market(market_id); });
}

CancelAllReport LiveConnector::tracked_market_report(const std::string& market_id,
                                                     const std::function<uint64_t()>& cancel) {
  // What the tracker held of the market before the cancel and still holds after it:
  // an id the cancel did not take out (its cancel failed) is still open at the venue,
  // whichever way the venue's connector cancels a market's orders.
  const std::vector<std::string> before = tracked_ids(market_id);
  CancelAllReport out;
  // The count is the cancel's own and can be lower than the number of ids that left the tracker,
  // since a fill polled meanwhile also takes ids out.
  out.count = cancel();
  const std::vector<std::string> after = tracked_ids(market_id);
  const std::unordered_set<std::string> still(after.begin(), after.end());
  std::vector<std::string> gone;
  {
    // Of the ids taken out, those whose cancel the venue answered "not open" were not
    // canceled by it: they are not open there (CancelAllReport::not_open).
    auto seen = not_open_seen_.lock();
    // With A, B and C tracked before, B still tracked after and C marked as not open, the report
    // has B in left_open, C in not_open and A in canceled. Erasing the mark uses it up, so it
    // can't affect a later report.
    for (const std::string& id : before) {
      if (still.count(id)) out.left_open.push_back(id);
      else if (seen->erase(id)) out.not_open.push_back(id);
      else gone.push_back(id);
    }
  }
  // The ids taken out are the market's orders this connector placed and canceled (or
  // saw fill) during the call: the venue's answer for each of them was a success.
  out.canceled = std::move(gone);
  return out;
}

// Cancels the market's tracked orders one after another and returns how many cancels went through.
// The ids are copied out first, so the tracker isn't locked while requests run.
uint64_t LiveConnector::cancel_each_for_market(const std::string& market_id) {
  check_thread();
  std::vector<std::string> ids;
  {
    auto g = open_orders_.lock();  // a poisoned mark is ignored here
    ids = g->orders_for_market(market_id);
  }
  if (ids.empty()) return 0;
  std::vector<std::string> canceled, not_open;
  for (const auto& id : ids) {
    // A failure is caught for each id, so one refused cancel doesn't keep the rest from being
    // sent.
    const CancelFailure failed = cancel_failure_of([&] { cancel_order_async(id, market_id); });
    if (!failed.error) {
      canceled.push_back(id);
      continue;
    }
    VT_DEBUG(venue_.log_target, venue_.cancel_failed, log::kv("order_id", id), log::kv("error", *failed.error));
    if (failed.not_open) not_open.push_back(id);
  }
  {
    auto g = open_orders_.lock();
    if (!g.poisoned()) {
      // Canceled ids and ids that weren't open both leave the tracker; those that failed otherwise
      // stay, to be tried again by a later cancel.
      g->remove_for_market(market_id, canceled);
      g->remove_for_market(market_id, not_open);
    }
  }
  if (!not_open.empty()) {
    // The return value can't tell "not open" from "canceled", so the ids are left here for
    // tracked_market_report, which runs this through its callback and sorts them afterwards.
    auto seen = not_open_seen_.lock();
    seen->insert(not_open.begin(), not_open.end());
  }
  VT_INFO(venue_.log_target, venue_.market_canceled, log::kv("market_id", market_id),
          log::kv("canceled", uint64_t(canceled.size())), log::kv("total", uint64_t(ids.size())));
  return canceled.size();
}

std::vector<Fill> LiveConnector::poll_fills() { return poll_fills_report().fills; }

FillPollReport LiveConnector::poll_fills_report() {
  // The poll never fails towards the engine: what it took is the engine's, and why it fell
  // short (a failure it logged, a listing it could not read whole) is said beside. Its
  // look-ups beside the listing end within one request time-out of its start (or the
  // caller's deadline, when sooner): what they could not learn by then the next poll asks.
  PollWatch watch;
  net::SideDeadline look_ups_by(std::chrono::steady_clock::now() + venue_.timeout);
  // An error in here skips the rest of this block only. The buffers below are still handed over,
  // and the error becomes the report's `failure`.
  const auto error = failure_of([&] {
    check_thread();
    std::vector<Fill> fills = poll_fills_async();
    if (!fills.empty()) {
      const double received = clock::now_secs();
      // Limits the warnings of one batch: fills beyond the budget still get their time replaced,
      // and a single line afterwards says how many there were.
      log::LineBudget lines(log::kItemLinesPerBatch);
      for (Fill& f : fills) {
        if (plausible_fill_time(f.timestamp, received)) continue;
        if (lines.take())
          VT_WARN(venue_.log_target, "implausible fill time, receive time used", log::kv("fill_id", f.fill_id),
                  log::kv("time", f.timestamp), log::kv("received", received));
        // Replaced before the sort below, so that an implausible time can't decide where the fill
        // lands in the batch.
        f.timestamp = received;
      }
      if (lines.held())
        VT_WARN(venue_.log_target, "more implausible fill times, receive time used",
                log::kv("count", uint64_t(lines.held())), log::kv("received", received));
      // The engine books a batch in its order: a buy and the sale that closes it must come
      // in the order the venue made them. Oldest first by venue time; fills of one time
      // keep the order poll_fills_async gives them in, which is the venue's own. A poll's
      // fills mostly come in order already: they are only checked then (a stable sort moves
      // every fill through a buffer about log n times, sorted or not).
      auto by_time = [](const Fill& a, const Fill& b) { return a.timestamp < b.timestamp; };
      if (!std::is_sorted(fills.begin(), fills.end(), by_time)) std::stable_sort(fills.begin(), fills.end(), by_time);
      std::vector<std::string> closed;
      {
        auto g = open_orders_.lock();
        // Applying the fills also tells which orders they closed. With a poisoned tracker that
        // list stays empty, but the fills still go to the engine.
        if (!g.poisoned()) closed = g->apply_fills(fills);
      }
      // The hook must run before the fills are moved into the buffer, which leaves the ones here
      // moved-from.
      after_fills(fills, closed);
      auto g = fill_buffer_.lock();
      if (!g.poisoned()) g->insert(g->end(), std::make_move_iterator(fills.begin()), std::make_move_iterator(fills.end()));
    }
  });
  if (error) VT_WARN(venue_.log_target, venue_.poll_failed, log::kv("error", *error));
  FillPollReport out;
  // The reasons are ranked: an error first, then a shortfall, then a listing that ends short. Of
  // these only the last sets fills_whole, so the report can name a failure and still call its
  // fills whole.
  if (error) {
    out.failure = *error;
  } else if (const char* why = watch.shortfall()) {
    out.failure = why;
  } else if (const char* ends = watch.ends_short()) {
    out.failure = ends;
    out.fills_whole = true;
  }
  auto g = fill_buffer_.lock();
  if (g.poisoned()) {
    VT_ERROR(venue_.log_target, venue_.fills_poisoned);
    // An earlier reason is kept, as it says what went wrong first. Returning here also leaves the
    // ended orders in their buffer.
    if (!out.failure) out.failure = "the connector's fill buffer is poisoned";
    return out;
  }
  // Swapping with the report's empty list empties the buffer under the lock, so each fill is
  // handed over once.
  out.fills.swap(*g);
  take_ended(out);
  return out;
}

// Hands over the ends gathered by order_ended, emptying their buffer in the same way as the fills.
// A poisoned buffer gives none.
void LiveConnector::take_ended(FillPollReport& out) {
  auto g = ended_buffer_.lock();
  if (!g.poisoned()) out.ended.swap(*g);
}

std::vector<Position> LiveConnector::fetch_positions() { return fetch_position_listing().positions; }

PositionListing LiveConnector::fetch_position_listing() {
  check_thread();
  return fetch_position_listing_async();
}

// Gives the bounds on the venue's clock offset. While the client has none, both fields keep their
// defaults, so a caller has to allow for an unknown offset.
ListingClock LiveConnector::listing_clock() const {
  ListingClock out;
  if (std::optional<net::ClockBounds> b = client_->venue_clock().bounds()) {
    out.offset_lo = b->lo;
    out.offset_hi = b->hi;
  }
  return out;
}

void LiveConnector::warn_unstamped_listing(std::string_view missing) {
  // exchange sets the flag and returns its old value in one step, so two threads can't both log
  // the warning. It appears once in the connector's life.
  if (unstamped_warned_.exchange(true)) return;
  VT_WARN(venue_.log_target, fmt::format("{}: position listing without its stamp: read as unstamped", venue_.name),
          log::kv("missing", net::body_excerpt(missing)));
}

std::vector<std::string> LiveConnector::tracked_ids(const std::string& market_id) {
  auto g = open_orders_.lock();
  return g->orders_for_market(market_id);
}
std::vector<std::string> LiveConnector::all_tracked_ids() {
  auto g = open_orders_.lock();
  return g->all_order_ids();
}
std::vector<std::string> LiveConnector::tracked_markets() {
  auto g = open_orders_.lock();
  return g->markets();
}
// Callers here take a negative result to mean that the id isn't tracked; 0 or more means that it
// is.
double LiveConnector::tracked_remaining(const std::string& order_id) {
  auto g = open_orders_.lock();
  return g->remaining(order_id);
}

// Asks the record of submitted orders first, then the tracker. The second step also covers orders
// added by track_found, which doesn't note them as own. The first lock is released before the
// second is taken, so the two are never held together.
bool LiveConnector::is_own_order(const std::string& order_id) {
  {
    auto g = own_orders_.lock();  // a poisoned record is read all the same
    if (g->get(order_id)) return true;
  }
  return tracked_remaining(order_id) >= 0.0;
}

void LiveConnector::note_own(const std::string& order_id) {
  auto g = own_orders_.lock();
  g->put(order_id, true);
}

void LiveConnector::poison_for_test(LockId which) {
  switch (which) {
    case LockId::OpenOrders: open_orders_.poison_for_test(); break;
    case LockId::FillBuffer: fill_buffer_.poison_for_test(); break;
    case LockId::FillCounter: fill_counter_.poison_for_test(); break;
    case LockId::FillDedup: fill_dedup_.poison_for_test(); break;
  }
}

// Takes an order out of the tracker without running a hook, for orders that ended other than by a
// cancel of ours.
void LiveConnector::order_closed(const std::string& order_id) {
  auto g = open_orders_.lock();
  if (!g.poisoned()) g->untrack(order_id);
}

void LiveConnector::track_found(const std::string& market_id, const std::string& order_id, double remaining) {
  auto g = open_orders_.lock();
  // An id already tracked keeps its remaining size, which fills may have lowered since. The check
  // and the insertion share one lock, so two callers can't both add it.
  if (!g.poisoned() && g->remaining(order_id) < 0.0) g->track(market_id, order_id, remaining);  // once
}

// Takes an ended order out of the tracker and queues its end for the next poll_fills_report. An
// unusable amount such as -1 or NaN is cleared, while the end itself is still reported.
void LiveConnector::order_ended(const std::string& order_id, std::string reason, std::optional<double> filled) {
  order_closed(order_id);
  if (filled && !(std::isfinite(*filled) && *filled >= 0.0)) filled.reset();
  auto g = ended_buffer_.lock();
  if (!g.poisoned()) g->push_back(OrderEnd{order_id, std::move(reason), filled});
}

std::string LiveConnector::next_fill_id() {
  auto g = fill_counter_.lock();  // used even when poisoned
  // Reading and raising the counter under one lock gives each caller its own number: at 7, the
  // kalshi table yields "kalshi_fill_7" and the counter moves on to 8.
  uint64_t n = (*g)++;
  return venue_.fill_id_prefix + std::to_string(n);
}

// Checks and marks the key in one step under the lock, so of two callers with the same key only
// one gets true. fill_seen only looks and marks nothing.
bool LiveConnector::first_time_fill(const std::string& key) {
  auto g = fill_dedup_.lock();
  return g->insert(key);
}

bool LiveConnector::fill_seen(const std::string& key) {
  auto g = fill_dedup_.lock();
  return g->contains(key);
}

// Runs the action and keeps just the error text, for callers that don't need to know whether an
// order was not open.
std::optional<std::string> failure_of(const std::function<void()>& action) {
  return cancel_failure_of(action).error;
}

// Turns a thrown error into a value; an empty `error` means success. The EngineError handler must
// come first, as it alone carries not_open over. Exceptions not derived from std::exception are
// not caught and go on to the caller.
CancelFailure cancel_failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const EngineError& e) {
    return {std::string(e.what()), e.not_open};
  } catch (const std::exception& e) {  // a failure of the venue code itself
    return {std::string("internal error: ") + e.what(), false};
  }
  return {};
}

std::vector<CancelFailure> cancel_each_concurrently(std::size_t n, const std::function<void(std::size_t)>& cancel_one) {
  // Sized up front so that each task writes to its own slot: nothing is reallocated while tasks
  // run, the results need no lock, and failure i belongs to cancel i.
  std::vector<CancelFailure> failures(n);
  net::run_concurrently(n, kConcurrentCancels,
                        [&](std::size_t i) { failures[i] = cancel_failure_of([&] { cancel_one(i); }); });
  return failures;
}

// The same run with the not_open flag dropped: entry i is the error of cancel i, or empty when it
// went through.
std::vector<std::optional<std::string>> cancel_concurrently(std::size_t n,
                                                            const std::function<void(std::size_t)>& cancel_one) {
  std::vector<std::optional<std::string>> failures;
  failures.reserve(n);
  for (CancelFailure& f : cancel_each_concurrently(n, cancel_one)) failures.push_back(std::move(f.error));
  return failures;
}

// Sends the cancels concurrently, then sorts the results on the calling thread in the order of
// `ids`. An empty cancel_one falls back on the venue's own cancel, without a market.
CancelAllResult LiveConnector::cancel_each(const std::vector<std::string>& ids, const char* failed_message,
                                           const std::function<void(const std::string&)>& cancel_one) {
  auto failures = cancel_each_concurrently(ids.size(), [&](std::size_t i) {
    if (cancel_one) cancel_one(ids[i]);
    else cancel_order_async(ids[i], "");
  });
  CancelAllResult result;
  // The list must exist even when nothing was canceled: cancel_all_report takes a missing one as a
  // reason to work the canceled ids out by subtraction.
  result.canceled_only.emplace();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!failures[i].error) {
      ++result.count;
      result.canceled_only->push_back(ids[i]);
      continue;
    }
    VT_DEBUG(venue_.log_target, failed_message, log::kv("order_id", ids[i]), log::kv("error", *failures[i].error));
    // A cancel the venue answered "not open": it holds no open order of the id.
    (failures[i].not_open ? result.not_open : result.not_canceled).push_back(ids[i]);
  }
  return result;
}

// Sends one cancel without retrying it. A 404 is logged at the level the caller chose and returns
// normally, so to the caller it looks like a cancel that went through; other refusals and
// transport errors throw.
void LiveConnector::send_cancel(const net::HttpRequest& request, const std::string& order_id, log::Level gone_level,
                                const char* gone_message) {
  net::HttpResult r = client_->send(request);
  if (!r.ok())
    throw EngineError::exchange(fmt::format("{} cancel failed for order {}: {}", venue_.name, order_id, r.error.message));
  const net::HttpResponse& res = *r.response;
  if (res.status == 404) {
    VT_LOG(gone_level, venue_.log_target, gone_message, log::kv("order_id", order_id));
    return;
  }
  if (res.success()) {
    VT_DEBUG(venue_.log_target, fmt::format("{}: order canceled", venue_.name), log::kv("order_id", order_id));
    return;
  }
  throw EngineError::exchange(
      fmt::format("{} cancel failed ({}): {}", venue_.name, net::status_text(res.status), net::body_excerpt(res.body)));
}

// ---------------------------------------------------------------------------
// The submit retry policy

OrderAnswer LiveConnector::send_order(const std::string& market_id,
                                      const std::function<net::HttpRequest(int attempt)>& build,
                                      const std::function<bool(const net::HttpResponse&, int attempt)>& extra_retry,
                                      std::string_view client_order_id,
                                      const std::function<bool(const net::HttpResponse&)>& final_answer) {
  // With no Retry-After and enough budget, the waits are 1000, 2000, 4000 and 8000 ms, and the
  // fifth answer is returned without another wait. The extra rule's repeats count towards the same
  // five attempts.
  constexpr int kAttempts = 5;
  auto delay = 1000ms;
  auto budget_left = kRetryBudget;
  // An earlier attempt answered with a 5xx: the venue may hold the order whatever a later
  // attempt meets.
  bool maybe_placed = false;
  // A step of the venue's own (the request of an attempt, its extra rule) that fails once
  // the venue may hold the order leaves the order's outcome unknown too.
  auto venue_step = [&](bool placed_maybe, const auto& step) {
    try {
      return step();
    } catch (EngineError& e) {
      if (placed_maybe && !e.outcome_unknown) {
        const std::string message =
            fmt::format("{}: order outcome unknown (an earlier attempt may have placed it)", venue_.name);
        if (client_order_id.empty())
          VT_ERROR(venue_.log_target, message, log::kv("market_id", market_id), log::kv("error", e.payload()));
        else
          VT_ERROR(venue_.log_target, message, log::kv("market_id", market_id),
                   log::kv("client_order_id", std::string(client_order_id)), log::kv("error", e.payload()));
        // The error is caught by reference and rethrown with a bare `throw`, so the flag set here
        // travels with the original error.
        e.outcome_unknown = true;
      }
      throw;
    }
  };
  for (int attempt = 1;; ++attempt) {
    // The request is built anew for each attempt. Only the building is wrapped in venue_step,
    // because the transport reports its failures in the result, handled next.
    net::HttpResult r = client_->send(venue_step(maybe_placed, [&] { return build(attempt); }));
    if (!r.ok()) {
      // A request that was never sent, with no 5xx before it, can't have placed the order, so that
      // failure keeps a known outcome. In the other cases the order may exist, and submitting it
      // again could place it twice.
      if (r.error.sent || maybe_placed) {
        const std::string message = fmt::format("{}: order outcome unknown (the request may have reached the venue)",
                                                venue_.name);
        if (client_order_id.empty())
          VT_ERROR(venue_.log_target, message, log::kv("market_id", market_id), log::kv("attempt", attempt),
                   log::kv("error", r.error.message));
        else
          VT_ERROR(venue_.log_target, message, log::kv("market_id", market_id), log::kv("attempt", attempt),
                   log::kv("client_order_id", std::string(client_order_id)), log::kv("error", r.error.message));
      }
      EngineError failure =
          EngineError::exchange(fmt::format(fmt::runtime(venue_.transport_error), market_id, r.error.message));
      failure.outcome_unknown = r.error.sent || maybe_placed;
      throw failure;
    }
    net::HttpResponse& res = *r.response;
    // The venue's final_answer can declare a listed status to be its last word. It is asked only
    // for statuses the table lists.
    bool retryable = std::find(venue_.retryable.begin(), venue_.retryable.end(), res.status) != venue_.retryable.end() &&
                     !(final_answer && final_answer(res));
    if (retryable && attempt < kAttempts) {
      // The venue's Retry-After lengthens the wait, never shortens it; an ask that the
      // budget cannot hold ends the submission with this answer at once.
      const std::optional<std::chrono::milliseconds> asked = net::retry_after(res);
      // Only an explicit ask longer than the budget stops here; a backoff that is too long is cut
      // down below instead. A spent budget ends the submission either way.
      if ((asked && *asked > budget_left) || budget_left <= 0ms) {
        VT_WARN(venue_.log_target, fmt::format("{}: the venue asks for a longer wait than the retry budget has left",
                                               venue_.name),
                log::kv("status", res.status), log::kv("attempt", attempt),
                log::kv("retry_after_ms", int64_t(asked.value_or(0ms).count())),
                log::kv("budget_left_ms", int64_t(budget_left.count())));
        // maybe_placed speaks of the earlier attempts only. What this answer itself means for the
        // order has to be read from its status.
        return OrderAnswer{std::move(res), attempt, false, maybe_placed};
      }
      // With a backoff of 4000 ms, an ask of 2000 and 3000 left, the wait is 3000. That uses up
      // the budget, so the next retryable answer is returned without a wait.
      const auto wait = std::min(std::max(delay, asked.value_or(0ms)), budget_left);
      if (venue_.retry_logs_status)
        VT_WARN(venue_.log_target, venue_.retry_message, log::kv("status", res.status), log::kv("attempt", attempt),
                log::kv("backoff_ms", int64_t(wait.count())));
      else
        VT_WARN(venue_.log_target, venue_.retry_message, log::kv("attempt", attempt),
                log::kv("backoff_ms", int64_t(wait.count())));
      // The sleep fails when it is interrupted or the runtime stops, and then no further attempt
      // is made.
      if (!runtime_->sleep_for(wait)) {
        // After a 5xx the venue may have placed the order: its outcome stays unknown.
        const interrupt::Reason why = interrupt::current();
        EngineError failure = EngineError::exchange(fmt::format(
            fmt::runtime(venue_.transport_error), market_id,
            why == interrupt::Reason::None ? "the runtime is shutting down" : interrupt::describe(why)));
        // After nothing but 429 answers the flag stays false; one 5xx, now or earlier, sets it.
        failure.outcome_unknown = res.status >= 500 || maybe_placed;
        if (failure.outcome_unknown)
          VT_ERROR(venue_.log_target,
                   fmt::format("{}: order outcome unknown (the venue's answer does not say whether it placed the order)",
                               venue_.name),
                   log::kv("market_id", market_id), log::kv("attempt", attempt), log::kv("status", res.status),
                   log::kv("client_order_id", std::string(client_order_id)));
        throw failure;
      }
      // Only waits are charged to the budget, not the time the requests themselves take.
      budget_left -= wait;
      delay = std::min<std::chrono::milliseconds>(delay * 2, 30000ms);
      // Once set, this stays set: a 503 followed by a 400 still reports that the order may have
      // been placed.
      maybe_placed = maybe_placed || res.status >= 500;
      continue;
    }
    // The extra rule is asked only about refusals the table doesn't list. A 5xx here already
    // counts as a possible placement should the rule itself throw. Its repeat goes out at once,
    // without a wait or a change to the backoff.
    if (!res.success() && !retryable && extra_retry &&
        venue_step(maybe_placed || res.status >= 500, [&] { return extra_retry(res, attempt); })) {
      // The `true` marks an answer for which the extra rule wanted another attempt when none was
      // left.
      if (attempt >= kAttempts) return OrderAnswer{std::move(res), attempt, true, maybe_placed};
      maybe_placed = maybe_placed || res.status >= 500;
      continue;
    }
    // Reached by a success, by a refusal nobody wants repeated, and by a retryable status on the
    // fifth attempt.
    return OrderAnswer{std::move(res), attempt, false, maybe_placed};
  }
}

// 429 counts as unknown here, although in send_order only a 5xx sets maybe_placed: 429 and 503
// give true, 400 gives false.
bool outcome_unknown_status(long status) { return status >= 500 || status == 429; }

std::string LiveConnector::settle_placement(const OrderAnswer& answer, const PlacementRules& rules,
                                            std::string_view client_order_id) const {
  // The `live::` is needed: without it the name would find this member function instead of the
  // free one.
  return live::settle_placement(venue_, answer.response, answer.maybe_placed, rules, client_order_id);
}

// Logs and then throws on every path, so code after a call to it isn't reached. The client order
// id is logged when there is one, since the order can be searched for by it.
void order_outcome_unknown(const VenueTable& venue, const net::HttpResponse& response,
                           std::string_view client_order_id) {
  std::string body = net::body_excerpt(response.body);
  std::string status = net::status_text(response.status);
  const std::string message =
      fmt::format("{}: order outcome unknown (the venue's answer does not say whether it placed the order)", venue.name);
  if (client_order_id.empty())
    VT_ERROR(venue.log_target, message, log::kv("status", status), log::kv("body", body));
  else
    VT_ERROR(venue.log_target, message, log::kv("status", status), log::kv("body", body),
             log::kv("client_order_id", std::string(client_order_id)));
  EngineError failure = EngineError::exchange(fmt::format("{} order outcome unknown ({}): {}", venue.name, status, body));
  // This flag, not the message, is what tells the order's unknown outcome from a plain refusal.
  failure.outcome_unknown = true;
  throw failure;
}

// Without an id in the request each call makes a new one, so a submission must call this once and
// keep the result for all its attempts; otherwise they would go out as different orders.
std::string client_order_id(const OrderRequest& request) {
  return request.client_id ? *request.client_id : uuid_v4();
}

// The default goes through the same check as a given URL, so neither is returned unchecked.
std::string credential_base_url(const std::optional<std::string>& given, const char* default_url, const char* what) {
  std::string url = given ? *given : std::string(default_url);
  net::check_credential_url(url, what);
  return url;
}

}  // namespace vt::live
