// Orders whose venue never answered: a submission whose request went out and got no
// answer (this run's), or the journal's row of one under its provisional id (an earlier
// run's). Such an order is listed open under that id, which no venue knows as an order
// id, until its venue says what became of it. A venue that looks such orders up by what
// named them when they were sent (Exchange::lookup_unanswered) is asked once no request
// for the order can still reach it (its answer window): found, the order takes the
// venue's id, state and fills; not found, it was never placed. A venue that does not
// reaches it by a cancel by its client id, or by a cancel of its whole market or account
// made once no request for it can still arrive. A cancel that comes before then leaves it
// listed, wanted canceled: what finds it later cancels it.
#include "engine/engine.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "exchanges/live/placement.h"
#include "net/concurrent.h"
#include "net/http.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/numtext.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
constexpr const char* kNotPlaced = "not placed at the venue";
// Fills booked under ids the engine holds no order of, kept for the orders it may find.
constexpr std::size_t kUnheldFillsKept = 10000;
// Look-ups of one call in flight at once.
constexpr std::size_t kConcurrentLookUps = 8;
// The venue ids found this run kept for later look-ups of the same orders (found_as_).
constexpr std::size_t kFoundKept = 10000;

// The contingent order whose child this thread sends (Engine::ExitChild).
thread_local const std::string* t_exit_child = nullptr;
}  // namespace

Engine::ExitChild::ExitChild(const std::string& contingent_id) : outer_(t_exit_child) {
  t_exit_child = &contingent_id;
}

Engine::ExitChild::~ExitChild() { t_exit_child = outer_; }

std::optional<Order> Engine::unanswered_order(const std::string& id) const {
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = unanswered_.find(id);
  if (it == unanswered_.end()) return std::nullopt;
  return it->second.order;
}

std::vector<Order> Engine::unanswered_on(const std::string& exchange, const std::optional<std::string>& market) const {
  std::vector<Order> out;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  for (const auto& [id, e] : unanswered_)
    if (e.order.exchange == exchange && (!market || e.order.market_id == *market)) out.push_back(e.order);
  return out;
}

void Engine::note_unanswered(VenueCancels& venues, const std::optional<std::string>& market,
                             const std::string& reason) {
  venues.asked_at = clock::now_secs();
  venues.reason = reason;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  for (auto& [id, e] : unanswered_) {
    if (market && e.order.market_id != *market) continue;
    venues.unanswered.emplace_back(id, e.order.exchange);
    // Wanted canceled from before the venue calls: a look-up of another call that finds
    // it open after this call's cancels went out cancels it.
    if (!e.wanted) e.wanted = reason;
  }
}

std::optional<std::string> Engine::want_canceled(const std::string& id, const std::string& reason) {
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = unanswered_.find(id);
  if (it == unanswered_.end()) return std::nullopt;
  if (!it->second.wanted) it->second.wanted = reason;
  return it->second.wanted;
}

double Engine::unanswered_quiet_at(const std::string& exchange, double sent, bool earlier_run) const {
  const int64_t window = unanswered_window_ms_.load();
  if (window >= 0) return sent + double(window) / 1000.0;
  std::chrono::milliseconds timeout{30000};
  if (auto it = exchanges_.find(exchange); it != exchanges_.end()) timeout = it->second.as_exchange().request_timeout();
  std::chrono::milliseconds span = timeout + kUnansweredMargin;
  if (earlier_run) span += kSubmitRetryWaits;
  return sent + double(span.count()) / 1000.0;
}

double Engine::unanswered_quiet(const std::string& id) const {
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = unanswered_.find(id);
  if (it == unanswered_.end()) return 0.0;
  const UnansweredEntry& e = it->second;
  return unanswered_quiet_at(e.order.exchange, e.sent, e.earlier_run);
}

double Engine::unanswered_settling(const std::string& id) const {
  const double left = unanswered_quiet(id) - clock::now_secs();
  return left > 0.0 ? left : 0.0;
}

void Engine::set_unanswered_window(std::optional<std::chrono::milliseconds> window) {
  unanswered_window_ms_.store(window ? std::max<int64_t>(0, window->count()) : -1);
}

void Engine::set_lookup_retry(std::optional<std::chrono::milliseconds> first) {
  lookup_retry_ms_.store(first ? std::max<int64_t>(0, first->count()) : -1);
}

std::chrono::milliseconds Engine::lookup_retry_wait(uint32_t failed) const {
  const int64_t set = lookup_retry_ms_.load();
  const std::chrono::milliseconds first = set >= 0 ? std::chrono::milliseconds(set) : kLookUpRetry;
  const std::chrono::milliseconds cap = first * (kLookUpRetryCap / kLookUpRetry);
  std::chrono::milliseconds wait = first;
  for (uint32_t i = 1; i < failed && wait < cap; ++i) wait *= 2;
  return std::min(wait, cap);
}

// ---------------------------------------------------------------------------
// The look-up and what it settles

