// The engine's controls: positions, kill switch and daily P&L, contingent orders,
// events and netting, market lifecycle, runtime parameters and amendment.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "engine/engine.h"
#include "net/http.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/line_budget.h"
#include "util/log.h"
#include "util/numparse.h"
#include "util/numtext.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";

// What an amendment leaves to place: `target` less what filled, to the 15 significant
// digits that every double holds, so that the rounding of the binary subtraction
// reaches neither the venue nor the order's row (0.03 less 0.01 is 0.02, not
// 0.019999999999999997). With nothing filled, `target` as it is.
double amended_rest(double target, double filled) {
  const double rest = target - filled;
  if (!(filled > 0.0)) return rest;
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, rest, std::chars_format::general, 15);
  return num::parse_float(std::string_view(text, static_cast<std::size_t>(written.ptr - text))).value_or(rest);
}
}  // namespace

// ---------------------------------------------------------------------------
// Positions

std::vector<Position> Engine::positions_for_market(const std::string& market_id) const {
  return positions_->market_positions(market_id);
}

void Engine::update_mark_price(const std::string& market_id, Side side, double mark_price) {
  if (!std::isfinite(mark_price)) {
    VT_WARN("_vantrel::positions", "ignoring non-finite mark price", log::kv("market_id", market_id),
            log::kv("mark_price", mark_price));
    return;
  }
  positions_->update_mark_price(market_id, side, mark_price);
}

void Engine::check_listing(const std::string& exchange, const std::vector<Position>& fetched) const {
  // A listing is taken whole or not at all: one position beyond the bounds a fill of
  // that venue gets (a venue's error) would otherwise set the risk limits' view of
  // the account to a number no account holds. A position whose size or entry price
  // the connector could not read comes as NaN and is refused the same way: dropped,
  // it would take its market's local position, and that market's limit, with it.
  // A size below 0 is a short: only where the account can be short that market.
  auto it = exchanges_.find(exchange);
  const Exchange* venue = it != exchanges_.end() && it->second.exchange ? &it->second.as_exchange() : nullptr;
  for (const Position& p : fetched) {
    const char* why = beyond_bounds(p);
    if (!why && p.size < 0.0 && !(venue && venue->shorts_allowed(p.market_id)))
      why = "size is below 0 where the account cannot be short";
    if (!why) continue;
    VT_ERROR(kTarget, "venue listed an implausible position, positions left as they were",
             log::kv("exchange", exchange), log::kv("market", net::body_excerpt(p.market_id)),
             log::disp("side", name(p.side)), log::kv("reason", why), log::kv("size", p.size),
             log::kv("avg_entry_price", p.avg_entry_price));
    throw EngineError::exchange(exchange + " listed an implausible position for market " +
                                net::body_excerpt(p.market_id) + ": " + why);
  }
}

void Engine::apply_listing(const std::string& exchange, const PositionListing& fetched, const ListingClock& clock,
                           double asked_at, double answered_at) {
  VT_INFO(kTarget, "syncing positions from exchange", log::kv("count", uint64_t(fetched.positions.size())),
          log::kv("exchange", exchange));
  // Under the lock that books fills and copies snapshots: a snapshot holds the listing
  // whole or not at all. The listing is journalled after the fills booked before it.
  JournalCall journal(*this);
  auto books = lock_books();
  const double taken_at = clock::now_secs();
  take_listing(exchange, fetched, clock, asked_at, answered_at, taken_at);
  if (db_) {
    JournalRow row{"position_listing", ListingJournalRow{exchange, asked_at, answered_at, taken_at,
                                                         Timeline::listing_text(fetched, clock)}};
    if (JournalCall* c = open_journal_call()) c->rows_.push_back(std::move(row));
    if (books.owns_lock()) write_call_rows_locked();
  }
  VT_INFO("_vantrel::positions", "positions reconciled",
          log::kv("count", static_cast<unsigned long long>(fetched.positions.size())));
}

void Engine::take_listing(const std::string& exchange, const PositionListing& fetched, const ListingClock& clock,
                          double asked_at, double answered_at, double taken_at, const Books* into) {
  // Only this venue's positions are replaced: a venue knows nothing of what the engine
  // holds elsewhere, the same market on another venue included. An empty listing is a
  // flat account: every position of the venue goes to size 0. Where a line's reading is
  // open (a fill in its window), the timeline holds it back and logs so.
  PositionTracker& book = into ? into->positions : *positions_;
  const auto read = (into ? into->timeline : timeline_)
                        .take(book, exchange, nets_outcomes(exchange), fetched, clock, book.snapshot_positions(),
                              asked_at, answered_at, taken_at);
  if (into) {
    book.recompute_totals();
    return;
  }
  log::LineBudget lines(log::kItemLinesPerBatch);
  for (const Timeline::Unexplained& u : read)
    if (lines.take())
      VT_INFO(kTarget, "position listing holds what no fill explains: the venue's, taken", log::kv("exchange", exchange),
              log::kv("market", u.line.market_id), log::disp("side", name(u.line.lane)), log::kv("listed", u.listed),
              log::kv("fills", u.explained));
  if (lines.held())
    VT_INFO(kTarget, "more positions the fills do not explain", log::kv("exchange", exchange),
            log::kv("count", uint64_t(lines.held())));
  positions_->recompute_totals();
}

uint64_t Engine::snapshot_positions() {
  if (!db_) return positions_->snapshot_positions().size();
  std::unique_lock<std::timed_mutex> lk;
  try {
    lk = lock_store();
  } catch (const StoreError& e) {
    VT_ERROR(kTarget, "database operation failed", log::kv("op", "snapshot_positions"), log::kv("error", e.what()));
    return positions_->snapshot_positions().size();
  }
  flush_journal_locked();  // rows that wait go first: a snapshot must not cover a fill the journal lacks
  // The copy and the watermark under the lock that books fills: one cut (lock_books).
  const auto snap = positions_->snapshot_positions();
  save_snapshot_locked("snapshot_positions", snap);
  return snap.size();
}

// ---------------------------------------------------------------------------
// Kill switch and daily P&L

void Engine::activate_kill_switch(const std::string& reason) {
  raise_kill_switch(reason);
  finish_cancel_all(kill_switch_at_venues());
}

Engine::CancelRound Engine::kill_switch_at_venues() {
  // One deadline for the wait and the cancels: whatever other threads' calls wait on, the
  // switch ends within the cancel-all deadline (an order still on its way then cancels
  // itself once its venue accepts it).
  const auto until = venue_deadline(cancel_all_deadline());
  await_orders_in_flight();
  // The cancels have at least the half of the deadline the wait leaves them (a wait set
  // longer for a test does not leave them none).
  return cancel_all_at_venues(std::max(until, venue_deadline(kill_switch_wait())));
}

void Engine::raise_kill_switch(const std::string& reason) {
  VT_WARN(kTarget, "KILL SWITCH ACTIVATED", log::kv("reason", reason));
  {
    // Under the submit gate's lock: every order is either past the gate already (the
    // switch waits for it) or refused there.
    std::lock_guard<std::mutex> lk(gate_mu_);
    risk_->set_kill_switch(reason);
  }
  std::string details = nlohmann::json{{"reason", reason}}.dump();
  with_db("risk_kill_switch", [&](Database& db) { db.insert_risk_event("kill_switch_activated", details); });
}

void Engine::deactivate_kill_switch() {
  VT_INFO(kTarget, "kill switch deactivated");
  risk_->clear_kill_switch();
  with_db("risk_kill_switch_off", [&](Database& db) { db.insert_risk_event("kill_switch_deactivated", std::nullopt); });
}

void Engine::set_daily_baseline(double baseline) {
  risk_->set_daily_baseline(baseline);
  std::lock_guard<std::mutex> lk(baseline_mu_);
  daily_baseline_ = baseline;
}

