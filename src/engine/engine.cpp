#include "engine/engine.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "exchanges/live/fill_history.h"
#include "net/concurrent.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/line_budget.h"
#include "util/log.h"
#include "util/numtext.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
constexpr size_t kRecentFills = 1000;
constexpr size_t kSeenMax = 50000;
constexpr size_t kSeenEvict = 10000;
// How long past the cancel-all deadline the release waits before it shuts the
// runtime down under whatever still hangs.
constexpr std::chrono::milliseconds kReleaseGrace{1000};
std::atomic<int64_t> g_cancel_all_deadline_ms{0};  // 0: kCancelAllDeadline

// The ids in order, comma-separated (for log fields).
std::string join_ids(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

// The highest number n among ids of the form prefix + n in a journal column.
uint64_t max_id_number(Database& db, const char* table, const char* column, const std::string& prefix) {
  auto stmt = db.prepare(std::string("SELECT ") + column + " FROM " + table + " WHERE substr(" + column +
                         ", 1, ?1) = ?2");
  sqlite3_bind_int64(stmt.get(), 1, int64_t(prefix.size()));
  sqlite3_bind_text(stmt.get(), 2, prefix.data(), int(prefix.size()), SQLITE_TRANSIENT);
  uint64_t best = 0;
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    if (!t) continue;
    std::string rest(t + prefix.size());
    if (rest.empty() || rest.size() > 19 || rest.find_first_not_of("0123456789") != std::string::npos) continue;
    best = std::max<uint64_t>(best, std::stoull(rest));
  }
  return best;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and shutdown

Engine::Engine(const EngineConfig& c) : start_time_(std::chrono::steady_clock::now()), started_at_(clock::now_secs()) {
  if (!(c.paper_partial_fill_ratio > 0.0 && c.paper_partial_fill_ratio <= 1.0))
    throw ValueError("paper_partial_fill_ratio must be in (0.0, 1.0], got " + num::display(c.paper_partial_fill_ratio));
  RiskConfig rc = c.risk_config ? *c.risk_config : RiskConfig{};
  build_primary(c);
  if (c.db_path && !c.db_path->empty()) {
    store_wanted_ = true;
    // One engine per store; a damaged store does not open. The engine's store waits
    // let other Python threads run (every wait for db_mu_ does too: lock_store).
    OpenOptions options;
    options.exclusive = true;
    options.verify = true;
    options.yield_while_busy = true;
    try {
      db_ = Database::open(*c.db_path, options);
    } catch (const std::exception& e) {
      VT_ERROR(kTarget, "failed to open database, running without persistence", log::kv("path", *c.db_path),
               log::kv("error", e.what()));
    }
  }
  risk_ = std::make_unique<RiskManager>(rc);
  positions_ = std::make_shared<PositionTracker>();
  if (db_) {
    resume_simulated_numbering();
    load_journal_orders();
  }
  for (auto& [name, b] : exchanges_) {
    if (!b.is_live()) continue;
    recall_journal_orders(name, b.as_exchange());
    resume_fill_history(name, b.as_exchange());
  }
}

void Engine::recall_journal_orders(const std::string& name, Exchange& exchange) {
  std::vector<Order> mine;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    for (const auto& [id, o] : journal_orders_)
      if (o.exchange == name) mine.push_back(o);
  }
  if (!mine.empty()) exchange.recall_orders(mine);
}

// A restarted engine on the same store resumes each live venue's fill history where
// the store's knowledge ends, so the executions made while no engine ran are reported
// (the fill road drops those it has journalled already). When the store cannot say
// where that is (it did not open, or its read failed), the history starts at the
// engine's start less the grace, never at the beginning of the venue's history: what
// the venue lists from before then may be in a journal this engine cannot read.
void Engine::resume_fill_history(const std::string& name, Exchange& exchange) {
  if (!store_wanted_) return;
  std::optional<std::optional<double>> start;
  if (db_) {
    const std::string run = db_->run_id();
    start = query_db("fill_history_start", [&](Database& db) { return db.fill_history_start(name, run); });
  }
  if (!start) {
    const double mark = started_at_ - live::kFillHistoryGraceSecs;
    exchange.start_fill_history(mark);
    VT_WARN(kTarget, "fill history starts at the engine's start: the store cannot say where it resumes",
            log::kv("exchange", name), log::kv("since", mark));
    return;
  }
  if (!*start) return;
  // A journalled fill stamped ahead of the local clock does not carry the mark past it.
  const double mark = live::clamp_to_clock(**start) - live::kFillHistoryGraceSecs;
  exchange.resume_fill_history(mark);
  VT_INFO(kTarget, "fill history resumes from the store", log::kv("exchange", name), log::kv("since", mark));
}

void Engine::load_journal_orders() {
  auto open = query_db("latest_open_orders", [](Database& db) { return db.latest_open_orders(); });
  if (!open) return;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  for (Order& o : *open) {
    // An order whose venue never answered is listed under its provisional id, which no
    // venue knows: no fill names it, and it is no id to hand a connector (recall_orders)
    // or to send a venue's cancel. db_open_orders() lists it (status New) with its market.
    if (o.status == OrderStatus::New) continue;
    journal_orders_.insert_or_assign(o.id, std::move(o));
  }
}

void Engine::build_primary(const EngineConfig& c) {
  const std::string& t = c.exchange_type;
  double maker = c.paper_maker_fee_rate ? *c.paper_maker_fee_rate : c.paper_fee_rate;
  double taker = c.paper_taker_fee_rate ? *c.paper_taker_fee_rate : c.paper_fee_rate;
  ExchangeBackend b;
  if (auto kind = live_kind(t)) {
    try {
      runtime_ = net::Runtime::create(2);
    } catch (const std::exception& e) {
      throw RuntimeError(std::string("failed to create runtime: ") + e.what());
    }
    b.kind = *kind;
    b.exchange = build_live_connector(*kind, c.connector, runtime_);
  } else if (t == "book_sim") {
    FillModel fm;
    std::string m = c.fill_model ? *c.fill_model : "deterministic";
    if (m == "probabilistic") fm = FillModel::probabilistic(c.fill_lambda, c.fill_queue_position);
    else if (m == "glft") fm = FillModel::glft(c.fill_intensity, c.fill_kappa);
    else if (m != "deterministic")
      VT_WARN(kTarget, "unknown fill_model, using deterministic fills", log::kv("fill_model", m),
              log::kv("valid", "deterministic, probabilistic, glft"));
    b.kind = ExchangeBackend::Kind::BookSim;
    b.exchange = std::make_unique<BookSim>(fm, c.latency_ticks, c.rng_seed ? *c.rng_seed : 12345, maker, taker,
                                           c.impact_temporary_bps, c.impact_permanent_fraction);
  } else {
    // Matching is exact: "Kalshi" is not "kalshi". The paper exchange stands in, said once.
    if (t != "paper")
      VT_WARN(kTarget, "unknown exchange_type, using the paper exchange", log::kv("exchange_type", t),
              log::kv("valid", exchange_type_names()));
    b.kind = ExchangeBackend::Kind::Paper;
    b.exchange = std::make_unique<PaperExchange>(maker, taker, c.paper_partial_fill_ratio);
  }
  primary_exchange_ = b.exchange->name();
  exchanges_.emplace(primary_exchange_, std::move(b));
}