UnansweredSettlement Engine::ask_unanswered(Exchange& venue, const Order& order,
                                            const std::optional<std::string>& cancel) {
  UnansweredSettlement s;
  s.id = order.id;
  s.exchange = order.exchange;
  s.wanted = cancel;
  // Only a look-up sent once no request for the order can still arrive may conclude that
  // the venue never placed it, and none while the kill switch is up: an order its venue
  // takes later than that (a venue that works through a backlog) is still canceled as soon
  // as a look-up finds it.
  const bool quiet = unanswered_settling(order.id) <= 0.0;
  s.held_by_switch = quiet && risk_->kill_switch_active();
  s.conclusive = quiet && !s.held_by_switch;
  try {
    UnansweredLookup found = venue.lookup_unanswered(order);
    if (found.order_id && !live::usable_order_id(*found.order_id)) {
      // No request of the engine can name it (nor a fill be told apart by it): the venue's
      // word on its state still counts.
      s.unusable_id = found.order_id->empty() ? std::string("\"\"") : net::body_excerpt(*found.order_id);
      found.order_id.reset();
    }
    if (!std::isfinite(found.filled) || found.filled < 0.0) found.filled = 0.0;
    s.found = std::move(found);
  } catch (const EngineError& e) {
    s.error = e.payload();
    s.unseekable = e.unseekable;
    return s;
  } catch (const std::exception& e) {
    s.error = std::string("internal error: ") + e.what();
    return s;
  }
  if (const std::string* venue_id = s.venue_id(); venue_id && *venue_id != order.id) {
    // One venue id names one order: an id the engine holds another order under (open or
    // ended) is that order's, which no cancel of this one may reach.
    s.journalled = journal_names(order.exchange, *venue_id);
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    s.taken = held_elsewhere(order.id, order.exchange, *venue_id, s.journalled);
  }
  if (cancel && s.found->order_id && s.found->open && !s.taken) {
    try {
      venue.cancel_order(*s.found->order_id);
      s.cancel = UnansweredSettlement::Cancel::Canceled;
    } catch (const EngineError& e) {
      s.cancel = e.not_open ? UnansweredSettlement::Cancel::NotOpen : UnansweredSettlement::Cancel::Failed;
      s.cancel_error = e.fmt();
    } catch (const std::exception& e) {
      s.cancel = UnansweredSettlement::Cancel::Failed;
      s.cancel_error = std::string("internal error: ") + e.what();
    }
  }
  return s;
}

bool Engine::held_elsewhere(const std::string& provisional, const std::string& exchange, const std::string& venue_id,
                            bool journalled) const {
  // A venue that names its orders by their client id: the order itself.
  if (venue_id == provisional) return false;
  // Found under it by another call: that order is this one.
  if (auto f = found_as_.find(provisional); f != found_as_.end()) return f->second != venue_id;
  if (journal_order_at(venue_id, &exchange) != journal_orders_.end()) return true;
  if (orders_.rest_of(exchange, venue_id)) return true;
  return journalled;
}

bool Engine::journal_names(const std::string& exchange, const std::string& venue_id) {
  return query_db("order_rows_of", [&](Database& db) { return db.has_order_events(exchange, venue_id); })
      .value_or(false);
}

Engine::EndsByVenue Engine::settle_due_unanswered(const std::function<bool(const UnansweredEntry&)>& pick) {
  return settle_lookups(due_lookups(pick));
}

std::vector<Engine::DueLookUp> Engine::due_lookups(const std::function<bool(const UnansweredEntry&)>& pick) {
  std::vector<DueLookUp> due;
  const double now = clock::now_secs();
  const auto steady = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    for (auto& [id, e] : unanswered_) {
      if (pick && !pick(e)) continue;
      // Another call's look-up of it is on its way: that call settles it.
      if (e.asking) continue;
      auto it = exchanges_.find(e.order.exchange);
      if (it == exchanges_.end() || !it->second.as_exchange().looks_up_unanswered()) continue;
      if (now < unanswered_quiet_at(e.order.exchange, e.sent, e.earlier_run)) continue;
      // A look-up that could not say is made again only after its retry wait.
      if (e.failed_asks > 0 && steady < e.failed_at + lookup_retry_wait(e.failed_asks)) continue;
      e.asking = true;
      // While the kill switch is up every order is wanted canceled: one found open is.
      if (!e.wanted && risk_->kill_switch_active()) e.wanted = "cancel_all";
      due.push_back(DueLookUp{e.order, &it->second.as_exchange(), e.wanted});
    }
  }
  return due;
}

Engine::EndsByVenue Engine::settle_lookups(std::vector<DueLookUp> due) {
  EndsByVenue ends;
  if (due.empty()) return ends;
  // Whatever happens, the look-ups are on their way no more once this returns.
  struct Asked {
    Engine& e;
    const std::vector<DueLookUp>& due;
    ~Asked() {
      std::lock_guard<std::mutex> lk(e.journal_orders_mu_);
      for (const DueLookUp& d : due)
        if (auto it = e.unanswered_.find(d.order.id); it != e.unanswered_.end()) it->second.asking = false;
    }
  } asked{*this, due};
  std::vector<UnansweredSettlement> said(due.size());
  {
    // The call's look-ups end by their budget, whatever their venue's time-out: a venue
    // that hangs costs one call that long, then waits for its retry.
    net::CallDeadline bound(std::chrono::steady_clock::now() + kLookUpCallBudget);
    net::run_concurrently(due.size(), kConcurrentLookUps, [&](std::size_t i) {
      said[i] = ask_unanswered(*due[i].venue, due[i].order, due[i].cancel);
    });
  }
  JournalCall journal(*this);
  for (const UnansweredSettlement& s : said) apply_settlement(s, nullptr, ends);
  return ends;
}

