// The engine's persistence: the strategy run row, the feed-tick journal and the
// rebuilding of positions, seen fill ids and recent fills after a restart.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "feeds/records.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::engine";
// The recent-fill list keeps this many fills (push_recent_fills drops the rest).
constexpr size_t kRecentKept = 1000;
// The fills recovery reads from the journal at a time.
constexpr size_t kReplayBatch = 10000;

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
  try {
    auto lk = lock_store();
    if (db_poisoned_) return false;
    db_->set_commit_flush(CommitFlush::Disk);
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
//
// The replay reads the fills a batch at a time, up to the row that ended the journal when
// recovery began, and the listings journalled after the snapshot one at a time beside
// them (each taken where the fills journalled before it end), so that no part of the
// journal's length is held at once; it keeps in memory only the newest of the ids it
// marks seen (the bound of the seen-id set): an older id is found in the store's index
// when a venue lists it again. A row the store fails to read undoes the replay (the
// snapshot stays restored). A snapshot position or a journalled fill beyond the plausible
// bounds (written before the fill road checked them) is skipped with an error naming
// it, so that one absurd record cannot freeze the account behind the risk limits.
uint32_t Engine::recover_state() {
  warn_unreleased_run();
  restore_books();
  // The orders whose answer never came (an earlier run's rows among them), once their
  // window has passed, are asked of their venues (those that look such orders up): after
  // the replay, so that the fills a look-up's poll books are booked once.
  settle_and_book();
  return positions_->active_positions();
}

void Engine::warn_unreleased_run() {
  if (!db_) return;
  // This engine's own rows are not the earlier run's.
  const auto seen = query_db("last_run", [&](Database& db) { return db.unreleased_run_seen(started_at_); });
  if (!seen || !*seen) return;
  const double now = clock::now_secs();
  for (const auto& [name, exchange] : connector_list(true)) {
    // Its last request may have gone out at that moment, and its retries up to 15 s after;
    // the venue may act on one until its time-out and margin have passed. A clock that went
    // back since counts the whole window.
    const double quiet = unanswered_quiet_at(*name, **seen, true);
    const double left = std::min(quiet - now, quiet - **seen);
    if (!(left > 0.0)) continue;
    VT_WARN(kTarget, "the store's last run ended without its release: an order it sent may still land at the venue, "
            "call cancel_all once the wait has passed",
            log::kv("exchange", *name), log::kv("wait_secs", int64_t(std::ceil(left))));
  }
}

namespace {
// Why the timeline text of a snapshot is refused before it is read (nothing where it is not):
// it must be readable, and each of its numbers finite and no larger than a size a live
// answer may state (kMaxSize), so that no number of a damaged row is ever taken for a
// size, a price or a time. What the numbers mean is for the timeline's own reading.
const char* timeline_refusal(const std::string& text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    return "not readable";
  }
  std::vector<const nlohmann::json*> left{&doc};
  while (!left.empty()) {
    const nlohmann::json* j = left.back();
    left.pop_back();
    if (j->is_structured()) {
      for (const auto& item : *j) left.push_back(&item);
    } else if (j->is_number_float()) {
      const double v = j->get<double>();
      if (!std::isfinite(v) || std::fabs(v) > kMaxSize) return "a number beyond the plausible bounds";
    } else if (j->is_number_integer() && !j->is_number_unsigned()) {
      if (std::fabs(double(j->get<int64_t>())) > kMaxSize) return "a number beyond the plausible bounds";
    } else if (j->is_number_unsigned()) {
      if (double(j->get<uint64_t>()) > kMaxSize) return "a number beyond the plausible bounds";
    }
  }
  return nullptr;
}
}  // namespace

uint32_t Engine::restore_books() {
  if (!db_) return positions_->active_positions();
  // The whole rebuild is one cut (lock_books): no fill is booked and no snapshot taken
  // between the snapshot's restore and the replay's last fill.
  auto books = lock_books();
  if (!books.owns_lock()) {
    VT_ERROR(kTarget, "database operation failed", log::kv("op", "recover_state"),
             log::kv("error", "the store's lock was not free"));
    return positions_->active_positions();
  }
  std::deque<Fill> recent;  // the newest fills not seen before, for the recent-fill list
  uint64_t replayed = 0;
  if (replay_journal(Books{*positions_, timeline_}, true, &recent, &replayed)) recovered_ = true;
  if (replayed > 0)
    push_recent_fills(std::vector<Fill>(std::make_move_iterator(recent.begin()), std::make_move_iterator(recent.end())));
  return positions_->active_positions();
}