void Engine::reset_daily_pnl() {
  double total = positions_->total_realized_pnl() + positions_->total_unrealized_pnl();
  {
    std::lock_guard<std::mutex> lk(baseline_mu_);
    daily_baseline_ = total;
  }
  risk_->set_daily_baseline(total);
  risk_->set_daily_pnl(total);
  VT_INFO(kTarget, "daily PnL baseline reset", log::kv("baseline", total));
}

void Engine::reset_high_water_mark() {
  double total = positions_->total_realized_pnl() + positions_->total_unrealized_pnl();
  {
    std::lock_guard<std::mutex> lk(baseline_mu_);
    daily_baseline_ = total;
  }
  risk_->set_daily_baseline(total);
  risk_->set_daily_pnl(total);
  VT_INFO(kTarget, "high-water mark reset to current P&L", log::kv("baseline", total));
}

// ---------------------------------------------------------------------------
// Contingent orders

namespace {
void check_contingent_args(const char* what, double size, double trigger_price) {
  if (!std::isfinite(size) || size <= 0.0)
    throw ValueError(std::string("invalid ") + what + " size: " + num::display(size));
  if (!std::isfinite(trigger_price) || trigger_price <= 0.0)
    throw ValueError(std::string("invalid ") + what + " trigger_price: " + num::display(trigger_price));
}

// Says what a stop-loss or take-profit just added is: an exit of the position held, or an
// order of its own size.
void log_contingent_made(const std::string& id, const std::string& market_id, const std::string& exchange, Side side,
                         const ContingentManager::ChildTerms& terms, double size) {
  if (terms.exit && terms.token_id)
    VT_INFO(kTarget, "contingent order added as an exit of the position held", log::kv("contingent", id),
            log::kv("market", market_id), log::kv("exchange", exchange), log::disp("side", name(side)),
            log::kv("token_id", *terms.token_id));
  else if (terms.exit)
    VT_INFO(kTarget, "contingent order added as an exit of the position held", log::kv("contingent", id),
            log::kv("market", market_id), log::kv("exchange", exchange), log::disp("side", name(side)));
  else
    VT_INFO(kTarget, "contingent order added as an order of its own size: no position held to exit",
            log::kv("contingent", id), log::kv("market", market_id), log::kv("exchange", exchange),
            log::disp("side", name(side)), log::kv("size", size));
}

// Whether an order leaves the book at once (or may already have): a market, FOK or FAK
// (IOC) order, or one still New (on its way to its venue, or of unknown outcome). The
// others rest until filled or canceled.
bool immediate(const Order& o) {
  return o.order_type == OrderType::Market || o.time_in_force == TimeInForce::FOK ||
         o.time_in_force == TimeInForce::FAK || o.status == OrderStatus::New;
}
}  // namespace

ContingentManager::ChildTerms Engine::contingent_terms(const std::string& exchange, const std::string& market_id,
                                                       Side side, OrderSide order_side) const {
  ContingentManager::ChildTerms terms;
  const std::optional<Position> p = positions_->get(exchange, market_id, side);
  if (!p) return terms;
  const double held = order_side == OrderSide::Sell ? p->size : -p->size;
  if (!(held > size_tolerance(p->size))) return terms;
  terms.exit = true;
  terms.token_id = p->token_id;
  // The engine's orders there say the rest: the token of a position whose fills named
  // none (the venue's listing gave none), and whether the token's market is neg-risk.
  std::optional<Order> named, same_token;
  for (Order& o : orders_.all_orders()) {
    if (o.exchange != exchange || !o.token_id) continue;
    if (o.market_id == market_id && o.side == side && (!named || o.created_at > named->created_at)) named = o;
    if (terms.token_id && *o.token_id == *terms.token_id && (!same_token || o.created_at > same_token->created_at))
      same_token = o;
  }
  if (!terms.token_id && named) {
    terms.token_id = named->token_id;
    same_token = named;
  }
  if (same_token) terms.neg_risk = same_token->neg_risk;
  return terms;
}

std::string Engine::add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                                  double trigger_price, const std::optional<std::string>& exchange) {
  check_contingent_args("stop-loss", size, trigger_price);
  const std::string ex = exchange ? *exchange : primary_exchange_;
  const std::string market = venue_market(ex, market_id);  // kept as its venue writes it
  const ContingentManager::ChildTerms terms = contingent_terms(ex, market, side, order_side);
  check_size_for(ex, size, terms.exit);  // an exit never trades past its position
  std::string id = contingent_.add_stop_loss(market, side, order_side, size, trigger_price, ex, terms);
  log_contingent_made(id, market, ex, side, terms, size);
  return id;
}

std::string Engine::add_take_profit(const std::string& market_id, Side side, OrderSide order_side, double size,
                                    double trigger_price, std::optional<double> trigger_pnl,
                                    const std::optional<std::string>& exchange) {
  check_contingent_args("take-profit", size, trigger_price);
  const std::string ex = exchange ? *exchange : primary_exchange_;
  const std::string market = venue_market(ex, market_id);  // kept as its venue writes it
  const ContingentManager::ChildTerms terms = contingent_terms(ex, market, side, order_side);
  check_size_for(ex, size, terms.exit);  // an exit never trades past its position
  std::string id = contingent_.add_take_profit(market, side, order_side, size, trigger_price, trigger_pnl, ex, terms);
  log_contingent_made(id, market, ex, side, terms, size);
  return id;
}

std::tuple<std::string, std::string, std::string> Engine::submit_bracket(const OrderRequest& request,
                                                                         double stop_trigger,
                                                                         double take_profit_trigger,
                                                                         std::optional<double> take_profit_pnl,
                                                                         const std::optional<std::string>& exchange) {
  const std::string ex = exchange ? *exchange : primary_exchange_;
  const std::string market = venue_market(ex, request.market_id);  // the legs' market as the entry's venue writes it
  JournalCall journal(*this);
  const OrderSide exit_side = request.order_side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
  // The legs wait for the entry: neither fires before it has filled something, both
  // go with it when it ends unfilled, and neither sells more than it filled. They trade
  // what the entry trades: its token.
  auto add_legs = [&](const std::string& entry) {
    return contingent_.add_bracket(entry, market, request.side, exit_side, request.size, stop_trigger,
                                   take_profit_trigger, take_profit_pnl, ex, {request.token_id, request.neg_risk, true});
  };
  // An entry whose outcome is unknown (its venue may hold it) keeps its legs: they wait on
  // it under its provisional id, made before anything can settle it, and follow it as its
  // venue's look-up finds it (under the venue's id) or says it was never placed (they end
  // with it). The call raises as the submission does.
  ChildSend send;
  send.on_unknown = [&](const std::string& provisional) {
    auto [sl, tp] = add_legs(provisional);
    VT_WARN(kTarget, "bracket entry's outcome unknown: its legs wait on it until its venue says what became of it",
            log::kv("entry", provisional), log::kv("sl", sl), log::kv("tp", tp), log::kv("market", request.market_id));
  };
  std::string entry = submit_request(request, ex, &send);
  auto [sl, tp] = add_legs(entry);
  VT_INFO(kTarget, "bracket order submitted", log::kv("entry", entry), log::kv("sl", sl), log::kv("tp", tp),
          log::kv("market", request.market_id));
  follow_order(entry);  // what reached the entry before its legs existed
  return {entry, sl, tp};
}

