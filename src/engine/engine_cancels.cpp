#include "engine/engine.h"

#include <algorithm>
#include <atomic>

#include "net/concurrent.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/numtext.h"

// The cancels: one order, all orders, a market's orders, the release's cancel-all,
// an order canceled as soon as its venue accepted it; and eviction of finished orders.

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
// How long past the cancel-all deadline the release waits before it shuts the
// runtime down under whatever still hangs.
constexpr std::chrono::milliseconds kReleaseGrace{1000};
std::atomic<int64_t> g_cancel_all_deadline_ms{0};  // 0: kCancelAllDeadline
}  // namespace

std::chrono::milliseconds cancel_all_deadline() {
  int64_t ms = g_cancel_all_deadline_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kCancelAllDeadline;
}

void set_cancel_all_deadline(std::chrono::milliseconds deadline) {
  g_cancel_all_deadline_ms.store(std::max<int64_t>(0, deadline.count()));
}

std::chrono::steady_clock::time_point venue_deadline(std::chrono::milliseconds bound) {
  return std::chrono::steady_clock::now() + bound - std::min(bound / 20, kCallFinishMax);
}

void Engine::cancel_by_id(const std::string& order_id, bool ask_filled) {
  if (std::optional<Order> unanswered = unanswered_order(order_id)) {
    finish_unanswered(order_id, cancel_unanswered_at_venue(*unanswered));
    return;
  }
  finish_cancel(order_id, cancel_at_venue(order_id, venue_for_cancel(order_id), ask_filled));
}

namespace {
// "filled on coinbase (4 of 4 filled)", "canceled on alpaca (user requested; 1 of 4 filled)".
std::string journal_end_text(const Order& o) {
  const char* how = o.status == OrderStatus::Filled ? "filled" : o.status == OrderStatus::Canceled ? "canceled" : "rejected";
  std::string text = std::string(how) + " on " + (o.exchange.empty() ? std::string("an unnamed venue") : o.exchange) + " (";
  if (o.status != OrderStatus::Filled && o.status_reason && !o.status_reason->empty()) text += *o.status_reason + "; ";
  return text + num::display(o.filled_size) + " of " + num::display(o.size) + " filled)";
}
}  // namespace

std::string Engine::venue_for_cancel(const std::string& order_id) {
  // This run's order, or an order of an earlier run that the journal holds open: the venue
  // it names (of an id two venues hold, the one where it is open).
  if (std::optional<std::string> venue = venue_by_id(order_id)) return *venue;
  // Held open nowhere: an id whose every order the journal holds ended (an earlier run's,
  // or one of this run's the engine no longer keeps) is no open order at any venue, and
  // its cancel goes nowhere. An id the journal does not hold goes to the primary venue.
  const std::optional<std::vector<Order>> journalled =
      query_db("latest_orders_of", [&](Database& db) { return db.latest_orders_of(order_id); });
  if (!journalled || journalled->empty() ||
      std::any_of(journalled->begin(), journalled->end(), [](const Order& o) { return o.is_open(); }))
    return primary_exchange_;
  std::string ends;
  for (const Order& o : *journalled) ends += (ends.empty() ? "" : " and ") + journal_end_text(o);
  throw EngineError::order(order_id + " is not open: the journal holds it " + ends + "; no cancel was sent");
}

bool Engine::holds_open(const std::string& id, const std::string& exchange) const {
  // A New order is no venue's id yet (its submission on its way, or its answer lost).
  if (std::optional<Order> o = orders_.get(exchange, id)) return o->is_open() && o->status != OrderStatus::New;
  return journal_holds_open(id, exchange);
}

bool Engine::journal_holds_open(const std::string& id, const std::string& exchange) const {
  if (!journal_orders_used_.load()) return false;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  return journal_order_at(id, &exchange) != journal_orders_.end();
}

