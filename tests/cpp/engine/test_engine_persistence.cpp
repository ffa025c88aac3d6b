// The engine's feed-tick journal step (the part of record_tick after the feed
// lookup), which Python cannot reach until feeds run in the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <sqlite3.h>

#include "log_capture.h"
#include "temp_dir.h"
#include "engine/engine.h"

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