void Engine::follow_order(const std::string& order_id) {
  // The exit this order was sent for, when it ended.
  for (const ContingentOrder& c : contingent_.exits_of_child(order_id)) follow_exit_child(c);
  if (!contingent_.is_entry(order_id)) return;
  std::optional<Order> entry = orders_.get(order_id);
  // An id several venues hold: the entry is the order of its bracket's venue.
  if (!entry)
    if (std::optional<std::string> venue = bracket_venue(order_id)) entry = orders_.get(*venue, order_id);
  if (!entry) return;
  auto change = contingent_.entry_update(order_id, entry->filled_size, entry->is_open());
  if (!change) return;
  using Kind = ContingentManager::EntryChange::Kind;
  if (change->kind == Kind::Canceled && !change->canceled.empty()) {
    VT_INFO(kTarget, "bracket canceled with its unfilled entry", log::kv("entry", order_id),
            log::disp("status", name(entry->status)), log::kv("sl", change->stop_loss),
            log::kv("tp", change->take_profit));
  } else if (change->kind == Kind::Sized && change->resized) {
    VT_INFO(kTarget, "bracket legs sized to their entry's fill", log::kv("entry", order_id),
            log::disp("status", name(entry->status)), log::kv("filled", change->filled),
            log::kv("sl", change->stop_loss), log::kv("tp", change->take_profit));
  }
}

void Engine::cancel_on(const std::string& exchange, const std::string& order_id, bool ask_filled) {
  if (std::optional<Order> unanswered = unanswered_order(order_id); unanswered && unanswered->exchange == exchange) {
    finish_unanswered(order_id, cancel_unanswered_at_venue(*unanswered));
    return;
  }
  finish_cancel(order_id, cancel_at_venue(order_id, exchange, ask_filled));
}

void Engine::cancel_entry_rest(const std::string& exchange, const std::string& entry_id) {
  std::optional<Order> entry = orders_.get(exchange, entry_id);
  if (!entry || !entry->is_open()) return;
  try {
    cancel_on(exchange, entry_id);  // follows the bracket: its legs are sized to the fill
  } catch (const Error& e) {
    VT_WARN(kTarget, "bracket entry's rest not canceled", log::kv("entry", entry_id),
            log::kv("exchange", entry->exchange), log::kv("error", python_exception_text(e)));
    return;
  }
  VT_INFO(kTarget, "bracket entry's rest canceled as its exit fired", log::kv("entry", entry_id),
          log::kv("filled", entry->filled_size));
}

namespace {
ContingentManager::CloseKey make_close_key(const std::string& exchange, const std::string& market_id,
                                           const std::optional<std::string>& token_id, Side side,
                                           OrderSide order_side, bool nets) {
  ContingentManager::CloseKey k{exchange, token_id ? *token_id : market_id, 0};
  // 0 to 5: a side and an order side; 6 and 7: up and down where the outcomes net.
  if (nets)
    k.direction = (side == Side::Yes) == (order_side == OrderSide::Buy) ? 6 : 7;
  else
    k.direction = static_cast<int>(side) * 2 + static_cast<int>(order_side);
  return k;
}
}  // namespace

ContingentManager::CloseKey Engine::close_key(const std::string& exchange, const std::string& market_id,
                                              const std::optional<std::string>& token_id, Side side,
                                              OrderSide order_side) const {
  return make_close_key(exchange, market_id, token_id, side, order_side,
                        side != Side::Long && nets_outcomes(exchange));
}

ContingentManager::CloseKey Engine::close_key(const std::string& exchange, const ExchangeBackend& backend,
                                              const std::string& market_id,
                                              const std::optional<std::string>& token_id, Side side,
                                              OrderSide order_side) {
  return make_close_key(exchange, market_id, token_id, side, order_side,
                        side != Side::Long && backend.exchange && backend.as_exchange().nets_outcomes());
}

bool Engine::nets_outcomes(const std::string& exchange) const {
  auto it = exchanges_.find(exchange);
  return it != exchanges_.end() && it->second.exchange && it->second.as_exchange().nets_outcomes();
}

bool Engine::trades_way(const Order& o, const std::string& exchange, const std::optional<std::string>& token_id,
                        Side side, OrderSide order_side) const {
  if (o.exchange != exchange) return false;
  if (token_id && o.token_id && *o.token_id != *token_id) return false;
  if (o.side == side && o.order_side == order_side) return true;
  // Where the outcomes net, the other outcome bought (or sold) moves the position as this
  // one sold (or bought) does: a No bought closes a Yes held.
  return o.side != Side::Long && side != Side::Long && o.side != side && o.order_side != order_side &&
         nets_outcomes(exchange);
}

Engine::SameWay Engine::open_same_way(const std::string& exchange, const std::string& market_id,
                                      const std::optional<std::string>& token_id, Side side, OrderSide order_side,
                                      const std::string* except) const {
  SameWay w;
  // What a venue stated its orders filled beyond what is booked has left the position at
  // the venue already; of an order it holds nothing open of any more, that is all it trades.
  std::unordered_map<std::string, Unbooked> stated;
  for (Unbooked& u : unbooked_fills(exchange)) stated.emplace(u.order.id, std::move(u));
  auto count = [&](const std::string& market) {
    for (const Order& o : orders_.open_orders_for_market(market)) {
      if (!trades_way(o, exchange, token_id, side, order_side)) continue;
      if (except && o.id == *except) continue;
      auto s = stated.find(o.id);
      const double unbooked = s == stated.end() ? 0.0 : s->second.size;
      w.stated += s == stated.end() ? 0.0 : s->second.unmoved;
      if (s != stated.end() && s->second.ended) continue;
      w.size += std::max(o.remaining_size - unbooked, 0.0);
      if (!immediate(o)) w.resting.push_back(o.id);
    }
  };
  count(market_id);
  const bool token_market = token_id && *token_id != market_id;
  if (token_market) count(*token_id);
  // An order ended here (an amendment's old order) whose stated fills are not booked yet.
  for (const auto& [id, u] : stated) {
    const bool of_market = u.order.market_id == market_id || (token_market && u.order.market_id == *token_id);
    if (!u.order.is_open() && of_market && !(except && id == *except) &&
        trades_way(u.order, exchange, token_id, side, order_side))
      w.stated += u.unmoved;
  }
  return w;
}

Engine::ExitRoom Engine::exit_room(const ContingentOrder& c, double unread) const {
  ExitRoom r;
  // The position on the exit's venue, market and side; a venue that books its fills under
  // the token id (Polymarket) holds what an order of the market id bought under the token.
  std::optional<Position> p = positions_->get(c.exchange, c.market_id, c.side);
  const bool token_market = c.token_id && *c.token_id != c.market_id;
  if (token_market && !(p && (p->size > 0.0 || p->size < 0.0)))
    if (std::optional<Position> t = positions_->get(c.exchange, *c.token_id, c.side)) p = std::move(t);
  if (p) r.position = p->size;
  // A sell closes a long, a buy a short: 0 or below when the position is flat or on the
  // other side.
  r.held = c.order_side == OrderSide::Sell ? r.position : -r.position;
  // Every open order of the engine's that trades the position the exit's way closes (part
  // of) it: an exit sent earlier, the strategy's own close, one whose outcome is unknown.
  // Of the position as booked, the venue's statements of what those orders traded close
  // their part as well.
  SameWay ahead = open_same_way(c.exchange, c.market_id, c.token_id, c.side, c.order_side);
  r.closing = unread + ahead.stated + ahead.size;
  r.resting = std::move(ahead.resting);
  r.free = r.held - r.closing;
  return r;
}

