#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "store/db.h"
#include "util/clock.h"
#include "util/interrupt.h"

using namespace vt;
using vt::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Raw access for checking what the store wrote.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Raw() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }
  // Every row as text cells joined by '|' (NULL shown as "NULL").
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) row += "|";
        const unsigned char* t = sqlite3_column_text(s, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(row);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "<none>" : r[0];
  }
  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : rows("PRAGMA table_info(" + table + ")")) {
      auto a = r.find('|');
      auto b = r.find('|', a + 1);
      out.push_back(r.substr(a + 1, b - a - 1));
    }
    return out;
  }
};

Fill make_fill(const std::string& id, double ts, OrderSide os = OrderSide::Buy, double size = 10, double price = 0.5) {
  Fill f;
  f.fill_id = id;
  f.order_id = "o-" + id;
  f.market_id = "m1";
  f.side = Side::No;
  f.order_side = os;
  f.price = price;
  f.size = size;
  f.fee = 0.01;
  f.timestamp = ts;
  f.exchange = "paper";
  f.is_maker = true;
  f.multiplier = 2.0;
  return f;
}

Order make_order(const std::string& id, OrderStatus st) {
  Order o;
  o.id = id;
  o.market_id = "m1";
  o.side = Side::Yes;
  o.order_side = OrderSide::Sell;
  o.price = 0.4;
  o.size = 10;
  o.remaining_size = 10;
  o.order_type = OrderType::Limit;
  o.time_in_force = TimeInForce::GTD;
  o.status = st;
  o.exchange = "paper";
  o.created_at = 1700000000.5;
  return o;
}

Position make_pos(const std::string& market, Side side, double size, double avg) {
  Position p;
  p.market_id = market;
  p.side = side;
  p.size = size;
  p.avg_entry_price = avg;
  p.realized_pnl = 0.25;
  p.unrealized_pnl = -0.5;
  p.exchange = "paper";
  p.multiplier = 1.0;
  return p;
}

const std::vector<std::string> kTables = {"fills",         "order_events",        "position_snapshots",
                                          "risk_events",   "feed_ticks",          "strategy_runs",
                                          "orderbook_snapshots", "market_trades", "market_metadata",
                                          "event_metadata", "collector_runs", "engine_sessions",
                                          "position_listings", "position_timelines"};
const std::vector<std::string> kIndexes = {
    "idx_fills_market_ts",         "idx_fills_order",          "idx_fills_inserted",
    "idx_fills_exchange",          "idx_order_events_order",   "idx_order_events_market_status",
    "idx_order_events_recorded",   "idx_pos_snap_batch",       "idx_risk_events_ts",
    "idx_ticks_feed_ts",           "idx_ticks_market_ts",      "idx_ticks_recorded",
    "idx_ob_snap_market_ts",       "idx_ob_snap_recorded",     "idx_market_trades_dedup",
    "idx_market_trades_market_ts"};

std::set<std::string> names_of(Raw& raw, const char* type) {
  std::set<std::string> out;
  for (auto& r : raw.rows(std::string("SELECT name FROM sqlite_master WHERE type='") + type +
                          "' AND name NOT LIKE 'sqlite_%'"))
    out.insert(r);
  return out;
}

}  // namespace

TEST(DbOpen, NewFileHasSchemaPragmasAndCreatesDirectories) {
  TempDir tmp;
  const std::string path = tmp.file("a/b/store.db");  // two missing levels
  auto db = Database::open(path);
  EXPECT_TRUE(fs::is_directory(tmp.path / "a" / "b"));
  EXPECT_EQ(db->pragma_value("journal_mode"), "wal");
  EXPECT_EQ(db->pragma_value("synchronous"), "2");  // FULL
  EXPECT_EQ(db->pragma_value("cache_size"), "-8000");
  // Waits for another connection's lock are the store's own busy handler, so SQLite's
  // busy timeout reads 0; the store's budget is 5 s.
  EXPECT_EQ(db->pragma_value("busy_timeout"), "0");
  EXPECT_EQ(db->busy_budget(), std::chrono::milliseconds(5000));
  EXPECT_EQ(db->pragma_value("temp_store"), "2");  // MEMORY
  EXPECT_EQ(db->pragma_value("mmap_size"), "0");  // pages are read into the bounded cache, not mapped
  EXPECT_EQ(db->pragma_value("foreign_keys"), "0");

  Raw raw(path);
  EXPECT_EQ(names_of(raw, "table"), std::set<std::string>(kTables.begin(), kTables.end()));
  EXPECT_EQ(names_of(raw, "index"), std::set<std::string>(kIndexes.begin(), kIndexes.end()));
  EXPECT_EQ(raw.columns("fills"),
            (std::vector<std::string>{"fill_id", "order_id", "market_id", "side", "order_side", "price", "size", "fee",
                                      "timestamp", "token_id", "exchange", "inserted_at", "multiplier", "is_maker",
                                      "base_fee", "received_at", "order_made_at", "whole_second"}));
  EXPECT_EQ(raw.columns("position_snapshots"),
            (std::vector<std::string>{"id", "snapshot_batch", "market_id", "side", "size", "avg_entry_price",
                                      "realized_pnl", "unrealized_pnl", "token_id", "exchange", "multiplier",
                                      "fill_watermark", "counted_to"}));
  EXPECT_EQ(raw.columns("order_events").back(), "signed_key");
  EXPECT_EQ(raw.columns("order_events").size(), 19u);
  EXPECT_EQ(raw.columns("market_metadata").size(), 17u);
  EXPECT_EQ(raw.columns("collector_runs").size(), 7u);
  // The partial unique index on trades.
  EXPECT_NE(raw.one("SELECT sql FROM sqlite_master WHERE name='idx_market_trades_dedup'").find("WHERE trade_id != ''"),
            std::string::npos);
}

TEST(DbOpen, MemoryDatabaseAndRunIds) {
  auto a = Database::open(":memory:");
  auto b = Database::open(":memory:");
  EXPECT_EQ(a->pragma_value("journal_mode"), "memory");
  EXPECT_EQ(a->run_id().size(), 36u);
  EXPECT_EQ(a->run_id()[14], '4');
  for (char c : a->run_id()) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
  EXPECT_NE(a->run_id(), b->run_id());
  // Private: a row written through one is not seen by the other.
  a->insert_risk_event("x", std::nullopt);
  a->insert_fill(make_fill("f1", 1.0));
  EXPECT_EQ(a->fills_since(std::nullopt).size(), 1u);
  EXPECT_TRUE(b->fills_since(std::nullopt).empty());
}

TEST(DbOpen, TwoOpensOfOneFileGetTwoRunIds) {
  TempDir tmp;
  auto a = Database::open(tmp.file("s.db"));
  auto b = Database::open(tmp.file("s.db"));
  EXPECT_NE(a->run_id(), b->run_id());
  a->insert_fill(make_fill("f1", 1.0));
  EXPECT_EQ(b->fills_since(std::nullopt).size(), 1u);  // one file, WAL-shared
}

// One holder at a time for an exclusive open, within a process too; the lock goes with
// the Database. Opens without the option are not held back.
TEST(DbOpen, ExclusiveOpenHoldsTheStore) {
  TempDir tmp;
  const std::string path = tmp.file("held.db");
  OpenOptions exclusive;
  exclusive.exclusive = true;
  auto first = Database::open(path, exclusive);
  try {
    Database::open(path, exclusive);
    FAIL() << "a second exclusive open succeeded";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), SQLITE_BUSY);
    EXPECT_NE(std::string(e.what()).find("in use by another engine"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(Database::open(path));  // the collector's kind of open
  first.reset();
  EXPECT_NO_THROW(Database::open(path, exclusive));
  // A relative path and its absolute form name one store.
  auto again = Database::open(path, exclusive);
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path);
  EXPECT_THROW(Database::open("held.db", exclusive), StoreError);
  fs::current_path(cwd);
}