Engine::CancelAnswer Engine::cancel_at_venue(const std::string& order_id, const std::string& ex, bool ask_filled) {
  CancelAnswer answer;
  auto it = exchanges_.find(ex);
  if (it != exchanges_.end()) {
    answer.exchange = ex;
    Exchange& venue = it->second.as_exchange();
    // The whole cancel ends within the venue's request time-out from its start, as its
    // one request does: what follows the venue's answer (a poll of its fills, a look-up of
    // what the order filled) has what is left of it. Fills it could not read leave the
    // order to the next poll that reads them; a look-up that could not answer leaves it in
    // doubt (look_up_stated). The local half (finish_cancel) waits for other threads'
    // bookings of the venue until then at the latest.
    answer.until = venue_deadline(venue.request_timeout());
    net::CallDeadline bound(*answer.until);
    try {
      const CanceledOrder said = venue.cancel_order_report(order_id);
      // What the cancel took off the order (else, when asked, a look-up of it) says what
      // filled of it: the rest is off the venue, and an order with less booked than that
      // waits for its fills, which are polled now.
      if (said.reduced) state_reduced(ex, order_id, *said.reduced);
      else if (ask_filled) look_up_stated(ex, {order_id});
      if (floors_.holds(ex, order_id, booked_of(ex, order_id))) answer.polled.emplace(poll_venues({ex}));
    } catch (const EngineError& e) {
      // The venue holds no open order of the id. One the engine holds open (this run's,
      // or an earlier run's row) was filled or canceled there, or expired: its fills are
      // polled now, and it ends as they leave it (finish_cancel). Any other refusal, and
      // this answer for an order the engine holds ended or does not know, raise.
      if (!e.not_open || !holds_open(order_id, ex)) throw;
      VT_INFO(kTarget, "order not open at its venue: it ends once the venue's fills are booked",
              log::kv("order_id", order_id), log::kv("exchange", ex), log::kv("venue", e.fmt()));
      answer.not_open = true;
      answer.refusal = e.payload();
      // Its fills, and beside their poll what it filled there (which its fills, listed
      // later, may not show yet). The poll stays on this thread: its wait for another
      // thread's poll of the venue gives up what this one holds.
      net::run_beside([&] { answer.polled.emplace(poll_venues({ex})); }, [&] { look_up_stated(ex, {order_id}); });
    }
    return answer;
  }
  for (auto& [name, b] : exchanges_) {
    try {
      b.as_exchange().cancel_order(order_id);
      answer.exchange = name;
      return answer;
    } catch (const EngineError&) {
    }
  }
  throw EngineError::order("order not found on any exchange: " + order_id);
}

void Engine::finish_cancel(const std::string& order_id, CancelAnswer answer) {
  // Another thread's booking of the venue is waited for until the cancel's deadline at the
  // latest: what it could not book by then waits in the venue's line for the next booking.
  std::optional<net::CallDeadline> bound;
  if (answer.until) bound.emplace(*answer.until);
  JournalCall journal(*this);
  if (answer.not_open) {
    std::optional<std::string> short_of;
    std::unordered_map<std::string, std::vector<OrderEnd>> ends;
    ends[answer.exchange].push_back(OrderEnd{order_id, "not open at the venue"});
    if (answer.polled && answer.polled->size() > 0) {
      short_of = answer.polled->shortfall();
      book_and_end(std::move(*answer.polled), std::move(ends));
    } else {
      short_of = "the venue's fills were not polled";
      book_and_end(PolledFills(), std::move(ends));
    }
    if (!short_of && answer.until && std::chrono::steady_clock::now() >= *answer.until &&
        holds_open(order_id, answer.exchange))
      short_of = "another call was booking the venue's fills at this call's deadline";
    // Ended (Canceled "not open at the venue", or Filled by the fills just booked), or by
    // another call meanwhile (or one ends it: an amendment under way). Still open after a
    // poll that fell short: the order waits for the next poll of its venue that reads all
    // it lists.
    if (!short_of || !holds_open(order_id, answer.exchange)) return;
    EngineError e = EngineError::exchange(answer.refusal + " (" + answer.exchange +
                                          " holds no open order of it; its fills could not all be read: " +
                                          *short_of + "; it ends with the next poll_fills that reads them)");
    throw e;
  }
  if (answer.polled) {
    // The cancel's answer says more of the order filled than is booked: the venue's fills
    // are booked first, and the order ends once they reach that (end_at_venue).
    std::unordered_map<std::string, std::vector<OrderEnd>> ends;
    ends[answer.exchange].push_back(OrderEnd{order_id, "user requested"});
    book_and_end(std::move(*answer.polled), std::move(ends));
    return;
  }
  orders_.mark_canceled(answer.exchange, order_id, "user requested");
  if (auto o = orders_.get(answer.exchange, order_id)) {
    risk_->forget_fingerprint(order_fingerprint(o->market_id, o->side, o->order_side, o->size, o->price));
    journal_order("order_canceled", *o);
  } else {
    end_journal_order(order_id, "user requested", &answer.exchange);
  }
  VT_DEBUG(kTarget, "order canceled", log::kv("order_id", order_id));
  follow_order(order_id);
}