double Engine::cancel_closing_orders(const ContingentOrder& c, const std::vector<std::string>& resting) {
  std::vector<std::string> canceled;
  for (const std::string& id : resting) {
    try {
      // A venue that holds the order open no longer (filled, canceled) says so: its fills
      // are polled and booked there, and it ends as they leave it. The order is the exit's
      // venue's, whatever other venue numbers an order the same.
      cancel_on(c.exchange, id, true);
    } catch (const interrupt::Interrupted&) {
      throw;
    } catch (const Error& e) {
      VT_WARN(kTarget, "exit could not cancel an order closing its position: it counts as closing",
              log::kv("contingent", c.id), log::kv("order_id", id), log::kv("exchange", c.exchange),
              log::kv("error", python_exception_text(e)));
      continue;
    }
    VT_INFO(kTarget, "exit canceled an order closing its position", log::kv("contingent", c.id),
            log::kv("order_id", id), log::kv("exchange", c.exchange));
    canceled.push_back(id);
  }
  auto it = exchanges_.find(c.exchange);
  if (canceled.empty() || it == exchanges_.end() || !it->second.is_live()) return 0.0;
  // Off the venue now: what it filled before its cancel took effect is booked before the
  // exit is sized, after what another thread's poll of the venue took of it.
  std::optional<std::string> failure;
  poll_and_book(c.exchange, it->second.as_exchange(), &failure);
  // Every poll of the venue begun so far booked: the fills of each canceled order with them.
  await_booked_fills(c.exchange, last_poll_begun(), canceled.front());
  if (!failure) return 0.0;
  // Its fills unread, each canceled order may have filled its whole rest: the exit counts
  // it so (it never trades past the position), and the next check sizes it again.
  double unread = 0.0;
  for (const std::string& id : canceled)
    if (std::optional<Order> o = orders_.get(c.exchange, id)) unread += std::max(o->size - o->filled_size, 0.0);
  VT_WARN(kTarget, "exit counts the orders it canceled as filled: their venue's fills could not be read",
          log::kv("contingent", c.id), log::kv("exchange", c.exchange), log::kv("unread", unread),
          log::kv("error", *failure));
  return unread;
}

double Engine::venue_exit_room(const ContingentOrder& c, const EngineError& refusal) {
  std::vector<Position> listed;
  try {
    listed = exchanges_.at(c.exchange).as_exchange().fetch_positions();
  } catch (const interrupt::Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    VT_WARN(kTarget, "exit refused by its venue as larger than its position, whose listing could not be read: it waits",
            log::kv("contingent", c.id), log::kv("market", c.market_id), log::kv("exchange", c.exchange),
            log::kv("error", e.what()));
    throw refusal;
  }
  // What the venue holds that the exit lowers: a sale a long, a buy a short.
  double held = 0.0;
  for (const Position& p : listed) {
    if (p.side != c.side || (p.market_id != c.market_id && !(c.token_id && p.market_id == *c.token_id))) continue;
    held += c.order_side == OrderSide::Sell ? p.size : -p.size;
  }
  return held;
}

void Engine::contingent_child_failed(const ContingentOrder& c, const Error& e,
                                     const std::optional<std::string>& child) {
  const auto* failure = dynamic_cast<const EngineError*>(&e);
  const std::string text = python_exception_text(e);
  if (failure && failure->outcome_unknown && !c.is_exit) {
    // An order of its own size whose order may rest at its venue: sent again, it could
    // trade twice. It ends triggered, naming its order (listed New under its provisional
    // id until its venue says what became of it).
    contingent_.complete_trigger(c.id, child);
    VT_WARN(kTarget, "contingent order triggered, its order's outcome unknown: not sent again",
            log::kv("contingent", c.id), log::kv("child", child ? *child : std::string()),
            log::kv("market", c.market_id), log::kv("error", text));
    return;
  }
  contingent_.abort_trigger(c.id);
  // The risk checks, an exchange name no connector has, or an order whose outcome is
  // unknown (an exit waits on it: it counts as closing the position) may change by the
  // next check. A venue's refusal (or its connector's, before sending) is the venue's
  // word on that order: said at error level, with the venue's text, each time.
  if (failure && failure->engine_kind() != EngineError::Kind::Risk && !failure->outcome_unknown)
    VT_ERROR(kTarget, "contingent order's child refused by its venue, will retry", log::kv("contingent", c.id),
             log::kv("market", c.market_id), log::kv("exchange", c.exchange), log::kv("error", text));
  else
    VT_WARN(kTarget, "contingent order trigger failed, will retry", log::kv("contingent", c.id),
            log::kv("market", c.market_id), log::kv("error", text));
}

void Engine::follow_exit_children(const std::string& market_id) {
  for (const ContingentOrder& c : contingent_.fired_exits(market_id)) follow_exit_child(c);
}

void Engine::follow_exit_child(const ContingentOrder& c) {
  std::optional<Order> child = orders_.get(c.exchange, *c.child_order_id);
  // Open, its fills and its end are still to come, unless its venue said nothing of it
  // rests any more (the rest of an immediate-or-cancel order canceled as it was taken)
  // and what it filled: that count is all it fills, whether its fills are listed yet or
  // not. Gone from the book (an end the engine no longer holds), nothing says it left the
  // position open.
  double filled = child ? child->filled_size : 0.0;
  if (child && child->is_open()) {
    const std::optional<FillFloors::Floor> said = floors_.get(c.exchange, child->id);
    if (!said || !said->ended || !(said->filled > 0.0) || said->doubt > 0.0) return;
    filled = std::max(filled, std::min(said->filled, child->size));
  }
  const bool spent = !child || child->status == OrderStatus::Filled || filled >= child->size - size_tolerance(child->size);
  if (!contingent_.child_ended(c.id, *c.child_order_id, !spent, filled) || spent) return;
  // It waits for what its order left: its sizing when it fires again reads what the
  // position holds then, less what the venue said the child filled while its fills are
  // not booked; a position closed meanwhile cancels the exit.
  const std::optional<ContingentOrder> now = contingent_.get(c.id);
  VT_WARN(kTarget, "contingent order waits again: its order ended with part of its size unfilled",
          log::kv("contingent", c.id), log::kv("child", *c.child_order_id), log::kv("market", c.market_id),
          log::kv("exchange", c.exchange), log::disp("status", name(child->status)), log::kv("filled", filled),
          log::kv("size", child->size), log::kv("rest", now ? now->size : 0.0));
}

uint32_t Engine::check_contingent_triggers(const std::string& market_id, double current_price) {
  if (!std::isfinite(current_price)) {
    VT_WARN(kTarget, "ignoring non-finite price in contingent trigger check", log::kv("market_id", market_id));
    return 0;
  }
  uint32_t count = check_triggers_of(market_id, current_price, nullptr);
  // A venue that writes the market otherwise (a Kalshi ticker named in lower case) keeps
  // its contingent orders under its own form of it: theirs are checked too.
  for (const auto& [name, backend] : exchanges_) {
    const std::string form = backend.as_exchange().venue_market(market_id);
    if (form != market_id) count += check_triggers_of(form, current_price, &name);
  }
  return count;
}