// PRAGMA quick_check at open when asked: a file with a damaged index does not open
// then, while an open that does not ask still does.
TEST(DbOpen, VerifiedOpenRefusesADamagedFile) {
  TempDir tmp;
  const std::string path = tmp.file("damaged.db");
  {
    auto db = Database::open(path);
    for (int i = 0; i < 200; ++i) db->insert_fill(make_fill("f" + std::to_string(i), i));
  }
  int page = 0, page_size = 0;
  {
    Raw raw(path);
    page = std::stoi(raw.one("SELECT rootpage FROM sqlite_master WHERE name = 'idx_fills_order'"));
    page_size = std::stoi(raw.one("PRAGMA page_size"));
  }
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(page - 1) * page_size);
    const std::string junk(page_size, '\xa5');
    f.write(junk.data(), std::streamsize(junk.size()));
  }
  OpenOptions verify;
  verify.verify = true;
  try {
    Database::open(path, verify);
    FAIL() << "a damaged file opened";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_CORRUPT);
    EXPECT_NE(std::string(e.what()).find("malformed"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(Database::open(path));
  EXPECT_NO_THROW(Database::open(tmp.file("fresh.db"), verify));
}

namespace {
std::atomic<int> g_peeks{0}, g_checks{0};
bool peek_pending() {
  ++g_peeks;
  return true;
}
bool run_handlers() {
  ++g_checks;
  return true;
}
}  // namespace

// A wait for another connection's lock lasts the busy budget at most, and ends at its
// first look when a signal is pending for the call: looked for without running any
// handler (the waiting thread's owner may hold locks a handler's calls need).
TEST(DbBusy, WaitEndsOnAPendingSignalWithoutRunningHandlers) {
  TempDir tmp;
  const std::string path = tmp.file("busy.db");
  auto db = Database::open(path);
  Raw other(path);
  other.exec("BEGIN EXCLUSIVE");
  db->set_busy_budget(std::chrono::milliseconds(50));
  try {
    db->insert_fill(make_fill("a", 1.0));  // outside any call: the budget ends it
    FAIL() << "written under another connection's lock";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
  }
  db->set_busy_budget(std::chrono::hours(1));
  interrupt::set_signal_peek(&peek_pending);
  interrupt::set_signal_check(&run_handlers);
  {
    interrupt::CallScope call;
    EXPECT_THROW(db->insert_fill(make_fill("b", 1.0)), StoreError);
    EXPECT_EQ(interrupt::current(), interrupt::Reason::Signal);  // the call's later waits end too
    const int peeks = g_peeks;
    EXPECT_THROW(db->insert_fill(make_fill("c", 1.0)), StoreError);
    EXPECT_EQ(g_peeks, peeks);
  }
  interrupt::set_signal_peek(nullptr);
  interrupt::set_signal_check(nullptr);
  EXPECT_EQ(g_peeks, 1);
  EXPECT_EQ(g_checks, 0);
  other.exec("COMMIT");
  db->insert_fill(make_fill("d", 1.0));
  EXPECT_EQ(db->fills_since(std::nullopt).size(), 1u);
}

TEST(DbOpen, NotADatabaseFailsAndLeavesFileUnchanged) {
  TempDir tmp;
  const std::string path = tmp.file("notes.txt");
  const std::string text = "this is not a database, just some text that is long enough to be a header\n";
  { std::ofstream(path) << text; }
  try {
    Database::open(path);
    FAIL() << "open succeeded";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
    EXPECT_EQ(e.code() & 0xff, SQLITE_NOTADB);
  }
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), text);
}

TEST(DbOpen, UnopenablePathReportsPath) {
  TempDir tmp;
  { std::ofstream(tmp.file("blocker")) << "x"; }
  const std::string path = tmp.file("blocker/sub/x.db");  // a file stands where a directory must be
  try {
    Database::open(path);
    FAIL() << "open succeeded";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_CANTOPEN);
    std::string msg = e.what();
    EXPECT_EQ(msg.substr(msg.size() - path.size()), path) << msg;
  }
  EXPECT_THROW(Database::open(std::string("bad\0path.db", 11)), StoreError);
}

// A file from before the exchange, multiplier and is_maker columns: opening it
// must add them (with their defaults on existing rows) and build the index on
// fills(exchange) after the column exists; opening again changes nothing.
TEST(DbOpen, OldFileIsUpgradedAndReopenIsHarmless) {
  TempDir tmp;
  const std::string path = tmp.file("old.db");
  {
    Raw raw(path);
    raw.exec(
        "CREATE TABLE fills (fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL, side TEXT NOT "
        "NULL, order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL, fee REAL NOT NULL DEFAULT 0.0, "
        "timestamp REAL NOT NULL, token_id TEXT, inserted_at REAL NOT NULL);"
        "CREATE TABLE order_events (id INTEGER PRIMARY KEY AUTOINCREMENT, order_id TEXT NOT NULL, market_id TEXT NOT "
        "NULL, side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL, filled_size REAL "
        "NOT NULL DEFAULT 0.0, remaining_size REAL NOT NULL, order_type TEXT NOT NULL, time_in_force TEXT NOT NULL, "
        "status TEXT NOT NULL, status_reason TEXT, created_at REAL NOT NULL, recorded_at REAL NOT NULL);"
        "CREATE TABLE position_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, snapshot_batch REAL NOT NULL, "
        "market_id TEXT NOT NULL, side TEXT NOT NULL, size REAL NOT NULL, avg_entry_price REAL NOT NULL, realized_pnl "
        "REAL NOT NULL, unrealized_pnl REAL NOT NULL, token_id TEXT);"
        "INSERT INTO fills VALUES ('old1','o','m1','yes','buy',0.5,4,0,100.0,NULL,100.0);"
        "INSERT INTO order_events (order_id, market_id, side, order_side, price, size, remaining_size, order_type, "
        "time_in_force, status, created_at, recorded_at) VALUES ('o','m1','yes','buy',0.5,4,4,'limit','gtc',"
        "'submitted',1,1);"
        "INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price, realized_pnl, "
        "unrealized_pnl) VALUES (50.0,'m1','yes',2,0.5,0,0);");
  }
  std::string first_run;
  {
    auto db = Database::open(path);
    first_run = db->run_id();
    auto fills = db->fills_since(std::nullopt);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].exchange, "");
    EXPECT_EQ(fills[0].multiplier, 1.0);
    EXPECT_FALSE(fills[0].is_maker);
    EXPECT_EQ(fills[0].base_fee, 0.0);
    EXPECT_TRUE(fills[0].whole_second);  // its time, 100.0, read as the builds before read it
    auto snap = db->latest_position_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->batch, 50.0);
    EXPECT_FALSE(snap->fill_watermark);
    ASSERT_EQ(snap->positions.size(), 1u);
    EXPECT_EQ(snap->positions[0].multiplier, 1.0);
    EXPECT_EQ(snap->positions[0].counted_to, 0.0);  // no listing counted anything then
    EXPECT_EQ(db->latest_open_order_ids(), std::vector<std::string>{"o"});
    auto open = db->latest_open_orders();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_FALSE(open[0].token_id);  // a row from before tokens were journalled
    EXPECT_FALSE(open[0].signed_key);  // nor signed keys
  }
  Raw raw(path);
  EXPECT_EQ(raw.columns("fills").back(), "whole_second");
  EXPECT_EQ(raw.one("SELECT exchange, multiplier, is_maker, base_fee, received_at, order_made_at, whole_second FROM fills"),
            "|1.0|0|0.0|NULL|NULL|NULL");
  EXPECT_EQ(raw.one("SELECT exchange FROM order_events"), "");
  EXPECT_EQ(raw.one("SELECT exchange, multiplier FROM position_snapshots"), "|1.0");
  EXPECT_EQ(names_of(raw, "index"), std::set<std::string>(kIndexes.begin(), kIndexes.end()));
  const auto schema_before = raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  {
    auto db = Database::open(path);
    EXPECT_NE(db->run_id(), first_run);
  }
  EXPECT_EQ(raw.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema_before);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM fills"), "1");
}