void Engine::add_ends(EndsByVenue ends, uint64_t after) {
  if (ends.empty()) return;
  // Each waits on its venue's line for a complete poll begun after `after`, as a venue's
  // own word on an order it ended does.
  std::lock_guard<std::mutex> lk(transit_mu_);
  for (auto& [venue, list] : ends) {
    FillLine& line = lines_[venue];
    for (OrderEnd& e : list) line.ends.push_back(PendingEnd{std::move(e), after});
  }
}

bool Engine::apply_settlement(const UnansweredSettlement& s, const std::string* reason, EndsByVenue& ends) {
  std::optional<UnansweredEntry> entry;
  bool conflict = false;
  bool first = false;  // the first look-up of it that could not say so (logged above debug once)
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    auto it = unanswered_.find(s.id);
    if (it != unanswered_.end() && it->second.order.exchange == s.exchange) {
      UnansweredEntry& e = it->second;
      const std::string* venue_id = s.venue_id();
      // A venue id the engine holds another order under (open or ended, journalled, or of
      // this run): the venue has not said which order it placed; this one stays unknown
      // (logged below), the other stays as it is. Decided under the lock, so that no
      // cancel finds the order unlisted between.
      conflict = venue_id && (s.taken || held_elsewhere(s.id, s.exchange, *venue_id, s.journalled));
      if (!s.settles() || conflict) {
        if (reason && !e.wanted) e.wanted = *reason;
        // What could not say (no answer, another order's id, an open order no request can
        // name) is asked again only after a wait, longer each time.
        bool* said = !s.found ? &e.asked_in_vain
                     : conflict ? &e.taken_said
                     : !s.unusable_id.empty() ? &e.unusable_said
                                             : nullptr;  // not found yet: a certain answer
        if (said) {
          ++e.failed_asks;
          e.failed_at = std::chrono::steady_clock::now();
          first = !*said;
          *said = true;
        } else if (s.held_by_switch && !s.venue_id()) {
          // Not there while the kill switch is up: wanted canceled by it, and asked again
          // after the first retry wait each time, for as long as the switch stays up.
          if (!e.wanted) e.wanted = "cancel_all";
          e.failed_asks = 1;
          e.failed_at = std::chrono::steady_clock::now();
          first = !e.switch_said;
          e.switch_said = true;
        }
      } else {
        entry = std::move(e);
        unanswered_.erase(it);
        if (venue_id) {
          // Another call's look-up of it that meets this id meets this order.
          if (found_as_.insert_or_assign(s.id, *venue_id).second) found_order_.push_back(s.id);
          while (found_order_.size() > kFoundKept) {
            found_as_.erase(found_order_.front());
            found_order_.pop_front();
          }
        }
      }
    }
  }
  const std::string* venue_id = s.venue_id();
  if (conflict) {
    VT_LOG(first ? log::Level::Error : log::Level::Debug, kTarget,
           "order whose venue never answered found under the id of another order the engine holds: it stays listed, "
           "and the other order as it was",
           log::kv("order_id", s.id), log::kv("exchange", s.exchange), log::kv("venue_id", *venue_id));
    return false;
  }
  if (!entry) {
    if (!s.found) {
      // Said once at warn: a venue that cannot seek it is asked again after a wait.
      VT_LOG(first ? log::Level::Warn : log::Level::Debug, kTarget,
             "order whose venue never answered not looked up: it stays listed", log::kv("order_id", s.id),
             log::kv("exchange", s.exchange), log::kv("error", s.error));
      return false;
    }
    if (!s.unusable_id.empty() && s.found->open) {
      VT_LOG(first ? log::Level::Warn : log::Level::Debug, kTarget,
             "order whose venue never answered found open under an id the engine cannot use: it stays listed until "
             "its venue ends it",
             log::kv("order_id", s.id), log::kv("exchange", s.exchange), log::kv("venue_id", s.unusable_id));
      return false;
    }
    if (!venue_id) {
      if (s.held_by_switch && s.unusable_id.empty())
        VT_LOG(first ? log::Level::Warn : log::Level::Debug, kTarget,
               "order whose venue never answered not found while the kill switch is up: it stays listed, is asked "
               "for again and is canceled once its venue shows it",
               log::kv("order_id", s.id), log::kv("exchange", s.exchange));
      else if (!s.conclusive && s.unusable_id.empty())
        VT_INFO(kTarget, "order whose venue never answered not found yet: it stays listed while its request may still "
                         "reach the venue",
                log::kv("order_id", s.id), log::kv("exchange", s.exchange),
                log::kv("seconds_left", unanswered_settling(s.id)));
      return false;
    }
    // Settled meanwhile by another call: what this call's cancel did there still counts.
    if (s.cancel == UnansweredSettlement::Cancel::Canceled)
      return end_found(*venue_id, s.exchange, reason ? *reason : s.wanted.value_or("user requested"));
    if (s.cancel == UnansweredSettlement::Cancel::NotOpen)
      ends[s.exchange].push_back(OrderEnd{*venue_id, "not open at the venue"});
    return false;
  }

  // Settled: the hold on its duplicate fingerprint goes (found, it is an order the venue
  // holds under its id; never placed, an identical order may go out now).
  const Order& o = entry->order;
  const uint64_t fingerprint = order_fingerprint(o.market_id, o.side, o.order_side, o.size, o.price);
  if (o.order_type != OrderType::Market) risk_->release_fingerprint(fingerprint);
  if (s.ended_unusable()) {
    end_unusable(*entry, s);
    return false;
  }
  if (!venue_id) {
    risk_->forget_fingerprint(fingerprint);
    std::optional<Order> ended;
    if (orders_.mark_rejected(o.exchange, o.id, kNotPlaced)) ended = orders_.get(o.exchange, o.id);
    if (!ended) {
      ended = o;
      ended->status = OrderStatus::Rejected;
      ended->status_reason = kNotPlaced;
    }
    journal_order("order_not_placed", *ended);
    VT_INFO(kTarget, "order whose venue never answered was not placed at the venue", log::kv("order_id", o.id),
            log::kv("exchange", o.exchange), log::kv("market", o.market_id));
    // A contingent order of its own size fired with it (it ended triggered on this child,
    // so as not to send it twice): nothing went out, so it waits for its trigger again.
    // An exit whose child this was waits already, and fires again at its next check.
    if (entry->exit_of)
      if (std::optional<ContingentOrder> c = contingent_.get(*entry->exit_of);
          c && c->triggered && c->child_order_id == o.id) {
        contingent_.abort_trigger(*entry->exit_of);
        VT_INFO(kTarget, "contingent order waits again: its order was not placed at the venue",
                log::kv("contingent", *entry->exit_of), log::kv("order_id", o.id), log::kv("market", o.market_id));
      }
    follow_order(o.id);
    return false;
  }

  const UnansweredLookup& found = *s.found;
  take_found(*entry, *venue_id, found);
  // What the venue says it filled holds its end until that much is booked.
  state_filled(s.exchange, *venue_id, found.filled, !found.open);
  // An exit's child the venue holds (or filled) is that exit's: it fired.
  if (entry->exit_of) {
    const bool filled = found.filled > 0.0 || orders_.rest_of(o.exchange, *venue_id).value_or(std::make_pair(0.0, 0.0)).first <
                                                  o.size - size_tolerance(o.size);
    if (found.open || filled) exit_fired_with(*entry->exit_of, *venue_id, o.market_id);
    // A contingent order of its own size ended triggered on this child: it names it now by
    // the venue's id.
    if (std::optional<ContingentOrder> c = contingent_.get(*entry->exit_of);
        c && c->triggered && c->child_order_id == o.id)
      contingent_.complete_trigger(*entry->exit_of, *venue_id);
  }
  if (!found.open) {
    // Filled there: its fills end it (Filled) as they are booked. Ended otherwise: it ends
    // with the venue's reason once they are.
    if (found.reason != "filled")
      ends[s.exchange].push_back(OrderEnd{*venue_id, found.reason.empty() ? std::string("not open at the venue")
                                                                          : found.reason});
    return false;
  }
  // The cancel that asked (this call's, the look-up's), else one that wanted it since.
  std::optional<std::string> wanted = reason ? std::optional<std::string>(*reason) : s.wanted;
  if (!wanted) wanted = entry->wanted;
  switch (s.cancel) {
    case UnansweredSettlement::Cancel::Canceled: return end_found(*venue_id, s.exchange, wanted.value_or("user requested"));
    case UnansweredSettlement::Cancel::NotOpen:
      ends[s.exchange].push_back(OrderEnd{*venue_id, "not open at the venue"});
      return false;
    case UnansweredSettlement::Cancel::Failed:
      VT_WARN(kTarget, "order found at its venue is not canceled: it stays open", log::kv("order_id", *venue_id),
              log::kv("exchange", s.exchange), log::kv("error", s.cancel_error));
      return false;
    case UnansweredSettlement::Cancel::NotAsked: break;
  }
  if (!wanted) return false;
  // A cancel wanted it while its venue had not placed it yet (or while this look-up was
  // on its way): it is canceled now.
  std::optional<EngineError> refused;
  {
    interrupt::Blocking others_run;
    try {
      exchanges_.at(s.exchange).as_exchange().cancel_order(*venue_id);
    } catch (const EngineError& e) {
      refused = e;
    }
  }
  if (!refused) return end_found(*venue_id, s.exchange, *wanted);
  if (refused->not_open) {
    ends[s.exchange].push_back(OrderEnd{*venue_id, "not open at the venue"});
    return false;
  }
  VT_WARN(kTarget, "order found at its venue is not canceled: it stays open", log::kv("order_id", *venue_id),
          log::kv("exchange", s.exchange), log::kv("reason", *wanted), log::kv("error", refused->fmt()));
  return false;
}

