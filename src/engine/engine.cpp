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

// The ids in order, comma-separated (for log fields).
std::string Engine::join_ids(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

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
  positions_ = new_position_book();
  if (db_) {
    // The store knows an engine holds it from now on: one that ends without its release
    // leaves this row open, and the next engine's recover_state says what to wait for.
    with_db("engine_opened", [](Database& db) { db.open_engine_session(); });
    note_store_at_open();
    resume_simulated_numbering();
    load_journal_orders();
  }
  for (auto& [name, b] : exchanges_) {
    if (!b.is_live()) continue;
    journal_signed_keys_of(name, b.as_exchange());
    recall_journal_orders(name, b.as_exchange());
    resume_fill_history(name, b.as_exchange());
  }
}

std::unique_ptr<PositionTracker> Engine::new_position_book() {
  // A sell past what is held opens a short where the fill's venue lets the account be
  // short its market, Yes and No net where it keeps one position per market, and sizes
  // lie on the increment the venue counts them in (asked of the venue's connector; a
  // venue the engine does not hold does none of these).
  return std::make_unique<PositionTracker>(
      [this](const std::string& exchange, const std::string& market_id) {
        auto it = exchanges_.find(exchange);
        return it != exchanges_.end() && it->second.exchange && it->second.as_exchange().shorts_allowed(market_id);
      },
      [this](const std::string& exchange) {
        auto it = exchanges_.find(exchange);
        return it != exchanges_.end() && it->second.exchange && it->second.as_exchange().nets_outcomes();
      },
      [this](const std::string& exchange, const std::string& market_id) {
        auto it = exchanges_.find(exchange);
        if (it == exchanges_.end() || !it->second.exchange) return 0.0;
        const std::optional<double> step = it->second.as_exchange().size_increment(market_id);
        return step && std::isfinite(*step) && *step > 0.0 ? *step : 0.0;
      });
}

void Engine::recall_journal_orders(const std::string& name, Exchange& exchange) {
  std::vector<Order> mine, unanswered;
  {
    std::lock_guard<std::mutex> lk(journal_orders_mu_);
    for (const auto& [id, o] : journal_orders_)
      if (o.exchange == name) mine.push_back(o);
    for (const auto& [id, e] : unanswered_)
      if (e.earlier_run && e.order.exchange == name) unanswered.push_back(e.order);
  }
  if (!mine.empty()) exchange.recall_orders(mine);
  if (!unanswered.empty()) exchange.recall_unanswered(unanswered);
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
    // or to send a venue's cancel. db_open_orders() lists it (status New) with its market;
    // what its connector signed it as (signed_key), where one did, comes with it for the
    // venue's look-up.
    if (o.status == OrderStatus::New) {
      // It may rest at its venue: an identical order is a duplicate until its row ends.
      if (o.order_type != OrderType::Market)
        risk_->hold_fingerprint(order_fingerprint(o.market_id, o.side, o.order_side, o.size, o.price));
      const double sent = o.created_at;
      const std::string id = o.id;
      unanswered_.insert_or_assign(id, UnansweredEntry{std::move(o), sent, true, std::nullopt, std::nullopt});
    } else {
      put_journal_order(std::move(o));
    }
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
          else if (auto* o = std::get_if<Order>(&r.row)) orders.push_back(o->id);
          else if (auto* k = std::get_if<SignedKeyRow>(&r.row)) orders.push_back(k->order_id);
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
    cancel_all_on_release();
    // Released, unless an order it sent may still land at its venue (its answer never
    // came, and the release could not settle it): the next engine's recover_state then
    // says how long its cancel_all must wait, as after a crash.
    bool unsettled = false;
    {
      const double now = clock::now_secs();
      std::lock_guard<std::mutex> jl(journal_orders_mu_);
      for (const auto& [id, e] : unanswered_)
        if (!e.earlier_run || unanswered_quiet_at(e.order.exchange, e.sent, true) > now) unsettled = true;
    }
    if (!unsettled) with_db("engine_released", [](Database& db) { db.release_engine_session(); });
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
    journal_signed_keys_of(name, b.as_exchange());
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
  // A live kind's connector starts as add_exchange starts one: its earlier run's orders
  // and where its fill history resumes are the store's.
  if (b.is_live()) {
    journal_signed_keys_of(name, b.as_exchange());
    recall_journal_orders(name, b.as_exchange());
    resume_fill_history(name, b.as_exchange());
  }
  exchanges_.emplace(name, std::move(b));
}