bool Engine::end_at_venue(const std::string& id, const std::string& reason, const std::string& exchange) {
  {
    // An order an amendment has canceled at its venue is the amendment's to end.
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    if (amend_canceled_.count(id)) return false;
  }
  // A cancel of the engine's own whose end waited for the order's fills keeps its label.
  const char* label = reason == "not open at the venue" ? "order_not_open"
                      : reason == "user requested"      ? cancel_label(reason)
                                                        : "order_ended_at_venue";
  const bool held = orders_.rest_of(exchange, id).has_value();
  if (!held && end_journal_order(id, reason, &exchange, label)) {
    VT_INFO(kTarget, "order of an earlier run ended at its venue", log::kv("order_id", id),
            log::kv("exchange", exchange), log::kv("reason", reason));
    return true;
  }
  // Not stored yet (its submission on its way): its re-key brings it in Canceled.
  if (orders_.cancel_covered(id, reason, true, exchange) != OrderManager::CancelMark::Marked) return false;
  if (std::optional<Order> o = orders_.get(exchange, id)) {
    if (o->order_type != OrderType::Market)
      risk_->forget_fingerprint(order_fingerprint(o->market_id, o->side, o->order_side, o->size, o->price));
    journal_order(label, *o);
  }
  VT_INFO(kTarget, "order ended at its venue", log::kv("order_id", id), log::kv("exchange", exchange),
          log::kv("reason", reason));
  follow_order(id);
  return true;
}

void Engine::poll_not_open(CancelRound& round) {
  std::vector<std::string> venues;
  for (const auto& [exchange, ids] : round.venues.not_open)
    for (const std::string& id : ids)
      if (holds_open(id, exchange)) {
        venues.push_back(exchange);
        break;
      }
  // An order whose answer never came that its venue found ended there (or not open to the
  // cancel of it): it ends as that venue's fills leave it.
  for (const UnansweredSettlement& s : round.venues.settled)
    if (s.venue_id() && (!s.found->open || s.cancel == UnansweredSettlement::Cancel::NotOpen) &&
        std::find(venues.begin(), venues.end(), s.exchange) == venues.end())
      venues.push_back(s.exchange);
  // What each venue's orders filled there, which their fills (listed later) may not show
  // yet, and the venues' fills: all side by side, so that one venue that hangs costs the
  // caller's bound once, not once per venue.
  std::vector<const std::pair<const std::string, std::vector<std::string>>*> asks;
  for (const auto& entry : round.venues.not_open) asks.push_back(&entry);
  auto poll = [&] {
    if (!venues.empty()) round.polled.emplace(poll_venues(venues));
  };
  auto look_up = [&] {
    net::run_concurrently(asks.size(), asks.size(),
                          [&](size_t i) { look_up_stated(asks[i]->first, asks[i]->second); });
  };
  // The polls start on this thread (a wait for another thread's poll of a venue gives up
  // what this one holds), the look-ups beside them.
  if (asks.empty()) poll();
  else net::run_beside(poll, look_up);
}

void Engine::end_not_open(CancelRound& round) {
  // The booking waits for another thread's booking of a venue until the round's deadline.
  std::optional<net::CallDeadline> bound;
  if (round.until) bound.emplace(*round.until);
  std::unordered_map<std::string, std::vector<OrderEnd>> ends = std::move(round.venues.ended);
  round.venues.ended.clear();
  for (const auto& [exchange, ids] : round.venues.not_open)
    for (const std::string& id : ids)
      if (holds_open(id, exchange)) ends[exchange].push_back(OrderEnd{id, "not open at the venue"});
  if (ends.empty() && !round.polled) return;
  book_and_end(round.polled ? std::move(*round.polled) : PolledFills(), std::move(ends));
  round.polled.reset();
}

bool Engine::end_journal_order(const std::string& order_id, const std::string& reason, const std::string* exchange,
                               const char* label) {
  std::optional<Order> ended;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    auto it = journal_order_at(order_id, exchange);
    if (it == journal_orders_.end()) return false;
    ended = std::move(it->second);
    journal_orders_.erase(it);
    ended->status = OrderStatus::Canceled;
    ended->status_reason = reason;
    keep_departed(*ended);
  }
  journal_order(label ? label : cancel_label(reason), *ended);
  return true;
}

uint32_t Engine::cancel_all_exchanges() { return finish_cancel_all(cancel_all_at_venues()); }