void Engine::take_found(const UnansweredEntry& entry, const std::string& venue_id, const UnansweredLookup& found) {
  const Order& o = entry.order;
  // What earlier runs journalled under the venue's id is this order's too (the store holds
  // every fill the engine booked; those of this run are kept apart until taken).
  double earlier = 0.0;
  if (entry.earlier_run && db_)
    earlier = query_db("fills_of_found_order", [&](Database& db) {
                return db.order_filled_before(o.exchange, venue_id, started_at_);
              }).value_or(0.0);
  std::optional<Order> row;
  {
    // Under found_mu_, which the fill road takes for a fill whose order it does not hold:
    // each fill under the venue's id is this order's once, before or after this step.
    std::lock_guard<std::mutex> lk(found_mu_);
    const double unheld = take_unheld_fills(o.exchange, venue_id);
    if (!entry.earlier_run && orders_.rekey(o.id, venue_id)) {
      if (auto held = orders_.get_mut(o.exchange, venue_id)) held->status_reason.reset();
      if (unheld > 0.0) orders_.record_fill(o.exchange, venue_id, unheld);
      row = orders_.get(o.exchange, venue_id);
    } else {
      Order taken = o;
      taken.id = venue_id;
      taken.status = OrderStatus::Submitted;
      taken.status_reason.reset();
      if (earlier + unheld > 0.0) add_fill(taken, earlier + unheld);
      if (taken.is_open()) {
        std::lock_guard<std::mutex> jl(journal_orders_mu_);
        put_journal_order(taken);
      }
      row = std::move(taken);
    }
  }
  if (row) journal_order("order_found", *row, o.id);
  VT_INFO(kTarget, "order whose venue never answered found at its venue", log::kv("order_id", venue_id),
          log::kv("provisional_id", o.id), log::kv("exchange", o.exchange), log::kv("market", o.market_id),
          log::kv("open", found.open), log::kv("venue_filled", found.filled),
          log::kv("filled", row ? row->filled_size : 0.0));
  // A bracket waiting on it as its entry follows it under the venue's id.
  if (contingent_.is_entry(o.id)) contingent_.replace_entry(o.id, venue_id, 0.0);
  follow_order(venue_id);
}