// A migration that fails for any reason but an existing column is an error of open.
TEST(DbOpen, MigrationFailureOtherThanDuplicateColumnFailsOpen) {
  TempDir tmp;
  const std::string path = tmp.file("ro.db");
  Database::open(path).reset();
  {
    Raw raw(path);
    raw.exec("DROP INDEX idx_fills_exchange; ALTER TABLE fills DROP COLUMN is_maker;");
  }
  // Read-only: the missing column cannot be added.
  try {
    Database::open("file:" + path + "?mode=ro");
    FAIL() << "open of a file that cannot be upgraded succeeded";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_READONLY) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("migration failed: ", 0), 0u) << e.what();
  }
  // The same read-only open of an up-to-date file succeeds: only a real failure counts.
  Database::open(path).reset();
  Database::open("file:" + path + "?mode=ro").reset();
  Raw raw(path);
  EXPECT_EQ(raw.columns("fills").back(), "is_maker");
}

TEST(DbWrites, DuplicateFillIsIgnoredAndColumnsAreStored) {
  auto db = Database::open(":memory:");
  Fill f = make_fill("f1", 1700000001.25);
  f.token_id = "tok";
  const double before = clock::now_secs();
  db->insert_fill(f);
  f.price = 0.9;  // same id, different content: dropped
  db->insert_fill(f);
  auto fills = db->fills_since(std::nullopt);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].price, 0.5);
  EXPECT_EQ(fills[0].side, Side::No);
  EXPECT_EQ(fills[0].order_side, OrderSide::Buy);
  EXPECT_EQ(fills[0].token_id, "tok");
  EXPECT_EQ(fills[0].timestamp, 1700000001.25);
  EXPECT_EQ(fills[0].multiplier, 2.0);
  EXPECT_TRUE(fills[0].is_maker);
  EXPECT_EQ(fills[0].exchange, "paper");
  (void)before;
}

// A recovery's reads of what the live engine decided: each fill's receipt and order time,
// the listings taken after the fills journalled before them, and the timeline a snapshot
// batch was written with, beside the last listing it holds.
TEST(DbWrites, ListingsAndTheTimelineOfASnapshotComeBackInJournalOrder) {
  auto db = Database::open(":memory:");
  Fill ours = make_fill("f1", 1700000001.0);
  ours.received_at = 1700000002.5;
  ours.order_made_at = 1700000000.75;
  db->insert_fill(ours);
  db->insert_position_listing("alpaca", 1700000003.0, 1700000003.2, 1700000003.3, "[]");
  db->save_position_snapshot({}, std::string("{\"version\": 1}"));
  Fill theirs = make_fill("f2", 1700000004.0);  // another client's, received by a handed-in road
  theirs.whole_second = true;
  db->insert_fill(theirs);
  db->insert_position_listing("kalshi", 1700000005.0, 1700000005.1, 1700000005.2, "[{}]");
  auto fills = db->fills_since(std::nullopt);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].received_at, 1700000002.5);
  EXPECT_EQ(fills[0].order_made_at, 1700000000.75);
  EXPECT_EQ(fills[1].received_at, 0.0);
  EXPECT_TRUE(std::isnan(fills[1].order_made_at));
  // Each time as the venue wrote it: ours to the millisecond though it falls on a second.
  EXPECT_FALSE(fills[0].whole_second);
  EXPECT_TRUE(fills[1].whole_second);
  int64_t after_row = 0;
  const auto batch = db->fills_since(std::nullopt, after_row, db->fill_journal_end(), 10);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(after_row, 2);
  EXPECT_FALSE(batch[0].whole_second);
  EXPECT_TRUE(batch[1].whole_second);
  std::vector<ListingRow> listings;
  {
    auto every = db->listings_since(std::nullopt);
    while (auto l = every.next()) listings.push_back(std::move(*l));
  }
  ASSERT_EQ(listings.size(), 2u);
  EXPECT_EQ(listings[0].exchange, "alpaca");
  EXPECT_EQ(listings[0].fill_row, 1);
  EXPECT_EQ(listings[0].answered_at, 1700000003.2);
  EXPECT_EQ(listings[1].fill_row, 2);
  EXPECT_EQ(listings[1].positions, "[{}]");
  const auto snap = db->latest_position_snapshot();
  ASSERT_FALSE(snap);  // a batch of no positions is no snapshot
  db->save_position_snapshot({make_pos("m", Side::Yes, 1, 0.5)}, std::string("{}"));
  const auto with = db->latest_position_snapshot();
  ASSERT_TRUE(with && with->timeline && with->listing_watermark);
  EXPECT_EQ(*with->timeline, "{}");
  EXPECT_EQ(*with->listing_watermark, listings[1].id);
  EXPECT_FALSE(db->listings_since(with).next());
}

TEST(DbWrites, OnlyARepeatedFillIdIsPassedOver) {
  // SQLite stores a NaN as NULL: a NaN in a NOT NULL column is refused aloud, not
  // passed over as a repeated id is.
  auto db = Database::open(":memory:");
  db->insert_fill(make_fill("f1", 1700000000.0));
  db->insert_fill(make_fill("f1", 1700000009.0));
  try {
    db->insert_fill(make_fill("f2", std::numeric_limits<double>::quiet_NaN()));
    ADD_FAILURE() << "a NaN time was taken";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_NOTNULL);
    EXPECT_NE(std::string(e.what()).find("fills.timestamp"), std::string::npos) << e.what();
  }
  auto fills = db->fills_since(std::nullopt);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].timestamp, 1700000000.0);
}

TEST(DbWrites, StoredTextsOnDisk) {
  TempDir tmp;
  const std::string path = tmp.file("t.db");
  auto db = Database::open(path);
  const double t0 = clock::now_secs();
  db->insert_fill(make_fill("f1", 5.0, OrderSide::Sell));
  Order o = make_order("o1", OrderStatus::PartiallyFilled);
  db->insert_order_event(o);
  o.order_type = OrderType::Market;
  o.time_in_force = TimeInForce::FAK;
  o.status = OrderStatus::Canceled;
  o.status_reason = "user requested";
  db->insert_order_event(o);
  db->insert_risk_event("kill_switch_activated", std::string("{\"reason\":\"manual\"}"));
  db->insert_risk_event("kill_switch_deactivated", std::nullopt);
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT side, order_side, token_id, exchange, is_maker, multiplier FROM fills"),
            "no|sell|NULL|paper|1|2.0");
  EXPECT_GE(std::stod(raw.one("SELECT inserted_at FROM fills")), t0);
  EXPECT_EQ(raw.rows("SELECT side, order_side, order_type, time_in_force, status, status_reason, exchange, created_at "
                     "FROM order_events ORDER BY id"),
            (std::vector<std::string>{"yes|sell|limit|gtd|partially_filled|NULL|paper|1700000000.5",
                                      "yes|sell|market|fak|canceled|user requested|paper|1700000000.5"}));
  EXPECT_EQ(raw.rows("SELECT event_type, details FROM risk_events ORDER BY id"),
            (std::vector<std::string>{"kill_switch_activated|{\"reason\":\"manual\"}", "kill_switch_deactivated|NULL"}));
}

TEST(DbReads, LatestOpenOrderIds) {
  auto db = Database::open(":memory:");
  db->insert_order_event(make_order("done", OrderStatus::Submitted));
  db->insert_order_event(make_order("done", OrderStatus::PartiallyFilled));
  db->insert_order_event(make_order("done", OrderStatus::Filled));
  db->insert_order_event(make_order("reopened", OrderStatus::Canceled));
  // An open row after an end is not written: the order stays ended.
  EXPECT_FALSE(db->insert_order_event(make_order("reopened", OrderStatus::PartiallyFilled)));
  db->insert_order_event(make_order("live", OrderStatus::New));
  db->insert_order_event(make_order("live", OrderStatus::Submitted));
  db->insert_order_event(make_order("rej", OrderStatus::Rejected));
  auto ids = db->latest_open_order_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), (std::set<std::string>{"live"}));
  EXPECT_EQ(ids.size(), 1u);
}