// A restarted engine on the same store continues the simulated venues' numbering
// after the highest ids already journalled, so its new fills are neither dropped
// as duplicates nor ignored by the journal.
void Engine::resume_simulated_numbering() {
  for (auto& [name, b] : exchanges_)
    if (SimulatedExchange* sim = b.simulated()) resume_numbering_of(*sim);
}

void Engine::resume_numbering_of(SimulatedExchange& sim) {
  auto next = query_db("resume_numbering", [&](Database& db) {
    return std::make_pair(max_id_number(db, "order_events", "order_id", sim.order_prefix()) + 1,
                          max_id_number(db, "fills", "fill_id", sim.fill_prefix()) + 1);
  });
  if (next) sim.resume_numbering(next->first, next->second);
}

std::chrono::milliseconds cancel_all_deadline() {
  int64_t ms = g_cancel_all_deadline_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kCancelAllDeadline;
}

void set_cancel_all_deadline(std::chrono::milliseconds deadline) {
  g_cancel_all_deadline_ms.store(std::max<int64_t>(0, deadline.count()));
}

Engine::~Engine() {
  shut_down();
  // The connectors go first (each closes its connections), then the runtime, which
  // stops its workers when the last handle goes.
  exchanges_.clear();
  if (runtime_) runtime_->shutdown();
  runtime_.reset();
}

void Engine::shut_down() {
  std::call_once(shut_down_, [this] {
    std::unique_lock<std::timed_mutex> lk;
    if (db_) {
      try {
        lk = lock_store();
      } catch (const StoreError& e) {
        // Only at interpreter exit, when something held the store's lock beyond the
        // store's own wait: the store steps are skipped, the venues are still asked.
        if (!positions_->snapshot_positions().empty())
          VT_ERROR(kTarget, "database operation failed", log::kv("op", "shutdown_snapshot"),
                   log::kv("error", e.what()));
        VT_ERROR(kTarget, "database operation failed", log::kv("op", "shutdown_end_run"), log::kv("error", e.what()));
      }
    }
    if (lk.owns_lock()) {
      // The last try for rows that wait, with the store's full wait.
      if (!flush_journal_locked(true)) {
        std::vector<std::string> fills, orders;
        for (const JournalRow& r : unwritten_) {
          if (auto* f = std::get_if<Fill>(&r.row)) fills.push_back(f->fill_id);
          else orders.push_back(std::get<Order>(r.row).id);
        }
        std::sort(orders.begin(), orders.end());
        orders.erase(std::unique(orders.begin(), orders.end()), orders.end());
        VT_ERROR(kTarget, "journal rows never written: the store refused them until the engine's release",
                 log::kv("rows", static_cast<uint64_t>(unwritten_.size())), log::kv("fill_ids", join_ids(fills)),
                 log::kv("order_ids", join_ids(orders)));
      }
      // Copied under the lock that books fills: the snapshot holds exactly the fills
      // the journal holds up to its watermark.
      const auto snapshot = positions_->snapshot_positions();
      if (!snapshot.empty()) save_snapshot_locked("shutdown_snapshot", snapshot);
      with_db_locked("shutdown_end_run", [&](Database& db) { db.end_strategy_run(); });
      lk.unlock();
    }
    VT_WARN(kTarget, "engine shutting down, attempting to cancel all orders");
    // Every venue at once, under one deadline; a venue still hanging a moment after it
    // is cut off by shutting the runtime down (nothing else will use it).
    VenueCancels venues;
    for (const Order& o : orders_.open_orders()) venues.known.emplace_back(o.id, o.exchange);
    std::vector<VenueAnswer<CancelAllReport>> answers;
    try {
      std::function<void()> overdue;
      if (runtime_) overdue = [rt = runtime_] { rt->shutdown(); };
      answers = cancel_all_concurrently(overdue);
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
      if (a.value->count > 0)
        VT_INFO(kTarget, "canceled orders on engine drop", log::kv("exchange", name), log::kv("count", a.value->count));
      if (!a.value->left_open.empty())
        VT_ERROR(kTarget, "orders left open at the venue on engine drop", log::kv("exchange", name),
                 log::kv("order_ids", join_ids(a.value->left_open)));
      note_report(venues, name, *a.value);
    }
    try {
      mark_covered(venues, "cancel_all");
    } catch (...) {
    }
    if (feed_manager_) feed_manager_->stop_all();
  });
}

// ---------------------------------------------------------------------------
// Adding connectors

std::shared_ptr<net::Runtime> Engine::exchange_runtime() {
  if (!runtime_) {
    try {
      runtime_ = net::Runtime::create(2);
    } catch (const std::exception& e) {
      throw RuntimeError(std::string("failed to create the asynchronous runtime: ") + e.what());
    }
  }
  return runtime_;
}

std::string Engine::add_exchange(const std::string& t, const AddExchangeArgs& a) {
  auto kind = live_kind(t);
  if (!kind && t != "paper") throw ValueError("unknown exchange type: " + t);
  if (!kind && !(a.paper_partial_fill_ratio > 0.0 && a.paper_partial_fill_ratio <= 1.0))
    throw ValueError("paper_partial_fill_ratio must be in (0.0, 1.0], got " + num::display(a.paper_partial_fill_ratio));
  const std::string name = kind ? kind_name(*kind) : "paper";
  if (exchanges_.count(name)) throw ValueError(name + " exchange already registered");
  ExchangeBackend b;
  if (kind) {
    auto rt = exchange_runtime();
    b.kind = *kind;
    b.exchange = build_live_connector(*kind, a.connector, std::move(rt));
  } else {
    double maker = a.paper_maker_fee_rate ? *a.paper_maker_fee_rate : a.paper_fee_rate;
    double taker = a.paper_taker_fee_rate ? *a.paper_taker_fee_rate : a.paper_fee_rate;
    b.kind = ExchangeBackend::Kind::Paper;
    b.exchange = std::make_unique<PaperExchange>(maker, taker, a.paper_partial_fill_ratio);
  }
  SimulatedExchange* sim = b.simulated();
  if (b.is_live()) {
    recall_journal_orders(name, b.as_exchange());
    resume_fill_history(name, b.as_exchange());
  }
  exchanges_.emplace(name, std::move(b));
  // A paper venue added on a store that holds ids of an earlier run numbers after them.
  if (sim) resume_numbering_of(*sim);
  VT_INFO(kTarget, "added secondary exchange: " + name);
  return name;
}

void Engine::attach_connector(ExchangeBackend::Kind kind, std::unique_ptr<Exchange> exchange) {
  std::string name = exchange->name();
  if (exchanges_.count(name)) throw ValueError(name + " exchange already registered");
  ExchangeBackend b;
  b.kind = kind;
  b.exchange = std::move(exchange);
  exchanges_.emplace(name, std::move(b));
}

// ---------------------------------------------------------------------------
// Database guard