bool Engine::replay_journal(const Books& into, bool own, std::deque<Fill>* recent, uint64_t* replayed_out) {
  auto query = [&](const char* op, auto&& action) { return query_db_locked(op, action); };
  std::optional<std::optional<PositionSnapshot>> read_snapshot =
      query("latest_position_snapshot", [](Database& db) { return db.latest_position_snapshot(); });
  // Without the snapshot nothing is replayed: the listings it folded in are gone from the
  // journal, and the fills alone would not rebuild what they decided.
  if (!read_snapshot) return false;
  std::optional<PositionSnapshot> snapshot = std::move(*read_snapshot);

  std::unordered_set<PositionKey, PositionKeyHash> restored;
  std::vector<Position> kept;
  if (snapshot && !snapshot->positions.empty()) {
    if (own)
      VT_INFO(kTarget, "restoring positions from snapshot",
              log::kv("count", static_cast<unsigned long long>(snapshot->positions.size())),
              log::kv("snapshot_ts", snapshot->batch));
    kept.reserve(snapshot->positions.size());
    for (Position& p : snapshot->positions) {
      if (const char* why = beyond_bounds(p)) {
        VT_ERROR(kTarget, "implausible snapshot position skipped in recovery", log::kv("market", p.market_id),
                 log::disp("side", name(p.side)), log::kv("exchange", p.exchange), log::kv("reason", why),
                 log::kv("size", p.size), log::kv("avg_entry_price", p.avg_entry_price));
        continue;
      }
      restored.insert(PositionKey::of(p));
      kept.push_back(std::move(p));
    }
    snapshot->positions.clear();
    into.positions.restore(kept, own);
  }
  // The book as it stands before the replay (the snapshot restored): where a read fails
  // later, it goes back to this.
  std::vector<Position> before;
  if (own) before = into.positions.snapshot_positions();

  // What the live engine's timeline had decided as of the snapshot (which fills each
  // listing counted): the replay goes on from there as the live engine did. A text that
  // cannot be read, or holds what no live answer could, is refused whole: the snapshot's
  // positions stand, and the listings and fills after it are taken on top of them.
  into.timeline.clear();
  if (snapshot && snapshot->timeline) {
    const char* why = timeline_refusal(*snapshot->timeline);
    if (!why && !into.timeline.load(*snapshot->timeline)) why = "not a state the timeline reads";
    if (why) {
      into.timeline.clear();
      VT_ERROR(kTarget, "snapshot's position timeline refused: its positions stand as saved",
               log::kv("snapshot_ts", snapshot->batch), log::kv("reason", why));
    }
  }

  // The listings taken after the snapshot are read one at a time, each taken again where
  // the live engine took it: after the fills journalled before it.
  std::optional<Database::ListingReader> listings;
  with_db_locked("listings_since", [&](Database& db) { listings.emplace(db.listings_since(snapshot)); });
  std::optional<ListingRow> ahead;
  auto advance = [&] {
    try {
      ahead = listings->next();
      return true;
    } catch (const std::exception& e) {
      VT_ERROR(kTarget, "database operation failed", log::kv("op", "listings_since"), log::kv("error", e.what()));
      return false;
    }
  };
  const std::optional<int64_t> end = query("fills_since", [](Database& db) { return db.fill_journal_end(); });

  int64_t after = 0;
  uint64_t replayed = 0;
  // The positions the replay rebuilds from nothing (they start afresh at their first fill).
  std::unordered_set<PositionKey, PositionKeyHash> rebuilt;
  // The fills of one poll of one venue (one receipt), booked together as they were.
  std::vector<Fill> poll;
  auto book_poll = [&] {
    if (poll.empty()) return;
    const double received = poll.front().received_at;
    book_positions(poll, received > 0.0 ? std::optional<double>(received) : std::nullopt, own ? nullptr : &into);
    poll.clear();
  };
  auto take_ahead = [&] {
    book_poll();
    const ListingRow& l = *ahead;
    const std::optional<Timeline::ListingText> listed = Timeline::listing_from_text(l.positions);
    if (!listed) {
      VT_ERROR(kTarget, "journalled position listing unreadable, skipped in recovery", log::kv("exchange", l.exchange),
               log::kv("taken_at", l.taken_at));
    } else {
      take_listing(l.exchange, listed->listing, listed->clock, l.asked_at, l.answered_at, l.taken_at,
                   own ? nullptr : &into);
      // What it set stands: the replay rebuilds none of it from nothing.
      for (const Position& p : into.positions.snapshot_positions())
        if (p.exchange == l.exchange) restored.insert(PositionKey::of(p));
    }
    return advance();
  };
  bool read = listings && end && advance();
  while (read) {
    const int64_t from = after;
    std::vector<int64_t> rows;
    std::optional<std::vector<Fill>> batch = query(
        "fills_since", [&](Database& db) { return db.fills_since(snapshot, after, *end, kReplayBatch, &rows); });
    if (!batch) {
      read = false;
      break;
    }
    replayed += batch->size();
    std::vector<char> fresh(batch->size(), 0);
    if (own) {
      std::lock_guard<std::mutex> lk(seen_mu_);
      for (size_t i = 0; i < batch->size(); ++i) fresh[i] = mark_seen((*batch)[i].fill_id) ? 1 : 0;
      trim_seen();
    }
    std::vector<PositionKey> cleared;
    for (const Fill& f : *batch) {
      PositionKey k{f.exchange, f.market_id, f.side};
      if (restored.count(k) || rebuilt.count(k)) continue;
      rebuilt.insert(k);
      cleared.push_back(std::move(k));
    }
    if (!cleared.empty()) into.positions.drop_positions(cleared);
    for (size_t i = 0; i < batch->size() && read; ++i) {
      Fill& f = (*batch)[i];
      while (read && ahead && ahead->fill_row < rows[i]) read = take_ahead();
      if (const char* why = beyond_bounds(f)) {
        VT_ERROR(kTarget, "implausible journalled fill skipped in recovery", log::kv("fill_id", f.fill_id),
                 log::kv("exchange", f.exchange), log::kv("order_id", f.order_id), log::kv("reason", why),
                 log::kv("price", f.price), log::kv("size", f.size));
        continue;
      }
      if (!poll.empty() && (poll.front().received_at != f.received_at || poll.front().exchange != f.exchange))
        book_poll();
      poll.push_back(f);
      if (recent && fresh[i]) {
        recent->push_back(std::move(f));
        if (recent->size() > kRecentKept) recent->pop_front();
      }
    }
    if (after == from || after >= *end) break;
  }
  if (read) book_poll();
  while (read && ahead) read = take_ahead();
  listings.reset();
  if (!read) {
    // Undo: the book goes back to where it stood before the replay (the snapshot's
    // positions restored), and the timeline keeps nothing.
    into.timeline.clear();
    if (own) {
      std::vector<PositionKey> keys;
      for (const Position& p : into.positions.snapshot_positions()) keys.push_back(PositionKey::of(p));
      keys.insert(keys.end(), rebuilt.begin(), rebuilt.end());
      into.positions.drop_positions(keys);
      into.positions.restore(before, false);
      if (recent) recent->clear();
    }
    return false;
  }
  if (replayed_out) *replayed_out = replayed;
  if (own && replayed > 0)
    VT_INFO(kTarget, "replaying fills for recovery", log::kv("count", static_cast<unsigned long long>(replayed)),
            log::kv("since", snapshot ? snapshot->batch : 0.0));
  return true;
}

