#include "store/db.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "store/file_guard.h"
#include "util/clock.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/uuid.h"

namespace vt {

namespace {

constexpr const char* kTarget = "_vantrel::db";
constexpr std::size_t kCacheCapacity = 16;

// The wait for another connection's lock is the store's own busy handler (the busy
// budget), so the settings leave SQLite's busy timeout alone.
constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = FULL;\n"
    "PRAGMA cache_size = -8000;\n"
    "PRAGMA temp_store = MEMORY;\n"
    "PRAGMA mmap_size = 0;\n";

// The write-ahead log is copied into the store (a checkpoint, which flushes both files
// to the disk) once it holds this many pages after a commit: SQLite's own default.
constexpr int kCheckpointPages = 1000;
// The same while commits do not flush (CommitFlush::System): a bound on the log for a
// run of such commits only. The flushing commits (fills) checkpoint at the default
// bound, so a run that books fills keeps its checkpoints there, off the order's path.
constexpr int kLightCheckpointPages = 16384;

// Tables and the indexes on columns every version of the file has. Indexes on
// columns that only a migration adds are created after the migrations.
constexpr const char* kSchema = R"SQL(
-- Append-only fill journal (source of truth for position reconstruction)
CREATE TABLE IF NOT EXISTS fills (
    fill_id TEXT PRIMARY KEY,
    order_id TEXT NOT NULL,
    market_id TEXT NOT NULL,
    side TEXT NOT NULL,
    order_side TEXT NOT NULL,
    price REAL NOT NULL,
    size REAL NOT NULL,
    fee REAL NOT NULL DEFAULT 0.0,
    timestamp REAL NOT NULL,
    token_id TEXT,
    exchange TEXT NOT NULL DEFAULT '',
    inserted_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_fills_market_ts ON fills(market_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_fills_order ON fills(order_id);
CREATE INDEX IF NOT EXISTS idx_fills_inserted ON fills(inserted_at);

-- Order lifecycle events (append-only, one row per status change)
CREATE TABLE IF NOT EXISTS order_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    order_id TEXT NOT NULL,
    market_id TEXT NOT NULL,
    side TEXT NOT NULL,
    order_side TEXT NOT NULL,
    price REAL NOT NULL,
    size REAL NOT NULL,
    filled_size REAL NOT NULL DEFAULT 0.0,
    remaining_size REAL NOT NULL,
    order_type TEXT NOT NULL,
    time_in_force TEXT NOT NULL,
    status TEXT NOT NULL,
    status_reason TEXT,
    exchange TEXT NOT NULL DEFAULT '',
    created_at REAL NOT NULL,
    recorded_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_order_events_order ON order_events(order_id);
CREATE INDEX IF NOT EXISTS idx_order_events_market_status ON order_events(market_id, status);
CREATE INDEX IF NOT EXISTS idx_order_events_recorded ON order_events(recorded_at);

-- Position snapshots (periodic, for fast recovery)
CREATE TABLE IF NOT EXISTS position_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    snapshot_batch REAL NOT NULL,
    market_id TEXT NOT NULL,
    side TEXT NOT NULL,
    size REAL NOT NULL,
    avg_entry_price REAL NOT NULL,
    realized_pnl REAL NOT NULL,
    unrealized_pnl REAL NOT NULL,
    token_id TEXT,
    exchange TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_pos_snap_batch ON position_snapshots(snapshot_batch DESC);

-- Position listings taken by sync_positions (append-only): a recovery takes them again
-- where the fills journalled before them (fill_row: the journal's last fill row then) end.
CREATE TABLE IF NOT EXISTS position_listings (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    exchange TEXT NOT NULL,
    asked_at REAL NOT NULL,
    answered_at REAL NOT NULL,
    taken_at REAL NOT NULL,
    fill_row INTEGER NOT NULL,
    positions TEXT NOT NULL,
    inserted_at REAL NOT NULL
);

-- What the position timeline decided as of a snapshot batch (which fills each listing
-- counted), and the last listing row it holds.
CREATE TABLE IF NOT EXISTS position_timelines (
    snapshot_batch REAL PRIMARY KEY,
    listing_watermark INTEGER NOT NULL,
    state TEXT NOT NULL
);

-- Risk events (kill switch, violations, alerts)
CREATE TABLE IF NOT EXISTS risk_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    details TEXT,
    timestamp REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_risk_events_ts ON risk_events(timestamp DESC);

-- Historical feed tick data (for replay and analysis)
CREATE TABLE IF NOT EXISTS feed_ticks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    feed_name TEXT NOT NULL,
    market_id TEXT NOT NULL DEFAULT '',
    price REAL NOT NULL,
    bid REAL NOT NULL DEFAULT 0.0,
    ask REAL NOT NULL DEFAULT 0.0,
    volume_24h REAL NOT NULL DEFAULT 0.0,
    source TEXT NOT NULL DEFAULT '',
    timestamp REAL NOT NULL,
    recorded_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ticks_feed_ts ON feed_ticks(feed_name, timestamp);
CREATE INDEX IF NOT EXISTS idx_ticks_market_ts ON feed_ticks(market_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_ticks_recorded ON feed_ticks(recorded_at);

-- Strategy runs (audit trail)
CREATE TABLE IF NOT EXISTS strategy_runs (
    run_id TEXT PRIMARY KEY,
    strategy_name TEXT NOT NULL,
    exchange TEXT NOT NULL,
    started_at REAL NOT NULL,
    ended_at REAL,
    config TEXT
);

-- Engines that opened the store (under their run id), and their releases
CREATE TABLE IF NOT EXISTS engine_sessions (
    run_id TEXT PRIMARY KEY,
    opened_at REAL NOT NULL,
    released_at REAL
);

-- Full L2 orderbook snapshots (collector)
CREATE TABLE IF NOT EXISTS orderbook_snapshots (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    market_id TEXT NOT NULL,
    exchange TEXT NOT NULL,
    bids_json TEXT NOT NULL,
    asks_json TEXT NOT NULL,
    bid_count INTEGER NOT NULL DEFAULT 0,
    ask_count INTEGER NOT NULL DEFAULT 0,
    best_bid REAL NOT NULL DEFAULT 0.0,
    best_ask REAL NOT NULL DEFAULT 0.0,
    mid_price REAL NOT NULL DEFAULT 0.0,
    spread REAL NOT NULL DEFAULT 0.0,
    timestamp REAL NOT NULL,
    recorded_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_ob_snap_market_ts ON orderbook_snapshots(market_id, timestamp);
CREATE INDEX IF NOT EXISTS idx_ob_snap_recorded ON orderbook_snapshots(recorded_at);

-- Individual trade records (collector)
CREATE TABLE IF NOT EXISTS market_trades (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    trade_id TEXT NOT NULL DEFAULT '',
    market_id TEXT NOT NULL,
    exchange TEXT NOT NULL,
    price REAL NOT NULL,
    size REAL NOT NULL,
    side TEXT NOT NULL DEFAULT '',
    maker TEXT NOT NULL DEFAULT '',
    taker TEXT NOT NULL DEFAULT '',
    timestamp REAL NOT NULL,
    recorded_at REAL NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_market_trades_dedup ON market_trades(market_id, trade_id) WHERE trade_id != '';
CREATE INDEX IF NOT EXISTS idx_market_trades_market_ts ON market_trades(market_id, timestamp);

-- Market metadata (collector, upsert)
CREATE TABLE IF NOT EXISTS market_metadata (
    market_id TEXT NOT NULL,
    exchange TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    question TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    slug TEXT NOT NULL DEFAULT '',
    yes_token_id TEXT NOT NULL DEFAULT '',
    no_token_id TEXT NOT NULL DEFAULT '',
    condition_id TEXT NOT NULL DEFAULT '',
    neg_risk INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT '',
    volume REAL NOT NULL DEFAULT 0.0,
    liquidity REAL NOT NULL DEFAULT 0.0,
    expiry TEXT NOT NULL DEFAULT '',
    rewards_json TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (market_id, exchange)
);

-- Event-level metadata (collector, upsert)
CREATE TABLE IF NOT EXISTS event_metadata (
    event_id TEXT NOT NULL,
    exchange TEXT NOT NULL,
    name TEXT NOT NULL DEFAULT '',
    market_ids_json TEXT NOT NULL DEFAULT '[]',
    neg_risk INTEGER NOT NULL DEFAULT 0,
    condition_id TEXT NOT NULL DEFAULT '',
    expiry TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT '',
    total_volume REAL NOT NULL DEFAULT 0.0,
    updated_at REAL NOT NULL DEFAULT 0.0,
    PRIMARY KEY (event_id, exchange)
);

-- Collector run audit trail
CREATE TABLE IF NOT EXISTS collector_runs (
    run_id TEXT PRIMARY KEY,
    started_at REAL NOT NULL,
    ended_at REAL,
    config_json TEXT NOT NULL DEFAULT '',
    market_count INTEGER NOT NULL DEFAULT 0,
    ob_snapshot_count INTEGER NOT NULL DEFAULT 0,
    trade_count INTEGER NOT NULL DEFAULT 0
);
)SQL";

constexpr const char* kMigrations[] = {
    "ALTER TABLE fills ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE order_events ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE position_snapshots ADD COLUMN exchange TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE fills ADD COLUMN multiplier REAL NOT NULL DEFAULT 1.0",
    "ALTER TABLE position_snapshots ADD COLUMN multiplier REAL NOT NULL DEFAULT 1.0",
    "ALTER TABLE fills ADD COLUMN is_maker INTEGER NOT NULL DEFAULT 0",
    // The fill journal's last row id when a snapshot batch was written: recovery
    // replays the fills journalled after it. NULL on batches from older files.
    "ALTER TABLE position_snapshots ADD COLUMN fill_watermark INTEGER",
    // The id an order was journalled under before its venue answered: on that row
    // itself, its own id; on the row that records the venue's id, the id it replaces
    // (that provisional row is then no longer the order's). NULL on every other row.
    "ALTER TABLE order_events ADD COLUMN provisional_id TEXT",
    // The part of a buy's size the venue kept as its fee in the asset bought (the
    // position grew by size less it). 0 on rows from older files.
    "ALTER TABLE fills ADD COLUMN base_fee REAL NOT NULL DEFAULT 0.0",
    // The token an order went out on, where its request named one (a prediction market
    // whose market id is a label): a later run cancels the market by it. NULL on rows
    // from older files.
    "ALTER TABLE order_events ADD COLUMN token_id TEXT",
    // What names a signed order at its venue before its venue id is known (its hash, or its
    // salt and signature: a public order's, no secret), where its connector signs it: a
    // later run looks the order up by it. NULL on every other row and on rows from older
    // files.
    "ALTER TABLE order_events ADD COLUMN signed_key TEXT",
    // The venue time up to which a position listing taken counts the venue's fills in the
    // position (Position::counted_to): a fill made before it is in the size already. NULL
    // where none does, and on rows from older files.
    "ALTER TABLE position_snapshots ADD COLUMN counted_to REAL",
    // When the engine received the fill, and made its order: a recovery books the fills
    // poll by poll as the live engine did. NULL where unknown, and on rows from older files.
    "ALTER TABLE fills ADD COLUMN received_at REAL",
    "ALTER TABLE fills ADD COLUMN order_made_at REAL",
    // Whether the venue wrote the fill's time to the whole second (Fill::whole_second): 1 or
    // 0. NULL on rows from older files, which read it as their builds did (a time that falls
    // on a whole second).
    "ALTER TABLE fills ADD COLUMN whole_second INTEGER",
};

// Indexes on migrated columns: only valid once the migrations have run.
constexpr const char* kPostMigrationSchema =
    "CREATE INDEX IF NOT EXISTS idx_fills_exchange ON fills(exchange);\n";

// Only a repeated fill id is passed over: OR IGNORE would also drop, silently, a row
// that fails NOT NULL (SQLite stores a NaN as NULL).
constexpr const char* kInsertFill =
    "INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
    "token_id, exchange, inserted_at, multiplier, is_maker, base_fee, received_at, order_made_at, whole_second) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) ON CONFLICT(fill_id) DO "
    "NOTHING";
// One row of an order's journal, written as it stands.
constexpr const char* kInsertOrderEvent =
    "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, remaining_size, "
    "order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at, provisional_id, token_id, "
    "signed_key) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
// Whether the order's latest readable row (one of a known status) is an end: 1 for an end,
// 0 for an open status, no row when the journal holds no readable row of it. The statuses
// are told apart by CASE, not by IN lists: SQLite builds a list of three or more constants
// into a temporary b-tree at every run of the statement, and a statement that reads the
// table it inserts into copies its rows through one; this read is a search of the order's
// index, backwards, that stops at the first readable row.
#define VT_ENDED_STATUS                                                                                              \
  "CASE status WHEN 'filled' THEN 1 WHEN 'canceled' THEN 1 WHEN 'rejected' THEN 1 WHEN 'new' THEN 0 WHEN "      \
  "'submitted' THEN 0 WHEN 'accepted' THEN 0 WHEN 'partially_filled' THEN 0 END"
constexpr const char* kLatestRowEnded = "SELECT " VT_ENDED_STATUS " FROM order_events WHERE order_id = ?1 AND exchange "
                                        "= ?2 AND " VT_ENDED_STATUS " IS NOT NULL ORDER BY id DESC LIMIT 1";
#undef VT_ENDED_STATUS
// In place of an open row written late that records the venue id of an order journalled
// under its provisional id (`?3`): the order's latest row (its end) again, naming that
// provisional id, so that the provisional row is replaced all the same.
constexpr const char* kInsertEndAgain =
    "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, remaining_size, "
    "order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at, provisional_id, token_id, "
    "signed_key) SELECT order_id, market_id, side, order_side, price, size, filled_size, remaining_size, order_type, "
    "time_in_force, status, status_reason, exchange, created_at, ?4, ?3, token_id, signed_key FROM order_events "
    "WHERE order_id = ?1 AND exchange = ?2 AND status IN ('new','submitted','accepted','partially_filled','filled',"
    "'canceled','rejected') ORDER BY id DESC LIMIT 1";
constexpr const char* kHasOrderEvents = "SELECT 1 FROM order_events WHERE order_id = ?1 AND exchange = ?2 LIMIT 1";
// The order's latest row again, with its signed key.
constexpr const char* kInsertSignedKey =
    "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, filled_size, remaining_size, "
    "order_type, time_in_force, status, status_reason, exchange, created_at, recorded_at, provisional_id, token_id, "
    "signed_key) SELECT order_id, market_id, side, order_side, price, size, filled_size, remaining_size, order_type, "
    "time_in_force, status, status_reason, exchange, created_at, ?3, provisional_id, token_id, ?4 FROM order_events "
    "WHERE order_id = ?1 AND exchange = ?2 ORDER BY id DESC LIMIT 1";
constexpr const char* kInsertRiskEvent =
    "INSERT INTO risk_events (event_type, details, timestamp) VALUES (?1, ?2, ?3)";
constexpr const char* kInsertSnapshotRow =
    "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price, realized_pnl, "
    "unrealized_pnl, token_id, exchange, multiplier, fill_watermark, counted_to) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr const char* kFillWatermark = "SELECT COALESCE(MAX(rowid), 0) FROM fills";
constexpr const char* kInsertListing =
    "INSERT INTO position_listings (exchange, asked_at, answered_at, taken_at, fill_row, positions, inserted_at) "
    "VALUES (?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(rowid), 0) FROM fills), ?5, ?6)";
// The last listing row journalled: the highest id ever given (rows folded into a snapshot
// go, their ids are never given again).
#define VT_LAST_LISTING \
  "COALESCE((SELECT MAX(id) FROM position_listings), (SELECT seq FROM sqlite_sequence WHERE name = " \
  "'position_listings'), 0)"
constexpr const char* kInsertTimeline =
    "INSERT OR REPLACE INTO position_timelines (snapshot_batch, listing_watermark, state) "
    "VALUES (?1, " VT_LAST_LISTING ", ?2)";
#undef VT_LAST_LISTING
// What a snapshot batch ?1 with its timeline folds in: the listings up to the row it holds,
// and the timelines of earlier batches.
constexpr const char* kFoldListings =
    "DELETE FROM position_listings WHERE id <= (SELECT listing_watermark FROM position_timelines WHERE "
    "snapshot_batch = ?1)";
constexpr const char* kFoldTimelines = "DELETE FROM position_timelines WHERE snapshot_batch < ?1";
constexpr const char* kTimelineOf =
    "SELECT listing_watermark, state FROM position_timelines WHERE snapshot_batch = ?1";
// The listings a recovery takes again (Database::listings_since): after row ?1, journalled
// after fill row ?2 or with it, written from ?3 on.
#define VT_LISTINGS_SINCE "FROM position_listings WHERE id > ?1 AND fill_row >= ?2 AND inserted_at >= ?3"
constexpr const char* kListingsSince =
    "SELECT id, exchange, asked_at, answered_at, taken_at, fill_row, positions " VT_LISTINGS_SINCE " ORDER BY id ASC";
constexpr const char* kListingBacklog = "SELECT COUNT(*), COALESCE(SUM(LENGTH(CAST(positions AS BLOB))), 0) " VT_LISTINGS_SINCE;
#undef VT_LISTINGS_SINCE
constexpr const char* kStartRun =
    "INSERT INTO strategy_runs (run_id, strategy_name, exchange, started_at, config) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr const char* kEndRun = "UPDATE strategy_runs SET ended_at = ?1 WHERE run_id = ?2";
constexpr const char* kOpenSession = "INSERT OR IGNORE INTO engine_sessions (run_id, opened_at) VALUES (?1, ?2)";
constexpr const char* kReleaseSession = "UPDATE engine_sessions SET released_at = ?1 WHERE run_id = ?2";
constexpr const char* kInsertTick =
    "INSERT INTO feed_ticks (feed_name, market_id, price, bid, ask, volume_24h, source, timestamp, recorded_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kTickCount = "SELECT COUNT(*) FROM feed_ticks WHERE feed_name = ?1";
constexpr const char* kQueryTicks =
    "SELECT feed_name, price, bid, ask, volume_24h, source, timestamp FROM feed_ticks "
    "WHERE feed_name = ?1 AND timestamp >= ?2 AND timestamp <= ?3 ORDER BY timestamp ASC LIMIT ?4";
constexpr const char* kPurgeTicks = "DELETE FROM feed_ticks WHERE recorded_at < ?1";
constexpr const char* kMaxBatch = "SELECT MAX(snapshot_batch) FROM position_snapshots";
constexpr const char* kSnapshotRows =
    "SELECT market_id, side, size, avg_entry_price, realized_pnl, unrealized_pnl, token_id, exchange, multiplier, "
    "fill_watermark, counted_to FROM position_snapshots WHERE snapshot_batch = ?1";
#define VT_FILL_COLUMNS \
  "SELECT fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, token_id, exchange, " \
  "multiplier, is_maker, base_fee, received_at, order_made_at, whole_second FROM fills "
constexpr const char* kFillsAll = VT_FILL_COLUMNS "ORDER BY rowid ASC";
constexpr const char* kFillsAfterRow = VT_FILL_COLUMNS "WHERE rowid > ?1 ORDER BY rowid ASC";
constexpr const char* kFillsInsertedSince = VT_FILL_COLUMNS "WHERE inserted_at >= ?1 ORDER BY rowid ASC";
#undef VT_FILL_COLUMNS
// One batch of a replay: the fills of rows (?1, ?2] written from ?3 on, the first ?4.
constexpr const char* kFillBatch =
    "SELECT fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, token_id, exchange, "
    "multiplier, is_maker, base_fee, received_at, order_made_at, whole_second, rowid FROM fills "
    "WHERE rowid > ?1 AND rowid <= ?2 "
    "AND inserted_at >= ?3 "
    "ORDER BY rowid ASC LIMIT ?4";
constexpr const char* kKnownStatuses =
    "('new','submitted','accepted','partially_filled','filled','canceled','rejected')";
constexpr const char* kInsertObSnapshot =
    "INSERT INTO orderbook_snapshots (market_id, exchange, bids_json, asks_json, bid_count, ask_count, best_bid, "
    "best_ask, mid_price, spread, timestamp, recorded_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr const char* kInsertTrade =
    "INSERT OR IGNORE INTO market_trades (trade_id, market_id, exchange, price, size, side, maker, taker, "
    "timestamp, recorded_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kStartCollectorRun =
    "INSERT INTO collector_runs (run_id, started_at, config_json) VALUES (?1, ?2, ?3)";
constexpr const char* kEndCollectorRun =
    "UPDATE collector_runs SET ended_at = ?1, market_count = ?2, ob_snapshot_count = ?3, trade_count = ?4 "
    "WHERE run_id = ?5";
constexpr const char* kUpsertMetadata =
    "INSERT OR REPLACE INTO market_metadata (market_id, exchange, name, question, description, slug, "
    "yes_token_id, no_token_id, condition_id, neg_risk, status, volume, liquidity, expiry, rewards_json, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
constexpr const char* kGetMetadata =
    "SELECT market_id, exchange, name, question, description, slug, yes_token_id, no_token_id, condition_id, "
    "neg_risk, status, volume, liquidity, expiry, rewards_json, created_at, updated_at FROM market_metadata "
    "WHERE market_id = ?1";
constexpr const char* kQueryObSnapshots =
    "SELECT market_id, bids_json, asks_json, best_bid, best_ask, mid_price, spread, timestamp "
    "FROM orderbook_snapshots WHERE market_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3 "
    "ORDER BY timestamp ASC LIMIT ?4";
constexpr const char* kQueryTrades =
    "SELECT trade_id, market_id, price, size, side, timestamp FROM market_trades "
    "WHERE market_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3 ORDER BY timestamp ASC LIMIT ?4";
constexpr const char* kPurgeObSnapshots = "DELETE FROM orderbook_snapshots WHERE recorded_at < ?1";
constexpr const char* kPurgeTrades = "DELETE FROM market_trades WHERE recorded_at < ?1";

double now() { return clock::now_secs(); }

// A parameter bound as the time of binding: the statement is prepared first, so
// the row records the moment of its write.
struct Now {};
constexpr Now kNow{};

// ---- binding ----
// How a text parameter is bound: copied by SQLite (kCopied: the value may go before the
// statement runs), or borrowed where it stands (kBorrowed: for a statement bound and run in
// one call, run() and rows(), whose arguments outlive the run; the statement's bindings are
// cleared when it is released, so it never keeps a borrowed text past the call).
const sqlite3_destructor_type kCopied = SQLITE_TRANSIENT;
const sqlite3_destructor_type kBorrowed = SQLITE_STATIC;

void check_bind(sqlite3_stmt* s, int rc) {
  if (rc != SQLITE_OK) throw StoreError(rc, std::string("failed to bind a parameter: ") + sqlite3_errstr(rc));
  (void)s;
}
void bind(sqlite3_stmt* s, int i, double v, sqlite3_destructor_type = kCopied) {
  // NaN is stored as NULL.
  check_bind(s, std::isnan(v) ? sqlite3_bind_null(s, i) : sqlite3_bind_double(s, i, v));
}
void bind(sqlite3_stmt* s, int i, const std::string& v, sqlite3_destructor_type text = kCopied) {
  check_bind(s, sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), text));
}
// A text that lives as long as the program (a stored enum text, a literal).
void bind(sqlite3_stmt* s, int i, const char* v, sqlite3_destructor_type = kCopied) {
  check_bind(s, sqlite3_bind_text(s, i, v, -1, SQLITE_STATIC));
}
void bind(sqlite3_stmt* s, int i, int64_t v, sqlite3_destructor_type = kCopied) {
  check_bind(s, sqlite3_bind_int64(s, i, v));
}
void bind(sqlite3_stmt* s, int i, bool v, sqlite3_destructor_type = kCopied) {
  check_bind(s, sqlite3_bind_int64(s, i, v ? 1 : 0));
}
void bind(sqlite3_stmt* s, int i, const std::optional<std::string>& v, sqlite3_destructor_type text = kCopied) {
  if (v)
    bind(s, i, *v, text);
  else
    check_bind(s, sqlite3_bind_null(s, i));
}
void bind(sqlite3_stmt* s, int i, Now, sqlite3_destructor_type = kCopied) { bind(s, i, now()); }

// Binds `args` to the parameters of `s` in order (texts as `text` says); there must be as
// many as the statement takes.
template <class... A>
void bind_each(sqlite3_stmt* s, sqlite3_destructor_type text, const A&... args) {
  if (sizeof...(A) != static_cast<std::size_t>(sqlite3_bind_parameter_count(s)))
    throw StoreError(0, "wrong number of parameters: statement takes " +
                            std::to_string(sqlite3_bind_parameter_count(s)) + ", given " +
                            std::to_string(sizeof...(A)));
  int i = 0;
  (bind(s, ++i, args, text), ...);
}
template <class... A>
void bind_all(sqlite3_stmt* s, const A&... args) {
  bind_each(s, kCopied, args...);
}

// ---- column reads ----
[[noreturn]] void bad_column(sqlite3_stmt* s, int i, const char* want) {
  const char* name = sqlite3_column_name(s, i);
  throw StoreError(0, std::string("column ") + (name ? name : std::to_string(i)) + " is not " + want);
}
std::string col_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) bad_column(s, i, "text");
  const unsigned char* p = sqlite3_column_text(s, i);
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}
std::optional<std::string> col_opt_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return col_text(s, i);
}
double col_double(sqlite3_stmt* s, int i) {
  int t = sqlite3_column_type(s, i);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) bad_column(s, i, "a number");
  return sqlite3_column_double(s, i);
}
int64_t col_int(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_INTEGER) bad_column(s, i, "an integer");
  return sqlite3_column_int64(s, i);
}
std::string col_text_or(sqlite3_stmt* s, int i, const char* dflt) {
  return sqlite3_column_type(s, i) == SQLITE_TEXT ? col_text(s, i) : std::string(dflt);
}
double col_double_or(sqlite3_stmt* s, int i, double dflt) {
  int t = sqlite3_column_type(s, i);
  return (t == SQLITE_FLOAT || t == SQLITE_INTEGER) ? sqlite3_column_double(s, i) : dflt;
}