void Engine::with_db(const char* op, const std::function<void(Database&)>& action) {
  if (!db_) return;
  std::unique_lock<std::timed_mutex> lk;
  try {
    lk = lock_store();
  } catch (const StoreError& e) {
    VT_ERROR(kTarget, "database operation failed", log::kv("op", op), log::kv("error", e.what()));
    return;
  }
  with_db_locked(op, action);
}

void Engine::with_db_locked(const char* op, const std::function<void(Database&)>& action) {
  if (db_poisoned_) VT_ERROR(kTarget, "database lock poisoned, recovering", log::kv("op", op));
  try {
    // Only order rows commit without a flush (flush_journal_locked): every other write
    // waits for the disk as it always has.
    db_->set_commit_flush(CommitFlush::Disk);
    action(*db_);
  } catch (const std::exception& e) {
    VT_ERROR(kTarget, "database operation failed", log::kv("op", op), log::kv("error", e.what()));
  }
}

std::unique_lock<std::timed_mutex> Engine::lock_store() {
  std::unique_lock<std::timed_mutex> lk(db_mu_, std::try_to_lock);
  if (lk.owns_lock()) return lk;
  interrupt::Blocking others_run;
  if (!interrupt::on_exit_thread()) {
    lk.lock();
    return lk;
  }
  // No thread keeps the lock while it waits for the interpreter at exit (py/bind.h); what
  // held it beyond a statement's own wait would hold it for good, and the exit goes on.
  if (!lk.try_lock_for(kStoreBusyBudget))
    throw StoreError(SQLITE_BUSY, "the store's lock was not free within " + std::to_string(kStoreBusyBudget.count()) +
                                      " ms at interpreter exit");
  return lk;
}

std::unique_lock<std::timed_mutex> Engine::lock_books() noexcept {
  if (!db_) return {};
  try {
    return lock_store();
  } catch (const std::exception&) {
    // Only the exit thread gives up on the lock (something held it beyond the store's
    // own wait): the books change without it, and the rows go through the journal's
    // usual road, which reports that the store could not take them.
    return {};
  }
}

void Engine::write_call_rows_locked() noexcept {
  std::vector<JournalRow> rows;
  if (JournalCall* c = open_journal_call()) rows.swap(c->rows_);
  write_journal_locked(rows);
}

void Engine::save_snapshot_locked(const char* op, const std::vector<Position>& snapshot) {
  if (!unwritten_.empty()) {
    VT_WARN(kTarget, "position snapshot not written: journal rows wait for the store", log::kv("op", op),
            log::kv("rows", static_cast<uint64_t>(unwritten_.size())));
    return;
  }
  with_db_locked(op, [&](Database& db) { db.save_position_snapshot(snapshot); });
}

// ---------------------------------------------------------------------------
// Submission

std::pair<std::string, const ExchangeBackend*> Engine::resolve_exchange(const std::optional<std::string>& name) const {
  std::string n = name ? *name : primary_exchange_;
  auto it = exchanges_.find(n);
  if (it == exchanges_.end()) throw ValueError("unknown exchange: " + n);
  return {n, &it->second};
}

void Engine::check_size_for(const std::string& exchange, double size) const {
  auto it = exchanges_.find(exchange);
  if (it != exchanges_.end()) it->second.check_size(size);
}

void Engine::refuse_orders_at_exit() {
  if (interrupt::exit_begun()) throw interrupt::Interrupted(interrupt::Reason::Exit);
}

Engine::SubmitPass Engine::pass_submit_gate() {
  std::lock_guard<std::mutex> lk(gate_mu_);
  // The switch is raised under this lock: an order either passed before it (and the
  // switch waits for it) or meets it here.
  if (risk_->kill_switch_active()) {
    std::optional<std::string> reason = risk_->kill_switch_reason();
    throw EngineError::risk(RiskViolation::kill_switch(reason ? *reason : "unknown"));
  }
  const uint64_t ticket = next_ticket_++;
  in_flight_.push_back(InFlight{ticket, std::this_thread::get_id(), false});
  return SubmitPass(this, ticket);
}

bool Engine::SubmitPass::leave() noexcept {
  if (!engine_) return false;
  Engine& e = *engine_;
  engine_ = nullptr;
  bool orphaned = false;
  {
    std::lock_guard<std::mutex> lk(e.gate_mu_);
    auto it = std::find_if(e.in_flight_.begin(), e.in_flight_.end(),
                           [&](const InFlight& f) { return f.ticket == ticket_; });
    if (it != e.in_flight_.end()) {
      orphaned = it->orphaned;
      e.in_flight_.erase(it);
    }
  }
  e.gate_cv_.notify_all();
  return orphaned;
}

void Engine::set_kill_switch_wait(std::chrono::milliseconds wait) {
  kill_switch_wait_ms_.store(std::max<int64_t>(0, wait.count()));
}