template <class T>
std::vector<Engine::VenueAnswer<T>> Engine::call_every_venue(const std::function<T(Exchange&)>& call,
                                                             std::optional<net::SteadyTime> overdue_at,
                                                             const std::function<void()>& overdue) {
  auto all = connector_list(false);
  std::vector<VenueAnswer<T>> answers(all.size());
  net::run_concurrently(
      all.size(), all.size(),
      [&](size_t i) {
        VenueAnswer<T>& a = answers[i];
        a.name = all[i].first;
        try {
          a.value = call(*all[i].second);
        } catch (const EngineError& e) {
          a.error = e.fmt();
        } catch (const std::exception& e) {
          a.error = std::string("internal error: ") + e.what();
        }
      },
      overdue_at, overdue);
  return answers;
}

VenueSweep Engine::cancel_at(Exchange& e, const std::optional<std::string>& market, const VenueCancels& venues,
                             bool ask_again) {
  // Orders whose answer never came are sought before the venue's cancel of the account (or
  // its listing): one that cancel took out would then read as not found.
  VenueSweep sweep;
  if (e.cancels_by_listing()) {
    static const std::vector<OrderRef> kNone;
    auto known = venues.known_refs.find(e.name());
    sweep.report = cancel_known_and_listed(e, known != venues.known_refs.end() ? known->second : kNone, market,
                                           [&] { sweep_unanswered(e, venues, sweep); });
  } else {
    sweep_unanswered(e, venues, sweep);
    sweep.report = market ? e.cancel_for_market_report(*market) : e.cancel_all_report();
    if (ask_again) ask_unnamed(e, venues, sweep.report);
  }
  // What the look-ups found open and canceled by its venue id counts with the rest.
  for (const UnansweredSettlement& s : sweep.settled)
    if (s.cancel == UnansweredSettlement::Cancel::Canceled) ++sweep.report.count;
  return sweep;
}

void Engine::ask_unnamed(Exchange& e, const VenueCancels& venues, CancelAllReport& report) const {
  auto known = venues.known_refs.find(e.name());
  if (!report.canceled || known == venues.known_refs.end()) return;
  std::unordered_set<std::string> named(report.canceled->begin(), report.canceled->end());
  named.insert(report.not_open.begin(), report.not_open.end());
  named.insert(report.left_open.begin(), report.left_open.end());
  // This run's orders the venue's answer left unnamed: another thread's cancel may have
  // ended them there meanwhile (an exit that begins while it is in flight never books its
  // answer, and the connector forgot them with it). Each is asked by its own cancel,
  // whose answer says which.
  std::vector<OrderRef> unnamed;
  for (const OrderRef& o : known->second) {
    if (named.count(o.id)) continue;
    const std::optional<Order> held = orders_.get(e.name(), o.id);
    if (held && held->is_open()) unnamed.push_back(o);
  }
  if (unnamed.empty()) return;
  CancelAllReport again;
  try {
    again = e.cancel_orders(unnamed);
  } catch (const EngineError& err) {
    VT_WARN(kTarget, "orders not named by their venue's cancel could not be asked again", log::kv("exchange", e.name()),
            log::kv("error", err.fmt()));
    return;
  }
  report.count += again.count;
  if (again.canceled) report.canceled->insert(report.canceled->end(), again.canceled->begin(), again.canceled->end());
  report.not_open.insert(report.not_open.end(), again.not_open.begin(), again.not_open.end());
  report.left_open.insert(report.left_open.end(), again.left_open.begin(), again.left_open.end());
}

void Engine::note_known(VenueCancels& venues, const std::optional<std::string>& market) const {
  for (const Order& o : market ? orders_.open_orders_for_market(*market) : orders_.open_orders()) {
    venues.known.emplace_back(o.id, o.exchange);
    // A New order is no venue's id yet (its submission on its way, or its answer lost).
    if (o.status != OrderStatus::New) venues.known_refs[o.exchange].push_back(OrderRef{o.id, o.market_id});
  }
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  for (const auto& [id, o] : journal_orders_)
    if (!market || o.market_id == *market) venues.known_refs[o.exchange].push_back(OrderRef{id, o.market_id});
}