std::optional<std::pair<std::vector<Position>, std::string>> Engine::journal_state_locked() {
  std::unique_ptr<PositionTracker> book = new_position_book();
  Timeline timeline;
  timeline.set_quiet();  // what it holds back or settles is the engine's own to say
  if (listing_band_) timeline.set_listing_window(*listing_band_);
  if (listing_window_) timeline.set_window(*listing_window_);
  if (!replay_journal(Books{*book, timeline}, false)) return std::nullopt;
  return std::make_pair(book->snapshot_positions(), timeline.dump());
}

void Engine::note_store_at_open() {
  const std::optional<JournalBacklog> backlog =
      query_db("journal_backlog", [](Database& db) { return db.journal_backlog(); });
  // A store that cannot say is taken as holding an earlier run's state: a snapshot is then
  // what the journal holds, never the book of a run that may not have it.
  auto lk = lock_store();
  earlier_state_ = !backlog || backlog->state;
  if (backlog) {
    listing_rows_since_snapshot_ = backlog->listing_rows;
    listing_bytes_since_snapshot_ = backlog->listing_bytes;
  }
}

void Engine::save_snapshot_locked(const char* op, const std::vector<Position>& snapshot) {
  if (!unwritten_.empty()) {
    VT_WARN(kTarget, "position snapshot not written: journal rows wait for the store", log::kv("op", op),
            log::kv("rows", static_cast<uint64_t>(unwritten_.size())));
    return;
  }
  // Every position the book holds, each with the cut of the listing it counts
  // (Position::counted_to): a fill the venue made before it, journalled after the
  // snapshot or listed to the next engine, is in its size already.
  // With it, what the timeline decided (which fills each listing counted): a recovery
  // goes on from there as the live engine would.
  std::vector<Position> positions;
  std::string timeline;
  if (earlier_state_ && !recovered_) {
    // This run's book lacks what the store held before it: its snapshot is what a
    // recovery would restore now, the earlier state carried forward with this run's
    // fills and listings on top in journal order, so that it hides nothing.
    std::optional<std::pair<std::vector<Position>, std::string>> state = journal_state_locked();
    if (!state) {
      VT_ERROR(kTarget, "position snapshot not written: the journal's state could not be read", log::kv("op", op));
      return;
    }
    positions = std::move(state->first);
    timeline = std::move(state->second);
    if (!carried_earlier_said_) {
      uint64_t apart = 0;
      for (const Position& p : positions) {
        const std::optional<Position> mine = positions_->get(p.exchange, p.market_id, p.side);
        if (!mine || std::fabs(mine->size - p.size) > kPositionEpsilon ||
            std::fabs(mine->realized_pnl - p.realized_pnl) > kPositionEpsilon)
          ++apart;
      }
      if (apart > 0) {
        carried_earlier_said_ = true;
        VT_WARN(kTarget, "the store holds positions of an earlier run that this engine did not recover: its "
                "snapshots carry them forward, recover_state() restores them",
                log::kv("op", op), log::kv("positions", apart));
      }
    }
  } else {
    positions = snapshot;
    timeline = timeline_.dump();
  }
  bool written = false;
  with_db_locked(op, [&](Database& db) {
    db.save_position_snapshot(positions, timeline);
    written = true;
  });
  if (written && !positions.empty()) listing_rows_since_snapshot_ = listing_bytes_since_snapshot_ = 0;
}