void Engine::end_unusable(const UnansweredEntry& entry, const UnansweredSettlement& s) {
  const Order& o = entry.order;
  const UnansweredLookup& found = *s.found;
  if (o.order_type != OrderType::Market)
    risk_->forget_fingerprint(order_fingerprint(o.market_id, o.side, o.order_side, o.size, o.price));
  // Its fills name the venue's id, which no request of the engine can name: its record
  // ends as the venue says, with what the venue says it filled.
  const bool filled = found.reason == "filled";
  auto end = [&](Order& x) {
    const double stated = std::min(found.filled, x.size);
    if (filled) {
      x.filled_size = x.size;
      x.remaining_size = 0.0;
      x.status = OrderStatus::Filled;
      x.status_reason.reset();
      return;
    }
    if (stated > x.filled_size) {
      x.filled_size = stated;
      x.remaining_size = std::max(x.size - stated, 0.0);
    }
    x.status = OrderStatus::Canceled;
    x.status_reason = found.reason.empty() ? std::string("not open at the venue") : found.reason;
  };
  std::optional<Order> row;
  if (OrderManager::MutRef held = orders_.get_mut(o.exchange, o.id); held && held->is_open()) {
    end(*held);
    row = *held;
  } else if (!held) {
    Order taken = o;
    end(taken);
    row = std::move(taken);
  }
  if (!row) return;  // ended meanwhile by another call
  journal_order("order_ended_at_venue", *row);
  VT_WARN(kTarget, "order whose venue never answered ended at its venue under an id the engine cannot use",
          log::kv("order_id", o.id), log::kv("exchange", o.exchange), log::kv("market", o.market_id),
          log::kv("venue_id", s.unusable_id), log::disp("status", name(row->status)),
          log::kv("filled", row->filled_size));
  // An exit whose child this was fired with it when the venue filled some of it (it waits
  // again for what is left unfilled); a contingent order of its own size ended triggered
  // on it already.
  if (entry.exit_of && row->filled_size > 0.0) exit_fired_with(*entry.exit_of, o.id, o.market_id);
  follow_order(o.id);
}

void Engine::exit_fired_with(const std::string& exit_id, const std::string& child, const std::string& market_id) {
  if (!contingent_.begin_trigger(exit_id)) return;
  contingent_.complete_trigger(exit_id, child);
  if (auto partner = contingent_.partner(exit_id))
    if (contingent_.cancel(*partner))
      VT_DEBUG(kTarget, "OCO partner canceled", log::kv("contingent", exit_id), log::kv("partner", *partner));
  VT_INFO(kTarget, "contingent order triggered", log::kv("contingent", exit_id), log::kv("child", child),
          log::kv("market", market_id));
}

bool Engine::end_found(const std::string& venue_id, const std::string& exchange, const std::string& reason) {
  if (orders_.mark_canceled(exchange, venue_id, reason)) {
    if (std::optional<Order> o = orders_.get(exchange, venue_id)) {
      if (o->order_type != OrderType::Market)
        risk_->forget_fingerprint(order_fingerprint(o->market_id, o->side, o->order_side, o->size, o->price));
      journal_order(cancel_label(reason), *o);
    }
    follow_order(venue_id);
    return true;
  }
  return end_journal_order(venue_id, reason, &exchange);
}