void warn_unknown(const char* what, const std::string& value, const std::string& row) {
  VT_WARN(kTarget, "skipping stored row with unknown text", log::kv("column", what), log::kv("value", value),
          log::kv("row", row));
}

// The value of a stored enum text read by `parse`; nothing, after the warning of
// warn_unknown, for a text of no known value (its row is skipped).
template <class E>
std::optional<E> stored_or_warn(std::optional<E> (*parse)(const std::string&), const char* column,
                                const std::string& text, const std::string& row) {
  std::optional<E> v = parse(text);
  if (!v) warn_unknown(column, text, row);
  return v;
}

}  // namespace

// ---- stored enum texts ----
const char* stored_text(Side v) {
  switch (v) {
    case Side::Yes: return "yes";
    case Side::No: return "no";
    case Side::Long: return "long";
  }
  return "yes";
}
const char* stored_text(OrderSide v) { return v == OrderSide::Sell ? "sell" : "buy"; }
const char* stored_text(OrderType v) { return v == OrderType::Market ? "market" : "limit"; }
const char* stored_text(TimeInForce v) {
  switch (v) {
    case TimeInForce::GTC: return "gtc";
    case TimeInForce::GTD: return "gtd";
    case TimeInForce::FOK: return "fok";
    case TimeInForce::FAK: return "fak";
    case TimeInForce::Day: return "day";
  }
  return "gtc";
}
const char* stored_text(OrderStatus v) {
  switch (v) {
    case OrderStatus::New: return "new";
    case OrderStatus::Submitted: return "submitted";
    case OrderStatus::Accepted: return "accepted";
    case OrderStatus::PartiallyFilled: return "partially_filled";
    case OrderStatus::Filled: return "filled";
    case OrderStatus::Canceled: return "canceled";
    case OrderStatus::Rejected: return "rejected";
  }
  return "new";
}
std::optional<Side> parse_stored_side(const std::string& s) {
  if (s == "yes") return Side::Yes;
  if (s == "no") return Side::No;
  if (s == "long") return Side::Long;
  return std::nullopt;
}
std::optional<OrderSide> parse_stored_order_side(const std::string& s) {
  if (s == "buy") return OrderSide::Buy;
  if (s == "sell") return OrderSide::Sell;
  return std::nullopt;
}
std::optional<OrderStatus> parse_stored_status(const std::string& s) {
  static const std::pair<const char*, OrderStatus> table[] = {
      {"new", OrderStatus::New},       {"submitted", OrderStatus::Submitted},
      {"accepted", OrderStatus::Accepted}, {"partially_filled", OrderStatus::PartiallyFilled},
      {"filled", OrderStatus::Filled}, {"canceled", OrderStatus::Canceled},
      {"rejected", OrderStatus::Rejected}};
  for (const auto& [t, v] : table)
    if (s == t) return v;
  return std::nullopt;
}