void Engine::await_orders_in_flight() {
  const int64_t ms = kill_switch_wait_ms_.load();
  const auto deadline =
      std::chrono::steady_clock::now() + (ms > 0 ? std::chrono::milliseconds(ms) : kKillSwitchWait);
  // Orders of this thread (a switch raised from inside one of its own submissions) are
  // not waited for: they would wait for this very call.
  const std::thread::id me = std::this_thread::get_id();
  interrupt::Wait waiting;
  std::unique_lock<std::mutex> lk(gate_mu_);
  auto others = [&] {
    return std::any_of(in_flight_.begin(), in_flight_.end(),
                       [&](const InFlight& f) { return f.thread != me && !f.orphaned; });
  };
  bool said = false;
  while (others()) {
    if (!said) {
      VT_INFO(kTarget, "kill switch waits for orders on their way to a venue",
              log::kv("count", uint64_t(in_flight_.size())));
      said = true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    gate_cv_.wait_until(lk, std::min(now + interrupt::kSlice, deadline));
    if (!others()) break;
    lk.unlock();  // the check may run the embedding's handlers: no lock held
    const interrupt::Reason why = waiting.check();
    lk.lock();
    if (why != interrupt::Reason::None) break;
  }
  uint64_t left = 0;
  for (InFlight& f : in_flight_) {
    if (f.orphaned) continue;
    f.orphaned = true;
    ++left;
  }
  if (left > 0)
    VT_WARN(kTarget, "kill switch cancels without waiting for orders still on their way: each is canceled once accepted",
            log::kv("count", left));
}

const char* Engine::cancel_label(const std::string& reason) {
  if (reason == "cancel_market") return "order_cancel_market";
  if (reason == "lifecycle_expiry") return "order_lifecycle_cancel";
  if (reason == "user requested") return "order_canceled";
  if (reason == "amended") return "order_amended";
  return "order_cancel_all";
}

void Engine::cancel_accepted(const std::string& order_id, const std::string& exchange, LateCancel why,
                             const std::string& reason) {
  auto it = exchanges_.find(exchange);
  std::string error;
  try {
    if (it == exchanges_.end()) throw ValueError("unknown exchange: " + exchange);
    it->second.as_exchange().cancel_order(order_id);
  } catch (const EngineError& e) {
    error = e.fmt();
  } catch (const std::exception& e) {
    error = e.what();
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
    if (orders_.mark_canceled(order_id, reason)) {
      if (auto o = orders_.get(order_id)) journal_order(cancel_label(reason), *o);
      follow_bracket_entry(order_id);
    }
  }
  if (why == LateCancel::KillSwitch)
    VT_WARN(kTarget, "order accepted after the kill switch was raised, canceled at once", log::kv("order_id", order_id),
            log::kv("exchange", exchange));
  else
    VT_INFO(kTarget, "order canceled at the venue as it was accepted: a cancel covered it on its way",
            log::kv("order_id", order_id), log::kv("exchange", exchange), log::kv("reason", reason));
}

std::string Engine::submit_request(const OrderRequest& req, const std::string& exchange) {
  refuse_orders_at_exit();
  JournalCall journal(*this);
  auto it = exchanges_.find(exchange);
  if (it == exchanges_.end()) throw ValueError("unknown exchange: " + exchange);
  const ExchangeBackend& backend = it->second;
  backend.check_size(req.size);

  auto [position, notional] = positions_->market_size_and_notional(req.market_id);
  notional = netted_notional(notional);

  if (auto v = risk_->check_order(req, position, notional)) {
    std::string reason = v->fmt();
    VT_DEBUG(kTarget, "risk rejection", log::kv("market", req.market_id), log::kv("exchange", exchange),
             log::disp("side", name(req.order_side)), log::kv("reason", reason));
    throw EngineError::risk(*v);
  }

  const auto& limit = risk_->config().max_position_per_event;
  auto ev = limit ? market_events_.find(req.market_id) : market_events_.end();
  if (ev != market_events_.end()) {
    auto em = event_markets_.find(ev->second);
    if (em != event_markets_.end()) {
      double current = 0.0;
      for (auto& m : em->second) current += positions_->market_size(m);
      double projected =
          req.order_side == OrderSide::Sell ? std::max(current - req.size, 0.0) : current + req.size;
      if (projected > *limit) {
        auto v = RiskViolation::event_limit(projected, *limit);
        VT_DEBUG(kTarget, "event risk rejection", log::kv("market", req.market_id), log::kv("event", ev->second),
                 log::kv("reason", v.fmt()));
        throw EngineError::risk(v);
      }
    }
  }

  // Right before the venue call: no order passes once the kill switch is on.
  std::optional<SubmitPass> pass;
  try {
    pass.emplace(pass_submit_gate());
  } catch (const EngineError& e) {
    if (req.order_type != OrderType::Market) risk_->forget_fingerprint(req.fingerprint());
    VT_DEBUG(kTarget, "risk rejection", log::kv("market", req.market_id), log::kv("exchange", exchange),
             log::disp("side", name(req.order_side)), log::kv("reason", e.payload()));
    throw;
  }

  Order provisional = Order::from_request(req, exchange);
  const std::string uuid = provisional.id;
  // With a store, the order is journalled before its request leaves: a process killed
  // at any instant leaves every order its venues may hold listed.
  std::optional<Order> sent;
  if (db_) {
    sent = provisional;
    journal_sending(*sent);
  }
  orders_.insert_provisional(std::move(provisional));

  // From here until the re-key, a fill for the venue's id may be processed on
  // another thread; the order manager keeps it for the re-key of this call.
  OrderManager::VenueCall call(orders_, &uuid);

  std::string venue_id;
  try {
    venue_id = backend.as_exchange().submit_order(req);
  } catch (const EngineError& e) {
    std::string text = e.fmt();
    // The order never went out: an identical one may be sent again at once (to
    // another venue, or to this one later), so its duplicate fingerprint goes.
    if (req.order_type != OrderType::Market) risk_->forget_fingerprint(req.fingerprint());
    orders_.mark_rejected(uuid, text);
    if (auto o = orders_.get(uuid)) journal_order("order_rejected", *o);
    VT_WARN(kTarget, "order rejected by exchange", log::kv("market", req.market_id), log::kv("exchange", exchange),
            log::kv("error", text));
    throw;
  }
  const OrderManager::RekeyNote note = rekey_journalled(uuid, venue_id, call.rekeyed(), sent ? &*sent : nullptr);
  VT_INFO(kTarget, "order submitted", log::kv("order_id", venue_id), log::kv("market", req.market_id),
          log::kv("exchange", exchange), log::disp("side", name(req.order_side)), log::kv("price", req.price),
          log::kv("size", req.size));
  settle_accepted(venue_id, exchange, note, pass->leave());
  return venue_id;
}

void Engine::settle_accepted(const std::string& order_id, const std::string& exchange,
                             const OrderManager::RekeyNote& note, bool orphaned) {
  if (note.cancel)
    cancel_accepted(order_id, exchange, orphaned ? LateCancel::KillSwitch : LateCancel::Covered, *note.cancel);
  else if (note.finished && !note.by_venue)
    cancel_accepted(order_id, exchange, LateCancel::Ended, {});
  else if (orphaned && !note.finished)
    cancel_accepted(order_id, exchange, LateCancel::KillSwitch, "cancel_all");
}

// The portfolio notional reduced by the hedges that the netting pairs represent.
double Engine::netted_notional(double notional) const {
  if (netting_pairs_.empty()) return notional;
  double reduction = 0.0;
  for (auto& [a, b] : netting_pairs_) {
    double sa = positions_->market_size(a), sb = positions_->market_size(b);
    double hedged = std::min(sa, sb);
    if (!(hedged > 0.0)) continue;
    double pa = positions_->market_avg_entry_price(a), pb = positions_->market_avg_entry_price(b);
    double pair_price = (pa > 0.0 && pb > 0.0) ? (pa + pb) * 0.5 : pa > 0.0 ? pa : pb > 0.0 ? pb : 0.5;
    reduction += hedged * pair_price;
  }
  double out = notional - reduction;
  return out >= 0.0 ? out : 0.0;
}

std::string Engine::submit_order(const OrderRequest& request, const std::optional<std::string>& exchange) {
  return submit_request(request, exchange ? *exchange : primary_exchange_);
}

std::string Engine::submit_market_order(const std::string& market_id, Side side, OrderSide order_side, double size,
                                        std::optional<std::string> token_id, bool neg_risk,
                                        const std::optional<std::string>& exchange) {
  OrderRequest r;
  r.market_id = market_id;
  r.token_id = std::move(token_id);
  r.size = size;
  r.price = 0.0;
  r.order_side = order_side;
  r.order_type = OrderType::Market;
  r.post_only = false;
  r.neg_risk = neg_risk;
  r.side = side;
  r.time_in_force = TimeInForce::FOK;
  return submit_request(r, exchange ? *exchange : primary_exchange_);
}

std::vector<std::string> Engine::submit_quotes(const std::string& market_id, const std::vector<Quote>& quotes,
                                               Side side, std::optional<std::string> token_id, bool neg_risk,
                                               const std::optional<std::string>& exchange) {
  const std::string ex = exchange ? *exchange : primary_exchange_;
  for (const Quote& q : quotes) check_size_for(ex, q.size);  // all or none
  std::vector<std::string> ids;
  for (const Quote& q : quotes) {
    for (int leg = 0; leg < 2; ++leg) {
      OrderRequest r;
      r.market_id = market_id;
      r.token_id = token_id;
      r.size = q.size;
      r.price = leg == 0 ? q.bid : q.ask;
      r.order_side = leg == 0 ? OrderSide::Buy : OrderSide::Sell;
      r.order_type = OrderType::Limit;
      r.post_only = true;
      r.neg_risk = neg_risk;
      r.side = side;
      r.time_in_force = TimeInForce::GTC;
      ids.push_back(submit_request(r, ex));
    }
  }
  return ids;
}

// ---------------------------------------------------------------------------
// Fills

bool Engine::mark_seen(const std::string& fill_id) {
  // Caller holds seen_mu_ and seen_order_mu_.
  if (seen_fill_ids_.count(fill_id)) return false;
  seen_fill_order_.push_back(fill_id);
  seen_fill_ids_.insert(seen_fill_order_.back());
  return true;
}

void Engine::trim_seen() {
  // Caller holds seen_mu_ and seen_order_mu_.
  if (seen_fill_ids_.size() <= kSeenMax) return;
  for (size_t i = 0; i < kSeenEvict && !seen_fill_order_.empty(); ++i) {
    seen_fill_ids_.erase(seen_fill_order_.front());
    seen_fill_order_.pop_front();
  }
}

Engine::PolledFills Engine::collect_live_fills() {
  // Every venue is polled at once, so a slow one costs its own time-out only; the
  // batches keep the map's order.
  auto live = connector_list(true);
  PolledFills out(*this);
  out.batches_.resize(live.size());
  out.unbooked_.resize(live.size());
  std::vector<uint64_t> polls;
  for (const auto& [name, exchange] : live) polls.push_back(begin_poll(*name));
  net::run_concurrently(live.size(), live.size(), [&](size_t i) {
    out.batches_[i] = take_fills(*live[i].first, *live[i].second, polls[i], out.unbooked_[i]);
  });
  return out;
}

Engine::PolledFills::~PolledFills() {
  if (!engine_) return;
  for (const auto& ids : unbooked_) engine_->mark_booked(ids);
}

uint64_t Engine::begin_poll(const std::string& exchange) {
  std::lock_guard<std::mutex> lk(transit_mu_);
  polls_in_progress_[exchange].push_back(++last_poll_);
  return last_poll_;
}

uint64_t Engine::last_poll_begun() {
  std::lock_guard<std::mutex> lk(transit_mu_);
  return last_poll_;
}

std::vector<Fill> Engine::take_fills(const std::string& name, Exchange& exchange, uint64_t poll,
                                     std::vector<std::string>& unbooked) {
  std::vector<Fill> batch;
  try {
    batch = exchange.poll_fills();
  } catch (...) {
    end_poll(name, poll, {});
    throw;
  }
  unbooked = end_poll(name, poll, batch);
  return batch;
}

std::vector<std::string> Engine::end_poll(const std::string& exchange, uint64_t poll, const std::vector<Fill>& batch) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const Fill& f : batch) ids.push_back(f.order_id);
  {
    // The batch waits to be booked from the same step as its poll ends: an amendment
    // waiting for the polls sees it one way or the other.
    std::lock_guard<std::mutex> lk(transit_mu_);
    for (const std::string& id : ids) ++unbooked_fills_[id];
    auto it = polls_in_progress_.find(exchange);
    if (it != polls_in_progress_.end()) {
      auto& polls = it->second;
      polls.erase(std::remove(polls.begin(), polls.end(), poll), polls.end());
      if (polls.empty()) polls_in_progress_.erase(it);
    }
  }
  transit_cv_.notify_all();
  return ids;
}