void Engine::book_order_fill(const Fill& f) {
  std::optional<Order> row;
  bool mine = false;
  {
    // Under found_mu_, as take_found: a fill under an id is its order's once, whether the
    // order is found before or after it.
    std::lock_guard<std::mutex> lk(found_mu_);
    if (orders_.record_fill(f.exchange, f.order_id, f.size)) {
      mine = true;
      if (has_persistence()) row = orders_.get(f.exchange, f.order_id);
    } else if (std::optional<Order> o = record_journal_order_fill(f)) {
      row = std::move(*o);
    } else {
      const std::string key = OrderManager::key(f.exchange, f.order_id);
      auto [it, added] = unheld_fills_.try_emplace(key, UnheldFills{0.0, ++unheld_seq_});
      it->second.size += f.size;
      if (added) {
        unheld_order_.emplace_back(key, it->second.seq);
        // The oldest go; a queued key taken since (or taken and booked again, a newer
        // entry) is passed over.
        while (unheld_fills_.size() > kUnheldFillsKept || unheld_order_.size() > 2 * kUnheldFillsKept) {
          const auto& [oldest, seq] = unheld_order_.front();
          if (auto o = unheld_fills_.find(oldest); o != unheld_fills_.end() && o->second.seq == seq)
            unheld_fills_.erase(o);
          unheld_order_.pop_front();
        }
      }
    }
  }
  if (row) journal_order("order_fill", mine ? fill_row(std::move(*row)) : *row);
  if (mine) follow_order(f.order_id);
}

double Engine::take_unheld_fills(const std::string& exchange, const std::string& venue_id) {
  auto it = unheld_fills_.find(OrderManager::key(exchange, venue_id));
  if (it == unheld_fills_.end()) return 0.0;
  const double sum = it->second.size;
  unheld_fills_.erase(it);  // its key leaves the order queue when it comes up there
  return sum;
}

// ---------------------------------------------------------------------------
// cancel() of a provisional id

Engine::UnansweredAnswer Engine::cancel_unanswered_at_venue(const Order& order) {
  const std::string what = order.id + " is the provisional id of an order whose venue never answered (" +
                           order.exchange + ", market " + order.market_id + ")";
  auto it = exchanges_.find(order.exchange);
  if (it == exchanges_.end())
    throw EngineError::order(what + ": the engine holds no " + order.exchange + " connector (add_exchange)");
  Exchange& venue = it->second.as_exchange();
  // As a cancel by the venue's id: the whole of it (the look-up, the cancel of what it
  // finds, a poll of the venue's fills) ends within the venue's request time-out.
  UnansweredAnswer answer;
  answer.until = venue_deadline(venue.request_timeout());
  net::CallDeadline bound(*answer.until);
  if (venue.looks_up_unanswered()) {
    // The reason of a cancel that wanted it before (the kill switch's, for one on its way
    // then) stays.
    answer.settled = ask_unanswered(venue, order, want_canceled(order.id, "user requested").value_or("user requested"));
    const UnansweredSettlement& s = *answer.settled;
    // Found ended there, or not open to its cancel: it ends as its venue's fills leave it.
    if (s.venue_id() && (!s.found->open || s.cancel == UnansweredSettlement::Cancel::NotOpen))
      answer.polled.emplace(poll_venues({order.exchange}));
    return answer;
  }
  switch (venue.unanswered_reach()) {
    case UnansweredReach::Gone: answer.by_client_id = UnansweredCancel::NotOpen; return answer;
    case UnansweredReach::ClientId: {
      const UnansweredCancel found = venue.cancel_unanswered(order);
      // No open order of that client id, yet: a request for it may still reach the venue
      // and place it. The row stays until none can.
      if (found == UnansweredCancel::NotOpen)
        if (const double wait = unanswered_settling(order.id); wait > 0.0)
          throw EngineError::order(what + ": " + order.exchange +
                                   " holds no open order of it yet, but its request may still reach the venue: ask "
                                   "again in " + num::fixed(std::ceil(wait), 0) + " s (cancel(\"" + order.id +
                                   "\")), once no request for it can arrive");
      answer.by_client_id = found;
      return answer;
    }
    case UnansweredReach::Market:
      throw EngineError::order(what + ": " + order.exchange + " finds no order by it; cancel_market(\"" +
                               order.market_id + "\") reaches it at its venue (README, Recovery)");
    case UnansweredReach::Account: break;
  }
  throw EngineError::order(what + ": " + order.exchange +
                           " finds no order by it; cancel_all() reaches it at its venue (README, Recovery)");
}