// An order's rows never go back from an end (filled, canceled, rejected) to open: a row of
// an open status written after an end (another call's, written late) is not written; an
// end after an end is, and so is a row of another venue's order of the same id.
TEST(DbWrites, OrderRowsNeverGoBackFromAnEnd) {
  struct Case {
    OrderStatus first, then;
    bool written;
  };
  const Case cases[] = {
      {OrderStatus::Filled, OrderStatus::Submitted, false},     {OrderStatus::Filled, OrderStatus::PartiallyFilled, false},
      {OrderStatus::Canceled, OrderStatus::New, false},         {OrderStatus::Rejected, OrderStatus::Accepted, false},
      {OrderStatus::Canceled, OrderStatus::Filled, true},       {OrderStatus::Filled, OrderStatus::Canceled, true},
      {OrderStatus::Submitted, OrderStatus::PartiallyFilled, true}, {OrderStatus::New, OrderStatus::Submitted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name(c.first)) + " then " + name(c.then));
    auto db = Database::open(":memory:");
    // v1's late row records the venue id of the order journalled as u1: u1's row is
    // replaced either way.
    EXPECT_TRUE(db->insert_order_event(make_order("u1", OrderStatus::New), std::string("u1")));
    Order first = make_order("v1", c.first);
    first.filled_size = 5;
    EXPECT_TRUE(db->insert_order_event(first));
    Order then = make_order("v1", c.then);
    then.filled_size = 3;
    EXPECT_EQ(db->insert_order_event(then, std::string("u1")), c.written);
    Order elsewhere = make_order("v1", c.then);
    elsewhere.exchange = "kalshi";
    EXPECT_TRUE(db->insert_order_event(elsewhere));
    const std::vector<Order> open = db->latest_open_orders();
    std::set<std::string> venues;
    for (const Order& o : open) venues.insert(o.exchange + ":" + o.id);
    std::set<std::string> want;
    if (is_open(c.then)) want.insert("kalshi:v1");
    if (c.written ? is_open(c.then) : is_open(c.first)) want.insert("paper:v1");
    EXPECT_EQ(venues, want);
    if (!c.written) {
      const std::vector<Order> all = db->latest_open_orders();
      EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const Order& o) { return o.id == "u1"; }));
    }
    EXPECT_TRUE(db->has_order_events("paper", "v1"));
    EXPECT_FALSE(db->has_order_events("ibkr", "v1"));
    EXPECT_FALSE(db->has_order_events("paper", "v2"));
  }
}

// The order's latest readable row decides: a row whose status text no version writes
// (another program's) neither ends an order nor reopens one, whatever is written around it;
// rows of the same id on another venue, or of another id, never count.
TEST(DbWrites, TheLatestReadableRowDecidesWhetherAnOpenRowGoesIn) {
  TempDir tmp;
  const std::string path = tmp.file("journal.db");
  struct Case {
    const char* name;
    std::vector<std::string> before;  // statuses written first, raw, oldest first
    bool written;
  };
  const Case cases[] = {
      {"end, then an unknown row", {"filled", "halted"}, false},
      {"open, then an unknown row", {"submitted", "halted"}, true},
      {"end, unknown, open, unknown", {"canceled", "", "partially_filled", "x"}, true},
      {"only unknown rows", {"halted"}, true},
      {"open after an end (written by another program)", {"rejected", "accepted"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    auto db = Database::open(path);
    Raw raw(path);
    for (const std::string& status : c.before)
      raw.exec("INSERT INTO order_events (order_id, market_id, side, order_side, price, size, remaining_size, "
               "order_type, time_in_force, status, exchange, created_at, recorded_at) VALUES ('v1', 'm1', 'yes', "
               "'buy', 0.4, 10, 10, 'limit', 'gtc', '" + status + "', 'paper', 1, 1)");
    // The same id ended on another venue, and another id ended on this one.
    db->insert_order_event([] { Order o = make_order("v1", OrderStatus::Filled); o.exchange = "kalshi"; return o; }());
    db->insert_order_event(make_order("v2", OrderStatus::Canceled));
    EXPECT_EQ(db->insert_order_event(make_order("v1", OrderStatus::PartiallyFilled)), c.written);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM order_events WHERE order_id = 'v1' AND exchange = 'paper'"),
              std::to_string(c.before.size() + (c.written ? 1 : 0)));
    EXPECT_FALSE(db->in_transaction());
  }
}

// An open row's look-back and write share a transaction: the caller's when one is open (an
// end written earlier in it, not committed yet, keeps the order ended), else one of their
// own, which a failure never leaves open: a refused row, or another connection's lock, ends
// it rolled back, and the next write goes in as usual.
TEST(DbWrites, AnOpenRowsLookBackNeverLeavesATransactionOpen) {
  TempDir tmp;
  const std::string path = tmp.file("journal.db");
  auto db = Database::open(path);
  Raw raw(path);
  const auto count = [&](const char* id) {
    return raw.one(std::string("SELECT COUNT(*) FROM order_events WHERE order_id = '") + id + "'");
  };

  db->begin_immediate();
  db->insert_order_event(make_order("v1", OrderStatus::Canceled));
  EXPECT_FALSE(db->insert_order_event(make_order("v1", OrderStatus::Submitted)));
  EXPECT_TRUE(db->insert_order_event(make_order("v2", OrderStatus::Submitted)));
  EXPECT_TRUE(db->in_transaction());  // still the caller's
  db->commit();
  EXPECT_EQ(count("v1"), "1");
  EXPECT_EQ(count("v2"), "1");

  // A row refused as such (a NaN price is no number) ends its own transaction rolled back.
  Order bad = make_order("v3", OrderStatus::Submitted);
  bad.price = std::nan("");
  try {
    db->insert_order_event(bad);
    FAIL() << "a row without its price was written";
  } catch (const StoreError& e) {
    EXPECT_TRUE(row_refused(e.code())) << e.what();
  }
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count("v3"), "0");

  // Another connection holds the write lock: the wait ends with the budget, nothing held.
  raw.exec("BEGIN IMMEDIATE");
  db->set_busy_budget(std::chrono::milliseconds(20));
  try {
    db->insert_order_event(make_order("v4", OrderStatus::Submitted));
    FAIL() << "written under another connection's lock";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
  }
  EXPECT_FALSE(db->in_transaction());
  raw.exec("COMMIT");
  EXPECT_TRUE(db->insert_order_event(make_order("v4", OrderStatus::Submitted)));
  EXPECT_EQ(count("v4"), "1");
  EXPECT_FALSE(db->in_transaction());
}

// An order journalled before its venue answered is listed under its provisional id
// until a row records its venue id (and names the provisional one), then under that id
// only; a provisional row whose order the venue refused is not listed.
TEST(DbReads, ProvisionalRowsGiveWayToTheVenueId) {
  auto db = Database::open(":memory:");
  const auto ids = [&] {
    auto v = db->latest_open_order_ids();
    return std::set<std::string>(v.begin(), v.end());
  };
  db->insert_order_event(make_order("u1", OrderStatus::New), std::string("u1"));
  db->insert_order_event(make_order("u2", OrderStatus::New), std::string("u2"));
  db->insert_order_event(make_order("u3", OrderStatus::New), std::string("u3"));
  EXPECT_EQ(ids(), (std::set<std::string>{"u1", "u2", "u3"}));
  db->insert_order_event(make_order("v1", OrderStatus::Submitted), std::string("u1"));
  db->insert_order_event(make_order("u2", OrderStatus::Rejected));
  EXPECT_EQ(ids(), (std::set<std::string>{"v1", "u3"}));
  // The venue id's later rows decide for it; the provisional row stays replaced.
  db->insert_order_event(make_order("v1", OrderStatus::Filled));
  EXPECT_EQ(ids(), (std::set<std::string>{"u3"}));
  auto open = db->latest_open_orders();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, "u3");
  EXPECT_EQ(open[0].status, OrderStatus::New);
  EXPECT_EQ(open[0].exchange, "paper");
  EXPECT_FALSE(open[0].token_id);
}

// The token an order went out on comes back with its open row (a market named by a label
// is canceled at its venue by its tokens).
TEST(DbReads, AnOpenOrdersTokenIsJournalled) {
  auto db = Database::open(":memory:");
  Order o = make_order("p1", OrderStatus::Submitted);
  o.market_id = "us-election-2028";
  o.token_id = "71321045679252212594626385532706912750332728571942532289631379312455583992563";
  db->insert_order_event(o);
  Order plain = make_order("p2", OrderStatus::Submitted);
  db->insert_order_event(plain);
  auto open = db->latest_open_orders();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].token_id, o.token_id);
  EXPECT_EQ(open[0].market_id, "us-election-2028");
  EXPECT_FALSE(open[1].token_id);
}