void Engine::mark_booked(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    for (const std::string& id : ids) {
      auto it = unbooked_fills_.find(id);
      if (it != unbooked_fills_.end() && --it->second == 0) unbooked_fills_.erase(it);
    }
  }
  transit_cv_.notify_all();
}

void Engine::await_booked_fills(const std::string& exchange, uint64_t mark, const std::string& order_id) {
  auto pending = [&] {
    if (unbooked_fills_.count(order_id)) return true;
    auto it = polls_in_progress_.find(exchange);
    return it != polls_in_progress_.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](uint64_t poll) { return poll <= mark; });
  };
  {
    std::lock_guard<std::mutex> lk(transit_mu_);
    if (!pending()) return;
  }
  // A poll's thread may need the interpreter lock to end its wait (its signal check),
  // and to book what it took: it is given up meanwhile. Only polls begun before the
  // mark are waited for, so the wait ends however often other threads poll.
  interrupt::Blocking others_run;
  interrupt::Wait waiting;
  std::unique_lock<std::mutex> lk(transit_mu_);
  while (pending()) {
    transit_cv_.wait_for(lk, interrupt::kSlice);
    if (!pending()) break;
    lk.unlock();  // the check may run the embedding's handlers: no lock held
    const interrupt::Reason why = waiting.check();
    lk.lock();
    if (why != interrupt::Reason::None) throw interrupt::Interrupted(why);
  }
}

uint32_t Engine::poll_and_book(const std::string& name, Exchange& exchange) {
  PolledFills one(*this);
  one.unbooked_.emplace_back();
  one.batches_.push_back(take_fills(name, exchange, begin_poll(name), one.unbooked_.back()));
  return process_fill_batches(std::move(one));
}

std::vector<std::pair<const std::string*, Exchange*>> Engine::connector_list(bool live_only) const {
  std::vector<std::pair<const std::string*, Exchange*>> out;
  for (auto& [name, b] : exchanges_)
    if (!live_only || b.is_live()) out.emplace_back(&name, b.exchange.get());
  return out;
}

uint32_t Engine::poll_fills() { return process_fill_batches(collect_live_fills()); }

uint32_t Engine::process_fill_batches(PolledFills polled) {
  JournalCall journal(*this);
  uint32_t total = 0;
  for (size_t i = 0; i < polled.batches_.size(); ++i) {
    total += process_exchange_fills(std::move(polled.batches_[i]));
    mark_booked(polled.unbooked_[i]);
    polled.unbooked_[i].clear();
  }
  return total;
}

void Engine::drop_journalled(std::vector<Fill>& fills, bool simulated_too, bool store_locked) {
  if (!db_ || fills.empty()) return;
  // The simulated venues number their fills after the journal's (a restarted engine
  // resumes their numbering): only the others' can be journalled already.
  std::vector<char> journalled(fills.size(), 0);
  std::vector<size_t> asked;
  for (size_t i = 0; i < fills.size(); ++i) {
    auto venue = exchanges_.find(fills[i].exchange);
    if (simulated_too || venue == exchanges_.end() || venue->second.is_live()) asked.push_back(i);
  }
  if (asked.empty()) return;
  auto look_up = [&](Database& db) {
    for (size_t i : asked) journalled[i] = db.has_fill(fills[i].fill_id) ? 1 : 0;
  };
  if (store_locked) with_db_locked("journalled_fills", look_up);
  else with_db("journalled_fills", look_up);
  size_t kept = 0;
  for (size_t i = 0; i < fills.size(); ++i) {
    if (journalled[i]) {
      VT_DEBUG(kTarget, "journalled fill skipped", log::kv("fill_id", fills[i].fill_id),
               log::kv("exchange", fills[i].exchange));
      continue;
    }
    if (kept != i) fills[kept] = std::move(fills[i]);
    ++kept;
  }
  fills.resize(kept);
}