void Engine::finish_unanswered(const std::string& id, UnansweredAnswer answer) {
  std::optional<net::CallDeadline> bound;  // as finish_cancel's
  if (answer.until) bound.emplace(*answer.until);
  JournalCall journal(*this);
  const std::string answer_market = unanswered_order(id).value_or(Order{}).market_id;
  if (answer.by_client_id) {
    end_unanswered(id, *answer.by_client_id == UnansweredCancel::Canceled ? "user requested" : "unanswered", nullptr);
    return;
  }
  if (!answer.settled) return;
  const UnansweredSettlement& s = *answer.settled;
  const std::string reason = s.wanted.value_or("user requested");
  EndsByVenue ends;
  apply_settlement(s, &reason, ends);
  std::optional<std::string> short_of;
  if (answer.polled || !ends.empty()) {
    if (answer.polled) short_of = answer.polled->shortfall();
    book_and_end(answer.polled ? std::move(*answer.polled) : PolledFills(), std::move(ends));
  }
  const std::string what = id + " is the provisional id of an order whose venue never answered (" + s.exchange +
                           ", market " + answer_market + ")";
  if (!s.found) {
    // What reaches it at its venue meanwhile (an earlier run's order that the connector
    // cannot seek, a venue that cannot be asked).
    std::string reach;
    if (auto it = exchanges_.find(s.exchange); it != exchanges_.end()) {
      const UnansweredReach how = it->second.as_exchange().unanswered_reach();
      if (how == UnansweredReach::Market) reach = "; cancel_market(\"" + answer_market + "\") reaches it at its venue";
      else if (how == UnansweredReach::Account) reach = "; cancel_all() reaches it at its venue";
    }
    throw EngineError::exchange(s.error + " (" + what + ": it stays listed, and is canceled once found" + reach + ")");
  }
  if (!s.unusable_id.empty()) {
    if (s.ended_unusable()) return;  // ended there: ended so here
    throw EngineError::exchange(what + ": " + s.exchange + " holds it open under an id the engine cannot use (" +
                                s.unusable_id + "); it stays listed until its venue ends it");
  }
  const std::string* venue_id = s.venue_id();
  if (venue_id && unanswered_order(id))
    throw EngineError::exchange(what + ": " + s.exchange + " answered its look-up with order id " + *venue_id +
                                ", which another order of the engine holds: nothing was canceled, and it stays "
                                "listed until its venue says which order it placed");
  if (!venue_id) {
    if (s.conclusive) return;  // never placed: ended Rejected
    if (s.held_by_switch)
      throw EngineError::order(what + ": " + s.exchange +
                               " holds no order of it, but the kill switch is up: it stays listed, and is canceled "
                               "once a look-up (poll_fills, sync_positions, a cancel) finds it at its venue");
    const double wait = unanswered_settling(id);
    throw EngineError::order(what + ": " + s.exchange +
                             " holds no open order of it yet, but its request may still reach the venue: ask again in " +
                             num::fixed(std::ceil(wait), 0) + " s (cancel(\"" + id +
                             "\")), once no request for it can arrive; a poll_fills or cancel after that cancels it "
                             "if it landed");
  }
  if (s.found->open && s.cancel == UnansweredSettlement::Cancel::Failed)
    throw EngineError::exchange(s.cancel_error + " (" + what + ": found as order " + *venue_id + ", open there)");
  if (short_of && holds_open(*venue_id, s.exchange))
    throw EngineError::exchange(what + ": found as order " + *venue_id + ", which " + s.exchange +
                                " holds open no longer; its fills could not all be read: " + *short_of +
                                "; it ends with the next poll_fills that reads them");
}

bool Engine::end_unanswered(const std::string& id, const std::string& reason, const std::string* exchange) {
  std::optional<Order> ended;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    auto it = unanswered_.find(id);
    if (it == unanswered_.end() || (exchange && it->second.order.exchange != *exchange)) return false;
    ended = std::move(it->second.order);
    unanswered_.erase(it);
  }
  // Its duplicate fingerprint is held no longer: an identical order may go out now.
  const uint64_t fingerprint =
      order_fingerprint(ended->market_id, ended->side, ended->order_side, ended->size, ended->price);
  if (ended->order_type != OrderType::Market) risk_->release_fingerprint(fingerprint);
  // This run's is in the engine's orders too: it ends there, and the journal follows.
  if (orders_.mark_canceled(ended->exchange, id, reason)) {
    if (std::optional<Order> o = orders_.get(ended->exchange, id)) {
      risk_->forget_fingerprint(fingerprint);
      ended = std::move(*o);
    }
  } else {
    ended->status = OrderStatus::Canceled;
    ended->status_reason = reason;
  }
  journal_order(cancel_label(reason), *ended);
  VT_INFO(kTarget, "order whose venue never answered ended", log::kv("order_id", id),
          log::kv("exchange", ended->exchange), log::kv("market", ended->market_id), log::kv("reason", reason));
  follow_order(id);
  return true;
}

// ---------------------------------------------------------------------------
// The cancels across orders

void Engine::sweep_unanswered(Exchange& venue, const VenueCancels& venues, VenueSweep& sweep) {
  std::vector<Order> mine;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    for (const auto& [id, exchange] : venues.unanswered) {
      if (exchange != venue.name()) continue;
      if (auto it = unanswered_.find(id); it != unanswered_.end()) mine.push_back(it->second.order);
    }
  }
  if (mine.empty()) return;
  if (venue.looks_up_unanswered()) {
    // Each is looked up, and canceled by its venue id where it rests (a cancel wants it).
    sweep.settled.resize(mine.size());
    net::run_concurrently(mine.size(), kConcurrentLookUps,
                          [&](std::size_t i) { sweep.settled[i] = ask_unanswered(venue, mine[i], venues.reason); });
    return;
  }
  if (venue.unanswered_reach() != UnansweredReach::ClientId) return;
  for (const Order& o : mine) {
    try {
      sweep.unanswered.emplace_back(o.id, venue.cancel_unanswered(o));
    } catch (const std::exception& e) {
      VT_WARN(kTarget, "order whose venue never answered not reached: it stays listed", log::kv("order_id", o.id),
              log::kv("exchange", o.exchange), log::kv("market", o.market_id), log::kv("error", e.what()));
    }
  }
}