void Engine::count_journalled_listing(uint64_t bytes) {
  ++listing_rows_since_snapshot_;
  listing_bytes_since_snapshot_ += bytes;
}

std::vector<std::string> Engine::db_open_order_ids() {
  auto ids = query_db("latest_open_order_ids", [](Database& db) { return db.latest_open_order_ids(); });
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

std::vector<Order> Engine::db_open_orders() {
  auto open = query_db("latest_open_orders", [](Database& db) { return db.latest_open_orders(); });
  return open ? std::move(*open) : std::vector<Order>{};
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

void Engine::journal_order(const char* op, const Order& order, const std::optional<std::string>& provisional_id) {
  if (!db_) return;
  if (JournalCall* c = open_journal_call()) {
    c->rows_.push_back(JournalRow{op, order, false, provisional_id});
    return;
  }
  std::vector<JournalRow> one;
  one.push_back(JournalRow{op, order, false, provisional_id});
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

void Engine::journal_sending(const Order& sent, std::optional<Order> before) noexcept {
  if (!db_) return;
  std::vector<JournalRow> rows;
  try {
    if (JournalCall* c = open_journal_call()) rows.swap(c->rows_);
    if (before) rows.push_back(JournalRow{"order_amended", std::move(*before)});
    rows.push_back(JournalRow{"order_sending", sent, false, sent.id});
  } catch (...) {
    // No memory for the row: the order still goes (a store failure never stops one).
    VT_ERROR(kTarget, "database operation failed", log::kv("op", "order_sending"),
             log::kv("error", "no memory for the journal row"));
  }
  write_journal(rows);
}

void Engine::journal_at_once(const char* op, const Order& order) noexcept {
  if (!db_) return;
  std::vector<JournalRow> rows;
  try {
    if (JournalCall* c = open_journal_call()) rows.swap(c->rows_);
    rows.push_back(JournalRow{op, order});
  } catch (...) {
    VT_ERROR(kTarget, "database operation failed", log::kv("op", op), log::kv("error", "no memory for the journal row"));
  }
  write_journal(rows);
}

void Engine::journal_signed_key(const std::string& exchange, const std::string& order_id,
                                const std::string& key) noexcept {
  if (!db_) return;
  std::vector<JournalRow> rows;
  try {
    if (JournalCall* c = open_journal_call()) rows.swap(c->rows_);
    rows.push_back(JournalRow{"order_signed", SignedKeyRow{exchange, order_id, key}});
  } catch (...) {
    VT_ERROR(kTarget, "database operation failed", log::kv("op", "order_signed"),
             log::kv("error", "no memory for the journal row"));
  }
  write_journal(rows);
}

void Engine::journal_signed_keys_of(const std::string& name, Exchange& exchange) {
  if (!db_) return;
  exchange.keep_signed_keys(
      [this, name](const std::string& order_id, const std::string& key) { journal_signed_key(name, order_id, key); });
}

Order Engine::fill_row(Order order) const {
  if (!order.is_open()) return order;
  std::lock_guard<std::mutex> lk(journal_orders_mu_);
  if (amend_canceled_.count(order.id)) {
    order.status = OrderStatus::Canceled;
    order.status_reason = "amended";
  }
  return order;
}

template <class Move>
OrderManager::RekeyNote Engine::journal_take_over(const std::string& venue_id, const std::string* amended,
                                                  const Order* sent, Move&& move) {
  OrderManager::RekeyNote note;
  if (!db_) {
    move(nullptr, &note);
    return note;
  }
  std::vector<JournalRow> rows;
  if (JournalCall* c = open_journal_call()) rows.swap(c->rows_);
  std::vector<Order> copies;
  auto lk = lock_store();
  const bool moved = move(&copies, &note);
  if (note.taken) {
    // Nothing moved: the provisional row stays the order's, and only the call's rows go.
    write_journal_locked(rows);
    return note;
  }
  if (!moved || copies.empty()) {
    // The order went meanwhile (or the venue amended it where it stands): an order the
    // venue id names is journalled as it stands; else the order as it was sent, under
    // the venue's id, since the venue holds it.
    if (auto o = sent ? orders_.get(sent->exchange, venue_id) : orders_.get(venue_id)) {
      copies.insert(copies.begin(), std::move(*o));
    } else if (sent) {
      Order accepted = *sent;
      accepted.id = venue_id;
      accepted.status = OrderStatus::Submitted;
      copies.insert(copies.begin(), std::move(accepted));
    }
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    rows.push_back(JournalRow{i == 0 ? "order_submitted" : "order_fill", std::move(copies[i])});
    if (i == 0 && sent) rows.back().provisional_id = sent->id;
  }
  if (amended)
    if (auto o = sent ? orders_.get(sent->exchange, *amended) : orders_.get(*amended))
      rows.push_back(JournalRow{"order_amended", std::move(*o)});
  write_journal_locked(rows);
  return note;
}

OrderManager::RekeyNote Engine::rekey_journalled(const std::string& exchange, const std::string& uuid,
                                                 const std::string& venue_id, uint64_t call, const Order* sent) {
  return journal_take_over(venue_id, nullptr, sent, [&](std::vector<Order>* copies, OrderManager::RekeyNote* note) {
    return orders_.rekey(exchange, uuid, venue_id, call, copies, note, /*ended_takes=*/true);
  });
}

OrderManager::RekeyNote Engine::replace_journalled(const std::string& old_id, const std::string& new_id,
                                                   std::optional<double> new_price, double size, uint64_t call,
                                                   const Order* sent) {
  return journal_take_over(new_id, &old_id, sent, [&](std::vector<Order>* copies, OrderManager::RekeyNote* note) {
    return sent ? orders_.replace_amended(sent->exchange, old_id, new_id, new_price, size, call, copies, note)
                : orders_.replace_amended(old_id, new_id, new_price, size, call, copies, note);
  });
}

// Writes the rows after those that wait for the store, in one transaction.
void Engine::write_journal(std::vector<JournalRow>& rows) noexcept {
  if (!db_ || (rows.empty() && !has_unwritten_.load(std::memory_order_acquire))) {
    rows.clear();
    return;
  }
  try {
    auto lk = lock_store();
    write_journal_locked(rows);
  } catch (const StoreError& e) {
    for (const JournalRow& r : rows)
      VT_ERROR(kTarget, "database operation failed", log::kv("op", r.op), log::kv("error", e.what()));
  } catch (...) {
  }
  rows.clear();
}

void Engine::write_journal_locked(std::vector<JournalRow>& rows) noexcept {
  if (!db_) return;
  try {
    for (JournalRow& r : rows) unwritten_.push_back(std::move(r));
  } catch (...) {
    // No memory to keep them: they are lost, and said so.
    VT_ERROR(kTarget, "journal rows lost: no memory to keep them", log::kv("rows", static_cast<uint64_t>(rows.size())));
  }
  rows.clear();
  has_unwritten_.store(!unwritten_.empty(), std::memory_order_release);
  flush_journal_locked();
}

size_t Engine::unwritten_journal_rows() {
  if (!db_) return 0;
  auto lk = lock_store();
  return unwritten_.size();
}

std::optional<Database::CommitCounts> Engine::store_commits() {
  if (!db_) return std::nullopt;
  auto lk = lock_store();
  return db_->commit_counts();
}

std::unique_lock<std::timed_mutex> Engine::hold_store() {
  if (!db_) return {};
  return lock_store();
}

void Engine::set_store_busy_budget(std::chrono::milliseconds budget) {
  if (!db_) return;
  auto lk = lock_store();
  db_->set_busy_budget(budget);
}

// One attempt at the rows that wait, in one transaction (a single row on its own).
// A row refused as such is logged and dropped; the others go in. A failure of the
// store itself ends the attempt: what the transaction had taken is committed when it
// still can be, and the rest waits, in order, for the next attempt.
bool Engine::flush_journal_locked(bool patient) noexcept {
  if (!db_ || unwritten_.empty()) return true;
  Database& db = *db_;
  const auto budget = db.busy_budget();
  // A store known to fail is asked without waiting, so that trading does not stall
  // on every call; the release's last try waits as long as the store allows.
  if (store_failing_ && !patient) db.set_busy_budget(std::chrono::milliseconds(0));
  const size_t n = unwritten_.size();
  std::vector<char> refused(n, 0);
  size_t done = 0;  // rows [0, done) are settled: written or refused
  std::string failure;
  const char* failed_op = nullptr;
  try {
    if (db_poisoned_) VT_ERROR(kTarget, "database lock poisoned, recovering", log::kv("op", unwritten_.front().op));
    // Order rows commit without a disk flush (the order's path); a commit that holds a
    // fill flushes as every commit did, and with it every row before it.
    const bool fills = std::any_of(unwritten_.begin(), unwritten_.end(),
                                   [](const JournalRow& r) { return std::holds_alternative<Fill>(r.row); });
    bool txn = false;
    try {
      db.set_commit_flush(fills ? CommitFlush::Disk : CommitFlush::System);
    } catch (const StoreError& e) {
      failure = e.what();
      failed_op = unwritten_.front().op;
    }
    if (n > 1 && failure.empty()) {
      try {
        db.begin_immediate();
        txn = true;
      } catch (const StoreError& e) {
        failure = e.what();
        failed_op = unwritten_.front().op;
      }
    }
    size_t i = 0;
    if (failure.empty()) {
      for (; i < n; ++i) {
        const JournalRow& r = unwritten_[i];
        try {
          if (auto* o = std::get_if<Order>(&r.row)) {
            if (!db.insert_order_event(*o, r.provisional_id))
              VT_DEBUG(kTarget, "order row not journalled: the journal shows the order ended", log::kv("op", r.op),
                       log::kv("order_id", o->id), log::kv("exchange", o->exchange),
                       log::disp("status", name(o->status)));
          }
          else if (auto* f = std::get_if<Fill>(&r.row)) db.insert_fill(*f);
          else if (auto* k = std::get_if<SignedKeyRow>(&r.row)) db.insert_signed_key(k->exchange, k->order_id, k->key);
          else if (auto* l = std::get_if<ListingJournalRow>(&r.row))
            db.insert_position_listing(l->exchange, l->asked_at, l->answered_at, l->taken_at, l->positions);
        } catch (const StoreError& e) {
          if (row_refused(e.code())) {
            if (auto* f = std::get_if<Fill>(&r.row))
              VT_ERROR(kTarget, "database operation failed", log::kv("op", r.op), log::kv("fill_id", f->fill_id),
                       log::kv("error", e.what()));
            else
              VT_ERROR(kTarget, "database operation failed", log::kv("op", r.op), log::kv("error", e.what()));
            refused[i] = 1;
            continue;
          }
          failure = e.what();
          failed_op = r.op;
          break;
        }
      }
      if (!txn) {
        done = i;  // each row went in on its own
      } else if (!db.in_transaction()) {
        done = 0;  // SQLite rolled the transaction back with the failure
      } else {
        try {
          db.commit();
          done = i;
        } catch (const StoreError& e) {
          db.rollback();
          done = 0;
          if (failure.empty()) {
            failure = e.what();
            failed_op = unwritten_.front().op;
          }
        }
      }
    }
    // Rows refused as such are dropped wherever they stand; the written ones go.
    uint64_t late = 0;
    std::deque<JournalRow> rest;
    for (size_t k = 0; k < n; ++k) {
      if (refused[k]) continue;
      if (k < done) {
        if (unwritten_[k].kept) ++late;
        if (auto* l = std::get_if<ListingJournalRow>(&unwritten_[k].row)) count_journalled_listing(l->positions.size());
        continue;
      }
      JournalRow r = std::move(unwritten_[k]);
      r.kept = true;
      rest.push_back(std::move(r));
    }
    unwritten_.swap(rest);
    written_late_ += late;
  } catch (const std::exception& e) {
    // Anything else (no memory): every row stays for the next attempt.
    if (failure.empty()) {
      failure = e.what();
      failed_op = unwritten_.empty() ? "journal" : unwritten_.front().op;
    }
    db.rollback();
  }
  db.set_busy_budget(budget);
  has_unwritten_.store(!unwritten_.empty(), std::memory_order_release);
  try {
    if (!failure.empty() && !store_failing_) {
      store_failing_ = true;
      written_late_ = 0;
      VT_ERROR(kTarget, "store refuses journal writes: rows are kept until it takes them", log::kv("op", failed_op),
               log::kv("error", failure), log::kv("rows_waiting", static_cast<uint64_t>(unwritten_.size())));
    } else if (failure.empty() && store_failing_) {
      store_failing_ = false;
      VT_ERROR(kTarget, "store takes journal writes again", log::kv("rows_written_late", written_late_));
      written_late_ = 0;
    }
  } catch (...) {
  }
  // The listings journalled since the last snapshot are bounded: past the bound, a snapshot
  // folds them in (the book and the journal agree here: every row is written).
  if (unwritten_.empty() && (listing_rows_since_snapshot_ >= kSnapshotListingRows ||
                             listing_bytes_since_snapshot_ >= kSnapshotListingBytes)) {
    try {
      save_snapshot_locked("listing_journal_snapshot", positions_->snapshot_positions());
    } catch (...) {
      VT_ERROR(kTarget, "database operation failed", log::kv("op", "listing_journal_snapshot"),
               log::kv("error", "no memory for the snapshot"));
    }
    // Tried once per bound's worth (a book holding nothing writes no snapshot).
    listing_rows_since_snapshot_ = listing_bytes_since_snapshot_ = 0;
  }
  return unwritten_.empty();
}

}  // namespace vt