nlohmann::ordered_json MarketMetadata::json_object() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["market_id"] = market_id;
  j["exchange"] = exchange;
  j["name"] = name;
  j["question"] = question;
  j["description"] = description;
  j["slug"] = slug;
  j["yes_token_id"] = yes_token_id;
  j["no_token_id"] = no_token_id;
  j["condition_id"] = condition_id;
  j["neg_risk"] = neg_risk;
  j["status"] = status;
  j["volume"] = volume;
  j["liquidity"] = liquidity;
  j["expiry"] = expiry;
  j["rewards_json"] = rewards_json;
  j["created_at"] = created_at;
  j["updated_at"] = updated_at;
  return j;
}

std::string MarketMetadata::to_json() const {
  return json_object().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- statements ----
Database::Stmt::~Stmt() {
  if (!s_) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Database::Stmt Database::prepare(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    fail();
  }
  return Stmt(this, s, true);
}

Database::Stmt Database::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return Stmt(this, it->second->second, false);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    fail();
  }
  lru_.emplace_front(sql, s);
  cache_[sql] = lru_.begin();
  while (lru_.size() > kCacheCapacity) {
    const auto last = std::prev(lru_.end());
    std::erase_if(cache_by_address_, [&](const auto& e) { return e.second == last; });
    sqlite3_finalize(last->second);
    cache_.erase(last->first);
    lru_.pop_back();
  }
  return Stmt(this, s, false);
}