uint32_t Engine::check_triggers_of(const std::string& market_id, double current_price, const std::string* venue) {
  JournalCall journal(*this);
  // An exit whose child's outcome is unknown is settled first: found, it fired; never
  // placed, it fires again below.
  settle_exit_children(market_id);
  follow_exit_children(market_id);
  // A take-profit's P&L is that of its own venue's positions in the market.
  std::vector<ContingentOrder> claimed;
  auto venue_pnl = [&](const std::string& exchange) { return positions_->market_unrealized_pnl(exchange, market_id); };
  for (auto& id : contingent_.due(market_id, current_price, venue_pnl)) {
    if (venue) {
      const std::optional<ContingentOrder> due = contingent_.get(id);
      if (!due || due->exchange != *venue) continue;
    }
    if (auto c = contingent_.begin_trigger(id)) claimed.push_back(std::move(*c));
  }
  uint32_t count = 0;
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    ContingentOrder& c = claimed[i];
    OrderRequest child;
    child.market_id = c.market_id;
    child.token_id = c.token_id;
    child.price = current_price;
    child.order_side = c.order_side;
    child.order_type = OrderType::Market;
    child.post_only = false;
    child.neg_risk = c.neg_risk;
    child.side = c.side;
    child.time_in_force = TimeInForce::FOK;
    // An exit only lowers its position: its venue, where its order form has it, caps it at
    // what is held when it arrives (so it never opens the other side should the position
    // have gone meanwhile) and takes it below its smallest order value.
    child.reduce_only = c.is_exit;
    ChildSend send;  // the child's turn, and the provisional id it was recorded under
    Placement placed;  // what its venue's answer said of it
    std::string child_id;
    try {
      // A child whose outcome becomes unknown stays this order's: its venue's word on it
      // (placed, or never placed) settles the order (settle_exit_children).
      ExitChild sending(c.id);
      // A bracket leg whose entry is still open sells what the entry filled so far (its
      // claim cut its size to that), and the entry's rest goes first, as a broker's
      // bracket does: nothing more is bought behind the exit, and the exit cannot meet
      // the entry's own resting order. What the entry filled before its cancel took effect
      // is the leg's too (its fills, booked by the cancel, size the leg anew). An amendment
      // of the entry since the claim (or during its cancel) moved the leg to the new order:
      // that one's rest goes too.
      for (std::optional<std::string> entry = c.entry_order_id; entry;) {
        cancel_entry_rest(c.exchange, *entry);
        const std::optional<ContingentOrder> now = contingent_.get(c.id);
        std::optional<std::string> next = now ? now->entry_order_id : std::nullopt;
        if (next == entry) break;
        entry = std::move(next);
      }
      if (c.entry_order_id)
        if (std::optional<double> now = contingent_.child_size(c.id)) c.size = *now;
      child.size = c.size;
      if (c.is_exit) {
        // An exit never trades more than its position holds when it fires: none at all
        // when the position is flat or on the other side (closed by hand, or by another
        // exit), only what is left when it shrank, less what the engine's orders already
        // closing it may still close; so it never opens a position, also where the
        // account can be short. The exits of one position are sized and sent one at a
        // time, each seeing the orders of those before it. Sized with every fill taken from
        // its venue booked, and none booked by another thread until it is sent.
        const BookedFills booked = hold_booked_fills(c.exchange);
        // An order of the venue whose fills are in doubt (its look-up failed) counts whole
        // as filled: asked again first, its venue's answer sizes the exit.
        ask_doubted(c.exchange);
        ContingentManager::ExitTurn turn(contingent_, c.exchange, c.market_id, c.side);
        const double tolerance = size_tolerance(c.size);
        // The closing orders' turn, from the sizing until the exit's order is sent: every
        // order closing the position recorded before is counted, none is recorded in
        // between. Resting orders closing the position are canceled first (without the
        // turn), and what their cancels say (and their venue's fills of them) is taken
        // before the exit is sized; an amendment's replacement on its way is waited for.
        const ContingentManager::CloseKey key = close_key(c.exchange, c.market_id, c.token_id, c.side, c.order_side);
        std::optional<ContingentManager::CloseTurn> closing;
        std::vector<std::string> tried;
        double unread = 0.0;
        ExitRoom room;
        for (;;) {
          closing.emplace(contingent_, key);
          if (contingent_.replacing(key)) {
            closing.reset();
            contingent_.await_replacements(key);
            continue;
          }
          room = exit_room(c, unread);
          std::vector<std::string> fresh;
          for (const std::string& id : room.resting)
            if (std::find(tried.begin(), tried.end(), id) == tried.end()) fresh.push_back(id);
          if (!(room.held > tolerance) || fresh.empty()) break;
          closing.reset();
          unread += cancel_closing_orders(c, fresh);
          tried.insert(tried.end(), fresh.begin(), fresh.end());
        }
        if (!(room.held > tolerance)) {
          const std::optional<std::string> partner = contingent_.withdraw(c.id);
          if (partner)
            VT_WARN(kTarget, "contingent order canceled: its position is flat or on the other side",
                    log::kv("contingent", c.id), log::kv("market", c.market_id), log::kv("exchange", c.exchange),
                    log::disp("side", name(c.side)), log::kv("position", room.position),
                    log::kv("partner", *partner));
          else
            VT_WARN(kTarget, "contingent order canceled: its position is flat or on the other side",
                    log::kv("contingent", c.id), log::kv("market", c.market_id), log::kv("exchange", c.exchange),
                    log::disp("side", name(c.side)), log::kv("position", room.position));
          continue;
        }
        if (!(room.free > tolerance)) {
          // Orders already on their way close the whole position: should they fail, the
          // next check whose price reaches the trigger sizes this one again.
          contingent_.abort_trigger(c.id);
          VT_DEBUG(kTarget, "contingent order waits: open orders close its position", log::kv("contingent", c.id),
                   log::kv("market", c.market_id), log::kv("position", room.position),
                   log::kv("closing", room.closing));
          continue;
        }
        if (room.free < c.size - tolerance) {
          VT_INFO(kTarget, "contingent order sized to what its position holds", log::kv("contingent", c.id),
                  log::kv("market", c.market_id), log::kv("exchange", c.exchange), log::kv("from", c.size),
                  log::kv("to", room.free));
          child.size = room.free;
        }
        send.turn = &*closing;
        try {
          child_id = submit_request(child, c.exchange, &send, &placed);
        } catch (const EngineError& e) {
          if (!e.reduce_only_refused) throw;
          // Its venue refused it as larger than the position it lowers (a change made
          // outside the engine and not booked: a liquidation, another client's close): the
          // position the venue lists now sizes it, as the venue's own client sizes a close,
          // and it goes once more at that size. A second refusal waits for the next check.
          const double there = venue_exit_room(c, e);
          if (!(there > tolerance)) {
            const std::optional<std::string> partner = contingent_.withdraw(c.id);
            VT_WARN(kTarget, "contingent order canceled: its venue lists no position for it to lower",
                    log::kv("contingent", c.id), log::kv("market", c.market_id), log::kv("exchange", c.exchange),
                    log::disp("side", name(c.side)), log::kv("refused", child.size), log::kv("venue_position", there),
                    log::kv("partner", partner.value_or(std::string())));
            continue;
          }
          closing.emplace(contingent_, key);
          room = exit_room(c, unread);
          const double size = std::min(room.free, there);
          if (!(size > tolerance)) {
            contingent_.abort_trigger(c.id);
            VT_DEBUG(kTarget, "contingent order waits: open orders close its position", log::kv("contingent", c.id),
                     log::kv("market", c.market_id), log::kv("position", room.position),
                     log::kv("closing", room.closing));
            continue;
          }
          VT_WARN(kTarget, "exit refused by its venue as larger than its position: sent again at the position its venue lists",
                  log::kv("contingent", c.id), log::kv("market", c.market_id), log::kv("exchange", c.exchange),
                  log::kv("refused", child.size), log::kv("size", size), log::kv("error", e.payload()));
          child.size = size;
          send.turn = &*closing;
          send.provisional_id.reset();
          child_id = submit_request(child, c.exchange, &send, &placed);
        }
      } else {
        // An order of its own size: what it trades is what it was made with.
        child_id = submit_request(child, c.exchange, &send);
      }
    } catch (const interrupt::Interrupted&) {
      // Nothing more is sent: this order and those not reached yet wait again.
      for (std::size_t j = i; j < claimed.size(); ++j) contingent_.abort_trigger(claimed[j].id);
      throw;
    } catch (const Error& e) {
      contingent_child_failed(c, e, send.provisional_id);
      continue;
    }
    contingent_.complete_trigger(c.id, child_id);  // logs "contingent order triggered" itself
    if (auto partner = contingent_.partner(c.id)) {
      if (contingent_.cancel(*partner))
        VT_DEBUG(kTarget, "OCO partner canceled", log::kv("contingent", c.id), log::kv("partner", *partner));
    }
    VT_INFO(kTarget, "contingent order triggered", log::kv("contingent", c.id), log::kv("child", child_id),
            log::kv("market", c.market_id));
    ++count;
    // Its venue's answer says nothing of the order rests: an exit it left short waits for
    // its trigger again at once, for the rest, whether the fills are listed yet or not.
    if (c.is_exit && placed.ended) follow_placed_exit_child(c.exchange, placed);
  }
  return count;
}

