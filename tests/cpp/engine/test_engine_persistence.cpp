// The engine's feed-tick journal step (the part of record_tick after the feed
// lookup), which Python cannot reach until feeds run in the engine; the journal's batches;
// and the recovery of the positions of venues that list them.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "log_capture.h"
#include "temp_dir.h"
#include "engine/engine.h"
#include "engine/listed_venue.h"
#include "util/clock.h"

using namespace vt;
using vt::test_support::TempDir;
namespace fs = std::filesystem;

namespace {

EngineConfig with_store(const std::string& path) {
  EngineConfig c;
  c.db_path = path;
  return c;
}

}  // namespace

TEST(EngineTicks, StoreTickWritesOnlyPositivePricesAndCompleteRows) {
  TempDir tmp;
  Engine e(with_store(tmp.file("t.db")));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(e.store_tick("btc", "m1", 0.55, 0.54, 0.56, 1200.0, "binance", 100.0));
  EXPECT_EQ(e.tick_count("btc"), 1u);

  // Refused before the store: a price that is not above zero.
  for (double price : {0.0, -0.5, nan}) EXPECT_FALSE(e.store_tick("btc", "m1", price, 0.5, 0.5, 1.0, "s", 1.0));
  // Refused by the store: a NaN binds as NULL into a NOT NULL column.
  EXPECT_FALSE(e.store_tick("btc", "m1", 0.5, nan, 0.5, 1.0, "s", 1.0));
  EXPECT_FALSE(e.store_tick("btc", "m1", 0.5, 0.5, 0.5, 1.0, "s", nan));
  EXPECT_EQ(e.tick_count("btc"), 1u);

  // The same values twice make two rows; nothing removes duplicates.
  EXPECT_TRUE(e.store_tick("btc", "m1", 0.55, 0.54, 0.56, 1200.0, "binance", 100.0));
  auto rows = e.query_ticks("btc", 100.0, 100.0, 10000);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].feed_name, "btc");
  EXPECT_EQ(rows[0].price, 0.55);
  EXPECT_EQ(rows[0].bid, 0.54);
  EXPECT_EQ(rows[0].ask, 0.56);
  EXPECT_EQ(rows[0].volume_24h, 1200.0);
  EXPECT_EQ(rows[0].source, "binance");
  EXPECT_EQ(rows[0].timestamp, 100.0);
  // Aged by the time of writing: a very old feed timestamp survives a one-hour purge.
  EXPECT_EQ(e.purge_old_ticks(3600.0), 0u);
  EXPECT_EQ(e.purge_old_ticks(-1.0), 2u);
}

TEST(EngineTicks, WithoutStoreOrFeedsNothingIsWritten) {
  Engine e(EngineConfig{});
  EXPECT_FALSE(e.store_tick("btc", "m1", 0.5, 0.5, 0.5, 1.0, "s", 1.0));
  EXPECT_FALSE(e.record_tick("btc", "m1"));
  TempDir tmp;
  Engine s(with_store(tmp.file("t.db")));
  EXPECT_FALSE(s.record_tick("btc", "m1"));  // no feed is running
  EXPECT_EQ(s.tick_count("btc"), 0u);
}

TEST(PositionRebuild, DropPositionsRemovesOnlyTheGivenKeysAndRecomputesTotals) {
  PositionTracker t;
  auto f = [](const char* m, Side s, OrderSide os, double price, double size, double fee) {
    Fill x;
    x.fill_id = std::string(m) + std::to_string(int(size));
    x.market_id = m;
    x.side = s;
    x.order_side = os;
    x.price = price;
    x.size = size;
    x.fee = fee;
    return x;
  };
  t.apply_fill(f("a", Side::Yes, OrderSide::Buy, 0.5, 10, 0.01));
  t.apply_fill(f("a", Side::No, OrderSide::Buy, 0.4, 5, 0.02));
  t.apply_fill(f("b", Side::Yes, OrderSide::Buy, 0.2, 2, 0.0));
  ASSERT_EQ(t.active_positions(), 3u);
  t.drop_positions({PositionKey{"", "a", Side::No}, PositionKey{"", "zz", Side::Yes}});
  EXPECT_FALSE(t.get("", "a", Side::No));
  EXPECT_TRUE(t.get("", "a", Side::Yes));
  EXPECT_EQ(t.active_positions(), 2u);
  EXPECT_DOUBLE_EQ(t.total_realized_pnl(), -0.01);                // hand: only a/Yes paid a fee
  EXPECT_DOUBLE_EQ(t.total_notional(), 0.5 * 10 + 0.2 * 2);       // hand: size * entry of what is left
  t.apply_fill(f("a", Side::No, OrderSide::Buy, 0.3, 1, 0.0));    // starts afresh
  EXPECT_DOUBLE_EQ(t.get("", "a", Side::No)->avg_entry_price, 0.3);
  EXPECT_DOUBLE_EQ(t.get("", "a", Side::No)->size, 1.0);
}