// What names a signed order at its venue is journalled as a copy of the order's latest
// row with it, and comes back with the open row, whatever rows follow it; a key of an
// order the journal holds no row of (of that venue) writes nothing.
TEST(DbReads, AnOpenOrdersSignedKeyIsJournalled) {
  auto db = Database::open(":memory:");
  Order sent = make_order("u1", OrderStatus::New);
  sent.token_id = "tok";
  db->insert_order_event(sent, std::string("u1"));
  db->insert_order_event(make_order("u2", OrderStatus::New), std::string("u2"));
  EXPECT_TRUE(db->insert_signed_key("paper", "u1", "0xfirst"));
  EXPECT_TRUE(db->insert_signed_key("paper", "u1", "0xsecond"));  // signed again: the newest counts
  EXPECT_FALSE(db->insert_signed_key("kalshi", "u2", "0xother"));  // no row of u2 on that venue
  EXPECT_FALSE(db->insert_signed_key("paper", "nope", "0xother"));
  auto open = db->latest_open_orders();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].id, "u2");  // listed in the order of each order's latest row
  EXPECT_FALSE(open[0].signed_key);
  EXPECT_EQ(open[1].id, "u1");
  EXPECT_EQ(open[1].signed_key, "0xsecond");
  // The copy is the order's row as it stood.
  EXPECT_EQ(open[1].status, OrderStatus::New);
  EXPECT_EQ(open[1].token_id, "tok");
  EXPECT_EQ(open[1].created_at, sent.created_at);
  EXPECT_EQ(open[1].size, 10.0);
  EXPECT_EQ(db->latest_open_order_ids(), (std::vector<std::string>{"u2", "u1"}));
  // A later row without a key (still open) keeps it; once the venue's id is recorded, the
  // provisional row is no longer listed.
  db->insert_order_event(make_order("u1", OrderStatus::New), std::string("u1"));
  open = db->latest_open_orders();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].signed_key, "0xsecond");
  db->insert_order_event(make_order("v1", OrderStatus::Submitted), std::string("u1"));
  open = db->latest_open_orders();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].id, "v1");
  EXPECT_FALSE(open[1].signed_key);
}

// What a commit waits for: the disk at open (synchronous FULL, SQLite's checkpoint
// bound), or the operating system only (NORMAL, a larger bound); never changed inside a
// transaction, where SQLite refuses it and the setting stays as it was.
TEST(DbOpen, CommitFlushSetting) {
  TempDir tmp;
  auto db = Database::open(tmp.file("flush.db"));
  EXPECT_EQ(db->commit_flush(), CommitFlush::Disk);
  EXPECT_EQ(db->pragma_value("wal_autocheckpoint"), "1000");
  db->set_commit_flush(CommitFlush::System);
  EXPECT_EQ(db->pragma_value("synchronous"), "1");  // NORMAL
  EXPECT_EQ(db->pragma_value("wal_autocheckpoint"), "16384");
  db->insert_order_event(make_order("o1", OrderStatus::Submitted));
  db->begin_immediate();
  EXPECT_THROW(db->set_commit_flush(CommitFlush::Disk), StoreError);
  db->rollback();
  EXPECT_EQ(db->commit_flush(), CommitFlush::System);
  EXPECT_EQ(db->pragma_value("synchronous"), "1");
  db->set_commit_flush(CommitFlush::Disk);
  EXPECT_EQ(db->pragma_value("synchronous"), "2");
  EXPECT_EQ(db->pragma_value("wal_autocheckpoint"), "1000");
  db->insert_order_event(make_order("o2", OrderStatus::Submitted));
  const Database::CommitCounts counts = db->commit_counts();
  EXPECT_GE(counts.disk, 1u);   // the schema at open, and o2
  EXPECT_EQ(counts.system, 1u);  // o1
}

TEST(DbReads, LatestOpenOrdersAsRecorded) {
  auto db = Database::open(":memory:");
  Order part = make_order("part", OrderStatus::PartiallyFilled);
  part.filled_size = 4;
  part.remaining_size = 6;
  part.order_type = OrderType::Market;
  part.status_reason = "why";
  db->insert_order_event(make_order("part", OrderStatus::Submitted));
  db->insert_order_event(part);
  db->insert_order_event(make_order("done", OrderStatus::Filled));
  auto open = db->latest_open_orders();
  ASSERT_EQ(open.size(), 1u);
  const Order& o = open[0];
  EXPECT_EQ(o.id, "part");
  EXPECT_EQ(o.market_id, "m1");
  EXPECT_EQ(o.side, Side::Yes);
  EXPECT_EQ(o.order_side, OrderSide::Sell);
  EXPECT_EQ(o.price, 0.4);
  EXPECT_EQ(o.size, 10.0);
  EXPECT_EQ(o.filled_size, 4.0);
  EXPECT_EQ(o.remaining_size, 6.0);
  EXPECT_EQ(o.order_type, OrderType::Market);
  EXPECT_EQ(o.time_in_force, TimeInForce::GTD);
  EXPECT_EQ(o.status, OrderStatus::PartiallyFilled);
  EXPECT_EQ(o.status_reason, std::optional<std::string>("why"));
  EXPECT_EQ(o.exchange, "paper");
  EXPECT_EQ(o.created_at, 1700000000.5);
  EXPECT_FALSE(db->has_fill("f1"));
  db->insert_fill(make_fill("f1", 5.0));
  EXPECT_TRUE(db->has_fill("f1"));
}

// Where a venue's fill history resumes: the earliest of its newest journalled fill, the
// creation of its orders the journal shows open, and the end of the last run (or,
// after a crash, the store's last write); nothing for a venue the store never saw.
TEST(DbReads, FillHistoryStart) {
  TempDir dir;
  const std::string path = dir.file("h.db");
  auto db = Database::open(path);
  Raw raw(path);
  EXPECT_FALSE(db->fill_history_start("alpaca", db->run_id()));
  auto fill_at = [&](const std::string& id, const std::string& venue, double ts) {
    Fill f = make_fill(id, ts);
    f.exchange = venue;
    db->insert_fill(f);
  };
  auto order_at = [&](const std::string& id, OrderStatus status, const std::string& venue, double created) {
    Order o = make_order(id, status);
    o.exchange = venue;
    o.created_at = created;
    db->insert_order_event(o);
  };
  fill_at("a1", "alpaca", 1000.0);
  fill_at("a2", "alpaca", 1500.0);
  fill_at("a0", "alpaca", 0.0);  // a fill without a time does not pull the start to 0
  fill_at("k1", "kalshi", 900.0);
  raw.exec("UPDATE fills SET inserted_at = 3000");
  // A crash: no run was ended; the store's last write bounds nothing earlier than the fills.
  EXPECT_EQ(db->fill_history_start("alpaca", db->run_id()), std::optional<double>(1500.0));
  EXPECT_EQ(db->fill_history_start("kalshi", db->run_id()), std::optional<double>(900.0));
  EXPECT_FALSE(db->fill_history_start("ibkr", db->run_id()));
  // An order still open in the journal, placed before the newest fill.
  order_at("o-open", OrderStatus::Submitted, "alpaca", 1200.0);
  order_at("o-done", OrderStatus::Filled, "alpaca", 1100.0);
  raw.exec("UPDATE order_events SET recorded_at = 3000");
  EXPECT_EQ(db->fill_history_start("alpaca", db->run_id()), std::optional<double>(1200.0));
  // A venue with only orders: their creation, or the last run's end when earlier.
  order_at("o-ib", OrderStatus::Accepted, "ibkr", 2500.0);
  raw.exec("UPDATE order_events SET recorded_at = 3000");
  EXPECT_EQ(db->fill_history_start("ibkr", db->run_id()), std::optional<double>(2500.0));
  raw.exec("INSERT INTO strategy_runs (run_id, strategy_name, exchange, started_at, ended_at) "
           "VALUES ('old', 's', 'alpaca', 100, 800)");
  EXPECT_EQ(db->fill_history_start("alpaca", db->run_id()), std::optional<double>(800.0));
  // The current run's own row is not the last run.
  raw.exec("INSERT INTO strategy_runs (run_id, strategy_name, exchange, started_at, ended_at) "
           "VALUES ('" + db->run_id() + "', 's', 'alpaca', 4000, 50)");
  EXPECT_EQ(db->fill_history_start("alpaca", db->run_id()), std::optional<double>(800.0));
}