void Engine::follow_placed_exit_child(const std::string& exchange, const Placement& placed) {
  // Nothing of it filled, by its venue's word: it ends at once, as a later poll would end
  // it (no fill of it can come).
  if (placed.filled && !(*placed.filled > 0.0)) {
    end_at_venue(placed.order_id, "canceled at the venue", exchange);
    return;
  }
  // Filled in part (its count a floor until its fills are listed; ended, as said): the
  // exit follows it, its order listed open until those fills are booked.
  follow_order(placed.order_id);
}

// ---------------------------------------------------------------------------
// Events, netting and lifecycle

void Engine::register_event(const std::string& event_id, const std::vector<std::string>& market_ids) {
  // The list as quoted strings, with quotes, backslashes and line breaks escaped.
  std::string list = "[";
  for (size_t i = 0; i < market_ids.size(); ++i) {
    list += i ? ", \"" : "\"";
    for (char ch : market_ids[i]) {
      switch (ch) {
        case '"': list += "\\\""; break;
        case '\\': list += "\\\\"; break;
        case '\n': list += "\\n"; break;
        case '\r': list += "\\r"; break;
        case '\t': list += "\\t"; break;
        default: list += ch;
      }
    }
    list += '"';
  }
  list += "]";
  VT_INFO(kTarget, "event registered", log::kv("event", event_id), log::disp("markets", list));
  for (auto& m : market_ids) market_events_[m] = event_id;
  event_markets_[event_id] = market_ids;
}

std::optional<std::string> Engine::market_event_id(const std::string& market_id) const {
  auto it = market_events_.find(market_id);
  if (it == market_events_.end()) return std::nullopt;
  return it->second;
}

double Engine::event_exposure(const std::string& event_id) const {
  auto it = event_markets_.find(event_id);
  if (it == event_markets_.end()) return 0.0;
  double total = -0.0;
  for (auto& m : it->second) total += positions_->market_size(m);
  return total;
}

std::vector<Position> Engine::event_positions(const std::string& event_id) const {
  auto it = event_markets_.find(event_id);
  if (it == event_markets_.end()) return {};
  std::unordered_set<std::string> markets(it->second.begin(), it->second.end());
  std::vector<Position> out;
  for (auto& p : positions_->positions())
    if (markets.count(p.market_id)) out.push_back(std::move(p));
  return out;
}

void Engine::set_netting_pair(const std::string& a, const std::string& b) {
  for (auto& [x, y] : netting_pairs_)
    if ((x == a && y == b) || (x == b && y == a)) return;
  VT_INFO(kTarget, "netting pair registered", log::kv("market_a", a), log::kv("market_b", b));
  netting_pairs_.emplace_back(a, b);
}

void Engine::set_market_expiry(const std::string& market_id, double expiry_ts) {
  VT_INFO(kTarget, "market expiry registered", log::kv("market", market_id), log::kv("expiry", expiry_ts));
  market_expiries_[market_id] = expiry_ts;
}

bool Engine::is_market_expired(const std::string& market_id) const {
  auto it = market_expiries_.find(market_id);
  if (it == market_expiries_.end()) return false;
  return clock::now_secs() >= it->second;
}

void Engine::set_lifecycle_lead_secs(double secs) { lifecycle_lead_secs_ = secs > 0.0 ? secs : 0.0; }

std::vector<std::string> Engine::check_lifecycle() {
  std::vector<std::string> acted;
  if (market_expiries_.empty()) return acted;
  JournalCall journal(*this);
  double now = clock::now_secs();
  for (auto& [market, expiry] : market_expiries_) {
    double tte = expiry - now;
    if (!(tte > 0.0 && tte <= lifecycle_lead_secs_)) continue;
    // What the cancel covers is what was open before it reached the venues.
    CancelRound round;
    VenueCancels& venues = round.venues;
    note_known(venues, market);
    note_unanswered(venues, market, "lifecycle_expiry");
    if (venues.known.empty() && venues.unanswered.empty()) continue;
    // Every connector is asked; an order is closed locally only when the venue it
    // rests on did not refuse its cancel.
    for (const auto& a : cancel_for_market_concurrently(market, venues)) {
      if (a.value) note_report(venues, *a.name, *a.value);
      else venues.failed.insert(*a.name);
    }
    note_unnamed_journal_orders(venues, market);
    const uint64_t canceled = mark_covered(venues, "lifecycle_expiry");
    // What a venue says is not open ends once its fills are booked.
    poll_not_open(round);
    end_not_open(round);
    VT_INFO(kTarget, "lifecycle: auto-canceled orders near expiry", log::kv("market", market),
            log::kv("orders_canceled", canceled), log::kv("time_to_expiry", tte));
    acted.push_back(market);
  }
  return acted;
}

// ---------------------------------------------------------------------------
// Runtime parameters

std::optional<double> Engine::get_param(const std::string& key) const {
  std::shared_lock lk(params_mu_);
  auto it = runtime_params_.find(key);
  if (it == runtime_params_.end()) return std::nullopt;
  return it->second;
}

void Engine::update_param(const std::string& key, double value) {
  std::unique_lock lk(params_mu_);
  runtime_params_[key] = value;
}

void Engine::update_params_batch(const std::unordered_map<std::string, double>& params) {
  std::unique_lock lk(params_mu_);
  for (auto& [k, v] : params) runtime_params_[k] = v;
}

bool Engine::remove_param(const std::string& key) {
  std::unique_lock lk(params_mu_);
  return runtime_params_.erase(key) > 0;
}

std::unordered_map<std::string, double> Engine::get_all_params() const {
  std::shared_lock lk(params_mu_);
  return runtime_params_;
}

// ---------------------------------------------------------------------------
// Amendment