uint64_t Engine::end_reached_unanswered(VenueCancels& venues, const std::string& reason) {
  uint64_t ended = 0;
  // The orders a venue said something certain of, and those it cannot seek at all.
  std::unordered_set<std::string> decided, unseekable;
  for (const UnansweredSettlement& s : venues.settled) {
    if (s.found) decided.insert(s.id);
    if (s.unseekable) unseekable.insert(s.id);
    if (apply_settlement(s, &reason, venues.ended)) ++ended;
  }
  // Whether no request for the order could still arrive when the venue calls began.
  auto quiet_then = [&](const std::string& id) { return unanswered_quiet(id) <= venues.asked_at; };
  for (const auto& [id, how] : venues.unanswered_found) {
    decided.insert(id);
    // Not found by its client id while a request for it may still reach the venue: it
    // stays listed.
    if (how == UnansweredCancel::NotOpen && !quiet_then(id)) {
      VT_INFO(kTarget, "order whose venue never answered not found yet: it stays listed while its request may "
                       "still reach the venue",
              log::kv("order_id", id), log::kv("seconds_left", unanswered_settling(id)));
      want_canceled(id, reason);
      continue;
    }
    if (end_unanswered(id, how == UnansweredCancel::Canceled ? reason : "unanswered", nullptr) &&
        how == UnansweredCancel::Canceled)
      ++ended;
  }
  // A venue whose own cancel reached every order of the account (or market) and refused
  // none canceled those it held: the ones known before its call end, once no request for
  // them could still arrive when it began (one that could may land after the cancel).
  for (const auto& [id, exchange] : venues.unanswered) {
    if (decided.count(id)) continue;
    if (!venues.whole.count(exchange) || venues.failed.count(exchange)) continue;
    // On a venue that looks such orders up, only its look-up says what became of one (one
    // it cannot seek at all aside): the cancel reached it if it rested, but it may have
    // filled first. It stays New (logged above when its look-up could not say) until a
    // look-up settles it.
    if (auto v = exchanges_.find(exchange);
        v != exchanges_.end() && v->second.as_exchange().looks_up_unanswered() && !unseekable.count(id))
      continue;
    if (!quiet_then(id)) {
      if (want_canceled(id, reason))
        VT_INFO(kTarget, "order whose venue never answered stays listed: its venue's cancel of every order came "
                         "before it could land there; it is canceled once found",
                log::kv("order_id", id), log::kv("exchange", exchange),
                log::kv("seconds_left", unanswered_settling(id)));
      continue;
    }
    if (end_unanswered(id, reason, &exchange)) ++ended;
  }
  return ended;
}

void Engine::keep_unanswered(Order order, const std::string& error, bool cancel_now) {
  // Its last request left before now at the latest; its duplicate fingerprint is held
  // until its row ends (an identical order now could be a second one at the venue).
  const double sent = clock::now_secs();
  if (order.order_type != OrderType::Market)
    risk_->hold_fingerprint(order_fingerprint(order.market_id, order.side, order.order_side, order.size, order.price));
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    UnansweredEntry e{order, sent, false, std::nullopt, std::nullopt};
    if (t_exit_child) e.exit_of = *t_exit_child;
    if (cancel_now) e.wanted = "cancel_all";
    unanswered_.insert_or_assign(order.id, std::move(e));
  }
  VT_WARN(kTarget, "order outcome unknown: listed open under its provisional id until its venue says what became of it",
          log::kv("order_id", order.id), log::kv("exchange", order.exchange), log::kv("market", order.market_id),
          log::kv("error", error));
  if (!cancel_now) return;
  // The engine no longer wants it (a kill switch stopped waiting for it, a cancel covered
  // it on its way): its venue is asked at once.
  try {
    finish_unanswered(order.id, cancel_unanswered_at_venue(order));
  } catch (const std::exception& e) {
    VT_WARN(kTarget, "order outcome unknown, and its cancel did not reach it: it stays listed, canceled once found",
            log::kv("order_id", order.id), log::kv("exchange", order.exchange), log::kv("error", e.what()));
  }
}

void Engine::settle_exit_children(const std::string& market_id) {
  settle_and_book([&](const UnansweredEntry& e) { return e.exit_of && e.order.market_id == market_id; });
}

void Engine::settle_and_book(const std::function<bool(const UnansweredEntry&)>& pick) {
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    if (std::none_of(unanswered_.begin(), unanswered_.end(), [&](const auto& kv) { return !pick || pick(kv.second); }))
      return;
  }
  // The look-ups and the poll wait on venues: other threads run meanwhile.
  interrupt::Blocking others_run;
  JournalCall journal(*this);
  EndsByVenue ends = settle_due_unanswered(pick);
  if (ends.empty()) return;
  std::vector<std::string> venues;
  for (const auto& [venue, list] : ends) venues.push_back(venue);
  book_and_end(poll_venues(venues), std::move(ends));
}

void Engine::report_unsettled_at_release() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    for (const auto& [id, e] : unanswered_) ids.push_back(id);
  }
  if (ids.empty()) return;
  // The process ends here: a request of them may still land at its venue. With a store
  // the journal keeps each New under its provisional id, and the next engine on it looks
  // it up once its window has passed (or reaches it as its venue does).
  VT_ERROR(kTarget,
           db_ ? "orders whose venue never answered may still land at their venue after the release: their journal "
                 "rows stay New for the next engine on the store to settle"
               : "orders whose venue never answered may still land at their venue after the release, and no store "
                 "keeps them: look them up at the venue by their client id",
           log::kv("order_ids", join_ids(std::move(ids))));
}

}  // namespace vt