// What an order filled before a time: its own venue's fills only, journalled before it.
TEST(DbReads, OrderFilledBefore) {
  TempDir dir;
  const std::string path = dir.file("f.db");
  auto db = Database::open(path);
  Raw raw(path);
  auto fill_of = [&](const std::string& id, const std::string& order, const std::string& venue, double size) {
    Fill f = make_fill(id, 1.0, OrderSide::Buy, size);
    f.order_id = order;
    f.exchange = venue;
    db->insert_fill(f);
  };
  EXPECT_EQ(db->order_filled_before("polymarket", "0xabc", 5000.0), 0.0);
  fill_of("f1", "0xabc", "polymarket", 2.0);
  fill_of("f2", "0xabc", "polymarket", 3.5);
  fill_of("f3", "0xabc", "limitless", 7.0);   // another venue's order of the id
  fill_of("f4", "0xdef", "polymarket", 11.0);  // another order
  raw.exec("UPDATE fills SET inserted_at = 1000");
  fill_of("f5", "0xabc", "polymarket", 4.0);
  raw.exec("UPDATE fills SET inserted_at = 6000 WHERE fill_id = 'f5'");
  EXPECT_EQ(db->order_filled_before("polymarket", "0xabc", 5000.0), 5.5);
  EXPECT_EQ(db->order_filled_before("polymarket", "0xabc", 7000.0), 9.5);
  EXPECT_EQ(db->order_filled_before("polymarket", "0xabc", 1000.0), 0.0);
}

// Unknown stored texts are skipped with a warning rather than read as a default.
TEST(DbReads, UnknownStoredTextsAreSkippedWithWarning) {
  TempDir tmp;
  const std::string path = tmp.file("u.db");
  auto db = Database::open(path);
  db->insert_fill(make_fill("good", 1.0));
  db->insert_order_event(make_order("o1", OrderStatus::Submitted));
  db->insert_order_event(make_order("o2", OrderStatus::Filled));
  db->save_position_snapshot({make_pos("m1", Side::Yes, 1, 0.5), make_pos("m2", Side::No, 1, 0.5)});
  {
    Raw raw(path);
    raw.exec("INSERT INTO fills (fill_id, order_id, market_id, side, order_side, price, size, fee, timestamp, "
             "inserted_at) VALUES ('bad-side','o','m1','NO','buy',0.5,1,0,2.0,2.0),"
             "('bad-os','o','m1','no','SELL',0.5,1,0,3.0,3.0)");
    raw.exec("UPDATE position_snapshots SET side = 'Long' WHERE market_id = 'm2'");
    // A later unreadable row for o1 (open) and for o2 (filled): neither changes the answer.
    raw.exec("INSERT INTO order_events (order_id, market_id, side, order_side, price, size, remaining_size, "
             "order_type, time_in_force, status, created_at, recorded_at) VALUES "
             "('o1','m1','yes','buy',0.5,1,1,'limit','gtc','CANCELED',1,1),"
             "('o2','m1','yes','buy',0.5,1,1,'limit','gtc','open',1,1)");
  }
  vt::test_support::capture_log();
  auto fills = db->fills_since(std::nullopt);
  auto snap = db->latest_position_snapshot();
  auto ids = db->latest_open_order_ids();
  std::string out = vt::test_support::captured_log();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].fill_id, "good");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->positions.size(), 1u);
  EXPECT_EQ(snap->positions[0].market_id, "m1");
  EXPECT_EQ(ids, std::vector<std::string>{"o1"});
  for (const char* v : {"\"NO\"", "\"SELL\"", "\"Long\"", "\"CANCELED\"", "\"open\""})
    EXPECT_NE(out.find(v), std::string::npos) << v << " not reported in:\n" << out;
  EXPECT_NE(out.find("_vantrel::db"), std::string::npos);
}

TEST(DbSnapshots, BatchIsSharedAtomicAndLatestWins) {
  TempDir tmp;
  const std::string path = tmp.file("s.db");
  auto db = Database::open(path);
  EXPECT_FALSE(db->latest_position_snapshot());
  Position a = make_pos("m1", Side::Yes, 10, 0.5);
  a.token_id = "t1";
  a.counted_to = 1700000000.25;  // a listing counts its fills up to then
  db->save_position_snapshot({a, make_pos("m1", Side::No, 5, 0.4), make_pos("m2", Side::Long, 1, 0.9)});
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT COUNT(*), COUNT(DISTINCT snapshot_batch) FROM position_snapshots"), "3|1");
  EXPECT_EQ(raw.one("SELECT COUNT(counted_to) FROM position_snapshots"), "1");  // NULL where none does
  auto snap = db->latest_position_snapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->positions.size(), 3u);
  std::set<std::string> seen;
  for (const auto& p : snap->positions) seen.insert(p.market_id + ":" + name(p.side));
  EXPECT_EQ(seen, (std::set<std::string>{"m1:Yes", "m1:No", "m2:Long"}));
  for (const auto& p : snap->positions)
    if (p.side == Side::Yes) {
      EXPECT_EQ(p.token_id, "t1");
      EXPECT_EQ(p.counted_to, 1700000000.25);
    } else {
      EXPECT_EQ(p.counted_to, 0.0);
    }

  // An empty list writes no row; the previous batch stays the latest.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  db->save_position_snapshot({});
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_snapshots"), "3");
  EXPECT_EQ(db->latest_position_snapshot()->batch, snap->batch);

  // A failing row (NaN size is bound as NULL into a NOT NULL column) rolls the whole batch back.
  Position bad = make_pos("m3", Side::Yes, std::nan(""), 0.5);
  EXPECT_THROW(db->save_position_snapshot({make_pos("m3", Side::No, 1, 0.5), bad}), StoreError);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_snapshots"), "3");
  // The connection is usable afterwards (no transaction left open).
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  db->save_position_snapshot({make_pos("m9", Side::Yes, 1, 0.5)});
  snap = db->latest_position_snapshot();
  ASSERT_EQ(snap->positions.size(), 1u);
  EXPECT_EQ(snap->positions[0].market_id, "m9");
}

// Recovery must select fills by when they were journalled, never by the venue's
// timestamp: a venue clock behind ours would lose fills, one ahead would apply
// fills already in the snapshot a second time.
TEST(DbRecovery, ReplaySelectsByJournalPositionNotVenueTime) {
  auto db = Database::open(":memory:");
  const double now = clock::now_secs();
  db->insert_fill(make_fill("before-ahead", now + 3600));  // in the snapshot, venue clock ahead
  db->insert_fill(make_fill("before", now - 10));
  db->save_position_snapshot({make_pos("m1", Side::No, 20, 0.5)});
  db->insert_fill(make_fill("after-behind", now - 3600));  // after the snapshot, venue clock behind
  db->insert_fill(make_fill("after", now + 1));
  auto snap = db->latest_position_snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(snap->fill_watermark);
  auto replay = db->fills_since(snap);
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].fill_id, "after-behind");  // journal order
  EXPECT_EQ(replay[1].fill_id, "after");
  // Without a snapshot every fill is replayed, in journal order.
  auto all = db->fills_since(std::nullopt);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].fill_id, "before-ahead");
  EXPECT_EQ(all[3].fill_id, "after");
}

TEST(DbRecovery, LegacySnapshotFallsBackToInsertionTime) {
  TempDir tmp;
  const std::string path = tmp.file("l.db");
  auto db = Database::open(path);
  db->insert_fill(make_fill("early", 9e9));
  Raw raw(path);
  raw.exec("UPDATE fills SET inserted_at = 100.0");
  db->save_position_snapshot({make_pos("m1", Side::No, 10, 0.5)});
  db->insert_fill(make_fill("late", 1.0));
  raw.exec("UPDATE position_snapshots SET fill_watermark = NULL");
  auto snap = db->latest_position_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->fill_watermark);
  auto replay = db->fills_since(snap);
  ASSERT_EQ(replay.size(), 1u);
  EXPECT_EQ(replay[0].fill_id, "late");
}