std::optional<OrderManager::FillTerms> Engine::order_terms(const Fill& f) const {
  if (auto terms = orders_.fill_terms(f.order_id, f.market_id, f.side)) return terms;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = journal_orders_.find(f.order_id);
  if (it == journal_orders_.end()) return std::nullopt;
  return OrderManager::FillTerms::of(it->second, f.market_id, f.side);
}

std::optional<ExchangeBackend::Kind> Engine::venue_kind(const std::string& exchange) const {
  auto it = exchanges_.find(exchange);
  if (it != exchanges_.end()) return it->second.kind;
  if (auto kind = live_kind(exchange)) return kind;
  if (exchange == "paper") return ExchangeBackend::Kind::Paper;
  if (exchange == "book_sim") return ExchangeBackend::Kind::BookSim;
  return std::nullopt;
}

namespace {
ExchangeBackend backend_of(std::optional<ExchangeBackend::Kind> kind) {
  ExchangeBackend b;
  if (kind) b.kind = *kind;
  return b;
}
}  // namespace

namespace {
// Why a size is beyond the plausible bound of its venue, or null.
const char* size_beyond_bounds(double size, bool prediction_market) {
  if (prediction_market && !(std::fabs(size) < kMaxPredictionFillSize))
    return "size is beyond a prediction market's plausible bound";
  if (!(std::fabs(size) < kMaxSize)) return "size is beyond the plausible bound";
  return nullptr;
}
}  // namespace

const char* Engine::beyond_bounds(const Fill& f) const {
  if (!std::isfinite(f.size) || !std::isfinite(f.price) || !std::isfinite(f.multiplier)) return nullptr;
  const double notional = std::fabs(f.size * f.price * f.multiplier);
  if (!(notional < kMaxFillNotional)) return "notional is beyond the plausible bound";
  if (const char* why = size_beyond_bounds(f.size, backend_of(venue_kind(f.exchange)).is_prediction_market()))
    return why;
  // A fee (or a rebate) larger than what changed hands, less a unit of slack for
  // minimum charges on small fills, is no venue's fee.
  if (std::isfinite(f.fee) && std::fabs(f.fee) > notional + 1.0) return "fee is beyond the fill's notional";
  return nullptr;
}

const char* Engine::beyond_bounds(const Position& p) const {
  // A connector reads a size or entry price the venue sent but that is no number as NaN.
  if (!std::isfinite(p.size)) return "size is not a finite number";
  if (!std::isfinite(p.avg_entry_price)) return "entry price is not a finite number";
  if (!std::isfinite(p.multiplier) || !std::isfinite(p.realized_pnl) || !std::isfinite(p.unrealized_pnl))
    return "a number is not finite";
  if (!(std::fabs(p.size * p.avg_entry_price * p.multiplier) < kMaxFillNotional))
    return "notional is beyond the plausible bound";
  if (!(std::fabs(p.realized_pnl) < kMaxFillNotional) || !(std::fabs(p.unrealized_pnl) < kMaxFillNotional))
    return "profit or loss is beyond the plausible bound";
  return size_beyond_bounds(p.size, backend_of(venue_kind(p.exchange)).is_prediction_market());
}

bool Engine::admit_fill(Fill& f, log::LineBudget& lines) {
  const char* reason = nullptr;
  const std::optional<ExchangeBackend::Kind> kind = venue_kind(f.exchange);
  const ExchangeBackend venue = backend_of(kind);
  const double max_price = kind ? venue.max_fill_price() : std::numeric_limits<double>::infinity();
  if (venue.is_prediction_market() && f.side == Side::Long) reason = "the venue states no outcome and direction";
  else if (!std::isfinite(f.size) || !(f.size > 0.0)) reason = "size is not a finite number above 0";
  else if (!std::isfinite(f.price) || !(f.price > 0.0)) reason = "price is not a finite number above 0";
  else if (f.price > max_price) reason = "price is beyond the venue's range";
  else if (!std::isfinite(f.fee)) reason = "fee is not finite";
  else if (!std::isfinite(f.multiplier) || !(f.multiplier > 0.0)) reason = "multiplier is not a finite number above 0";
  else if (!std::isfinite(f.price * f.size * f.multiplier)) reason = "notional is not finite";
  else reason = beyond_bounds(f);
  if (!reason) {
    if (auto terms = order_terms(f)) {
      // A limit order fills at its limit or better. The check holds only where the fill
      // and the order name the same instrument and direction (a venue may report a
      // match against the order on the complementary outcome), and not on an amended
      // order (a fill made before the amendment reached the venue has the old limit).
      if (terms->order_type == OrderType::Limit && !terms->amended && terms->same_instrument &&
          terms->order_side == f.order_side) {
        const double tolerance = venue.limit_tolerance(terms->price);
        if (f.order_side == OrderSide::Buy ? f.price > terms->price + tolerance : f.price < terms->price - tolerance)
          reason = "price is worse than its order's limit";
      }
      const double remaining = terms->remaining, size = terms->size;
      if (!reason && f.size > remaining + size_tolerance(size)) {
        if (remaining <= kEpsilon) {
          reason = "the order has nothing left to fill";
        } else {
          VT_WARN(kTarget, "fill beyond its order's size applied up to it", log::kv("fill_id", f.fill_id),
                  log::kv("exchange", f.exchange), log::kv("order_id", f.order_id), log::kv("size", f.size),
                  log::kv("applied", remaining));
          f.size = remaining;
        }
      }
    }
  }
  if (!reason) return true;
  const uint64_t refused = refused_fills_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!lines.take()) return false;
  VT_WARN(kTarget, "fill refused", log::kv("fill_id", f.fill_id), log::kv("exchange", f.exchange),
          log::kv("order_id", f.order_id), log::kv("reason", reason), log::kv("price", f.price),
          log::kv("size", f.size), log::kv("refused", refused));
  return false;
}

std::optional<Order> Engine::record_journal_order_fill(const Fill& f) {
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  auto it = journal_orders_.find(f.order_id);
  if (it == journal_orders_.end()) return std::nullopt;
  Order& o = it->second;
  add_fill(o, f.size);
  Order copy = o;
  if (!o.is_open()) journal_orders_.erase(it);
  return copy;
}