Database::Stmt Database::cached(const char* sql) {
  auto at = cache_by_address_.find(sql);
  if (at != cache_by_address_.end()) {
    const std::string& text = at->second->first;
    if (std::strncmp(text.c_str(), sql, text.size() + 1) == 0) {
      lru_.splice(lru_.begin(), lru_, at->second);
      return Stmt(this, at->second->second, false);
    }
  }
  Stmt st = cached(std::string(sql));
  cache_by_address_[sql] = lru_.begin();  // the entry just found or made
  return st;
}

// A -wal, -shm or -journal file that the guard refused (store/file_guard.h) is
// reported with its reason rather than SQLite's "unable to open database file".
std::string Database::failure_text(int code, std::string message) const {
  if ((code & 0xff) == SQLITE_CANTOPEN && guard_)
    if (std::optional<std::string> why = store_files_refusal(guard_->file(), false)) return *why;
  return message;
}

void Database::fail() const {
  const int code = sqlite3_extended_errcode(db_);
  throw StoreError(code, failure_text(code, sqlite3_errmsg(db_)));
}

void Database::exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    const int code = sqlite3_extended_errcode(db_);
    throw StoreError(code, failure_text(code, std::move(msg)));
  }
}

void Database::step_done(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  while (rc == SQLITE_ROW) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) fail();
}

bool Database::step_row(sqlite3_stmt* s) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

template <class... A>
uint64_t Database::run(Stmt st, const A&... args) {
  bind_each(st.get(), kBorrowed, args...);
  step_done(st.get());
  return static_cast<uint64_t>(sqlite3_changes(db_));
}

template <class Read, class... A>
std::vector<std::invoke_result_t<Read&, sqlite3_stmt*>> Database::rows(Stmt st, Read read, const A&... args) {
  bind_each(st.get(), kBorrowed, args...);
  std::vector<std::invoke_result_t<Read&, sqlite3_stmt*>> out;
  while (step_row(st.get())) out.push_back(read(st.get()));
  return out;
}

template <class... A>
std::optional<double> Database::number(const std::string& sql, const A&... args) {
  Stmt st = prepare(sql);
  if constexpr (sizeof...(args) > 0) bind_all(st.get(), args...);
  if (!step_row(st.get())) return std::nullopt;
  const int t = sqlite3_column_type(st.get(), 0);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_double(st.get(), 0);
}

// ---- open / close ----
bool row_refused(int code) {
  switch (code & 0xff) {
    case 0:  // a failure described on the store's side (a bad value, a wrong parameter count)
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return true;
    default:
      return false;
  }
}

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

std::unique_ptr<Database> Database::open(const std::string& path, const OpenOptions& options) {
  if (path.find('\0') != std::string::npos) throw StoreError(0, "database path contains a NUL character");
  const bool uri = path.rfind("file:", 0) == 0;
  const bool on_disk = path != ":memory:" && !path.empty();
  // 1. Parent directories (failures surface at the open below).
  if (on_disk && !uri) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
    }
  }
  // The store's files are checked where SQLite opens them (store/file_guard.h); a file
  // planted under one of their names is refused before SQLite touches anything.
  const std::optional<std::string> file = on_disk ? guarded_store_file(path, uri) : std::nullopt;
  if (file) check_store_files(*file, options.exclusive);
  // 2. Connection.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
#ifdef SQLITE_OPEN_EXRESCODE
  if (sqlite3_libversion_number() >= 3037000) flags |= SQLITE_OPEN_EXRESCODE;