// The listings a recovery takes again on top of the latest snapshot, for a snapshot of each
// form: this build's (its timeline names the last listing it holds), an earlier build's
// (written without a timeline: every listing journalled after its fills, one with no fill
// between taken again), an older one's (no fill watermark either: written from its time on),
// and none. journal_backlog counts the same listings.
TEST(DbRecovery, ListingsSinceASnapshotOfEachForm) {
  struct Case {
    const char* form;
    std::vector<std::string> since;  // the exchanges of the listings taken again, in order
  };
  const Case cases[] = {{"this build's", {"L2", "L3"}},
                        {"an earlier build's", {"L1", "L2", "L3"}},
                        {"without a fill watermark", {"L2", "L3"}},
                        {"none", {"L0", "L1", "L2", "L3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    TempDir tmp;
    const std::string path = tmp.file("l.db");
    auto db = Database::open(path);
    Raw raw(path);
    db->insert_position_listing("L0", 1.0, 1.0, 1.0, "[]");  // before any fill
    db->insert_fill(make_fill("f1", 1.0));
    db->insert_position_listing("L1", 2.0, 2.0, 2.0, "[]");
    raw.exec("UPDATE position_listings SET inserted_at = 100.0");
    const std::string form = c.form;
    if (form == "this build's")
      db->save_position_snapshot({make_pos("m1", Side::Yes, 1, 0.5)}, std::string("{}"));
    else if (form != "none")
      db->save_position_snapshot({make_pos("m1", Side::Yes, 1, 0.5)});
    if (form == "without a fill watermark") raw.exec("UPDATE position_snapshots SET fill_watermark = NULL");
    db->insert_position_listing("L2", 3.0, 3.0, 3.0, "[]");  // after the snapshot, no fill between
    db->insert_fill(make_fill("f2", 4.0));
    db->insert_position_listing("L3", 5.0, 5.0, 5.0, "[{}]");
    std::vector<std::string> since;
    uint64_t bytes = 0;
    {
      auto reader = db->listings_since(db->latest_position_snapshot());
      while (auto l = reader.next()) {
        since.push_back(l->exchange);
        bytes += l->positions.size();
      }
    }
    EXPECT_EQ(since, c.since);
    const JournalBacklog backlog = db->journal_backlog();
    EXPECT_EQ(backlog.listing_rows, c.since.size());
    EXPECT_EQ(backlog.listing_bytes, bytes);
    EXPECT_TRUE(backlog.state);
    // This build's snapshot folded in the listings it holds: their rows went with it.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_listings"), form == "this build's" ? "2" : "4");
  }
}

// A snapshot folds in the listings journalled before it only with itself: a batch that fails
// leaves them, one of no positions folds nothing, and a batch comes after the last one
// written whatever the clock says (so that the latest snapshot is the one that folded).
TEST(DbRecovery, ListingsGoOnlyWithTheSnapshotThatHoldsThem) {
  TempDir tmp;
  const std::string path = tmp.file("f.db");
  auto db = Database::open(path);
  Raw raw(path);
  EXPECT_FALSE(db->journal_backlog().state);  // a new store holds nothing
  db->insert_position_listing("alpaca", 1.0, 1.0, 1.0, "[]");
  db->save_position_snapshot({make_pos("m1", Side::Yes, 1, 0.5)}, std::string("{\"first\":1}"));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_listings"), "0");
  EXPECT_TRUE(db->journal_backlog().state);  // the snapshot's positions
  db->insert_position_listing("alpaca", 2.0, 2.0, 2.0, "[]");
  db->insert_position_listing("alpaca", 3.0, 3.0, 3.0, "[]");
  // The last batch as if written by a clock an hour ahead of this one.
  raw.exec("UPDATE position_snapshots SET snapshot_batch = snapshot_batch + 3600");
  raw.exec("UPDATE position_timelines SET snapshot_batch = snapshot_batch + 3600");
  const double ahead = db->latest_position_snapshot()->batch;

  Position bad = make_pos("m3", Side::Yes, std::nan(""), 0.5);
  EXPECT_THROW(db->save_position_snapshot({make_pos("m2", Side::No, 1, 0.5), bad}, std::string("{}")), StoreError);
  db->save_position_snapshot({}, std::string("{}"));
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_listings"), "2");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_timelines"), "1");
  EXPECT_EQ(db->journal_backlog().listing_rows, 2u);

  db->save_position_snapshot({make_pos("m2", Side::No, 1, 0.5)}, std::string("{\"second\":2}"));
  const auto latest = db->latest_position_snapshot();
  ASSERT_TRUE(latest && latest->timeline);
  EXPECT_GT(latest->batch, ahead);
  EXPECT_EQ(*latest->timeline, "{\"second\":2}");
  EXPECT_EQ(latest->positions.size(), 1u);
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_listings"), "0");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_timelines"), "1");
  // Listing ids are never given again: the next one comes after the folded ones.
  db->insert_position_listing("alpaca", 4.0, 4.0, 4.0, "[]");
  const auto after = db->listings_since(db->latest_position_snapshot()).next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, 4);
}

TEST(DbRecovery, UnreadableRequiredColumnFailsWholeRead) {
  TempDir tmp;
  const std::string path = tmp.file("n.db");
  auto db = Database::open(path);
  db->insert_fill(make_fill("ok", 1.0));
  Raw raw(path);
  raw.exec("UPDATE fills SET price = 'abc'");  // text in a REAL column stays text
  EXPECT_THROW(db->fills_since(std::nullopt), StoreError);
  raw.exec("UPDATE fills SET price = 0.5, multiplier = 'x', is_maker = 'yes', exchange = X'00'");
  auto f = db->fills_since(std::nullopt);  // fallbacks for the optional columns
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].multiplier, 1.0);
  EXPECT_FALSE(f[0].is_maker);
  EXPECT_EQ(f[0].exchange, "");
}