uint32_t Engine::process_exchange_fills(std::vector<Fill> batch) {
  if (batch.empty()) return 0;
  JournalCall journal(*this);
  std::vector<Fill> fresh;
  fresh.reserve(batch.size());
  {
    std::lock_guard<std::mutex> lk(seen_mu_);
    std::lock_guard<std::mutex> lk2(seen_order_mu_);
    for (auto& f : batch) {
      if (!mark_seen(f.fill_id)) {
        VT_DEBUG(kTarget, "duplicate fill skipped in engine", log::kv("fill_id", f.fill_id));
        continue;
      }
      fresh.push_back(std::move(f));
    }
    trim_seen();
  }
  if (fresh.empty()) return 0;
  // From the journal look-up to the hand-over of the rows: one cut (lock_books).
  auto books = lock_books();
  drop_journalled(fresh, false, books.owns_lock());
  std::vector<Fill> applied;
  applied.reserve(fresh.size());
  // A venue may list many fills the checks refuse: past the first few, the batch's
  // refusals are logged as one line.
  log::LineBudget refusals(log::kItemLinesPerBatch);
  std::string held_venue;  // the batch is one connector's
  for (auto& f : fresh) {
    if (!admit_fill(f, refusals)) {
      if (refusals.held() == 1) held_venue = f.exchange;
      continue;
    }
    VT_INFO(kTarget, "fill processed", log::kv("fill_id", f.fill_id), log::kv("order_id", f.order_id),
            log::kv("market", f.market_id), log::kv("exchange", f.exchange), log::disp("side", name(f.order_side)),
            log::kv("price", f.price), log::kv("size", f.size));
    journal_fill("insert_fill", f);
    positions_->apply_fill(f);
    if (orders_.record_fill(f.order_id, f.size)) {
      if (has_persistence())
        if (auto o = orders_.get(f.order_id)) journal_order("order_fill", *o);
      follow_bracket_entry(f.order_id);
    } else if (has_persistence()) {
      if (auto o = record_journal_order_fill(f)) journal_order("order_fill", *o);
    }
    applied.push_back(std::move(f));
  }
  if (refusals.held())
    VT_WARN(kTarget, "more fills refused", log::kv("exchange", held_venue),
            log::kv("count", uint64_t(refusals.held())), log::kv("refused", refused_fills_.load(std::memory_order_relaxed)));
  if (books.owns_lock()) {
    write_call_rows_locked();
    books.unlock();
  }
  const auto count = static_cast<uint32_t>(applied.size());
  push_recent_fills(std::move(applied));
  return count;
}

void Engine::process_fill(const Fill& given) {
  {
    std::lock_guard<std::mutex> lk(seen_mu_);
    if (seen_fill_ids_.count(given.fill_id)) return;
    std::lock_guard<std::mutex> lk2(seen_order_mu_);
    mark_seen(given.fill_id);
    trim_seen();
  }
  std::vector<Fill> one{given};
  JournalCall journal(*this);
  {
    auto books = lock_books();  // one cut, as in process_exchange_fills
    drop_journalled(one, true, books.owns_lock());  // a fill handed in may carry any id
    log::LineBudget lines(1);
    if (one.empty() || !admit_fill(one.front(), lines)) return;
    const Fill& fill = one.front();
    if (!orders_.rest_of(fill.order_id))
      VT_WARN(kTarget, "Processing fill for order not in OrderManager - may be from exchange",
              log::kv("order_id", fill.order_id));
    journal_fill("insert_fill", fill);
    positions_->apply_fill(fill);
    orders_.record_fill(fill.order_id, fill.size);
    follow_bracket_entry(fill.order_id);
    if (books.owns_lock()) write_call_rows_locked();
  }
  push_recent_fills(std::move(one));
}

void Engine::push_recent_fills(const std::vector<Fill>& fills) {
  std::lock_guard<std::mutex> lk(recent_mu_);
  for (auto& f : fills) recent_fills_.push_back(f);
  while (recent_fills_.size() > kRecentFills) recent_fills_.pop_front();
}

void Engine::push_recent_fills(std::vector<Fill>&& fills) {
  std::lock_guard<std::mutex> lk(recent_mu_);
  for (auto& f : fills) recent_fills_.push_back(std::move(f));
  while (recent_fills_.size() > kRecentFills) recent_fills_.pop_front();
}

std::vector<Fill> Engine::recent_fills() const {
  std::lock_guard<std::mutex> lk(recent_mu_);
  return std::vector<Fill>(recent_fills_.begin(), recent_fills_.end());
}

// ---------------------------------------------------------------------------
// Cancellation

void Engine::cancel_by_id(const std::string& order_id) {
  cancel_at_venue(order_id, venue_for_cancel(order_id));
  finish_cancel(order_id);
}

std::string Engine::venue_for_cancel(const std::string& order_id) const {
  auto known = orders_.get(order_id);
  return known ? known->exchange : primary_exchange_;
}

void Engine::cancel_at_venue(const std::string& order_id, const std::string& ex) {
  auto it = exchanges_.find(ex);
  if (it != exchanges_.end()) {
    it->second.as_exchange().cancel_order(order_id);
    return;
  }
  for (auto& [name, b] : exchanges_) {
    try {
      b.as_exchange().cancel_order(order_id);
      return;
    } catch (const EngineError&) {
    }
  }
  throw EngineError::order("order not found on any exchange: " + order_id);
}

