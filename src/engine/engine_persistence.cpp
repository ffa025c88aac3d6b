// The engine's persistence: the strategy run row, the feed-tick journal and the
// rebuilding of positions, seen fill ids and recent fills after a restart.
#include <unordered_set>

#include "engine/engine.h"
#include "feeds/records.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
// The recent-fill list keeps this many fills (push_recent_fills drops the rest).
constexpr size_t kRecentKept = 1000;

// The latest values of a feed, from the feed manager (none before the first start_feed).
std::optional<FeedSnapshot> running_feed_snapshot(const Engine& e, const std::string& name) {
  return e.feed_snapshot(name);
}
}  // namespace

// ---------------------------------------------------------------------------
// The run row

std::optional<std::string> Engine::db_run_id() {
  if (!db_) return std::nullopt;
  std::optional<std::string> id;
  with_db("run_id", [&](Database& db) { id = db.run_id(); });
  return id;
}

void Engine::start_run(const std::string& strategy_name) {
  std::string exchange;
  for (auto& [name, b] : exchanges_) {
    if (!exchange.empty()) exchange += ',';
    exchange += name;
  }
  if (!db_) return;
  with_db("start_run", [&](Database& db) { db.start_strategy_run(strategy_name, exchange, std::nullopt); });
}

void Engine::end_run() {
  with_db("end_run", [](Database& db) { db.end_strategy_run(); });
}

// ---------------------------------------------------------------------------
// The feed-tick journal