std::vector<Engine::VenueAnswer<VenueSweep>> Engine::cancel_all_concurrently(const VenueCancels& venues,
                                                                             const std::function<void()>& overdue,
                                                                             bool ask_again) {
  const auto deadline = venue_deadline(cancel_all_deadline());
  net::CallDeadline bound(deadline);
  std::optional<net::SteadyTime> overdue_at;
  if (overdue) overdue_at = deadline + kReleaseGrace;
  return call_every_venue<VenueSweep>([&](Exchange& e) { return cancel_at(e, std::nullopt, venues, ask_again); },
                                      overdue_at, overdue);
}

std::vector<std::string> Engine::open_order_ids_on(const std::string& exchange) const {
  std::vector<std::string> ids;
  for (auto& o : orders_.open_orders())
    if (o.exchange == exchange) ids.push_back(o.id);
  return ids;
}

Engine::CancelRound Engine::cancel_all_at_venues(std::optional<std::chrono::steady_clock::time_point> until) {
  // The whole venue half, the look-ups and polls after the cancels included, ends by the
  // cancel-all deadline: what it could not read by then stays as it is (a look-up that
  // could not answer leaves its order in doubt).
  CancelRound round;
  round.until = until ? *until : venue_deadline(cancel_all_deadline());
  net::CallDeadline bound(*round.until);
  VenueCancels& out = round.venues;
  // What the cancel covers is what was open before it reached the venues: an order
  // placed meanwhile keeps its own state (unless a venue names it canceled).
  note_known(out, std::nullopt);
  note_unanswered(out, std::nullopt);
  uint32_t total = 0;
  for (const auto& a : cancel_all_concurrently(out, nullptr, false)) {
    const std::string& name = *a.name;
    if (!a.value) {
      VT_WARN(kTarget, "cancel_all failed on exchange", log::kv("exchange", name), log::kv("error", a.error),
              log::kv("order_ids", join_ids(open_order_ids_on(name))));
      out.failed.insert(name);
      continue;
    }
    uint64_t n = a.value->report.count;
    total += static_cast<uint32_t>(n);
    if (n > 0) VT_DEBUG(kTarget, "canceled orders", log::kv("exchange", name), log::kv("count", n));
    if (std::vector<std::string> open = still_open(name, a.value->report.left_open); !open.empty())
      VT_WARN(kTarget, "cancel_all left orders open on exchange", log::kv("exchange", name),
              log::kv("order_ids", join_ids(std::move(open))));
    note_report(out, name, *a.value);
  }
  out.total = total;
  note_unnamed_journal_orders(out, std::nullopt);
  poll_not_open(round);
  return round;
}

std::vector<std::string> Engine::still_open(const std::string& exchange, const std::vector<std::string>& ids) const {
  std::vector<std::string> open;
  for (const std::string& id : ids) {
    const std::optional<Order> o = orders_.get(exchange, id);
    if (!o || o->is_open()) open.push_back(id);
  }
  return open;
}

void Engine::note_report(VenueCancels& venues, const std::string& connector, const VenueSweep& sweep) {
  const CancelAllReport& report = sweep.report;
  venues.left_open.insert(report.left_open.begin(), report.left_open.end());
  if (report.canceled) {
    auto& ids = venues.confirmed[connector];
    ids.insert(ids.end(), report.canceled->begin(), report.canceled->end());
  }
  if (report.whole && report.left_open.empty()) venues.whole.insert(connector);
  if (!report.not_open.empty()) {
    auto& ids = venues.not_open[connector];
    ids.insert(ids.end(), report.not_open.begin(), report.not_open.end());
  }
  venues.unanswered_found.insert(venues.unanswered_found.end(), sweep.unanswered.begin(), sweep.unanswered.end());
  venues.settled.insert(venues.settled.end(), sweep.settled.begin(), sweep.settled.end());
}

void Engine::note_unnamed_journal_orders(VenueCancels& venues, const std::optional<std::string>& market) const {
  if (venues.whole.empty()) return;
  // What each whole connector said of an order by name.
  std::unordered_map<std::string, std::unordered_set<std::string>> named;
  for (const auto& [exchange, ids] : venues.confirmed) named[exchange].insert(ids.begin(), ids.end());
  for (const auto& [exchange, ids] : venues.not_open) named[exchange].insert(ids.begin(), ids.end());
  std::vector<std::pair<std::string, std::string>> unnamed;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    for (const auto& [id, o] : journal_orders_) {
      if (!venues.whole.count(o.exchange) || venues.failed.count(o.exchange) || venues.left_open.count(id)) continue;
      if (market && o.market_id != *market) continue;
      if (auto it = named.find(o.exchange); it != named.end() && it->second.count(id)) continue;
      unnamed.emplace_back(o.exchange, id);
    }
  }
  // Its venue's cancel reached every order it held open there and did not name this one:
  // it was filled or ended there while no engine ran. It ends as a cancel answered "not
  // open" ends it, once that venue's fills are booked.
  for (auto& [exchange, id] : unnamed) {
    VT_INFO(kTarget, "order of an earlier run not open at its venue: it ends once the venue's fills are booked",
            log::kv("order_id", id), log::kv("exchange", exchange));
    venues.not_open[exchange].push_back(std::move(id));
  }
}