TEST(DbRuns, StrategyRunLifecycle) {
  TempDir tmp;
  const std::string path = tmp.file("r.db");
  auto db = Database::open(path);
  Raw raw(path);
  db->end_strategy_run();  // no run yet: succeeds, touches nothing
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM strategy_runs"), "0");
  db->start_strategy_run("mm", "paper,kalshi", std::nullopt);
  try {
    db->start_strategy_run("mm2", "paper", std::nullopt);
    FAIL() << "second start succeeded";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY) << e.what();
  }
  EXPECT_EQ(raw.one("SELECT run_id, strategy_name, exchange, ended_at, config FROM strategy_runs"),
            db->run_id() + "|mm|paper,kalshi|NULL|NULL");
  db->end_strategy_run();
  const double first = std::stod(raw.one("SELECT ended_at FROM strategy_runs"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  db->end_strategy_run();
  EXPECT_GT(std::stod(raw.one("SELECT ended_at FROM strategy_runs")), first);
}

TEST(DbTicks, InsertCountQueryPurge) {
  auto db = Database::open(":memory:");
  for (double ts : {10.0, 20.0, 20.0, 30.0}) db->insert_feed_tick("feedA", "m1", 0.5, 0.49, 0.51, 100, "src", ts);
  db->insert_feed_tick("feedB", "m1", 0.5, 0.49, 0.51, 100, "src", 20.0);
  EXPECT_EQ(db->feed_tick_count("feedA"), 4u);
  EXPECT_EQ(db->feed_tick_count("nope"), 0u);
  EXPECT_EQ(db->query_feed_ticks("feedA", 10, 30, 10000).size(), 4u);  // inclusive bounds
  auto eq = db->query_feed_ticks("feedA", 20, 20, 10000);
  ASSERT_EQ(eq.size(), 2u);
  EXPECT_EQ(eq[0].timestamp, 20.0);
  EXPECT_EQ(eq[0].source, "src");
  EXPECT_EQ(eq[0].bid, 0.49);
  EXPECT_TRUE(db->query_feed_ticks("feedA", 10, 30, 0).empty());
  EXPECT_TRUE(db->query_feed_ticks("feedA", 30, 10, 100).empty());
  EXPECT_TRUE(db->query_feed_ticks("feedA", std::nan(""), 30, 100).empty());  // NaN binds as NULL
  auto two = db->query_feed_ticks("feedA", 0, 100, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_LE(two[0].timestamp, two[1].timestamp);
  // A NaN into a NOT NULL column fails the write and stores nothing.
  EXPECT_THROW(db->insert_feed_tick("feedA", "m1", 0.5, std::nan(""), 0.51, 1, "s", 1.0), StoreError);
  EXPECT_EQ(db->feed_tick_count("feedA"), 4u);
  // Purges go by recorded_at: the ticks' old timestamps do not matter.
  const double now = clock::now_secs();
  EXPECT_EQ(db->purge_feed_ticks(now - 3600), 0u);
  EXPECT_EQ(db->purge_feed_ticks(std::nan("")), 0u);
  EXPECT_EQ(db->purge_feed_ticks(now + 1), 5u);
  EXPECT_EQ(db->feed_tick_count("feedA"), 0u);
}

TEST(DbCache, BoundedAtSixteenStatements) {
  auto db = Database::open(":memory:");
  for (int i = 0; i < 40; ++i) {
    auto st = db->cached("SELECT " + std::to_string(i));
    (void)st;
  }
  EXPECT_EQ(db->cached_statement_count(), 16u);
  // Cached statements keep working after evictions.
  for (int i = 0; i < 20; ++i) db->insert_fill(make_fill("f" + std::to_string(i), i));
  EXPECT_EQ(db->fills_since(std::nullopt).size(), 20u);
}

// ---- collector tables ----

TEST(DbCollector, TradesDeduplicateByMarketAndTradeId) {
  auto db = Database::open(":memory:");
  EXPECT_TRUE(db->insert_market_trade("t1", "m1", "poly", 0.5, 10, "BUY", 100.0));
  EXPECT_FALSE(db->insert_market_trade("t1", "m1", "poly", 0.6, 11, "SELL", 101.0));  // dropped, still succeeds
  EXPECT_TRUE(db->insert_market_trade("t1", "m2", "poly", 0.5, 10, "", 100.0));       // other market: kept
  EXPECT_TRUE(db->insert_market_trade("", "m1", "poly", 0.4, 1, "", 102.0));
  EXPECT_TRUE(db->insert_market_trade("", "m1", "poly", 0.4, 1, "", 102.0));  // empty ids are never duplicates
  auto m1 = db->query_market_trades("m1", 0, 1000, 1000);
  ASSERT_EQ(m1.size(), 3u);
  EXPECT_EQ(m1[0].trade_id, "t1");
  EXPECT_EQ(m1[0].price, 0.5);
  EXPECT_EQ(m1[0].side, "BUY");
  EXPECT_EQ(db->query_market_trades("m2", 0, 1000, 1000).size(), 1u);
  EXPECT_TRUE(db->query_market_trades("m1", 0, 1000, 0).empty());
  EXPECT_TRUE(db->query_market_trades("m1", 1000, 0, 10).empty());
  // Purged by the time of writing: old trade timestamps recorded just now survive a one-hour purge.
  const double now = clock::now_secs();
  EXPECT_EQ(db->purge_market_trades(now - 3600), 0u);
  EXPECT_EQ(db->purge_market_trades(now + 1), 4u);
}

TEST(DbCollector, OrderbookSnapshotsRoundTripAndPurge) {
  TempDir tmp;
  const std::string path = tmp.file("c.db");
  auto db = Database::open(path);
  db->insert_orderbook_snapshot("m1", "poly", "[[0.49,10.0]]", "[]", 1, 0, 0.49, 0.0, 0.0, 0.0, 200.0);
  db->insert_orderbook_snapshot("m1", "poly", "[[0.5,1.0]]", "[[0.52,2.0]]", 1, 1, 0.5, 0.52, 0.51, 0.02, 100.0);
  db->insert_orderbook_snapshot("m2", "poly", "[]", "[]", 0, 0, 0, 0, 0, 0, 150.0);
  auto rows = db->query_orderbook_snapshots("m1", 100, 200, 1000);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].timestamp, 100.0);  // ascending by the book's own time
  EXPECT_EQ(rows[0].asks_json, "[[0.52,2.0]]");
  EXPECT_EQ(rows[0].spread, 0.02);
  EXPECT_EQ(rows[1].bids_json, "[[0.49,10.0]]");
  EXPECT_EQ(db->query_orderbook_snapshots("m1", 100, 200, 1).size(), 1u);
  Raw raw(path);
  EXPECT_EQ(raw.one("SELECT bid_count, ask_count, exchange FROM orderbook_snapshots WHERE timestamp = 100.0"),
            "1|1|poly");
  EXPECT_THROW(db->insert_orderbook_snapshot("m1", "poly", "[]", "[]", 0, 0, std::nan(""), 0, 0, 0, 1.0), StoreError);
  EXPECT_EQ(db->purge_orderbook_snapshots(clock::now_secs() - 60), 0u);
  EXPECT_EQ(db->purge_orderbook_snapshots(clock::now_secs() + 1), 3u);
}

TEST(DbCollector, MetadataUpsertAndJson) {
  auto db = Database::open(":memory:");
  EXPECT_FALSE(db->get_market_metadata("m1"));
  MarketMetadata m;
  m.market_id = "m1";
  m.exchange = "poly";
  m.name = "first";
  m.neg_risk = true;
  m.volume = 12.5;
  m.rewards_json = "{\"rate\":1}";
  m.created_at = "2026-01-01T00:00:00Z";
  db->upsert_market_metadata(m);
  const double first = db->get_market_metadata("m1")->updated_at;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  m.name = "second";
  m.neg_risk = false;
  db->upsert_market_metadata(m);
  auto got = db->get_market_metadata("m1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "second");
  EXPECT_FALSE(got->neg_risk);
  EXPECT_GT(got->updated_at, first);
  m.neg_risk = true;
  db->upsert_market_metadata(m);
  got = db->get_market_metadata("m1");
  EXPECT_TRUE(got->neg_risk);
  const std::string json = got->to_json();
  EXPECT_EQ(json.rfind("{\"market_id\":\"m1\",\"exchange\":\"poly\",\"name\":\"second\",", 0), 0u) << json;
  EXPECT_NE(json.find("\"neg_risk\":true"), std::string::npos);
  EXPECT_NE(json.find("\"rewards_json\":\"{\\\"rate\\\":1}\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"volume\":12.5"), std::string::npos);
}

TEST(DbCollector, CollectorRuns) {
  TempDir tmp;
  const std::string path = tmp.file("runs.db");
  auto db = Database::open(path);
  Raw raw(path);
  db->end_collector_run("never-started", 1, 2, 3);  // succeeds, changes nothing
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM collector_runs"), "0");
  db->start_collector_run("run-1", "{\"market_ids\":[\"m1\"]}");
  EXPECT_THROW(db->start_collector_run("run-1", "{}"), StoreError);
  EXPECT_EQ(raw.one("SELECT config_json, market_count, ob_snapshot_count, trade_count, ended_at FROM collector_runs"),
            "{\"market_ids\":[\"m1\"]}|0|0|0|NULL");
  db->end_collector_run("run-1", 2, 40, 7);
  EXPECT_EQ(raw.one("SELECT market_count, ob_snapshot_count, trade_count, ended_at IS NOT NULL FROM collector_runs"),
            "2|40|7|1");
}

// Journal throughput, for the benchmark script (bench/bench_db_journal.py) to compare
// with Python's sqlite3; not run by default.
TEST(DbBench, DISABLED_JournalInserts) {
  TempDir tmp;
  const std::string path = tmp.file("bench.db");
  auto db = Database::open(path);
  const int n = std::getenv("VT_BENCH_N") ? std::atoi(std::getenv("VT_BENCH_N")) : 2000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) db->insert_fill(make_fill("fill-" + std::to_string(i), 1700000000.0 + i));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("VT_BENCH inserts=%d seconds=%.6f per_sec=%.1f\n", n, secs, n / secs);
}
