#pragma once
// The SQLite store: one connection per Database, the fixed schema with its
// column migrations, a small prepared-statement cache, the engine's journals
// (fills, order events, risk events, position snapshots, runs, feed ticks) and
// the collector's tables (order-book snapshots, trades, metadata, runs).
//
// A Database is not synchronised inside: its owner serialises every call.
//
// A new store file is created readable and writable by its owner only (0600), with
// no moment at another mode; SQLite gives its -wal, -shm and -journal files the mode
// of the database file. An existing file keeps its mode. A store file, -wal, -shm,
// -journal or -lock file that is a symbolic link, not a regular file, or owned by
// another user than the process's (root's files excepted) is refused, at open and
// wherever SQLite opens one later (store/file_guard.h).
//
// Waits for another connection's lock (SQLite's busy handler) last at most the busy
// budget (5000 ms at open), end early when the calling thread's call is interrupted
// (util/interrupt.h: a signal, interpreter exit), and may give up the interpreter
// lock meanwhile (OpenOptions::yield_while_busy).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/file_guard.h"
#include "trading/types.h"
#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vt {

// How long a statement waits for another connection's lock when the store opens.
inline constexpr std::chrono::milliseconds kStoreBusyBudget{5000};

// A failure of the store: SQLite's extended result code and message, or (code 0)
// a description of a failure on the store's side.
class StoreError : public RuntimeError {
 public:
  StoreError(int code, const std::string& message) : RuntimeError(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The latest snapshot batch: its time, the fill journal position it covers
// (absent for batches written before the store recorded it) and its positions.
struct PositionSnapshot {
  double batch = 0.0;
  std::optional<int64_t> fill_watermark;
  std::vector<Position> positions;
  // What the position timeline decided as of the batch (Timeline::dump), and the last
  // position listing row it holds: absent for batches written without one.
  std::optional<std::string> timeline;
  std::optional<int64_t> listing_watermark;
};

// A position listing journalled (position_listings): taken from `exchange` at `taken_at`,
// after the fills journalled up to row `fill_row`; its positions as text (Timeline).
struct ListingRow {
  int64_t id = 0;
  std::string exchange;
  double asked_at = 0.0;
  double answered_at = 0.0;
  double taken_at = 0.0;
  int64_t fill_row = 0;
  std::string positions;
};

// What the store holds beyond its latest snapshot (Database::journal_backlog).
struct JournalBacklog {
  // Whether a recovery would restore anything: the snapshot holds positions, or fills or
  // listings were journalled after it (with no snapshot: any at all).
  bool state = false;
  // The listings a recovery takes again after the snapshot, and their positions' bytes.
  uint64_t listing_rows = 0;
  uint64_t listing_bytes = 0;
};

struct FeedTickRow {
  std::string feed_name;
  double price = 0.0, bid = 0.0, ask = 0.0, volume_24h = 0.0;
  std::string source;
  double timestamp = 0.0;
};

struct OrderbookSnapshotRow {
  std::string market_id, bids_json, asks_json;
  double best_bid = 0.0, best_ask = 0.0, mid_price = 0.0, spread = 0.0, timestamp = 0.0;
};

struct MarketTradeRow {
  std::string trade_id, market_id;
  double price = 0.0, size = 0.0;
  std::string side;
  double timestamp = 0.0;
};

struct MarketMetadata {
  std::string market_id, exchange, name, question, description, slug, yes_token_id, no_token_id, condition_id;
  bool neg_risk = false;
  std::string status;
  double volume = 0.0, liquidity = 0.0;
  std::string expiry, rewards_json, created_at;
  double updated_at = 0.0;
  // The row as a JSON object, keys in column order: texts as strings, neg_risk as a
  // boolean, the floats as numbers.
  nlohmann::ordered_json json_object() const;
  // json_object() as compact text, invalid UTF-8 replaced by U+FFFD.
  std::string to_json() const;
};

// Stored texts of the shared enums.
const char* stored_text(Side v);
const char* stored_text(OrderSide v);
const char* stored_text(OrderType v);
const char* stored_text(TimeInForce v);
const char* stored_text(OrderStatus v);
std::optional<Side> parse_stored_side(const std::string& s);
std::optional<OrderSide> parse_stored_order_side(const std::string& s);
std::optional<OrderStatus> parse_stored_status(const std::string& s);

// What a commit waits for. Disk (the setting every store opens with): the commit
// returns once its pages are flushed to the disk (synchronous = FULL), so it survives
// a power cut. System: once the operating system holds them in the write-ahead log
// (synchronous = NORMAL), so it survives a killed process but a power cut may undo it,
// with every commit after it and none before it; the next commit that flushes, or the
// next checkpoint, makes it durable too.
enum class CommitFlush { Disk, System };

// What an owner asks of Database::open beyond the connection itself.
struct OpenOptions {
  // One owner at a time: an exclusive lock (flock) on the file "<database file>-lock"
  // beside the store, taken at open and held until the Database is destroyed or the
  // process ends. A store whose lock another holder has (another process, or another
  // Database of this one) does not open. Nothing for a store in memory.
  bool exclusive = false;
  // The store must pass SQLite's PRAGMA quick_check at open: a damaged file does not open.
  bool verify = false;
  // Busy waits give up what the embedding holds for the thread (the interpreter lock,
  // util/interrupt.h Blocking). Only for a store whose owner never waits for its own
  // lock on this Database while holding the interpreter lock.
  bool yield_while_busy = false;
};

// The SQLite result code of a failure that belongs to one row (a constraint, a value
// of the wrong type or size), which writing it again would not mend; false for
// failures of the store itself (full disk, locked, read-only, I/O, damage).
bool row_refused(int code);

class Database {
 public:
  // Opens (creating when absent) the database at `path` (":memory:" for a private
  // in-memory one), applies the settings, schema and migrations. Throws StoreError.
  static std::unique_ptr<Database> open(const std::string& path, const OpenOptions& options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& run_id() const { return run_id_; }
  // The longest a statement waits for another connection's lock.
  void set_busy_budget(std::chrono::milliseconds budget) { busy_budget_ = budget; }
  std::chrono::milliseconds busy_budget() const { return busy_budget_; }
  // The value of a setting on this connection ("journal_mode", "synchronous", ...).
  std::string pragma_value(const std::string& name);

  // Engine journals.
  // A fill whose id is journalled already is left out without a word; any other
  // constraint the row fails (a NULL where a number must be) throws.
  void insert_fill(const Fill& fill);
  // `provisional_id`: the id the order was journalled under before its venue answered
  // (its own id on that first row; on the row that records the venue's id, the id that
  // row replaces). The open-order reads then list the order once, under its venue id.
  // An order's rows never go back from an end (filled, canceled, rejected) to open: a
  // row of an open status after one of an end (a row written late) is not written, and
  // the call returns false; one that names a provisional id its order replaces is written
  // as the order's end again, naming that id. The row naming its own id as its provisional
  // id opens the order's journal (that id is drawn for the order as it is sent, and no
  // row names it before): it is written without the look-back the other open rows take.
  bool insert_order_event(const Order& order, const std::optional<std::string>& provisional_id = std::nullopt);
  // Whether the journal holds rows of the order `order_id` of venue `exchange`.
  bool has_order_events(const std::string& exchange, const std::string& order_id);
  // Journals `key` as what names the order `order_id` of venue `exchange` at its venue
  // (Order::signed_key): a copy of the order's latest row, recorded now, with that key.
  // False (nothing written) when the journal holds no row of the order.
  bool insert_signed_key(const std::string& exchange, const std::string& order_id, const std::string& key);
  void insert_risk_event(const std::string& event_type, const std::optional<std::string>& details);
  // `timeline`: what the position timeline decided as of the snapshot (Timeline::dump),
  // written with it, beside the last position listing row. A batch's time comes after
  // every earlier batch's (the latest snapshot is the last written, whatever the clock
  // did). A batch with positions and its timeline folds the listings journalled up to it
  // into the snapshot: in the same transaction, those rows and the timelines of earlier
  // batches go (a recovery reads neither again). A batch of no positions is no snapshot:
  // it keeps no timeline and folds nothing.
  void save_position_snapshot(const std::vector<Position>& positions,
                              const std::optional<std::string>& timeline = std::nullopt);
  // Journals a position listing of `exchange` taken at `taken_at` (asked for and answered
  // at those times; `positions`, as text) after every fill journalled so far.
  void insert_position_listing(const std::string& exchange, double asked_at, double answered_at, double taken_at,
                               const std::string& positions);
  // The listings a recovery takes again on top of `snapshot` (every one when there is
  // none), in journal order, read one at a time (ListingReader): those after the listing
  // row its timeline holds; for a snapshot written without one (an earlier build's), those
  // journalled after its fills (a listing journalled just before it, with no fill between,
  // is taken again: it lists what the snapshot holds of its venue), or, for a batch
  // without a fill watermark, those written from its time on.
  class ListingReader;
  ListingReader listings_since(const std::optional<PositionSnapshot>& snapshot);
  // The listings a recovery would take again on top of the latest snapshot (their count and
  // bytes), and whether it would restore anything at all.
  JournalBacklog journal_backlog();
  void start_strategy_run(const std::string& strategy_name, const std::string& exchange,
                          const std::optional<std::string>& config);
  void end_strategy_run();
  // The engine that holds the store records that it opened it (engine_sessions, under the
  // store's run id), and, at its release, that it let it go: a row never released is an
  // engine that ended without its release (killed, or its process ended without it).
  void open_engine_session();
  void release_engine_session();
  void insert_feed_tick(const std::string& feed_name, const std::string& market_id, double price, double bid,
                        double ask, double volume_24h, const std::string& source, double timestamp);
  uint64_t feed_tick_count(const std::string& feed_name);
  std::vector<FeedTickRow> query_feed_ticks(const std::string& feed_name, double start_ts, double end_ts,
                                            uint32_t limit);
  uint64_t purge_feed_ticks(double cutoff);

  // A transaction around several journal writes: begun taking the write lock at
  // once, committed, or rolled back (never throws). `in_transaction` tells whether
  // one is still open (SQLite ends it on its own after some failures).
  void begin_immediate();
  void commit();
  void rollback() noexcept;
  bool in_transaction() const;
  // What the following commits wait for (set outside a transaction). Checkpoints come
  // at SQLite's default bound of the write-ahead log while commits flush, at a larger
  // one while they do not, so that they fall on the flushing commits where there are
  // any.
  void set_commit_flush(CommitFlush mode);
  CommitFlush commit_flush() const { return commit_flush_; }
  // The commits begun on this connection (an autocommit statement's included), by
  // what each waited for.
  struct CommitCounts {
    uint64_t disk = 0;
    uint64_t system = 0;
  };
  CommitCounts commit_counts() const { return commits_; }

  // Recovery reads.
  // The last batch written (the highest batch time) with its positions, watermarks and,
  // `with_timeline`, its timeline text.
  std::optional<PositionSnapshot> latest_position_snapshot(bool with_timeline = true);
  // The fills to replay on top of `snapshot` (every fill when there is none): the
  // ones journalled after the snapshot was written, in journal order. Selection is
  // by the journal's own position, never by a fill's venue timestamp.
  std::vector<Fill> fills_since(const std::optional<PositionSnapshot>& snapshot);
  // The journal's last fill row (0 when it is empty): where a replay begun now ends.
  int64_t fill_journal_end();
  // The same selection read a batch at a time, so that a long replay never sits in
  // memory whole: at most `limit` of the fills journalled after row `after_row` and up
  // to row `end_row`, in journal order; `after_row` moves to the last row read (it
  // stays where it was once the replay is over). `rows_read` (when given) gets the row of
  // each fill returned.
  std::vector<Fill> fills_since(const std::optional<PositionSnapshot>& snapshot, int64_t& after_row, int64_t end_row,
                                std::size_t limit, std::vector<int64_t>* rows_read = nullptr);
  // The ids of the orders whose latest readable event shows them open (an order is its
  // venue and id: two venues' orders of one id are two orders). An order
  // journalled before its venue answered and whose answer the journal never recorded is
  // listed under that provisional id (its latest row says New); once a row records its
  // venue id it is listed under that id only.
  std::vector<std::string> latest_open_order_ids();
  // The same orders as their latest event recorded them (id, market, sides, price,
  // sizes, type, time in force, status, venue, time, token), each with the newest signed
  // key any of its rows records; status New for one whose venue's answer the journal
  // never recorded.
  std::vector<Order> latest_open_orders();
  // Each venue's order `order_id` as its latest readable event records it, open or ended
  // (the same columns), by venue name; empty when the journal holds no row of the id.
  std::vector<Order> latest_orders_of(const std::string& order_id);
  // The outcome and direction (side, order side) of the order `order_id` of venue
  // `exchange` as its latest journalled event records them, whatever its status (a row of
  // a file older than the rows' venue, which names none, counts as any venue's); nothing
  // for an order the journal does not hold.
  std::optional<std::pair<Side, OrderSide>> order_direction(const std::string& exchange, const std::string& order_id);
  // Whether the fill journal holds a fill with this id.
  bool has_fill(const std::string& fill_id);
  // Whether it holds a fill with this id of the order `order_id`.
  bool has_fill_of_order(const std::string& fill_id, const std::string& order_id);
  // The sum of the sizes of the fills of the order `order_id` of venue `exchange` that were
  // journalled before `before` (seconds since the Unix epoch); 0 when there are none.
  double order_filled_before(const std::string& exchange, const std::string& order_id, double before);
  // Where the fill history of venue `exchange` resumes, from what the store knows:
  // the earliest of the newest fill journalled for it (the venue's time), the
  // creation of its orders still open in the journal, and the end of the last run
  // before `current_run` (its end, or after a crash the last write of any kind).
  // Nothing when the store holds neither a fill nor an order of the venue.
  std::optional<double> fill_history_start(const std::string& exchange, const std::string& current_run);
  // When the engine that opened the store last before this one (engine_sessions; in a
  // file of earlier versions, that recorded none, the latest strategy run, start_run)
  // ended without its release: the last moment the store saw it at work, its opening or
  // the latest row written before `before` (fills, orders, snapshots, risk events).
  // Nothing when it was released (its run ended), or none opened the store.
  std::optional<double> unreleased_run_seen(double before);

  // Collector tables.
  void insert_orderbook_snapshot(const std::string& market_id, const std::string& exchange,
                                 const std::string& bids_json, const std::string& asks_json, int64_t bid_count,
                                 int64_t ask_count, double best_bid, double best_ask, double mid_price,
                                 double spread, double timestamp);
  // True when a row was written; false when the store already held the trade.
  bool insert_market_trade(const std::string& trade_id, const std::string& market_id, const std::string& exchange,
                           double price, double size, const std::string& side, double timestamp);
  void start_collector_run(const std::string& run_id, const std::string& config_json);
  void end_collector_run(const std::string& run_id, int64_t market_count, int64_t ob_snapshot_count,
                         int64_t trade_count);
  void upsert_market_metadata(const MarketMetadata& m);
  std::optional<MarketMetadata> get_market_metadata(const std::string& market_id);
  std::vector<OrderbookSnapshotRow> query_orderbook_snapshots(const std::string& market_id, double start_ts,
                                                              double end_ts, uint32_t limit);
  std::vector<MarketTradeRow> query_market_trades(const std::string& market_id, double start_ts, double end_ts,
                                                  uint32_t limit);
  uint64_t purge_orderbook_snapshots(double cutoff);
  uint64_t purge_market_trades(double cutoff);

  // A statement prepared once and kept (at most 16, least recently used evicted),
  // or prepared for one use. Resets its bindings when released.
  class Stmt {
   public:
    Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }
    Stmt& operator=(Stmt&&) = delete;
    ~Stmt();
    sqlite3_stmt* get() const { return s_; }

   private:
    friend class Database;
    Stmt(Database* db, sqlite3_stmt* s, bool owned) : db_(db), s_(s), owned_(owned) {}
    Database* db_;
    sqlite3_stmt* s_;
    bool owned_;
  };
  // A statement whose rows are read one at a time: a journal of any length is never held
  // whole. Read it to its end or drop it before the next write on this Database.
  class ListingReader {
   public:
    // The next listing, nothing at the end. Throws StoreError (an unreadable row).
    std::optional<ListingRow> next();

   private:
    friend class Database;
    ListingReader(Database& db, Stmt st) : db_(&db), st_(std::move(st)) {}
    Database* db_;
    Stmt st_;
  };

  Stmt cached(const std::string& sql);
  // The same for a text whose address comes back with the same text (a statement kept in a
  // constant): found by its address, its text compared, neither copied nor hashed.
  Stmt cached(const char* sql);
  Stmt prepare(const std::string& sql);
  std::size_t cached_statement_count() const { return cache_.size(); }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  static int on_busy(void* self, int count);
  static int on_commit(void* self);
  // Takes the exclusive lock of OpenOptions::exclusive; throws StoreError when it is held.
  void lock_file(const std::string& path);
  void verify();
  [[noreturn]] void fail() const;
  std::string failure_text(int code, std::string message) const;
  void exec(const char* sql);
  void step_done(sqlite3_stmt* s);
  bool step_row(sqlite3_stmt* s);
  // Binds `args` to `st` in order and runs it to its end: the number of rows it
  // changed.
  template <class... A>
  uint64_t run(Stmt st, const A&... args);
  // Binds `args` to the query `st` in order: each row it returns, made by `read`.
  template <class Read, class... A>
  std::vector<std::invoke_result_t<Read&, sqlite3_stmt*>> rows(Stmt st, Read read, const A&... args);
  // The number the one-value query `sql` gives with `args` bound; nothing for NULL or no row.
  template <class... A>
  std::optional<double> number(const std::string& sql, const A&... args);
  // The latest row of any kind the store wrote before `before` (its time).
  std::optional<double> last_at_work(double before);

  sqlite3* db_ = nullptr;
  std::optional<StoreFileGuard> guard_;  // released after the connection closes
  int lock_fd_ = -1;
  bool yield_while_busy_ = false;
  std::chrono::milliseconds busy_budget_ = kStoreBusyBudget;
  CommitFlush commit_flush_ = CommitFlush::Disk;
  CommitCounts commits_;
  std::chrono::steady_clock::time_point busy_since_;  // the current busy wait's start
  std::chrono::steady_clock::time_point next_interrupt_check_;
  std::string run_id_;
  using CacheEntries = std::list<std::pair<std::string, sqlite3_stmt*>>;
  CacheEntries lru_;
  std::unordered_map<std::string, CacheEntries::iterator> cache_;
  std::unordered_map<const char*, CacheEntries::iterator> cache_by_address_;
};

}  // namespace vt