bool Engine::with_tick_db(const std::function<void(Database&)>& action) {
  if (!db_) return false;
  std::lock_guard<std::mutex> lk(db_mu_);
  if (db_poisoned_) return false;
  try {
    action(*db_);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Engine::record_tick(const std::string& feed_name, const std::string& market_id) {
  std::optional<FeedSnapshot> snap = running_feed_snapshot(*this, feed_name);
  if (!snap || !(snap->price > 0.0)) return false;  // no feed, or no value yet
  return store_tick(feed_name, market_id, snap->price, snap->bid, snap->ask, snap->volume_24h, snap->source,
                    snap->timestamp);
}

bool Engine::store_tick(const std::string& feed_name, const std::string& market_id, double price, double bid,
                        double ask, double volume_24h, const std::string& source, double timestamp) {
  if (!(price > 0.0)) return false;
  return with_tick_db([&](Database& db) {
    db.insert_feed_tick(feed_name, market_id, price, bid, ask, volume_24h, source, timestamp);
  });
}

std::vector<FeedTickRow> Engine::query_ticks(const std::string& feed_name, double start_ts, double end_ts,
                                             uint32_t limit) {
  std::vector<FeedTickRow> rows;
  if (!with_tick_db([&](Database& db) { rows = db.query_feed_ticks(feed_name, start_ts, end_ts, limit); }))
    rows.clear();
  return rows;
}

uint64_t Engine::tick_count(const std::string& feed_name) {
  uint64_t n = 0;
  if (!with_tick_db([&](Database& db) { n = db.feed_tick_count(feed_name); })) n = 0;
  return n;
}

uint64_t Engine::purge_old_ticks(double max_age_secs) {
  uint64_t n = 0;
  if (!with_tick_db([&](Database& db) { n = db.purge_feed_ticks(clock::now_secs() - max_age_secs); })) n = 0;
  return n;
}

// ---------------------------------------------------------------------------
// Recovery

// The journal is replayed in the order it was written, after the journal
// position the snapshot covers (the store selects the rows; a venue's own fill
// time never decides). Every position the replay touches is rebuilt: it starts
// from its snapshot value, or from nothing when the snapshot does not hold it,
// and receives the replayed fills in journal order. Positions the replay does
// not touch stay as they are. So a repeated recovery, or one after the engine
// has already traded on this store, counts no fill twice.
uint32_t Engine::recover_state() {
  if (!db_) return positions_->active_positions();

  std::optional<PositionSnapshot> snapshot;
  if (auto got = query_db("latest_position_snapshot", [](Database& db) { return db.latest_position_snapshot(); }))
    snapshot = std::move(*got);

  std::unordered_set<PositionKey, PositionKeyHash> restored;
  if (snapshot && !snapshot->positions.empty()) {
    VT_INFO(kTarget, "restoring positions from snapshot",
            log::kv("count", static_cast<unsigned long long>(snapshot->positions.size())),
            log::kv("snapshot_ts", snapshot->batch));
    positions_->restore(snapshot->positions);
    for (const Position& p : snapshot->positions) restored.insert(PositionKey{p.market_id, p.side});
  }

  std::vector<Fill> fills;
  if (auto got = query_db("fills_since", [&](Database& db) { return db.fills_since(snapshot); }))
    fills = std::move(*got);
  if (fills.empty()) return positions_->active_positions();

  VT_INFO(kTarget, "replaying fills for recovery", log::kv("count", static_cast<unsigned long long>(fills.size())),
          log::kv("since", snapshot ? snapshot->batch : 0.0));

  // Fills not seen before go to the recent-fill list, which keeps only the newest.
  std::vector<size_t> unseen;
  {
    std::lock_guard<std::mutex> lk(seen_mu_);
    std::lock_guard<std::mutex> lk2(seen_order_mu_);
    seen_fill_ids_.reserve(seen_fill_ids_.size() + fills.size());
    for (size_t i = 0; i < fills.size(); ++i)
      if (mark_seen(fills[i].fill_id)) unseen.push_back(i);
  }

  std::unordered_set<PositionKey, PositionKeyHash> cleared;
  for (const Fill& f : fills) {
    PositionKey k{f.market_id, f.side};
    if (!restored.count(k)) cleared.insert(std::move(k));
  }
  if (!cleared.empty()) positions_->drop_positions({cleared.begin(), cleared.end()});
  for (const Fill& f : fills) positions_->apply_fill(f);
  std::vector<Fill> recent;
  const size_t first = unseen.size() > kRecentKept ? unseen.size() - kRecentKept : 0;
  recent.reserve(unseen.size() - first);
  for (size_t j = first; j < unseen.size(); ++j) recent.push_back(std::move(fills[unseen[j]]));
  push_recent_fills(recent);
  return positions_->active_positions();
}

std::vector<std::string> Engine::db_open_order_ids() {
  auto ids = query_db("latest_open_order_ids", [](Database& db) { return db.latest_open_order_ids(); });
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

}  // namespace vt

// ---------------------------------------------------------------------------
// The journal of one engine call

namespace vt {

namespace {
// The innermost open journal call of this thread.
thread_local Engine::JournalCall* t_journal_top = nullptr;
}  // namespace

Engine::JournalCall::JournalCall(Engine& engine) {
  if (!engine.has_persistence()) return;
  for (JournalCall* c = t_journal_top; c; c = c->outer_)
    if (c->engine_ == &engine) return;  // joins the call already open
  engine_ = &engine;
  outer_ = t_journal_top;
  t_journal_top = this;
}

Engine::JournalCall::~JournalCall() {
  if (!engine_) return;
  t_journal_top = outer_;
  engine_->write_journal(rows_);
}

Engine::JournalCall* Engine::open_journal_call() {
  for (JournalCall* c = t_journal_top; c; c = c->outer_)
    if (c->engine_ == this) return c;
  return nullptr;
}

void Engine::journal_order(const char* op, const Order& order) {
  if (!db_) return;
  if (JournalCall* c = open_journal_call()) {
    c->rows_.push_back(JournalRow{op, order});
    return;
  }
  std::vector<JournalRow> one;
  one.push_back(JournalRow{op, order});
  write_journal(one);
}

void Engine::journal_fill(const char* op, const Fill& fill) {
  if (!db_) return;
  if (JournalCall* c = open_journal_call()) {
    c->rows_.push_back(JournalRow{op, fill});
    return;
  }
  std::vector<JournalRow> one;
  one.push_back(JournalRow{op, fill});
  write_journal(one);
}

void Engine::rekey_journalled(const std::string& uuid, const std::string& venue_id, uint64_t call) {
  if (!db_) {
    orders_.rekey(uuid, venue_id, call, nullptr);
    return;
  }
  std::vector<JournalRow> rows;
  if (JournalCall* c = open_journal_call()) rows.swap(c->rows_);
  std::vector<Order> copies;
  std::lock_guard<std::mutex> lk(db_mu_);
  if (!orders_.rekey(uuid, venue_id, call, &copies)) {
    // The provisional order went meanwhile; an order the venue id already names
    // is journalled as it stands.
    if (auto o = orders_.get(venue_id)) copies.insert(copies.begin(), std::move(*o));
  }
  for (size_t i = 0; i < copies.size(); ++i)
    rows.push_back(JournalRow{i == 0 ? "order_submitted" : "order_fill", std::move(copies[i])});
  write_journal_locked(rows);
}

// Writes the rows in one transaction. Each failed row is logged under its label
// and the others still go in; rows that SQLite rolled back with the transaction,
// or that a failed commit lost, are logged as failed too.
void Engine::write_journal(std::vector<JournalRow>& rows) noexcept {
  if (rows.empty() || !db_) return;
  try {
    std::lock_guard<std::mutex> lk(db_mu_);
    write_journal_locked(rows);
  } catch (...) {
  }
  rows.clear();
}

void Engine::write_journal_locked(std::vector<JournalRow>& rows) noexcept {
  if (rows.empty() || !db_) return;
  auto fail = [](const char* op, const char* error) {
    VT_ERROR(kTarget, "database operation failed", log::kv("op", op), log::kv("error", error));
  };
  try {
    Database& db = *db_;
    auto write = [&](const JournalRow& r) {
      if (db_poisoned_) VT_ERROR(kTarget, "database lock poisoned, recovering", log::kv("op", r.op));
      if (auto* o = std::get_if<Order>(&r.row)) db.insert_order_event(*o);
      else db.insert_fill(std::get<Fill>(r.row));
    };
    bool txn = false;
    if (rows.size() > 1) {
      try {
        db.begin_immediate();
        txn = true;
      } catch (const std::exception&) {
        // No transaction: each row is written on its own, as without batching.
      }
    }
    std::vector<const char*> in_txn;  // rows written inside the open transaction
    for (const JournalRow& r : rows) {
      try {
        write(r);
        if (txn) in_txn.push_back(r.op);
      } catch (const std::exception& e) {
        fail(r.op, e.what());
        if (txn && !db.in_transaction()) {
          for (const char* op : in_txn) fail(op, e.what());
          in_txn.clear();
          txn = false;
        }
      }
    }
    if (txn) {
      try {
        db.commit();
      } catch (const std::exception& e) {
        db.rollback();
        for (const char* op : in_txn) fail(op, e.what());
      }
    }
  } catch (...) {
    // Logging or allocation failed: the journal never fails the trading call.
  }
  rows.clear();
}

}  // namespace vt