std::string Engine::amend_order(const std::string& order_id, std::optional<double> new_price,
                                std::optional<double> new_size) {
  if (!new_price && !new_size) throw ValueError("must specify new_price, new_size, or both");
  refuse_orders_at_exit();
  const std::optional<std::string> venue = venue_by_id(order_id);
  auto stored = venue ? orders_.get(*venue, order_id) : std::nullopt;
  if (!stored) throw ValueError("order not found: " + order_id);
  // One amendment of an order at a time: a second one while the first cancels and replaces
  // it would find the order canceled by the first and place nothing. It says so instead;
  // one begun once the first is over finds the order ended (below).
  class Amending {
   public:
    Amending(Engine& e, std::string key) : e_(e), key_(std::move(key)) {}
    Amending(const Amending&) = delete;
    Amending& operator=(const Amending&) = delete;
    ~Amending() {
      std::lock_guard<std::mutex> lk(e_.amending_mu_);
      e_.amending_.erase(key_);
    }

   private:
    Engine& e_;
    std::string key_;
  };
  std::string amending_key = OrderManager::key(stored->exchange, order_id);
  {
    std::lock_guard<std::mutex> lk(amending_mu_);
    if (!amending_.insert(amending_key).second)
      throw EngineError::order("amend_order: order " + order_id +
                               " is being amended by another call: nothing was amended, nothing placed");
  }
  const Amending amending(*this, std::move(amending_key));
  stored = orders_.get(*venue, order_id);  // as an amendment over before this one began left it
  if (!stored) throw ValueError("order not found: " + order_id);
  // A finished order has nothing left to amend at the venue.
  if (!stored->is_open())
    throw ValueError("order is not open: " + order_id + " (status " + name(stored->status) + ")");
  auto it = exchanges_.find(stored->exchange);
  if (it == exchanges_.end()) throw ValueError("unknown exchange: " + stored->exchange);
  const ExchangeBackend& backend = it->second;

  OrderRequest req;
  req.market_id = stored->market_id;
  req.token_id = stored->token_id;
  req.order_side = stored->order_side;
  req.order_type = stored->order_type;
  req.neg_risk = stored->neg_risk;
  req.side = stored->side;
  req.time_in_force = stored->time_in_force;
  req.reduce_only = stored->reduce_only;
  req.price = new_price ? *new_price : stored->price;
  // A cancel-and-resubmit (live venues) replaces what still rests, not what was
  // first ordered; an in-place amendment keeps the order's own size.
  req.size = new_size ? *new_size : (backend.is_live() ? stored->remaining_size : stored->size);
  req.post_only = true;
  // Checked, sent and listed as its venue is sent it.
  req = as_sent(backend, req);
  // A cancel-and-resubmit venue would drop the order before refusing the new size.
  backend.check_size(req.size);

  // The amendment is checked under the turn of the way the order trades, as a submission
  // is, against the other orders of that way (not the order it replaces). A simulated
  // venue's amendment changes the order in place at once, under that turn; a live venue's
  // replacement is placed later (amend_live), and what it may add to the order's rest
  // counts as on its way for the other orders of that way until then.
  ContingentManager::CloseTurn turn(
      contingent_, close_key(stored->exchange, stored->market_id, stored->token_id, stored->side, stored->order_side));
  OrderExposure exposure = order_exposure(req, stored->exchange, backend, &stored->id);
  if (stored->order_side == OrderSide::Buy) {
    exposure.market = exposure.market - stored->remaining_size;
    if (!(exposure.market >= 0.0)) exposure.market = 0.0;
    exposure.notional = exposure.notional - stored->price * stored->remaining_size;
    if (!(exposure.notional >= 0.0)) exposure.notional = 0.0;
  }
  risk_->forget_fingerprint(
      order_fingerprint(stored->market_id, stored->side, stored->order_side, stored->size, stored->price));
  if (auto v = risk_->check_order(req, exposure)) throw EngineError::risk(*v);

  JournalCall journal(*this);
  // An amendment may send an order (or grow one): it passes the kill switch's gate, and
  // once the switch is on nothing of the order is touched.
  std::optional<SubmitPass> pass;
  try {
    pass.emplace(pass_submit_gate());
  } catch (const std::exception&) {
    risk_->forget_fingerprint(req.fingerprint());
    throw;
  }
  if (backend.is_live()) {
    // The live venue's new order passes the gate again as it is sent: the switch does not
    // wait for the cancel, the look-up and the fill poll before it (a venue that hangs
    // there would hold the switch up), and a switch raised meanwhile refuses it.
    pass.reset();
    const uint64_t checked = req.fingerprint();
    // The replacement is placed for the new size less what the order filled, the order's
    // rest (counted as it is) for its size less that.
    const ContingentManager::Growing growth(turn, new_size ? *new_size - stored->size : 0.0);
    turn.release();
    return amend_live(*stored, backend, new_price, new_size, std::move(req), checked);
  }

  // The simulated venues amend in place, under the same id.
  std::string new_id;
  try {
    new_id = backend.as_exchange().amend_order(order_id, new_price, new_size, req);
  } catch (const EngineError& e) {
    VT_WARN(kTarget, "amend failed", log::kv("order_id", order_id), log::kv("exchange", stored->exchange),
            log::kv("error", e.fmt()));
    throw;
  }
  orders_.amend_in_place(stored->exchange, order_id, new_price, new_size);
  // Amended to its filled size or below, the order has nothing left: it ends as the
  // venue ended it, filled at its new size, or canceled when more than that filled.
  bool ended = false;
  if (new_size) {
    OrderManager::MutRef o = orders_.get_mut(stored->exchange, order_id);
    ended = o && o->end_if_nothing_left();
  }
  if (ended) {
    if (auto o = orders_.get(stored->exchange, order_id)) journal_order("order_amended", *o);
    follow_order(order_id);
  }
  VT_INFO(kTarget, "order amended", log::kv("old_id", order_id), log::kv("new_id", new_id),
          log::kv("exchange", stored->exchange));
  return new_id;
}

const char* Engine::id_holder(const std::string& exchange, const std::string& id, const std::string& replaced) {
  static constexpr const char* kOpen = "another open order";
  static constexpr const char* kEnded = "an ended order of the engine";
  if (id == replaced) return "the order it replaces";
  if (std::optional<Order> o = orders_.get(exchange, id)) return o->is_open() ? kOpen : kEnded;
  if (journal_holds_open(id, exchange)) return kOpen;
  // An earlier run's order of the venue, which the store holds ended (its rows never reopen).
  const std::optional<std::vector<Order>> rows =
      query_db("latest_orders_of", [&](Database& db) { return db.latest_orders_of(id); });
  if (rows)
    for (const Order& o : *rows)
      if (o.exchange == exchange) return o.is_open() ? kOpen : kEnded;
  return nullptr;
}