#endif
  sqlite3* raw = nullptr;
  bool seen = false;
  int rc;
  {
    std::optional<StoreOpening> opening;
    if (file) opening.emplace(*file);
    rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    seen = opening && opening->seen();
  }
  if (rc != SQLITE_OK) {
    int code = raw ? sqlite3_extended_errcode(raw) : rc;
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    // Refused by the guard: a link or a file of another user appeared under the name.
    if (std::optional<std::string> why = file ? store_files_refusal(*file, false) : std::nullopt) msg = *why;
    else if ((code & 0xff) == SQLITE_CANTOPEN) msg += ": " + path;
    throw StoreError(code, msg);
  }
  sqlite3_extended_result_codes(raw, 1);
  std::unique_ptr<Database> db(new Database(raw));  // closes the connection on any failure below
  const char* name = sqlite3_db_filename(raw, "main");
  const std::string opened = name ? name : "";  // empty for a store in memory
  if (!opened.empty()) {
    if (opened != file) throw StoreError(SQLITE_CANTOPEN, "store path " + path + " leads to " + opened);
    db->guard_.emplace(opened);
    struct stat st {};
    std::optional<std::string> why;
    if (!seen)  // the file was open already (a shared cache): its name is checked instead
      why = ::lstat(opened.c_str(), &st) == 0 ? store_file_refusal(opened, st) : std::nullopt;
    if (why) throw StoreError(SQLITE_CANTOPEN, *why);
    if (options.exclusive) db->lock_file(opened);
  }
  // 3. Waits for another connection's lock: the store's own busy handler.
  db->yield_while_busy_ = options.yield_while_busy;
  if (sqlite3_busy_handler(raw, &Database::on_busy, db.get()) != SQLITE_OK) db->fail();
  sqlite3_commit_hook(raw, &Database::on_commit, db.get());
  // 4.-6. Settings, the integrity check, schema, migrations, then indexes on migrated
  // columns.
  db->exec(kPragmas);
  if (options.verify) db->verify();
  db->exec(kSchema);
  for (const char* m : kMigrations) {
    char* err = nullptr;
    rc = sqlite3_exec(raw, m, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errstr(rc);
      sqlite3_free(err);
      // The column is already there: the normal case on every open after the first.
      if (msg.rfind("duplicate column name", 0) == 0) continue;
      throw StoreError(sqlite3_extended_errcode(raw), "migration failed: " + msg);
    }
  }
  db->exec(kPostMigrationSchema);
  // 7.-8.
  db->run_id_ = uuid_v4();
  VT_INFO(kTarget, "database opened", log::kv("path", path), log::kv("run_id", db->run_id_));
  return db;
}

void Database::lock_file(const std::string& file) {
  const std::string lock = file + "-lock";
  std::optional<std::string> why;
  const int fd = open_store_file(lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600, why);
  if (fd < 0) {
    const int err = errno;
    if (why) throw StoreError(SQLITE_CANTOPEN, *why);
    throw StoreError(0, "cannot open the store's lock file " + lock + ": " + errno_text(err));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      throw StoreError(SQLITE_BUSY, "database is in use by another engine (its lock file " + lock + " is held): " +
                                        file);
    throw StoreError(0, "cannot lock the store's lock file " + lock + ": " + errno_text(err));
  }
  lock_fd_ = fd;
}

void Database::verify() {
  Stmt st = prepare("PRAGMA quick_check");
  std::vector<std::string> problems;
  while (step_row(st.get())) {
    const unsigned char* t = sqlite3_column_text(st.get(), 0);
    std::string line = t ? reinterpret_cast<const char*>(t) : "";
    if (line != "ok") problems.push_back(std::move(line));
  }
  if (problems.empty()) return;
  std::string msg = "database disk image is malformed (integrity check: " + problems.front();
  if (problems.size() > 1) msg += "; and " + std::to_string(problems.size() - 1) + " more";
  throw StoreError(SQLITE_CORRUPT, msg + ")");
}