uint64_t Engine::mark_covered(VenueCancels& venues, const std::string& reason) {
  JournalCall journal(*this);
  const char* label = cancel_label(reason);
  uint64_t marked = 0;
  // Only an order still open changes: one that filled meanwhile stays filled. A
  // provisional order (its submission still on its way) is canceled at its venue once
  // its id is known (its re-key), and listed Canceled then.
  auto mark = [&](const std::string& id, bool confirmed, const std::string& exchange) {
    if (orders_.cancel_covered(id, reason, confirmed, exchange) != OrderManager::CancelMark::Marked) return;
    ++marked;
    if (auto c = orders_.get(exchange, id)) journal_order(label, *c);
    follow_order(id);
  };
  // An order whose answer never came is no venue's id: what ends it is what reached it
  // at its venue (end_reached_unanswered).
  std::unordered_set<std::string> unanswered;
  for (const auto& [id, exchange] : venues.unanswered) unanswered.insert(id);
  // An order its venue says is not open ends with its fills booked (end_not_open).
  std::unordered_set<std::string> not_open;
  for (const auto& [exchange, ids] : venues.not_open)
    for (const std::string& id : ids) not_open.insert(OrderManager::key(exchange, id));
  std::unordered_map<std::string, std::unordered_set<std::string>> named;
  for (const auto& [exchange, ids] : venues.confirmed) named[exchange].insert(ids.begin(), ids.end());
  // Per connector, the orders known before the cancel that it did not say it canceled.
  std::unordered_map<std::string, std::vector<std::string>> unconfirmed;
  for (const auto& [id, exchange] : venues.known) {
    if (venues.failed.count(exchange) || venues.left_open.count(id) || unanswered.count(id) ||
        not_open.count(OrderManager::key(exchange, id)))
      continue;
    auto said = named.find(exchange);
    // A venue that does not say which it canceled cancels every order it holds.
    if (said == named.end()) {
      mark(id, false, exchange);
      continue;
    }
    if (said->second.count(id)) continue;  // marked below
    // Not named: it stays as it is, unless its submission is still on its way (the cancel
    // covered it: its re-key cancels it at the venue).
    if (orders_.cancel_covered(id, reason, false, exchange, true) == OrderManager::CancelMark::Unchanged) {
      const std::optional<Order> o = orders_.get(exchange, id);
      if (o && o->is_open()) unconfirmed[exchange].push_back(id);
    }
  }
  // What a venue names canceled is canceled there, an order placed during the cancel
  // included (one whose re-key is still to come is ended by it), and an order of an
  // earlier run that the journal holds open.
  for (const auto& [exchange, ids] : venues.confirmed) {
    for (const std::string& id : ids) {
      if (venues.left_open.count(id) || not_open.count(OrderManager::key(exchange, id))) continue;
      const bool held = orders_.rest_of(exchange, id).has_value();
      if (!held && end_journal_order(id, reason, &exchange)) {
        ++marked;
        continue;
      }
      mark(id, true, exchange);
    }
  }
  for (auto& [exchange, ids] : unconfirmed)
    VT_WARN(kTarget, "orders not named canceled by their venue stay open", log::kv("exchange", exchange),
            log::kv("reason", reason), log::kv("order_ids", join_ids(std::move(ids))));
  return marked + end_reached_unanswered(venues, reason);
}

uint32_t Engine::finish_cancel_all(CancelRound round) {
  JournalCall journal(*this);
  mark_covered(round.venues, "cancel_all");
  end_not_open(round);
  const uint32_t total = static_cast<uint32_t>(round.venues.total);
  VT_INFO(kTarget, "canceled all orders across all exchanges", log::kv("count", total));
  return total;
}

uint64_t Engine::cancel_market(const std::string& market_id) {
  return finish_cancel_market(market_id, cancel_market_at_venues(market_id));
}