void Engine::finish_cancel(const std::string& order_id) {
  JournalCall journal(*this);
  orders_.mark_canceled(order_id, "user requested");
  if (auto o = orders_.get(order_id)) {
    risk_->forget_fingerprint(order_fingerprint(o->market_id, o->side, o->order_side, o->size, o->price));
    journal_order("order_canceled", *o);
  }
  VT_DEBUG(kTarget, "order canceled", log::kv("order_id", order_id));
  follow_bracket_entry(order_id);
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

std::vector<Engine::VenueAnswer<CancelAllReport>> Engine::cancel_all_concurrently(
    const std::function<void()>& overdue) {
  const auto deadline = std::chrono::steady_clock::now() + cancel_all_deadline();
  net::CallDeadline bound(deadline);
  std::optional<net::SteadyTime> overdue_at;
  if (overdue) overdue_at = deadline + kReleaseGrace;
  return call_every_venue<CancelAllReport>([](Exchange& e) { return e.cancel_all_report(); }, overdue_at, overdue);
}

std::vector<std::string> Engine::open_order_ids_on(const std::string& exchange) const {
  std::vector<std::string> ids;
  for (auto& o : orders_.open_orders())
    if (o.exchange == exchange) ids.push_back(o.id);
  return ids;
}

VenueCancels Engine::cancel_all_at_venues() {
  VenueCancels out;
  // What the cancel covers is what was open before it reached the venues: an order
  // placed meanwhile keeps its own state (unless a venue names it canceled).
  for (const Order& o : orders_.open_orders()) out.known.emplace_back(o.id, o.exchange);
  uint32_t total = 0;
  for (const auto& a : cancel_all_concurrently(nullptr)) {
    const std::string& name = *a.name;
    if (!a.value) {
      VT_WARN(kTarget, "cancel_all failed on exchange", log::kv("exchange", name), log::kv("error", a.error),
              log::kv("order_ids", join_ids(open_order_ids_on(name))));
      out.failed.insert(name);
      continue;
    }
    uint64_t n = a.value->count;
    total += static_cast<uint32_t>(n);
    if (n > 0) VT_DEBUG(kTarget, "canceled orders", log::kv("exchange", name), log::kv("count", n));
    if (!a.value->left_open.empty())
      VT_WARN(kTarget, "cancel_all left orders open on exchange", log::kv("exchange", name),
              log::kv("order_ids", join_ids(a.value->left_open)));
    note_report(out, name, *a.value);
  }
  out.total = total;
  return out;
}

void Engine::note_report(VenueCancels& venues, const std::string& connector, const CancelAllReport& report) {
  venues.left_open.insert(report.left_open.begin(), report.left_open.end());
  if (report.canceled) {
    auto& ids = venues.confirmed[connector];
    ids.insert(ids.end(), report.canceled->begin(), report.canceled->end());
  }
}

uint64_t Engine::mark_covered(const VenueCancels& venues, const std::string& reason) {
  JournalCall journal(*this);
  const char* label = cancel_label(reason);
  uint64_t marked = 0;
  // Only an order still open changes: one that filled meanwhile stays filled. A
  // provisional order (its submission still on its way) is canceled at its venue once
  // its id is known (its re-key), and listed Canceled then.
  auto mark = [&](const std::string& id, bool confirmed, const std::string& exchange) {
    if (orders_.cancel_covered(id, reason, confirmed, exchange) != OrderManager::CancelMark::Marked) return;
    ++marked;
    if (auto c = orders_.get(id)) journal_order(label, *c);
    follow_bracket_entry(id);
  };
  for (const auto& [id, exchange] : venues.known)
    if (!venues.failed.count(exchange) && !venues.left_open.count(id)) mark(id, false, exchange);
  // What a venue names canceled is canceled there, an order placed during the cancel
  // included (one whose re-key is still to come is ended by it).
  for (const auto& [exchange, ids] : venues.confirmed) {
    for (const std::string& id : ids) {
      if (venues.left_open.count(id)) continue;
      const std::optional<std::string> held = orders_.exchange_of(id);
      if (!held || *held == exchange) mark(id, true, exchange);
    }
  }
  return marked;
}

uint32_t Engine::finish_cancel_all(const VenueCancels& venues) {
  mark_covered(venues, "cancel_all");
  const uint32_t total = static_cast<uint32_t>(venues.total);
  VT_INFO(kTarget, "canceled all orders across all exchanges", log::kv("count", total));
  return total;
}

uint64_t Engine::cancel_market(const std::string& market_id) {
  return finish_cancel_market(market_id, cancel_market_at_venues(market_id));
}

std::vector<Engine::VenueAnswer<CancelAllReport>> Engine::cancel_for_market_concurrently(
    const std::string& market_id) {
  return call_every_venue<CancelAllReport>([&](Exchange& e) { return e.cancel_for_market_report(market_id); });
}

VenueCancels Engine::cancel_market_at_venues(const std::string& market_id) {
  VenueCancels out;
  for (const Order& o : orders_.open_orders_for_market(market_id)) out.known.emplace_back(o.id, o.exchange);
  for (const auto& a : cancel_for_market_concurrently(market_id)) {
    const std::string& name = *a.name;
    if (!a.value) {
      VT_DEBUG(kTarget, "cancel_market on exchange", log::kv("exchange", name), log::kv("market", market_id),
               log::kv("error", a.error));
      out.failed.insert(name);
      continue;
    }
    uint64_t n = a.value->count;
    out.total += n;
    if (n > 0)
      VT_DEBUG(kTarget, "canceled market orders", log::kv("exchange", name), log::kv("market", market_id),
               log::kv("count", n));
    if (!a.value->left_open.empty())
      VT_WARN(kTarget, "cancel_market left orders open on exchange", log::kv("exchange", name),
              log::kv("market", market_id), log::kv("order_ids", join_ids(a.value->left_open)));
    note_report(out, name, *a.value);
  }
  return out;
}

uint64_t Engine::finish_cancel_market(const std::string& market_id, const VenueCancels& venues) {
  mark_covered(venues, "cancel_market");
  VT_DEBUG(kTarget, "canceled orders for market", log::kv("market_id", market_id), log::kv("count", venues.total));
  return venues.total;
}

uint64_t Engine::evict_stale_orders(double max_age_secs) {
  const uint64_t evicted = orders_.evict_finished_created_before(clock::now_secs() - max_age_secs);
  if (evicted > 0) VT_DEBUG(kTarget, "evicted terminal orders", log::kv("count", evicted));
  for (auto& [name, b] : exchanges_)
    if (auto* sim = b.simulated()) sim->drop_finished();
  return evicted;
}

// ---------------------------------------------------------------------------
// Status

EngineStatus Engine::status() const {
  double realized1 = positions_->total_realized_pnl();
  double unrealized1 = positions_->total_unrealized_pnl();
  double baseline;
  {
    std::lock_guard<std::mutex> lk(baseline_mu_);
    baseline = daily_baseline_;
  }
  EngineStatus s;
  s.running = true;
  s.kill_switch_active = risk_->kill_switch_active();
  s.kill_switch_reason = risk_->kill_switch_reason();
  s.open_orders = orders_.open_count();
  s.active_positions = positions_->active_positions();
  s.total_realized_pnl = positions_->total_realized_pnl();
  s.total_unrealized_pnl = positions_->total_unrealized_pnl();
  s.daily_pnl = realized1 + unrealized1 - baseline;
  auto up = std::chrono::steady_clock::now() - start_time_;
  s.uptime_secs = up.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  return s;
}

std::vector<std::string> Engine::exchange_names() const {
  std::vector<std::string> out;
  for (auto& [name, b] : exchanges_) out.push_back(name);
  return out;
}

// ---------------------------------------------------------------------------
// Simulated venues

void Engine::sync_simulated_expiries(SimulatedExchange& sim) {
  // Orders the venue ended itself (time in force) end in the engine too.
  for (auto& id : sim.take_expired()) {
    if (orders_.mark_canceled(id, "tif_expired")) {
      if (auto o = orders_.get(id)) journal_order("order_expired", *o);
      follow_bracket_entry(id);
    }
  }
}

uint32_t Engine::tick(const std::string& market_id, double mid_price, const std::optional<std::string>& exchange) {
  const std::string& n = exchange ? *exchange : primary_exchange_;
  auto it = exchanges_.find(n);
  if (it == exchanges_.end()) return 0;
  const ExchangeBackend& b = it->second;
  JournalCall journal(*this);
  uint64_t simulated = 0;
  if (auto* p = b.paper()) simulated = p->on_tick(market_id, mid_price);
  else if (auto* s = b.book_sim()) simulated = s->on_tick(market_id);
  // A live venue's fills count as on their way until booked, as poll_fills' do.
  uint32_t processed =
      b.is_live() ? poll_and_book(n, b.as_exchange()) : process_exchange_fills(b.as_exchange().poll_fills());
  if (auto* sim = b.simulated()) sync_simulated_expiries(*sim);
  if (simulated > 0)
    VT_DEBUG(kTarget, "tick", log::kv("exchange", n), log::kv("market", market_id), log::kv("fills", simulated));
  return processed;
}

void Engine::update_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks,
                         double timestamp, const std::optional<std::string>& exchange) {
  auto [name, b] = resolve_exchange(exchange);
  BookSim* sim = b->book_sim();
  if (!sim) throw ValueError("update_book is only supported on BookSim exchanges");
  sim->update_book(market_id, std::move(bids), std::move(asks), timestamp);
}

}  // namespace vt