std::string Engine::amend_live(const Order& stored, const ExchangeBackend& backend, std::optional<double> new_price,
                               std::optional<double> new_size, OrderRequest req, uint64_t checked) {
  const std::string& order_id = stored.id;
  const std::string& exchange = stored.exchange;
  Exchange& venue = backend.as_exchange();
  auto failed = [&](const std::string& error) {
    VT_WARN(kTarget, "amend failed", log::kv("order_id", order_id), log::kv("exchange", exchange),
            log::kv("error", error));
  };
  // What the order filled could not be looked up: no replacement is placed.
  bool in_doubt = false;
  try {
    Exchange::check_amend_values(new_price, new_size);
    const CanceledOrder said = venue.cancel_order_report(order_id);
    // What the cancel took off the order says what it filled (else a look-up of the order
    // does): what is left to place is sized from that when its fills are not listed yet.
    if (said.reduced) state_reduced(exchange, order_id, *said.reduced);
    else in_doubt = !look_up_stated(exchange, {order_id}).empty();
  } catch (const EngineError& e) {
    // Refused before anything changed at the venue: the order stays as it was. A venue
    // that holds no open order of it (filled, canceled or expired there) has it end as a
    // cancel() answered so ends it: its fills booked first.
    failed(e.fmt());
    if (e.not_open) {
      CancelRound round;
      round.venues.not_open[exchange].push_back(order_id);
      poll_not_open(round);
      end_not_open(round);
      // Its venue held it open no more: what its fills (or its look-up, ahead of them) say
      // became of it is what the error says, not the venue's refusal of the cancel alone.
      const std::optional<Order> now = orders_.get(exchange, order_id);
      const bool filled = now && (now->status == OrderStatus::Filled ||
                                  filled_of(exchange, order_id) >= now->size - size_tolerance(now->size));
      if (now && (filled || !now->is_open())) {
        EngineError ended = EngineError::exchange(
            "amend_order: order " + order_id +
            (filled ? " filled at the venue" : std::string(" ended at the venue (") + name(now->status) + ")") +
            " before its cancel reached it: nothing was amended, nothing placed (the venue answered: " + e.payload() +
            ")");
        ended.not_open = true;
        throw ended;
      }
    }
    throw;
  }
  // The order is off the venue, and the amendment's to end: a poll on another thread that
  // learns of the cancel leaves it open (end_at_venue), so that what is left is placed.
  // With a store its row says so at once (Canceled, "amended"), and so do the rows its
  // fills journal until the amendment ends it here, so that a process killed while its
  // fills are polled does not list it open.
  struct AmendCanceled {
    Engine& e;
    const std::string& id;
    ~AmendCanceled() {
      std::lock_guard<std::mutex> lk(e.journal_orders_mu_);
      e.amend_canceled_.erase(id);
    }
  };
  std::optional<AmendCanceled> off_venue;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    amend_canceled_.insert(order_id);
  }
  off_venue.emplace(AmendCanceled{*this, order_id});
  if (db_)
    if (std::optional<Order> now = orders_.get(exchange, order_id)) journal_at_once("order_amended", fill_row(std::move(*now)));
  // The order is off the venue from here. What it has left is its size (or the new
  // one) less what the venue filled before the cancel took effect: the fills of this
  // venue are polled and booked now, after those another thread has taken from the
  // venue (its polls in progress, its batches not booked yet).
  std::string new_id;
  double rest = 0.0;
  double filled = 0.0;
  // From the new order's venue call until it takes over, a fill or a cancel its venue
  // reports for it on another thread is kept for it, as for a submission.
  std::optional<OrderManager::VenueCall> call;
  // The new order under its provisional id (its client id at the venue), journalled
  // before its request with a store.
  std::optional<Order> sent;
  // The new order on its way, until it takes over from the old one: an exit of the position
  // waits for it (the engine records it only once its venue has answered).
  std::optional<ContingentManager::Replacing> replacing;
  std::optional<double> placed_filled;  // what the new order's answer says it filled
  // The new order's pass of the kill switch's gate, from its sending until it is booked.
  std::optional<SubmitPass> pass;
  try {
    std::optional<std::string> poll_failure;
    poll_and_book(exchange, venue, &poll_failure);
    // A replacement is sized from every fill of the order: with its fills unread, none is
    // placed (the order is canceled, its fills come with a later poll).
    if (poll_failure)
      throw EngineError::exchange("amend_order: order " + order_id +
                                  " is canceled at the venue, but its fills could not be read (" + *poll_failure +
                                  "): no replacement was placed, and its fills are unknown until a later poll reads them");
    await_booked_fills(exchange, last_poll_begun(), order_id);
    // Nor is one placed while the venue has not said what the order filled: all of it not
    // booked may have.
    if (in_doubt && FillFloors::beyond(floors_.get(exchange, order_id), booked_of(exchange, order_id)) > 0.0)
      throw EngineError::exchange("amend_order: order " + order_id +
                                  " is canceled at the venue, but its venue could not say what it filled: no "
                                  "replacement was placed, and its fills are unknown until a later poll reads them");
    // What is left is read, and the replacement begun, under the turn of the way the order
    // trades: an exit sized meanwhile has seen (and canceled) the old order, one sized
    // after waits for the new one.
    ContingentManager::CloseTurn turn(contingent_,
                                      close_key(exchange, stored.market_id, stored.token_id, stored.side,
                                                stored.order_side));
    std::optional<Order> now = orders_.get(exchange, order_id);
    const double size = now ? now->size : stored.size;
    filled = now ? now->filled_size : stored.filled_size;
    filled += FillFloors::beyond(floors_.get(exchange, order_id), filled);
    const double target = new_size ? *new_size : size;
    rest = amended_rest(target, filled);
    // Another call ended the order meanwhile (a cancel of it, of its market, of every
    // order): nothing is placed for it, and the call says so.
    if (now && !now->is_open() && rest > size_tolerance(target) && now->status != OrderStatus::Filled)
      throw EngineError::order("amend_order: order " + order_id + " was ended by another call while it was amended (" +
                               name(now->status) + ", " + now->status_reason.value_or("no reason") +
                               "): nothing was placed");
    // Its last fills took it to its whole size (or to the new one): nothing is placed.
    if (rest <= size_tolerance(target) || (now && !now->is_open())) {
      // Nothing left to place: nothing is sent, and the order ends (an order its fills
      // took to its whole size is Filled already).
      if (now && now->is_open() && orders_.mark_canceled(exchange, order_id, "amended")) {
        if (auto c = orders_.get(exchange, order_id)) journal_order("order_amended", *c);
        follow_order(order_id);
      }
      VT_INFO(kTarget, "order amended: nothing left to place, the order ends", log::kv("order_id", order_id),
              log::kv("exchange", exchange), log::kv("filled", filled));
      return order_id;
    }
    req.size = rest;
    req = as_sent(backend, req);  // the replacement listed as its venue is sent it
    rest = req.size;
    backend.check_size(req.size);
    // A kill switch raised since the call began refuses the new order here: the old one
    // stays canceled, and nothing replaces it.
    try {
      pass.emplace(pass_submit_gate());
    } catch (const EngineError&) {
      risk_->forget_fingerprint(checked);
      throw;
    }
    replacing.emplace(turn);
    turn.release();
    call.emplace(orders_);
    sent = Order::from_request(req, exchange);
    req.client_id = sent->id;
    if (db_) {
      // Journalled before the request leaves: the old order's end at its venue (its
      // cancel went through), then the new order under a provisional id, so that a
      // process killed during the request leaves the new order listed, the old one not.
      std::optional<Order> old_end = now;
      if (old_end) {
        old_end->status = OrderStatus::Canceled;
        old_end->status_reason = "amended";
      }
      journal_sending(*sent, std::move(old_end));
    }
    PlacedOrder placed = venue.submit_order_report(req);
    new_id = std::move(placed.order_id);
    placed_filled = placed.filled;
    // An answer naming an id the engine holds for another order, open or ended (the one
    // this replaces among them: its cancel went through), says nothing of this one (as
    // for a submission): its outcome is unknown, and a look-up of it settles it.
    if (const char* holder = id_holder(exchange, new_id, order_id)) {
      EngineError unknown = EngineError::exchange(exchange + " order outcome unknown: the venue answered with order id " +
                                                  new_id + ", which " + holder + " holds");
      unknown.outcome_unknown = true;
      VT_ERROR(kTarget, "amendment's order outcome unknown: its venue answered with the id of another order the engine holds",
               log::kv("order_id", new_id), log::kv("provisional_id", sent->id), log::kv("old_id", order_id),
               log::kv("exchange", exchange));
      throw unknown;
    }
  } catch (const std::exception& e) {
    const auto* refusal = dynamic_cast<const EngineError*>(&e);
    // The venue refused the new order: its provisional row ends as a submission's
    // does. A request that went out unanswered (or an interruption) leaves its outcome
    // unknown: the new order stays listed open under its provisional id.
    if (sent && refusal && refusal->outcome_unknown) {
      Order kept = *sent;
      kept.status_reason = "outcome unknown: " + refusal->fmt();
      orders_.insert(kept);
      keep_unanswered(std::move(kept), refusal->fmt(), false);
    } else if (sent && refusal && db_) {
      sent->status = OrderStatus::Rejected;
      sent->status_reason = refusal->fmt();
      journal_order("order_rejected", *sent);
    }
    // The venue no longer holds the order and holds no replacement.
    if (orders_.mark_canceled(exchange, order_id, "amend_failed")) {
      if (auto c = orders_.get(exchange, order_id)) journal_order("order_amend_failed", *c);
      follow_order(order_id);
    }
    failed(refusal ? refusal->fmt() : std::string(e.what()));
    throw;
  }
  const OrderManager::RekeyNote note =
      replace_journalled(order_id, new_id, req.price, rest, call->rekeyed(), sent ? &*sent : nullptr);
  if (placed_filled) state_filled(exchange, new_id, *placed_filled, false);
  // A bracket follows its entry to the new order, which counts none of the old
  // one's fills (it is placed for what was left; the fills it took over are its own).
  if (contingent_.is_entry(order_id)) {
    const std::optional<Order> old = orders_.get(exchange, order_id);
    contingent_.replace_entry(order_id, new_id, !old ? 0.0 : filled_of(exchange, order_id));
    follow_order(new_id);
  }
  replacing.reset();  // the new order is the engine's now
  VT_INFO(kTarget, "order amended", log::kv("old_id", order_id), log::kv("new_id", new_id),
          log::kv("exchange", exchange), log::kv("size", rest), log::kv("filled", filled));
  // An order ended while its new one was on its way (a cancel that covered it) has
  // the new one canceled at the venue too: a re-key never reopens an order that ended.
  settle_accepted(new_id, exchange, note, pass->leave());
  return new_id;
}

}  // namespace vt