std::vector<Engine::VenueAnswer<VenueSweep>> Engine::cancel_for_market_concurrently(const std::string& market_id,
                                                                                    const VenueCancels& venues) {
  return call_every_venue<VenueSweep>([&](Exchange& e) { return cancel_at(e, market_id, venues, false); });
}

Engine::CancelRound Engine::cancel_market_at_venues(const std::string& market_id) {
  // The venues are asked at once: the whole venue half, the look-ups and polls after the
  // cancels included, ends within the longest request time-out of a connector.
  std::chrono::milliseconds longest{0};
  for (const auto& c : connector_list(true)) longest = std::max(longest, c.second->request_timeout());
  CancelRound round;
  std::optional<net::CallDeadline> bound;
  if (longest.count() > 0) {
    round.until = venue_deadline(longest);
    bound.emplace(*round.until);
  }
  VenueCancels& out = round.venues;
  note_known(out, market_id);
  note_unanswered(out, market_id, "cancel_market");
  for (const auto& a : cancel_for_market_concurrently(market_id, out)) {
    const std::string& name = *a.name;
    if (!a.value) {
      VT_DEBUG(kTarget, "cancel_market on exchange", log::kv("exchange", name), log::kv("market", market_id),
               log::kv("error", a.error));
      out.failed.insert(name);
      continue;
    }
    uint64_t n = a.value->report.count;
    out.total += n;
    if (n > 0)
      VT_DEBUG(kTarget, "canceled market orders", log::kv("exchange", name), log::kv("market", market_id),
               log::kv("count", n));
    if (std::vector<std::string> open = still_open(name, a.value->report.left_open); !open.empty())
      VT_WARN(kTarget, "cancel_market left orders open on exchange", log::kv("exchange", name),
              log::kv("market", market_id), log::kv("order_ids", join_ids(std::move(open))));
    note_report(out, name, *a.value);
  }
  note_unnamed_journal_orders(out, market_id);
  poll_not_open(round);
  return round;
}

uint64_t Engine::finish_cancel_market(const std::string& market_id, CancelRound round) {
  JournalCall journal(*this);
  mark_covered(round.venues, "cancel_market");
  end_not_open(round);
  VT_DEBUG(kTarget, "canceled orders for market", log::kv("market_id", market_id),
           log::kv("count", round.venues.total));
  return round.venues.total;
}

uint64_t Engine::evict_stale_orders(double max_age_secs) {
  const uint64_t evicted = orders_.evict_finished_created_before(clock::now_secs() - max_age_secs);
  if (evicted > 0) VT_DEBUG(kTarget, "evicted terminal orders", log::kv("count", evicted));
  for (auto& [name, b] : exchanges_)
    if (auto* sim = b.simulated()) sim->drop_finished();
  return evicted;
}

const char* Engine::cancel_label(const std::string& reason) {
  if (reason == "cancel_market") return "order_cancel_market";
  if (reason == "lifecycle_expiry") return "order_lifecycle_cancel";
  if (reason == "user requested") return "order_canceled";
  if (reason == "amended") return "order_amended";
  if (reason == "unanswered") return "order_unanswered_ended";
  if (reason == "not open at the venue") return "order_not_open";
  return "order_cancel_all";
}