// A batch of fills is one transaction, but a row the store refuses does not take
// the others with it: it is logged under its label and the rest are committed.
TEST(EngineJournal, RefusedRowInABatchLeavesTheOthersCommitted) {
  TempDir tmp;
  const std::string path = tmp.file("j.db");
  Engine e(with_store(path));
  for (const char* id : {"o-a", "o-b", "o-c"}) {
    Order o;
    o.id = id;
    o.market_id = "m1";
    o.exchange = "paper";  // the fills' venue: a fill is its order's by venue and id
    o.size = o.remaining_size = 1.0;
    // The order event of o-b cannot be stored: a NaN binds as NULL into NOT NULL.
    o.price = std::string(id) == "o-b" ? std::nan("") : 0.5;
    o.status = OrderStatus::Submitted;
    e.orders().insert(o);
  }
  auto fill = [](const std::string& id) {
    Fill f;
    f.fill_id = id;
    f.order_id = "o-" + id;
    f.market_id = "m1";
    f.price = 0.5;
    f.size = 1.0;
    f.exchange = "paper";
    return f;
  };
  vt::test_support::capture_log();
  EXPECT_EQ(e.process_exchange_fills({fill("a"), fill("b"), fill("c")}), 3u);
  const std::string out = vt::test_support::captured_log();
  EXPECT_NE(out.find("database operation failed"), std::string::npos) << out;
  EXPECT_NE(out.find("order_fill"), std::string::npos) << out;

  auto db = Database::open(path);
  auto column = [&](const std::string& sql) {
    auto st = db->prepare(sql);
    std::vector<std::string> out;
    while (sqlite3_step(st.get()) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
    return out;
  };
  EXPECT_EQ(column("SELECT fill_id FROM fills ORDER BY rowid"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(column("SELECT order_id FROM order_events ORDER BY id"), (std::vector<std::string>{"o-a", "o-c"}));
}

// ---------------------------------------------------------------------------
// Recovery of the positions of a venue that lists them: stores of an earlier build, damaged
// timeline rows, the listing journal's bound, runs that did not recover. Each crash is the
// store as a process killed at that moment leaves it (crash_image).

namespace {

using vt::test_support::ListedVenue;

bool no_shorts(const std::string&) { return false; }

// A store's file and write-ahead log copied to `to` while `e` holds the store's lock: what a
// process killed at that moment leaves on the disk (every commit is in them, no release).
void crash_image(Engine& e, const std::string& from, const std::string& to) {
  auto lk = e.hold_store();
  fs::copy_file(from, to);
  if (fs::exists(from + "-wal")) fs::copy_file(from + "-wal", to + "-wal");
}

struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Raw() { sqlite3_close(db); }
  void exec(const std::string& sql, const std::optional<std::string>& text = std::nullopt) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (text) sqlite3_bind_text(s, 1, text->c_str(), int(text->size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db) << " in " << sql;
    sqlite3_finalize(s);
  }
  std::string one(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out = "<none>";
    if (sqlite3_step(s) == SQLITE_ROW)
      out = sqlite3_column_text(s, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "NULL";
    sqlite3_finalize(s);
    return out;
  }
};

// An engine on `db` with an Alpaca stand-in, every listing read as of the moment it was
// asked for (no band: which fills a listing counted is then plain).
struct StoreRun {
  Engine engine;
  ListedVenue* venue = nullptr;
  explicit StoreRun(const std::string& db) : engine(with_store(db)) {
    static int runs = 0;
    auto v = std::make_unique<ListedVenue>("alpaca", no_shorts);
    v->fill_prefix = "run" + std::to_string(++runs) + "-";
    venue = v.get();
    engine.attach_connector(ExchangeBackend::Kind::Alpaca, std::move(v));
    engine.set_listing_window(0.0);
  }
  void fill(const std::string& market, OrderSide side, double size, double price) {
    venue->fill(market, side, size, price, 0.0);
    engine.poll_fills();
  }
  void sync(std::vector<std::pair<std::string, double>> held, double entry = 100.0) {
    std::vector<Position> listed;
    for (const auto& [market, size] : held) {
      Position p;
      p.market_id = market;
      p.side = Side::Long;
      p.size = size;
      p.avg_entry_price = entry;
      listed.push_back(p);
    }
    venue->list(std::move(listed));
    engine.sync_positions(std::string("alpaca"));
  }
  // market -> (size, entry) of every position held, and the realized P&L.
  std::pair<std::map<std::string, std::pair<double, double>>, double> book() const {
    std::map<std::string, std::pair<double, double>> out;
    for (const Position& p : engine.positions_list()) out[p.market_id] = {p.size, p.avg_entry_price};
    return {out, engine.status().total_realized_pnl};
  }
};

// `text` with each number written as `from` (a whole token) written as `to`.
std::string renumbered(const std::string& text, const std::string& from, const std::string& to) {
  auto in_number = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' ||
                                       c == 'E' || c == '-' || c == '+'; };
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, from.size(), from) == 0 && (i == 0 || !in_number(text[i - 1])) &&
        (i + from.size() == text.size() || !in_number(text[i + from.size()]))) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

// A store whose last snapshot an earlier build wrote (no timeline, no listing journal then);
// a run recovers it, syncs to the venue's 7, sells 3 and dies before its next snapshot: the
// next recovery takes that listing again after the snapshot, and holds what the live run did.
TEST(RecoveryOfStores, AnEarlierBuildsSnapshotTakesEveryListingJournalledSinceIt) {
  TempDir tmp;
  const std::string db = tmp.file("old.db"), image = tmp.file("crashed.db");
  {
    Raw old(db);  // the tables and rows as that build wrote them
    old.exec("CREATE TABLE fills (fill_id TEXT PRIMARY KEY, order_id TEXT NOT NULL, market_id TEXT NOT NULL, "
             "side TEXT NOT NULL, order_side TEXT NOT NULL, price REAL NOT NULL, size REAL NOT NULL, fee REAL NOT "
             "NULL DEFAULT 0.0, timestamp REAL NOT NULL, token_id TEXT, exchange TEXT NOT NULL DEFAULT '', "
             "inserted_at REAL NOT NULL, multiplier REAL NOT NULL DEFAULT 1.0, is_maker INTEGER NOT NULL DEFAULT 0, "
             "base_fee REAL NOT NULL DEFAULT 0.0)");
    old.exec("CREATE TABLE position_snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, snapshot_batch REAL NOT NULL, "
             "market_id TEXT NOT NULL, side TEXT NOT NULL, size REAL NOT NULL, avg_entry_price REAL NOT NULL, "
             "realized_pnl REAL NOT NULL, unrealized_pnl REAL NOT NULL, token_id TEXT, exchange TEXT NOT NULL "
             "DEFAULT '', multiplier REAL NOT NULL DEFAULT 1.0, fill_watermark INTEGER, counted_to REAL)");
    const std::string at = std::to_string(clock::now_secs() - 3600.0);
    old.exec("INSERT INTO fills VALUES ('old-1', 'elsewhere', 'AAPL', 'long', 'buy', 100.0, 2.0, 0.0, " + at +
             ", NULL, 'alpaca', " + at + ", 1.0, 0, 0.0)");
    old.exec("INSERT INTO position_snapshots (snapshot_batch, market_id, side, size, avg_entry_price, realized_pnl, "
             "unrealized_pnl, exchange, fill_watermark) VALUES (" + at + " + 1, 'AAPL', 'long', 2.0, 100.0, 0.0, "
             "0.0, 'alpaca', 1)");
  }
  std::pair<std::map<std::string, std::pair<double, double>>, double> live;
  {
    StoreRun first(db);
    EXPECT_EQ(first.engine.recover_state(), 1u);
    first.sync({{"AAPL", 7.0}});
    first.fill("AAPL", OrderSide::Sell, 3.0, 104.0);
    live = first.book();
    crash_image(first.engine, db, image);
  }
  ASSERT_EQ(live.first.at("AAPL"), std::make_pair(4.0, 100.0));  // hand: 7 listed, 3 sold since
  StoreRun next(image);
  EXPECT_EQ(next.engine.recover_state(), 1u);
  EXPECT_EQ(next.book(), live);
}

// A snapshot's timeline text damaged in each way: one no reader could trust (cut short, a
// size of 1e308, a NaN) is refused whole at ERROR; the snapshot's positions stand, the
// listing and the fill journalled after it are taken on top, and the next sync reads the
// venue's listing. Damage a stricter reader may refuse or read (negative and missing
// numbers) leaves the same book either way. Never a crash.
TEST(RecoveryOfStores, ADamagedTimelineIsRefusedWholeAndTheJournalTakenOnTheSnapshot) {
  TempDir tmp;
  const std::string db = tmp.file("live.db"), image = tmp.file("crashed.db");
  std::pair<std::map<std::string, std::pair<double, double>>, double> live;
  std::string timeline;
  {
    StoreRun run(db);
    run.fill("AAPL", OrderSide::Buy, 6.0, 101.25);
    run.sync({{"AAPL", 6.0}}, 101.25);
    run.fill("AAPL", OrderSide::Sell, 2.5, 110.0);
    EXPECT_EQ(run.engine.snapshot_positions(), 1u);
    run.sync({{"AAPL", 3.5}}, 101.25);
    run.fill("AAPL", OrderSide::Sell, 1.0, 111.0);
    live = run.book();
    crash_image(run.engine, db, image);
    timeline = Raw(image).one("SELECT state FROM position_timelines");
  }
  // hand: 6 - 2.5 - 1 = 2.5 at 101.25; (110 - 101.25) * 2.5 + (111 - 101.25) * 1 realized
  ASSERT_EQ(live.first.at("AAPL"), std::make_pair(2.5, 101.25));
  ASSERT_DOUBLE_EQ(live.second, 8.75 * 2.5 + 9.75);
  struct Case {
    const char* damage;
    std::string text;
    bool refused;  // by any reader
  };
  const Case cases[] = {{"cut short", timeline.substr(0, timeline.size() / 2), true},
                        {"a kept size of 1e308", renumbered(timeline, "2.5", "1e308"), true},
                        {"a kept size past any market's", renumbered(timeline, "2.5", "1e17"), true},
                        {"a NaN written as such", renumbered(timeline, "2.5", "NaN"), true},
                        {"a negative kept size", renumbered(timeline, "2.5", "-2.5"), false},
                        {"a negative price", renumbered(timeline, "110.0", "-110.0"), false},
                        {"a missing kept size", renumbered(timeline, "2.5", "null"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    ASSERT_NE(c.text, timeline);  // the damage took
    TempDir here;
    const std::string copy = here.file("damaged.db");
    fs::copy_file(image, copy);
    if (fs::exists(image + "-wal")) fs::copy_file(image + "-wal", copy + "-wal");
    Raw(copy).exec("UPDATE position_timelines SET state = ?1", c.text);
    StoreRun next(copy);
    vt::test_support::capture_log();
    EXPECT_EQ(next.engine.recover_state(), 1u);
    const std::string out = vt::test_support::captured_log();
    const bool said = out.find("snapshot's position timeline refused: its positions stand as saved") != std::string::npos;
    if (c.refused) EXPECT_TRUE(said) << out;
    // Refused, the snapshot and what came after it hold the live book whole; read as it
    // stands by a reader that takes such numbers, the sizes at least (its realized P&L is
    // the damaged fills').
    if (said) EXPECT_EQ(next.book(), live);
    EXPECT_EQ(next.book().first, live.first);
    next.sync({{"AAPL", 2.5}}, 101.25);
    EXPECT_EQ(next.book().first, live.first);
  }
}

// The listings journalled between snapshots are bounded: a venue listing 300 positions (some
// 60 KB a listing) synced 160 times gets a snapshot once 4 MiB of them have been journalled,
// each folding in the rows before it; a crash then recovers the live book.
TEST(RecoveryOfStores, TheListingJournalIsBoundedBetweenSnapshots) {
  TempDir tmp;
  const std::string db = tmp.file("busy.db"), image = tmp.file("crashed.db");
  std::pair<std::map<std::string, std::pair<double, double>>, double> live;
  uint64_t most_rows = 0, most_bytes = 0;
  {
    StoreRun run(db);
    Raw raw(db);
    for (int sync = 0; sync < 160; ++sync) {
      std::vector<std::pair<std::string, double>> held;
      for (int m = 0; m < 300; ++m) held.emplace_back("SYM" + std::to_string(m), 1.0 + (m + sync) % 7);
      run.sync(held);
      if (sync % 50 == 7) run.fill("SYM3", OrderSide::Sell, 1.0, 101.0);
      most_rows = std::max<uint64_t>(most_rows, std::stoull(raw.one("SELECT COUNT(*) FROM position_listings")));
      most_bytes = std::max<uint64_t>(
          most_bytes, std::stoull(raw.one("SELECT COALESCE(SUM(LENGTH(positions)), 0) FROM position_listings")));
    }
    EXPECT_GE(std::stoi(raw.one("SELECT COUNT(DISTINCT snapshot_batch) FROM position_snapshots")), 2);
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM position_timelines"), "1");  // the latest snapshot's only
    live = run.book();
    crash_image(run.engine, db, image);
  }
  EXPECT_LT(most_rows, 100u);
  EXPECT_LT(most_bytes, kSnapshotListingBytes + 100'000);
  EXPECT_EQ(live.first.size(), 300u);
  StoreRun next(image);
  next.engine.recover_state();
  EXPECT_EQ(next.book(), live);
}

// A run that did not recover the store's earlier state, on a venue that lists its positions:
// its snapshot (at its release) is what a recovery would restore, the earlier run's line
// carried forward with this run's fills on top, and the next recovery holds both.
TEST(RecoveryOfStores, ARunThatDidNotRecoverSnapshotsWhatTheJournalHolds) {
  TempDir tmp;
  const std::string db = tmp.file("runs.db");
  {
    StoreRun first(db);
    first.fill("AAPL", OrderSide::Buy, 6.0, 100.0);
    first.sync({{"AAPL", 6.0}});
  }
  std::string out;
  {
    StoreRun second(db);  // never recovers
    vt::test_support::capture_log();
    second.fill("MSFT", OrderSide::Buy, 2.0, 400.0);
    second.fill("AAPL", OrderSide::Sell, 1.0, 103.0);
    EXPECT_EQ(second.book().first.count("AAPL"), 0u);  // sold from nothing it holds
    second.engine.snapshot_positions();
    second.engine.snapshot_positions();
    out = vt::test_support::captured_log();
  }
  const std::string said = "the store holds positions of an earlier run that this engine did not recover";
  ASSERT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find(said), out.rfind(said)) << out;
  StoreRun third(db);
  EXPECT_EQ(third.engine.recover_state(), 2u);
  // hand: AAPL 6 - 1 at 100, (103 - 100) * 1 realized; MSFT 2 at 400
  const auto [held, realized] = third.book();
  EXPECT_EQ(held, (std::map<std::string, std::pair<double, double>>{{"AAPL", {5.0, 100.0}}, {"MSFT", {2.0, 400.0}}}));
  EXPECT_DOUBLE_EQ(realized, 3.0);
}