std::vector<std::pair<const std::string*, Exchange*>> Engine::connector_list(bool live_only) const {
  std::vector<std::pair<const std::string*, Exchange*>> out;
  for (auto& [name, b] : exchanges_)
    if (!live_only || b.is_live()) out.emplace_back(&name, b.exchange.get());
  return out;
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

// ---------------------------------------------------------------------------
// Submission

std::pair<std::string, const ExchangeBackend*> Engine::resolve_exchange(const std::optional<std::string>& name) const {
  std::string n = name ? *name : primary_exchange_;
  auto it = exchanges_.find(n);
  if (it == exchanges_.end()) throw ValueError("unknown exchange: " + n);
  return {n, &it->second};
}

void Engine::check_size_for(const std::string& exchange, double size, bool lowers_only) const {
  auto it = exchanges_.find(exchange);
  if (it != exchanges_.end()) it->second.check_size(size, lowers_only);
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
  bool waited = false;
  {
    std::lock_guard<std::mutex> lk(e.gate_mu_);
    auto it = std::find_if(e.in_flight_.begin(), e.in_flight_.end(),
                           [&](const InFlight& f) { return f.ticket == ticket_; });
    if (it != e.in_flight_.end()) {
      orphaned = it->orphaned;
      e.in_flight_.erase(it);
    }
    waited = e.gate_waiters_.any();
  }
  if (waited) e.gate_cv_.notify_all();
  return orphaned;
}

std::chrono::milliseconds kill_switch_wait() { return cancel_all_deadline() / 2; }

void Engine::set_kill_switch_wait(std::chrono::milliseconds wait) {
  kill_switch_wait_ms_.store(std::max<int64_t>(0, wait.count()));
}

void Engine::await_orders_in_flight() {
  const int64_t ms = kill_switch_wait_ms_.load();
  const auto deadline =
      std::chrono::steady_clock::now() + (ms > 0 ? std::chrono::milliseconds(ms) : kill_switch_wait());
  // Orders of this thread (a switch raised from inside one of its own submissions) are
  // not waited for: they would wait for this very call.
  const std::thread::id me = std::this_thread::get_id();
  interrupt::Wait waiting;
  std::unique_lock<std::mutex> lk(gate_mu_);
  WaiterCount::Scope counted(gate_waiters_, lk);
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

std::string Engine::submit_request(const OrderRequest& req, const std::string& exchange) {
  return submit_request(req, exchange, nullptr);
}

Engine::Placement Engine::submit_placed(const OrderRequest& request, const std::string& exchange) {
  Placement placement;
  submit_request(request, exchange, nullptr, &placement);
  return placement;
}

OrderRequest Engine::as_sent(const ExchangeBackend& backend, const OrderRequest& request) const {
  return backend.is_live() ? backend.as_exchange().as_sent(request) : request;
}

std::string Engine::venue_market(const std::string& exchange, const std::string& market_id) const {
  auto it = exchanges_.find(exchange);
  return it == exchanges_.end() ? market_id : it->second.as_exchange().venue_market(market_id);
}

std::string Engine::submit_request(const OrderRequest& request, const std::string& exchange, ChildSend* child,
                                   Placement* placement) {
  refuse_orders_at_exit();
  JournalCall journal(*this);
  auto it = exchanges_.find(exchange);
  if (it == exchanges_.end()) throw ValueError("unknown exchange: " + exchange);
  const ExchangeBackend& backend = it->second;
  // The order as its venue is sent it (its market as the venue writes it, its price and
  // size on the venue's steps): checked, recorded and listed so. The simulated venues take
  // every order as it stands. An order the venue's terms refuse (or whose terms cannot be
  // read) is refused where its venue call would have refused it, after the checks.
  std::optional<OrderRequest> shaped;
  std::exception_ptr refused_by_terms;
  if (backend.is_live()) {
    try {
      shaped.emplace(as_sent(backend, request));
    } catch (const EngineError&) {
      refused_by_terms = std::current_exception();
    }
  }
  const OrderRequest& req = shaped ? *shaped : request;
  // A size a venue of whole units takes only on an order that only lowers its position (a
  // fraction of a Kalshi contract) is checked below, under the turn.
  const bool fraction = backend.size_problem(req.size).has_value();
  if (!fraction) backend.check_size(req.size);
  // Its slot of the duplicate window loads while the order's turn is taken and its
  // exposure read.
  const uint64_t fingerprint = risk_->fingerprint_ahead(req);

  // The check of an order and its recording take the turn of the way it trades, so that an
  // order that only lowers its position counts every order ahead of it that closes it too,
  // and none passes between its check and its recording (an exit holds that turn from its
  // sizing until its own order's venue call is over: its order is checked and recorded
  // under it). Orders of other positions, and of the other way, never wait for it.
  ContingentManager::CloseKey key = close_key(exchange, backend, req.market_id, req.token_id, req.side, req.order_side);
  ContingentManager::CloseTurn* exit_turn = child && child->turn && child->turn->of(key) ? child->turn : nullptr;
  std::optional<ContingentManager::CloseTurn> turn;
  if (!exit_turn) turn.emplace(contingent_, std::move(key));

  const OrderExposure exposure = order_exposure(req, exchange, backend, nullptr, exit_turn != nullptr);
  if (fraction) backend.check_size(req.size, only_lowers(req.order_side, req.size, exposure.held));
  if (auto v = risk_->check_order(req, exposure, fingerprint)) {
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
      // The event's positions by magnitude as the orders ahead of it and the order leave
      // them (as the market's limit counts them).
      current = std::max(current - exposure.closed_ahead, 0.0);
      const ExposureChange change = exposure_change(req.order_side, req.size, exposure.held, exposure.shorts);
      double projected = std::max(current - change.reduces + change.grows, 0.0);
      if (!within_limit(projected, current, *limit)) {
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
    if (req.order_type != OrderType::Market) risk_->forget_fingerprint(fingerprint);
    VT_DEBUG(kTarget, "risk rejection", log::kv("market", req.market_id), log::kv("exchange", exchange),
             log::disp("side", name(req.order_side)), log::kv("reason", e.payload()));
    throw;
  }

  Order provisional = Order::from_request(req, exchange);
  // The provisional id goes out as the order's client id (where the venue takes one), so
  // that an order whose answer never comes can be found at its venue.
  OrderRequest outgoing = req;
  outgoing.client_id = provisional.id;
  const std::string& uuid = *outgoing.client_id;  // its client id is left as it is from here on
  if (child) child->provisional_id = uuid;
  outgoing.triggered = child != nullptr;
  outgoing.lowers_only = fraction;
  // With a store, the order is journalled before its request leaves: a process killed
  // at any instant leaves every order its venues may hold listed.
  std::optional<Order> sent;
  if (db_) {
    sent = provisional;
    journal_sending(*sent);
  }
  orders_.insert_provisional(std::move(provisional));
  // Recorded: an exit sized from now on counts it. An order of its own gives the turn up
  // before its venue call; an exit's keeps it until that call is over, so that no order
  // recorded after the exit reaches the venue before it.
  turn.reset();

  // From here until the re-key, a fill for the venue's id may be processed on
  // another thread; the order manager keeps it for the re-key of this call.
  OrderManager::VenueCall call(orders_, &uuid);

  std::string venue_id;
  std::optional<double> placed_filled;  // what the answer says it filled as it was placed
  bool placed_ended = false;            // and whether it says nothing of it rests
  try {
    if (refused_by_terms) std::rethrow_exception(refused_by_terms);
    PlacedOrder placed = backend.as_exchange().submit_order_report(outgoing);
    venue_id = std::move(placed.order_id);
    placed_filled = placed.filled;
    placed_ended = placed.ended;
    if (placed.price) {
      // Its venue priced it as it went (a market order priced from the mid): listed and
      // journalled at that price from its re-key on.
      outgoing.price = *placed.price;
      if (sent) sent->price = *placed.price;
      if (OrderManager::MutRef o = orders_.get_mut(exchange, uuid)) o->price = *placed.price;
    }
  } catch (const EngineError& e) {
    if (exit_turn) exit_turn->release();
    std::string text = e.fmt();
    if (e.outcome_unknown) {
      // The request went out and no answer came: the venue may hold the order. It stays
      // listed open under its provisional id, as its journal row does, and its duplicate
      // fingerprint stays (an identical order sent now could be a second one).
      bool covered = false;
      std::optional<Order> kept = orders_.settle_unanswered(uuid, "outcome unknown: " + text, &covered);
      const bool orphaned = pass->leave();
      if (kept && child && child->on_unknown) child->on_unknown(uuid);
      if (kept) keep_unanswered(std::move(*kept), text, covered || orphaned);
      throw;
    }
    // A definite refusal: nothing was placed.
    // The order never went out: an identical one may be sent again at once (to
    // another venue, or to this one later), so its duplicate fingerprint goes.
    if (req.order_type != OrderType::Market) risk_->forget_fingerprint(fingerprint);
    orders_.mark_rejected(uuid, text);
    if (auto o = orders_.get(uuid)) journal_order("order_rejected", *o);
    VT_WARN(kTarget, "order rejected by exchange", log::kv("market", req.market_id), log::kv("exchange", exchange),
            log::kv("error", text));
    throw;
  }
  if (exit_turn) exit_turn->release();
  // A venue that answers with the id of an order the engine holds already (an earlier
  // run's open row, another order of this run, open or ended) has not said what it did with
  // this one: the other order stays as it is, and this one's outcome is unknown. An order
  // of the store under that id, open or ended, is found by the re-key itself.
  bool taken = journal_holds_open(venue_id, exchange);
  bool ended_there = false;
  if (taken) {
    const std::optional<OrderStatus> held = orders_.status_of(exchange, venue_id);
    ended_there = held && !is_open(*held);
  }
  OrderManager::RekeyNote note;
  if (!taken) {
    note = rekey_journalled(exchange, uuid, venue_id, call.rekeyed(), sent ? &*sent : nullptr);
    taken = note.taken;
    ended_there = note.taken_by_ended;
  }
  if (taken) {
    EngineError unknown = EngineError::exchange(exchange + " order outcome unknown: the venue answered with order id " +
                                                venue_id + (ended_there ? ", which an ended order of the engine holds"
                                                                        : ", which another open order holds"));
    unknown.outcome_unknown = true;
    const std::string text = unknown.fmt();
    VT_ERROR(kTarget, "order outcome unknown: its venue answered with the id of another order the engine holds",
             log::kv("order_id", venue_id), log::kv("provisional_id", uuid), log::kv("market", req.market_id),
             log::kv("exchange", exchange));
    bool covered = false;
    std::optional<Order> kept = orders_.settle_unanswered(uuid, "outcome unknown: " + text, &covered);
    const bool orphaned = pass->leave();
    if (kept && child && child->on_unknown) child->on_unknown(uuid);
    if (kept) keep_unanswered(std::move(*kept), text, covered || orphaned);
    throw unknown;
  }
  if (placed_filled) state_filled(exchange, venue_id, *placed_filled, placed_ended);
  if (placement) {
    placement->order_id = venue_id;
    placement->provisional_id = uuid;
    placement->sent = outgoing;
    placement->filled = placed_filled;
    placement->ended = placed_ended;
  }
  VT_INFO(kTarget, "order submitted", log::kv("order_id", venue_id), log::kv("market", req.market_id),
          log::kv("exchange", exchange), log::disp("side", name(req.order_side)), log::kv("price", outgoing.price),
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

OrderExposure Engine::order_exposure(const OrderRequest& req, const std::string& exchange,
                                    const ExchangeBackend& backend, const std::string* except, bool exit) const {
  // `backend` is the venue's own entry: whether it nets the outcomes is read from it once.
  const bool nets = backend.exchange && backend.as_exchange().nets_outcomes();
  const PositionTracker::Exposure held = positions_->exposure(exchange, req.market_id, req.side, nets);
  OrderExposure e;
  e.market = held.market;
  e.held = held.held;
  e.held_price = held.held_price;
  // A venue that books its fills under the token id (Polymarket) holds what an order of the
  // market id bought under the token (as an exit reads it, exit_room).
  const bool token_market = req.token_id && *req.token_id != req.market_id;
  if (token_market && !(held.held > 0.0 || held.held < 0.0)) {
    const PositionTracker::Exposure token = positions_->exposure(exchange, *req.token_id, req.side, nets);
    e.held = token.held;
    e.held_price = token.held_price;
  }
  // What the venue stated its orders on this position filled beyond what is booked has
  // moved the position there already (the orders ahead below count only their rests).
  for (const Unbooked& u : unbooked_fills(exchange)) {
    if (u.order.market_id != req.market_id && !(token_market && u.order.market_id == *req.token_id)) continue;
    if (trades_way(u.order, exchange, req.token_id, req.side, OrderSide::Buy)) e.held += u.unmoved;
    else if (trades_way(u.order, exchange, req.token_id, req.side, OrderSide::Sell)) e.held -= u.unmoved;
  }
  e.notional = netted_notional(held.notional);
  // What the order closes, the engine's orders trading the position its way close first:
  // the order is checked against what they leave. An amendment's growth on its way counts
  // as they do, but for an exit, which cancels the order amended before it is sized (its
  // amendment then places nothing) and waits for a replacement already on its way.
  e.exit = exit;
  if ((req.order_side == OrderSide::Sell ? e.held : -e.held) > 0.0) {
    double ahead = open_same_way(exchange, req.market_id, req.token_id, req.side, req.order_side, except).size;
    if (!exit) ahead += contingent_.growing(close_key(exchange, req.market_id, req.token_id, req.side, req.order_side));
    take_closing(e, req.order_side, ahead);
  }
  // Asked only of an order that could take the position past 0 the short way.
  e.shorts = req.order_side == OrderSide::Sell && req.size > e.held && backend.as_exchange().shorts_allowed(req.market_id);
  // Where the venue nets the outcomes, a sale past the outcome held buys the other one.
  e.opens_other = req.order_side == OrderSide::Sell && req.side != Side::Long && nets;
  return e;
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

void Engine::sync_simulated_expiries(SimulatedExchange& sim) { end_simulated_expiries(sim.name(), sim.take_expired()); }

void Engine::end_simulated_expiries(const char* venue, const std::vector<std::string>& expired) {
  // Orders the venue ended itself (time in force) end in the engine too.
  for (auto& id : expired) {
    if (orders_.mark_canceled(venue, id, "tif_expired")) {
      if (auto o = orders_.get(venue, id)) journal_order("order_expired", *o);
      follow_order(id);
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
  uint32_t processed = 0;
  if (auto* p = b.paper()) {
    // The tick's fills and expiries leave the venue with the tick, in one hold of its lock,
    // as a poll and a take right after it would have them.
    std::vector<Fill> fills;
    std::vector<std::string> expired;
    simulated = p->on_tick_taking(market_id, mid_price, fills, expired);
    try {
      processed = process_exchange_fills(std::move(fills));
    } catch (...) {
      p->give_back_expired(std::move(expired));  // for the next tick, as if never taken
      throw;
    }
    if (!expired.empty()) end_simulated_expiries(p->name(), expired);
  } else {
    if (auto* s = b.book_sim()) simulated = s->on_tick(market_id);
    // A live venue's fills count as on their way until booked, as poll_fills' do.
    processed = b.is_live() ? poll_and_book(n, b.as_exchange()) : process_exchange_fills(b.as_exchange().poll_fills());
    if (auto* sim = b.simulated()) sync_simulated_expiries(*sim);
  }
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