void Engine::cancel_accepted(const std::string& order_id, const std::string& exchange, LateCancel why,
                             const std::string& reason) {
  auto it = exchanges_.find(exchange);
  std::string error;
  bool not_open = false;
  try {
    if (it == exchanges_.end()) throw ValueError("unknown exchange: " + exchange);
    it->second.as_exchange().cancel_order(order_id);
  } catch (const EngineError& e) {
    error = e.fmt();
    not_open = e.not_open;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (not_open && holds_open(order_id, exchange)) {
    // Not open at the venue already (filled, or ended there): it ends as its fills leave it.
    VT_INFO(kTarget, "order accepted and no longer open at its venue: it ends once the venue's fills are booked",
            log::kv("order_id", order_id), log::kv("exchange", exchange), log::kv("venue", error));
    CancelRound round;
    round.venues.not_open[exchange].push_back(order_id);
    poll_not_open(round);
    end_not_open(round);
    // Still listed (its fills could not all be read): it rests nowhere, and the next poll
    // that reads them ends it.
    return;
  }
  if (!error.empty()) {
    switch (why) {
      case LateCancel::KillSwitch:
        VT_ERROR(kTarget, "order accepted after the kill switch was raised is not canceled: it rests at the venue",
                 log::kv("order_id", order_id), log::kv("exchange", exchange), log::kv("error", error));
        break;
      case LateCancel::Covered:
        VT_WARN(kTarget, "order accepted after a cancel covered it is not canceled: it stays open",
                log::kv("order_id", order_id), log::kv("exchange", exchange), log::kv("reason", reason),
                log::kv("error", error));
        break;
      case LateCancel::Ended:
        VT_WARN(kTarget, "order ended while its submission was on its way: its cancel at the venue failed",
                log::kv("order_id", order_id), log::kv("exchange", exchange), log::kv("error", error));
        break;
    }
    return;
  }
  if (why != LateCancel::Ended) {
    JournalCall journal(*this);
    if (orders_.mark_canceled(exchange, order_id, reason)) {
      if (auto o = orders_.get(exchange, order_id)) journal_order(cancel_label(reason), *o);
      follow_order(order_id);
    }
  }
  if (why == LateCancel::KillSwitch)
    VT_WARN(kTarget, "order accepted after the kill switch was raised, canceled at once", log::kv("order_id", order_id),
            log::kv("exchange", exchange));
  else
    VT_INFO(kTarget, "order canceled at the venue as it was accepted: a cancel covered it on its way",
            log::kv("order_id", order_id), log::kv("exchange", exchange), log::kv("reason", reason));
}

void Engine::cancel_all_on_release() {
  VT_WARN(kTarget, "engine shutting down, attempting to cancel all orders");
  // Every venue at once, under one deadline; a venue still hanging a moment after it
  // is cut off by shutting the runtime down (nothing else will use it).
  const auto deadline = venue_deadline(cancel_all_deadline());
  CancelRound round;
  VenueCancels& venues = round.venues;
  note_known(venues, std::nullopt);
  note_unanswered(venues, std::nullopt);
  std::vector<VenueAnswer<VenueSweep>> answers;
  try {
    std::function<void()> overdue;
    if (runtime_) overdue = [rt = runtime_] { rt->shutdown(); };
    // An order another thread's cancel had in flight as the exit began: its answer is
    // never booked, so the venue is asked again.
    answers = cancel_all_concurrently(venues, overdue, true);
  } catch (...) {
  }
  for (const auto& a : answers) {
    const std::string& name = *a.name;
    if (!a.value) {
      venues.failed.insert(name);
      std::vector<std::string> open = open_order_ids_on(name);
      VT_LOG(open.empty() ? log::Level::Warn : log::Level::Error, kTarget,
             "cancel_all failed on engine drop, orders may remain open at the venue", log::kv("exchange", name),
             log::kv("error", a.error), log::kv("order_ids", join_ids(open)));
      continue;
    }
    if (a.value->report.count > 0)
      VT_INFO(kTarget, "canceled orders on engine drop", log::kv("exchange", name),
              log::kv("count", a.value->report.count));
    // Only orders that may still rest at the venue: not one its fills completed (as the
    // engine booked them), whatever its cancel answered, nor one the venue says is not open,
    // nor one its venue said it filled whole or ended (a market or IOC order answered
    // filled, its fills not booked yet).
    const CancelAllReport& report = a.value->report;
    auto rests_nowhere = [&](const std::string& id) {
      const std::optional<FillFloors::Floor> floor = floors_.get(name, id);
      if (!floor) return false;
      if (floor->ended) return true;
      const std::optional<Order> o = orders_.get(name, id);
      return o && floor->filled >= o->size - size_tolerance(o->size);
    };
    std::vector<std::string> resting;
    for (const std::string& id : still_open(name, report.left_open))
      if (std::find(report.not_open.begin(), report.not_open.end(), id) == report.not_open.end() &&
          !rests_nowhere(id))
        resting.push_back(id);
    if (!resting.empty())
      VT_ERROR(kTarget, "orders left open at the venue on engine drop", log::kv("exchange", name),
               log::kv("order_ids", join_ids(std::move(resting))));
    note_report(venues, name, *a.value);
  }
  try {
    JournalCall journal(*this);
    note_unnamed_journal_orders(venues, std::nullopt);
    mark_covered(venues, "cancel_all");
    // The orders a venue says are not open end once its fills are read, within what is
    // left of the cancel's deadline; those whose fills could not be read stay listed (a
    // new engine on the store ends them with its cancel, its fills booked first).
    if (std::chrono::steady_clock::now() < deadline) {
      net::CallDeadline bound(deadline);
      poll_not_open(round);
    }
    end_not_open(round);
  } catch (...) {
  }
  report_unsettled_at_release();
}

}  // namespace vt