// SQLite calls this while another connection holds the lock a statement needs: `count`
// is the number of calls so far for that lock. Returning 0 ends the wait (the
// statement fails with SQLITE_BUSY).
int Database::on_busy(void* self, int count) {
  auto* d = static_cast<Database*>(self);
  using namespace std::chrono;
  // A call already interrupted waits no more.
  if (interrupt::current() != interrupt::Reason::None) return 0;
  const auto now = steady_clock::now();
  if (count == 0) {
    d->busy_since_ = now;
    d->next_interrupt_check_ = now;
  }
  if (now >= d->next_interrupt_check_) {
    // The store's lock may be held by this thread's owner: no signal handler runs here.
    if (interrupt::check_now(false) != interrupt::Reason::None) return 0;
    d->next_interrupt_check_ = now + interrupt::kSlice;
  }
  const auto waited = duration_cast<milliseconds>(now - d->busy_since_);
  if (waited >= d->busy_budget_) return 0;
  // Short steps first (a lock held for a moment), then a slice at most.
  static constexpr int kSteps[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kLast = static_cast<int>(std::size(kSteps)) - 1;
  milliseconds step(kSteps[std::min(count, kLast)]);
  step = std::min(step, d->busy_budget_ - waited);
  if (d->yield_while_busy_) {
    interrupt::Blocking others_run;
    std::this_thread::sleep_for(step);
  } else {
    std::this_thread::sleep_for(step);
  }
  return 1;
}

int Database::on_commit(void* self) {
  auto* d = static_cast<Database*>(self);
  ++(d->commit_flush_ == CommitFlush::Disk ? d->commits_.disk : d->commits_.system);
  return 0;  // the commit goes on
}

Database::~Database() {
  for (auto& e : lru_) sqlite3_finalize(e.second);
  lru_.clear();
  cache_.clear();
  cache_by_address_.clear();
  sqlite3_close(db_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the store's lock goes last
}

std::string Database::pragma_value(const std::string& name) {
  if (name.empty()) throw ValueError("pragma name must not be empty");
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) throw ValueError("invalid pragma name: " + name);
  Stmt st = prepare("PRAGMA " + name);
  if (!step_row(st.get())) return "";
  const unsigned char* t = sqlite3_column_text(st.get(), 0);
  return t ? reinterpret_cast<const char*>(t) : "";
}

// ---- engine journals ----
void Database::begin_immediate() { run(cached("BEGIN IMMEDIATE")); }
void Database::commit() { run(cached("COMMIT")); }
void Database::rollback() noexcept { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
bool Database::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::insert_fill(const Fill& f) {
  // A base fee that is no amount is none (as the position book takes it); a NaN would
  // not bind into its NOT NULL column.
  const double base_fee = std::isfinite(f.base_fee) && f.base_fee > 0.0 ? f.base_fee : 0.0;
  run(cached(kInsertFill), f.fill_id, f.order_id, f.market_id, stored_text(f.side), stored_text(f.order_side),
      f.price, f.size, f.fee, f.timestamp, f.token_id, f.exchange, kNow, f.multiplier, f.is_maker, base_fee,
      f.received_at > 0.0 ? f.received_at : std::numeric_limits<double>::quiet_NaN(),  // NULL: unknown
      f.order_made_at, f.whole_second);
}

void Database::insert_position_listing(const std::string& exchange, double asked_at, double answered_at,
                                       double taken_at, const std::string& positions) {
  run(cached(kInsertListing), exchange, asked_at, answered_at, taken_at, positions, kNow);
}

namespace {
// A row of kListingsSince.
ListingRow read_listing_row(sqlite3_stmt* s) {
  return ListingRow{col_int(s, 0),    col_text(s, 1), col_double(s, 2), col_double(s, 3),
                    col_double(s, 4), col_int(s, 5),  col_text(s, 6)};
}

// Where the listings a recovery takes again on top of `snapshot` begin: after a listing row,
// after a fill row, from a time (Database::listings_since).
struct ListingsFrom {
  int64_t after_id = 0;
  int64_t fill_row = std::numeric_limits<int64_t>::min();
  double written_from = -std::numeric_limits<double>::infinity();
};
ListingsFrom listings_from(const std::optional<PositionSnapshot>& snapshot) {
  ListingsFrom from;
  if (!snapshot) return from;
  if (snapshot->listing_watermark) from.after_id = *snapshot->listing_watermark;
  else if (snapshot->fill_watermark) from.fill_row = *snapshot->fill_watermark;
  else from.written_from = snapshot->batch;
  return from;
}
}  // namespace

Database::ListingReader Database::listings_since(const std::optional<PositionSnapshot>& snapshot) {
  // A statement of its own (never the cache's, which may finalize it while it is read).
  Stmt st = prepare(kListingsSince);
  const ListingsFrom from = listings_from(snapshot);
  bind_all(st.get(), from.after_id, from.fill_row, from.written_from);
  return ListingReader(*this, std::move(st));
}

std::optional<ListingRow> Database::ListingReader::next() {
  if (!db_->step_row(st_.get())) return std::nullopt;
  return read_listing_row(st_.get());
}

JournalBacklog Database::journal_backlog() {
  JournalBacklog out;
  std::optional<PositionSnapshot> head = latest_position_snapshot(false);
  const ListingsFrom from = listings_from(head);
  {
    Stmt st = cached(kListingBacklog);
    bind_all(st.get(), from.after_id, from.fill_row, from.written_from);
    if (step_row(st.get())) {
      out.listing_rows = static_cast<uint64_t>(std::max<int64_t>(sqlite3_column_int64(st.get(), 0), 0));
      out.listing_bytes = static_cast<uint64_t>(std::max<int64_t>(sqlite3_column_int64(st.get(), 1), 0));
    }
  }
  if (out.listing_rows > 0 || (head && !head->positions.empty())) {
    out.state = true;
  } else if (!head) {
    out.state = number("SELECT 1 FROM fills LIMIT 1").has_value();
  } else if (head->fill_watermark) {
    out.state = number("SELECT 1 FROM fills WHERE rowid > ?1 LIMIT 1", *head->fill_watermark).has_value();
  } else {
    out.state = number("SELECT 1 FROM fills WHERE inserted_at >= ?1 LIMIT 1", head->batch).has_value();
  }
  return out;
}

bool Database::has_order_events(const std::string& exchange, const std::string& order_id) {
  Stmt st = prepare(kHasOrderEvents);
  bind_all(st.get(), order_id, exchange);
  return step_row(st.get());
}

bool Database::insert_order_event(const Order& o, const std::optional<std::string>& provisional_id) {
  auto write = [&] {
    run(cached(kInsertOrderEvent), o.id, o.market_id, stored_text(o.side), stored_text(o.order_side), o.price, o.size,
        o.filled_size, o.remaining_size, stored_text(o.order_type), stored_text(o.time_in_force),
        stored_text(o.status), o.status_reason, o.exchange, o.created_at, kNow, provisional_id, o.token_id,
        o.signed_key);
  };
  // An end goes in as it stands, and so does the row that opens an order's journal under its
  // provisional id: an id drawn for the order as it is sent, which no row names before it.
  if (!o.is_open() || (provisional_id && *provisional_id == o.id)) {
    write();
    return true;
  }
  // An open row: the order's latest readable row is read and the row written in one
  // transaction, so that no write comes between them.
  const bool own = !in_transaction();
  if (own) begin_immediate();
  try {
    bool ended = false;
    {
      Stmt latest = cached(kLatestRowEnded);
      bind_each(latest.get(), kBorrowed, o.id, o.exchange);  // `o` outlives the read
      ended = step_row(latest.get()) && sqlite3_column_int(latest.get(), 0) == 1;
    }
    if (!ended)
      write();
    else if (provisional_id)
      run(cached(kInsertEndAgain), o.id, o.exchange, *provisional_id, kNow);
    if (own) commit();
    return !ended;
  } catch (...) {
    if (own && in_transaction()) rollback();
    throw;
  }
}

bool Database::insert_signed_key(const std::string& exchange, const std::string& order_id, const std::string& key) {
  return run(cached(kInsertSignedKey), order_id, exchange, kNow, key) > 0;
}

void Database::set_commit_flush(CommitFlush mode) {
  if (mode == commit_flush_) return;
  // Takes effect from the next transaction (SQLite refuses the change inside one).
  exec(mode == CommitFlush::Disk ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
  sqlite3_wal_autocheckpoint(db_, mode == CommitFlush::Disk ? kCheckpointPages : kLightCheckpointPages);
  commit_flush_ = mode;
}

void Database::insert_risk_event(const std::string& event_type, const std::optional<std::string>& details) {
  run(prepare(kInsertRiskEvent), event_type, details, kNow);
}

void Database::save_position_snapshot(const std::vector<Position>& positions,
                                      const std::optional<std::string>& timeline) {
  exec("BEGIN IMMEDIATE");
  double batch = now();
  try {
    // After every batch written before (a clock that went back does not put it behind
    // one, which recovery would then read in its place).
    if (const std::optional<double> last = number(kMaxBatch); last && !(batch > *last))
      batch = std::max(*last + 1e-6, std::nextafter(*last, std::numeric_limits<double>::infinity()));
    int64_t watermark = 0;
    {
      Stmt w = cached(kFillWatermark);
      if (step_row(w.get())) watermark = col_int(w.get(), 0);
    }
    for (const Position& p : positions)
      run(cached(kInsertSnapshotRow), batch, p.market_id, stored_text(p.side), p.size, p.avg_entry_price,
          p.realized_pnl, p.unrealized_pnl, p.token_id, p.exchange, p.multiplier, watermark,
          p.counted_to > 0.0 ? p.counted_to : std::numeric_limits<double>::quiet_NaN());  // NULL: none
    // A batch of no positions is no snapshot (recovery reads the one before): it keeps no
    // timeline and folds nothing.
    if (timeline && !positions.empty()) {
      run(cached(kInsertTimeline), batch, *timeline);
      run(cached(kFoldListings), batch);
      run(cached(kFoldTimelines), batch);
    }
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
  VT_DEBUG(kTarget, "position snapshot saved", log::kv("count", static_cast<unsigned long long>(positions.size())),
           log::kv("batch", batch));
}

void Database::start_strategy_run(const std::string& strategy_name, const std::string& exchange,
                                  const std::optional<std::string>& config) {
  run(cached(kStartRun), run_id_, strategy_name, exchange, kNow, config);
  VT_INFO(kTarget, "strategy run started", log::kv("run_id", run_id_), log::kv("strategy", strategy_name));
}

void Database::end_strategy_run() {
  run(cached(kEndRun), kNow, run_id_);
  VT_INFO(kTarget, "strategy run ended", log::kv("run_id", run_id_));
}

void Database::open_engine_session() { run(prepare(kOpenSession), run_id_, kNow); }

void Database::release_engine_session() { run(prepare(kReleaseSession), kNow, run_id_); }

void Database::insert_feed_tick(const std::string& feed_name, const std::string& market_id, double price,
                                double bid, double ask, double volume_24h, const std::string& source,
                                double timestamp) {
  run(cached(kInsertTick), feed_name, market_id, price, bid, ask, volume_24h, source, timestamp, kNow);
}

uint64_t Database::feed_tick_count(const std::string& feed_name) {
  Stmt st = prepare(kTickCount);
  bind_all(st.get(), feed_name);
  if (!step_row(st.get())) throw StoreError(0, "query returned no row");
  int64_t n = col_int(st.get(), 0);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

std::vector<FeedTickRow> Database::query_feed_ticks(const std::string& feed_name, double start_ts, double end_ts,
                                                    uint32_t limit) {
  return rows(
      cached(kQueryTicks),
      [](sqlite3_stmt* s) {
        return FeedTickRow{col_text(s, 0),   col_double(s, 1), col_double(s, 2), col_double(s, 3),
                           col_double(s, 4), col_text(s, 5),   col_double(s, 6)};
      },
      feed_name, start_ts, end_ts, static_cast<int64_t>(limit));
}

uint64_t Database::purge_feed_ticks(double cutoff) { return run(prepare(kPurgeTicks), cutoff); }

// ---- recovery reads ----
std::optional<PositionSnapshot> Database::latest_position_snapshot(bool with_timeline) {
  double batch;
  {
    Stmt st = prepare(kMaxBatch);
    if (!step_row(st.get())) return std::nullopt;
    if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
    batch = col_double(st.get(), 0);
  }
  if (!(batch > 0.0)) return std::nullopt;
  PositionSnapshot snap;
  snap.batch = batch;
  Stmt st = prepare(kSnapshotRows);
  bind_all(st.get(), batch);
  while (step_row(st.get())) {
    sqlite3_stmt* s = st.get();
    Position p;
    p.market_id = col_text(s, 0);
    std::string side = col_text(s, 1);
    p.size = col_double(s, 2);
    p.avg_entry_price = col_double(s, 3);
    p.realized_pnl = col_double(s, 4);
    p.unrealized_pnl = col_double(s, 5);
    p.token_id = col_opt_text(s, 6);
    p.exchange = col_text_or(s, 7, "");
    p.multiplier = col_double_or(s, 8, 1.0);
    if (sqlite3_column_type(s, 9) == SQLITE_INTEGER) {
      int64_t w = sqlite3_column_int64(s, 9);
      if (!snap.fill_watermark || w > *snap.fill_watermark) snap.fill_watermark = w;
    }
    p.counted_to = col_double_or(s, 10, 0.0);
    std::optional<Side> sd = stored_or_warn(parse_stored_side, "position_snapshots.side", side, p.market_id);
    if (!sd) continue;
    p.side = *sd;
    snap.positions.push_back(std::move(p));
  }
  Stmt tl = prepare(kTimelineOf);
  bind_all(tl.get(), batch);
  if (step_row(tl.get())) {
    snap.listing_watermark = col_int(tl.get(), 0);
    // Read as it stands, whatever it holds: what it decided is judged by its reader.
    if (with_timeline) snap.timeline = col_text_or(tl.get(), 1, "");
  }
  return snap;
}

namespace {
// A fill journal row (the columns of the fill selections, in their order) as a Fill;
// nothing, after a warning, for a row whose side texts are unknown.
std::optional<Fill> read_fill_row(sqlite3_stmt* s) {
  Fill f;
  f.fill_id = col_text(s, 0);
  f.order_id = col_text(s, 1);
  f.market_id = col_text(s, 2);
  std::string side = col_text(s, 3);
  std::string order_side = col_text(s, 4);
  f.price = col_double(s, 5);
  f.size = col_double(s, 6);
  f.fee = col_double(s, 7);
  f.timestamp = col_double(s, 8);
  f.token_id = col_opt_text(s, 9);
  f.exchange = col_text_or(s, 10, "");
  f.multiplier = col_double_or(s, 11, 1.0);
  f.is_maker = sqlite3_column_type(s, 12) == SQLITE_INTEGER && sqlite3_column_int64(s, 12) != 0;
  f.base_fee = col_double_or(s, 13, 0.0);
  f.received_at = col_double_or(s, 14, 0.0);
  f.order_made_at = col_double_or(s, 15, std::numeric_limits<double>::quiet_NaN());
  f.whole_second = sqlite3_column_type(s, 16) == SQLITE_INTEGER ? sqlite3_column_int64(s, 16) != 0
                                                                  : f.timestamp == std::floor(f.timestamp);
  std::optional<Side> sd = stored_or_warn(parse_stored_side, "fills.side", side, f.fill_id);
  if (!sd) return std::nullopt;
  std::optional<OrderSide> os = stored_or_warn(parse_stored_order_side, "fills.order_side", order_side, f.fill_id);
  if (!os) return std::nullopt;
  f.side = *sd;
  f.order_side = *os;
  return f;
}
}  // namespace

std::vector<Fill> Database::fills_since(const std::optional<PositionSnapshot>& snapshot) {
  std::optional<Stmt> st;
  if (!snapshot) {
    st.emplace(cached(kFillsAll));
  } else if (snapshot->fill_watermark) {
    st.emplace(cached(kFillsAfterRow));
    bind_all(st->get(), *snapshot->fill_watermark);
  } else {
    // A batch from before the journal position was recorded: fall back to the
    // local time of writing, never to the venue's fill time.
    st.emplace(cached(kFillsInsertedSince));
    bind_all(st->get(), snapshot->batch);
  }
  std::vector<Fill> out;
  while (step_row(st->get()))
    if (auto f = read_fill_row(st->get())) out.push_back(std::move(*f));
  return out;
}

int64_t Database::fill_journal_end() {
  Stmt st = cached(kFillWatermark);
  return step_row(st.get()) ? sqlite3_column_int64(st.get(), 0) : 0;
}

std::vector<Fill> Database::fills_since(const std::optional<PositionSnapshot>& snapshot, int64_t& after_row,
                                        int64_t end_row, std::size_t limit, std::vector<int64_t>* rows_read) {
  int64_t after = after_row;
  double written_from = -std::numeric_limits<double>::infinity();
  if (snapshot && snapshot->fill_watermark) after = std::max(after, *snapshot->fill_watermark);
  else if (snapshot) written_from = snapshot->batch;  // see fills_since above
  Stmt st = cached(kFillBatch);
  bind_all(st.get(), after, end_row, written_from, static_cast<int64_t>(limit));
  std::vector<Fill> out;
  out.reserve(limit);
  while (step_row(st.get())) {
    after = sqlite3_column_int64(st.get(), 17);
    if (auto f = read_fill_row(st.get())) {
      out.push_back(std::move(*f));
      if (rows_read) rows_read->push_back(after);
    }
  }
  after_row = after;
  return out;
}

namespace {
// Each order's latest readable event (rows whose status text is unknown are passed over).
// An order is its venue and id: equal ids on two venues are two orders.
const std::string kLatestEvents = std::string("SELECT MAX(id) FROM order_events WHERE status IN ") + kKnownStatuses +
                                  " GROUP BY exchange, order_id";
constexpr const char* kOpenStatuses = "('new','submitted','accepted','partially_filled')";
// The rows of the orders the journal holds open: each order's latest readable event,
// when it is open, except the provisional rows of orders whose venue id a later row
// records (the order goes on under that id).
const std::string kOpenLatest = "id IN (" + kLatestEvents + ") AND status IN " + kOpenStatuses +
                                " AND order_id NOT IN (SELECT provisional_id FROM order_events WHERE provisional_id "
                                "IS NOT NULL AND provisional_id != order_id)";

OrderType parse_stored_order_type(const std::string& s) { return s == "market" ? OrderType::Market : OrderType::Limit; }
TimeInForce parse_stored_tif(const std::string& s) {
  static const std::pair<const char*, TimeInForce> table[] = {{"gtd", TimeInForce::GTD},
                                                              {"fok", TimeInForce::FOK},
                                                              {"fak", TimeInForce::FAK},
                                                              {"day", TimeInForce::Day}};
  for (const auto& [t, v] : table)
    if (s == t) return v;
  return TimeInForce::GTC;
}
}  // namespace

std::vector<std::string> Database::latest_open_order_ids() {
  {
    // Rows whose status text is unknown are skipped (and reported), so an order's
    // latest readable row decides.
    Stmt bad = prepare(std::string("SELECT order_id, status FROM order_events WHERE status NOT IN ") +
                       kKnownStatuses);
    while (step_row(bad.get())) {
      const unsigned char* id = sqlite3_column_text(bad.get(), 0);
      const unsigned char* status = sqlite3_column_text(bad.get(), 1);
      warn_unknown("order_events.status", status ? reinterpret_cast<const char*>(status) : "NULL",
                   id ? reinterpret_cast<const char*>(id) : "");
    }
  }
  Stmt st = prepare("SELECT order_id FROM order_events WHERE " + kOpenLatest);
  return rows(std::move(st), [](sqlite3_stmt* s) { return col_text(s, 0); });
}

namespace {
// The columns an order row is read from (read_order_row), from order_events.
constexpr const char* kOrderRowColumns =
    "SELECT order_id, market_id, side, order_side, price, size, filled_size, remaining_size, order_type, "
    "time_in_force, status, status_reason, exchange, created_at, token_id, (SELECT k.signed_key FROM "
    "order_events k WHERE k.order_id = order_events.order_id AND k.exchange = order_events.exchange AND "
    "k.signed_key IS NOT NULL ORDER BY k.id DESC LIMIT 1) FROM order_events WHERE ";

// One row of kOrderRowColumns as the order it records; nothing for a row whose sides or
// status cannot be read (reported).
std::optional<Order> read_order_row(sqlite3_stmt* s) {
  Order o;
  o.id = col_text(s, 0);
  o.market_id = col_text(s, 1);
  std::optional<Side> side = stored_or_warn(parse_stored_side, "order_events.side", col_text(s, 2), o.id);
  std::optional<OrderSide> os = stored_or_warn(parse_stored_order_side, "order_events.order_side", col_text(s, 3), o.id);
  std::optional<OrderStatus> status = parse_stored_status(col_text(s, 10));
  if (!side || !os || !status) return std::nullopt;
  o.side = *side;
  o.order_side = *os;
  o.price = col_double(s, 4);
  o.size = col_double(s, 5);
  o.filled_size = col_double(s, 6);
  o.remaining_size = col_double(s, 7);
  o.order_type = parse_stored_order_type(col_text_or(s, 8, "limit"));
  o.time_in_force = parse_stored_tif(col_text_or(s, 9, "gtc"));
  o.status = *status;
  o.status_reason = col_opt_text(s, 11);
  o.exchange = col_text_or(s, 12, "");
  o.created_at = col_double(s, 13);
  o.token_id = col_opt_text(s, 14);
  o.signed_key = col_opt_text(s, 15);
  return o;
}
}  // namespace

std::vector<Order> Database::latest_open_orders() {
  Stmt st = prepare(kOrderRowColumns + kOpenLatest + " ORDER BY id");
  std::vector<Order> out;
  while (step_row(st.get()))
    if (std::optional<Order> o = read_order_row(st.get())) out.push_back(std::move(*o));
  return out;
}

std::vector<Order> Database::latest_orders_of(const std::string& order_id) {
  Stmt st = cached(std::string(kOrderRowColumns) + "id IN (SELECT MAX(id) FROM order_events WHERE order_id = ?1 AND " +
                   "status IN " + kKnownStatuses + " GROUP BY exchange) ORDER BY exchange");
  bind_all(st.get(), order_id);
  std::vector<Order> out;
  while (step_row(st.get()))
    if (std::optional<Order> o = read_order_row(st.get())) out.push_back(std::move(*o));
  return out;
}

std::optional<std::pair<Side, OrderSide>> Database::order_direction(const std::string& exchange,
                                                                   const std::string& order_id) {
  Stmt st = cached(
      "SELECT side, order_side FROM order_events WHERE order_id = ?1 AND exchange IN (?2, '') ORDER BY id DESC "
      "LIMIT 1");
  bind_all(st.get(), order_id, exchange);
  if (!step_row(st.get())) return std::nullopt;
  std::optional<Side> side = stored_or_warn(parse_stored_side, "order_events.side", col_text(st.get(), 0), order_id);
  std::optional<OrderSide> order_side =
      stored_or_warn(parse_stored_order_side, "order_events.order_side", col_text(st.get(), 1), order_id);
  if (!side || !order_side) return std::nullopt;
  return std::make_pair(*side, *order_side);
}

bool Database::has_fill(const std::string& fill_id) {
  Stmt st = cached("SELECT 1 FROM fills WHERE fill_id = ?1");
  bind_all(st.get(), fill_id);
  return step_row(st.get());
}

bool Database::has_fill_of_order(const std::string& fill_id, const std::string& order_id) {
  Stmt st = cached("SELECT 1 FROM fills WHERE fill_id = ?1 AND order_id = ?2");
  bind_all(st.get(), fill_id, order_id);
  return step_row(st.get());
}

double Database::order_filled_before(const std::string& exchange, const std::string& order_id, double before) {
  Stmt st = cached(
      "SELECT COALESCE(SUM(size), 0) FROM fills WHERE order_id = ?1 AND exchange = ?2 AND inserted_at < ?3");
  bind_all(st.get(), order_id, exchange, before);
  return step_row(st.get()) ? col_double(st.get(), 0) : 0.0;
}

std::optional<double> Database::fill_history_start(const std::string& exchange, const std::string& current_run) {
  const std::optional<double> newest_fill =
      number("SELECT MAX(timestamp) FROM fills WHERE exchange = ?1 AND timestamp > 0", exchange);
  const std::optional<double> oldest_open =
      number("SELECT MIN(created_at) FROM order_events WHERE " + kOpenLatest + " AND exchange = ?1", exchange);
  if (!newest_fill && !number("SELECT 1 FROM order_events WHERE exchange = ?1 LIMIT 1", exchange)) return std::nullopt;
  // The last run's end; after a crash (no end written) the last moment the store saw
  // it at work.
  std::optional<double> run_end =
      number("SELECT ended_at FROM strategy_runs WHERE run_id != ?1 ORDER BY started_at DESC LIMIT 1", current_run);
  if (!run_end) run_end = last_at_work(std::numeric_limits<double>::infinity());
  std::optional<double> start;
  for (const auto& t : {newest_fill, oldest_open, run_end})
    if (t && (!start || *t < *start)) start = t;
  return start;
}

std::optional<double> Database::last_at_work(double before) {
  return number(
      "SELECT MAX(t) FROM (SELECT MAX(inserted_at) AS t FROM fills WHERE inserted_at < ?1 UNION ALL SELECT "
      "MAX(recorded_at) FROM order_events WHERE recorded_at < ?1 UNION ALL SELECT MAX(snapshot_batch) FROM "
      "position_snapshots WHERE snapshot_batch < ?1 UNION ALL SELECT MAX(timestamp) FROM risk_events WHERE "
      "timestamp < ?1)",
      before);
}

std::optional<double> Database::unreleased_run_seen(double before) {
  // The latest engine that opened the store before this one, and the latest strategy run
  // of an engine that recorded no opening (a version before engines did): the later of
  // the two is the run that came last.
  struct Last {
    double started = 0.0;
    bool ended = false;
  };
  auto latest = [&](const char* sql) -> std::optional<Last> {
    Stmt st = prepare(sql);
    bind_all(st.get(), run_id_);
    if (!step_row(st.get())) return std::nullopt;
    return Last{sqlite3_column_double(st.get(), 0), sqlite3_column_type(st.get(), 1) != SQLITE_NULL};
  };
  std::optional<Last> last_run = latest(
      "SELECT opened_at, released_at FROM engine_sessions WHERE run_id != ?1 ORDER BY rowid DESC LIMIT 1");
  const std::optional<Last> untracked =
      latest("SELECT started_at, ended_at FROM strategy_runs WHERE run_id != ?1 AND run_id NOT IN (SELECT run_id "
             "FROM engine_sessions) ORDER BY started_at DESC LIMIT 1");
  if (untracked && (!last_run || untracked->started > last_run->started)) last_run = untracked;
  if (!last_run || last_run->ended) return std::nullopt;
  const std::optional<double> last = last_at_work(before);
  return last && *last > last_run->started ? *last : last_run->started;
}

// ---- collector tables ----
void Database::insert_orderbook_snapshot(const std::string& market_id, const std::string& exchange,
                                         const std::string& bids_json, const std::string& asks_json,
                                         int64_t bid_count, int64_t ask_count, double best_bid, double best_ask,
                                         double mid_price, double spread, double timestamp) {
  run(cached(kInsertObSnapshot), market_id, exchange, bids_json, asks_json, bid_count, ask_count, best_bid, best_ask,
      mid_price, spread, timestamp, kNow);
}

bool Database::insert_market_trade(const std::string& trade_id, const std::string& market_id,
                                   const std::string& exchange, double price, double size, const std::string& side,
                                   double timestamp) {
  return run(cached(kInsertTrade), trade_id, market_id, exchange, price, size, side, "", "", timestamp, kNow) > 0;
}

void Database::start_collector_run(const std::string& run_id, const std::string& config_json) {
  run(cached(kStartCollectorRun), run_id, kNow, config_json);
}

void Database::end_collector_run(const std::string& run_id, int64_t market_count, int64_t ob_snapshot_count,
                                 int64_t trade_count) {
  run(cached(kEndCollectorRun), kNow, market_count, ob_snapshot_count, trade_count, run_id);
}

void Database::upsert_market_metadata(const MarketMetadata& m) {
  run(cached(kUpsertMetadata), m.market_id, m.exchange, m.name, m.question, m.description, m.slug, m.yes_token_id,
      m.no_token_id, m.condition_id, m.neg_risk, m.status, m.volume, m.liquidity, m.expiry, m.rewards_json,
      m.created_at, kNow);
}

std::optional<MarketMetadata> Database::get_market_metadata(const std::string& market_id) {
  Stmt st = cached(kGetMetadata);
  bind_all(st.get(), market_id);
  if (!step_row(st.get())) return std::nullopt;
  sqlite3_stmt* s = st.get();
  MarketMetadata m;
  m.market_id = col_text(s, 0);
  m.exchange = col_text(s, 1);
  m.name = col_text(s, 2);
  m.question = col_text(s, 3);
  m.description = col_text(s, 4);
  m.slug = col_text(s, 5);
  m.yes_token_id = col_text(s, 6);
  m.no_token_id = col_text(s, 7);
  m.condition_id = col_text(s, 8);
  m.neg_risk = col_int(s, 9) != 0;
  m.status = col_text(s, 10);
  m.volume = col_double(s, 11);
  m.liquidity = col_double(s, 12);
  m.expiry = col_text(s, 13);
  m.rewards_json = col_text(s, 14);
  m.created_at = col_text(s, 15);
  m.updated_at = col_double(s, 16);
  return m;
}

std::vector<OrderbookSnapshotRow> Database::query_orderbook_snapshots(const std::string& market_id, double start_ts,
                                                                      double end_ts, uint32_t limit) {
  return rows(
      cached(kQueryObSnapshots),
      [](sqlite3_stmt* s) {
        return OrderbookSnapshotRow{col_text(s, 0),   col_text(s, 1),   col_text(s, 2),   col_double(s, 3),
                                    col_double(s, 4), col_double(s, 5), col_double(s, 6), col_double(s, 7)};
      },
      market_id, start_ts, end_ts, static_cast<int64_t>(limit));
}

std::vector<MarketTradeRow> Database::query_market_trades(const std::string& market_id, double start_ts,
                                                          double end_ts, uint32_t limit) {
  return rows(
      cached(kQueryTrades),
      [](sqlite3_stmt* s) {
        return MarketTradeRow{col_text(s, 0),   col_text(s, 1), col_double(s, 2),
                              col_double(s, 3), col_text(s, 4), col_double(s, 5)};
      },
      market_id, start_ts, end_ts, static_cast<int64_t>(limit));
}

uint64_t Database::purge_orderbook_snapshots(double cutoff) { return run(prepare(kPurgeObSnapshots), cutoff); }

uint64_t Database::purge_market_trades(double cutoff) { return run(prepare(kPurgeTrades), cutoff); }

}  // namespace vt
