// The collector's own rules that Python cannot reach directly: the row a fetched
// book becomes, trade keys, metadata columns, the pause rule and the poisoned-lock
// behaviour of every entry point.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "collector/collector.h"
#include "temp_dir.h"

using namespace vt;
using vt::test_support::TempDir;

namespace {

CollectorConfig memory_config(std::vector<std::string> ids = {"m1"}) {
  CollectorConfig c;
  c.market_ids = std::move(ids);
  c.db_path = ":memory:";
  return c;
}

// Leaves `mu` poisoned, as a task that failed while holding it would.
void poison(PoisonMutex<>& mu) {
  try {
    auto g = mu.lock();
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mu.poisoned());
}

}  // namespace

TEST(CollectorRules, PauseRule) {
  EXPECT_EQ(Collector::pause_secs(0.2), 1.0);
  EXPECT_EQ(Collector::pause_secs(2.5), 2.5);
  for (double bad : {0.0, -5.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(Collector::pause_secs(bad), 5.0) << bad;
  // A huge interval is bounded, so it can always be turned into a timer.
  EXPECT_EQ(Collector::pause_secs(1e300), Collector::kMaxPauseSecs);
  EXPECT_EQ(Collector::pause_secs(std::numeric_limits<double>::max()), Collector::kMaxPauseSecs);
}

TEST(CollectorRules, BookRowKeepsLevelsAndDerivesPrices) {
  OrderbookSnapshot b;
  b.bids = {{0.5, 1}, {0.49, 2}, {0.48, 3}, {0.47, 4}, {0.46, 5}};
  b.asks = {{0.55, 100}};
  BookRow r = Collector::book_row(b, 2);
  EXPECT_EQ(r.bids_json, "[[0.5,1.0],[0.49,2.0]]");
  EXPECT_EQ(r.asks_json, "[[0.55,100.0]]");
  EXPECT_EQ(r.bid_count, 2u);
  EXPECT_EQ(r.ask_count, 1u);
  EXPECT_EQ(r.best_bid, 0.5);
  EXPECT_EQ(r.best_ask, 0.55);
  EXPECT_EQ(r.mid_price, (0.5 + 0.55) * 0.5);
  EXPECT_EQ(r.spread, 0.55 - 0.5);
  EXPECT_EQ(Collector::book_row(b, 0).bid_count, 5u);

  // No asks: best ask, mid and spread are 0 and the side is "[]".
  OrderbookSnapshot one_sided;
  one_sided.bids = {{0.4, 1}};
  r = Collector::book_row(one_sided, 0);
  EXPECT_EQ(r.asks_json, "[]");
  EXPECT_EQ(r.best_ask, 0.0);
  EXPECT_EQ(r.mid_price, 0.0);
  EXPECT_EQ(r.spread, 0.0);

  // A crossed book: spread 0, mid still the average.
  OrderbookSnapshot crossed;
  crossed.bids = {{0.6, 1}};
  crossed.asks = {{0.4, 1}};
  r = Collector::book_row(crossed, 0);
  EXPECT_EQ(r.spread, 0.0);
  EXPECT_EQ(r.mid_price, 0.5);

  // A level that is not finite is written as null.
  OrderbookSnapshot odd;
  odd.bids = {{std::numeric_limits<double>::infinity(), 1}};
  EXPECT_EQ(Collector::book_row(odd, 0).bids_json, "[[null,1.0]]");
}

TEST(CollectorRules, TradeKeyPrefersVenueId) {
  HistoricalTrade t;
  t.timestamp = 1700000000.0;
  t.price = 0.55;
  t.size = 100.0;
  EXPECT_EQ(Collector::trade_key(t), "1700000000_0.5500_100.0");
  t.venue_trade_id = "0xfeed";
  EXPECT_EQ(Collector::trade_key(t), "0xfeed");
}

TEST(CollectorRules, MetadataColumns) {
  MarketMetadata row = Collector::metadata_row(
      R"([{"question": "Will it?", "title": "ignored", "description": "d", "slug": "s", "condition_id": "0xc",
           "active": true, "volume": "1234.5", "liquidity": 12, "neg_risk": true,
           "tokens": [{"outcome": "Yes", "token_id": "1"}, {"outcome": "No", "token_id": "2"},
                      {"outcome": "Yes", "token_id": "3"}, {"outcome": "Maybe", "token_id": "4"}],
           "end_date_iso": "2030-01-01", "rewards": {"b": 1, "a": [0.50]}, "created_at": "2024"},
          {"question": "second market"}])",
      true, "0xc", "polymarket");
  EXPECT_EQ(row.market_id, "0xc");
  EXPECT_EQ(row.exchange, "polymarket");
  EXPECT_EQ(row.name, "Will it?");
  EXPECT_EQ(row.question, "Will it?");
  EXPECT_EQ(row.description, "d");
  EXPECT_EQ(row.slug, "s");
  EXPECT_EQ(row.condition_id, "0xc");
  EXPECT_EQ(row.status, "");  // "active" is not a string
  EXPECT_EQ(row.volume, 1234.5);
  EXPECT_EQ(row.liquidity, 12.0);
  EXPECT_TRUE(row.neg_risk);
  EXPECT_EQ(row.yes_token_id, "3");  // later elements override earlier ones
  EXPECT_EQ(row.no_token_id, "2");
  EXPECT_EQ(row.expiry, "2030-01-01");
  EXPECT_EQ(row.rewards_json, R"({"b":1,"a":[0.5]})");
  EXPECT_EQ(row.created_at, "2024");

  // Kalshi's record: name from "title" when "question" is absent, status, expiry.
  row = Collector::metadata_row(
      R"({"title": "T", "status": "open", "expiration_time": "2031", "volume": "n/a", "liquidity": true,
          "rewards": null})",
      false, "KX", "kalshi");
  EXPECT_EQ(row.name, "T");
  EXPECT_EQ(row.status, "open");
  EXPECT_EQ(row.expiry, "2031");
  EXPECT_EQ(row.volume, 0.0);
  EXPECT_EQ(row.liquidity, 0.0);
  EXPECT_EQ(row.rewards_json, "null");
  EXPECT_FALSE(row.neg_risk);
  // Kalshi today: the count as fixed-point text, fractions kept; the creation time.
  row = Collector::metadata_row(R"({"market": 1, "volume_fp": "12.25", "created_time": "2024-05-06T07:08:09Z"})",
                                false, "KX", "kalshi");
  EXPECT_EQ(row.volume, 12.25);
  EXPECT_EQ(row.created_at, "2024-05-06T07:08:09Z");

  // A present key decides even when its value is unusable.
  row = Collector::metadata_row(R"({"question": 5, "title": "T", "status": null, "active": "yes"})", false, "m", "x");
  EXPECT_EQ(row.name, "");
  EXPECT_EQ(row.status, "");
  EXPECT_EQ(row.rewards_json, "");
  EXPECT_THROW(Collector::metadata_row("<", true, "m", "polymarket"), data_fetcher::FetchError);
}

// The gamma API's outcome tokens: "clobTokenIds" and "outcomes" are JSON text, one
// outcome per token.
TEST(CollectorRules, GammaOutcomeTokens) {
  struct Case {
    const char* members;
    const char* yes;
    const char* no;
  };
  const Case cases[] = {
      {R"("clobTokenIds": "[\"111\", \"222\"]", "outcomes": "[\"Yes\", \"No\"]")", "111", "222"},
      {R"("clobTokenIds": "[\"111\", \"222\"]", "outcomes": "[\"No\", \"Yes\"]")", "222", "111"},
      // Without "outcomes" the tokens come Yes then No.
      {R"("clobTokenIds": "[\"111\", \"222\"]")", "111", "222"},
      // Outcomes that are not Yes and No name neither token.
      {R"("clobTokenIds": "[\"111\", \"222\"]", "outcomes": "[\"Up\", \"Down\"]")", "", ""},
      {R"("clobTokenIds": ["111", "222"], "outcomes": ["Yes", "No"])", "111", "222"},
      {R"("clobTokenIds": "[\"111\"]", "outcomes": "[\"Yes\", \"No\"]")", "111", ""},
      {R"("clobTokenIds": "not json", "outcomes": "[\"Yes\", \"No\"]")", "", ""},
      {R"("clobTokenIds": "[\"111\", \"222\"]", "outcomes": "garbage")", "", ""},
  };
  for (const Case& c : cases) {
    MarketMetadata row =
        Collector::metadata_row(std::string("[{") + c.members + "}]", true, "111", "polymarket");
    EXPECT_EQ(row.yes_token_id, c.yes) << c.members;
    EXPECT_EQ(row.no_token_id, c.no) << c.members;
  }
}

// Answers without a market give the row of the id with every other column empty.
TEST(CollectorRules, MetadataOfNoMarketIsAnEmptyRow) {
  for (const char* empty : {"[]", "{}", "null", "[1]", "\"text\""}) {
    MarketMetadata row = Collector::metadata_row(empty, true, "m", "polymarket");
    EXPECT_EQ(row.market_id, "m") << empty;
    EXPECT_EQ(row.exchange, "polymarket");
    EXPECT_EQ(row.name + row.question + row.slug + row.condition_id + row.yes_token_id + row.no_token_id +
                  row.status + row.expiry + row.rewards_json + row.created_at,
              "");
    EXPECT_EQ(row.volume + row.liquidity, 0.0);
    EXPECT_FALSE(row.neg_risk);
  }
}

TEST(CollectorRules, GammaFilterFitsTheId) {
  EXPECT_EQ(data_fetcher::gamma_market_url("0xAbC1"), "https://gamma-api.polymarket.com/markets?condition_ids=0xAbC1");
  EXPECT_EQ(data_fetcher::gamma_market_url("0XAB"), "https://gamma-api.polymarket.com/markets?condition_ids=0XAB");
  EXPECT_EQ(data_fetcher::gamma_market_url("7132104567"),
            "https://gamma-api.polymarket.com/markets?clob_token_ids=7132104567");
  EXPECT_EQ(data_fetcher::gamma_market_url("0x"), "https://gamma-api.polymarket.com/markets?clob_token_ids=0x");
}

TEST(CollectorStore, ConfigJsonAndRepr) {
  CollectorConfig c = memory_config({"m1", "m2"});
  c.trade_poll_interval_secs = std::numeric_limits<double>::infinity();
  Collector col(c);
  EXPECT_EQ(col.config_json(),
            R"({"market_ids":["m1","m2"],"exchange":"polymarket","ob_interval":5.0,"trade_interval":null,)"
            R"("metadata_interval":300.0})");
  EXPECT_EQ(c.repr(), "CollectorConfig(markets=2, exchange='polymarket', ob_interval=5.0s)");
  EXPECT_EQ(col.run_id().size(), 36u);
  EXPECT_EQ(col.status().repr(), "CollectorStatus(running=false, uptime=0s, obs=0, trades=0, errors=0)");
}

TEST(CollectorStore, OpenFailureIsReported) {
  // A path under a regular file cannot be opened (or created).
  TempDir tmp;
  { std::ofstream(tmp.file("plain")) << "x"; }
  CollectorConfig c = memory_config();
  c.db_path = tmp.file("plain") + "/c.db";
  try {
    Collector col(c);
    FAIL() << "opened";
  } catch (const vt::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("failed to open database: ", 0), 0u) << e.what();
  }
}

TEST(CollectorStore, RecordErrorCountsEvenWhenTextLockIsPoisoned) {
  Collector col(memory_config());
  CollectorStats& stats = col.stats_for_test();
  Collector::record_error(stats, "ob fetch m1: boom");
  EXPECT_EQ(col.status().last_error, "ob fetch m1: boom");
  poison(stats.last_error_mu);
  Collector::record_error(stats, "second");
  EXPECT_EQ(col.status().errors_total, 2u);
  EXPECT_EQ(col.status().last_error, "");  // unreadable, reported empty
}

TEST(CollectorStore, PoisonedStoreLockFailsEveryCallClearly) {
  Collector col(memory_config());
  poison(col.store_for_test().mu);
  const std::string want = "db lock failed: poisoned lock: another task failed inside";
  auto expect_lock_error = [&](const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const vt::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  };
  expect_lock_error([&] { col.purge(0); });
  expect_lock_error([&] { col.record_orderbook("m", "x", "[]", "[]", 0, 0, 0, 0, 1); });
  expect_lock_error([&] { col.record_trades("[]", "m", "x"); });
  expect_lock_error([&] { col.query_trades("m", 0, 1, 10); });
  expect_lock_error([&] { col.query_orderbooks("m", 0, 1, 10); });
  expect_lock_error([&] { col.query_metadata("m"); });
  // Invalid JSON is reported before the lock is taken.
  EXPECT_THROW(col.record_trades("{", "m", "x"), vt::ValueError);
}

TEST(CollectorStore, StartAndStopSkipTheRunRowOnAPoisonedLock) {
  CollectorConfig c = memory_config();
  // Tasks that would poll only after an hour: nothing is sent.
  c.orderbook_interval_secs = c.trade_poll_interval_secs = c.metadata_interval_secs = 3600;
  Collector col(c);
  poison(col.store_for_test().mu);
  EXPECT_NO_THROW(col.start());
  EXPECT_TRUE(col.running());
  EXPECT_THROW(col.start(), vt::RuntimeError);
  EXPECT_NO_THROW(col.stop());
  EXPECT_FALSE(col.running());
  EXPECT_NO_THROW(col.stop());
}

TEST(CollectorStore, StoreErrorsDoNotPoisonTheLock) {
  Collector col(memory_config());
  // NaN binds as NULL into a NOT NULL column: the insert fails, the lock survives.
  EXPECT_THROW(col.record_orderbook("m", "x", "[]", "[]", std::nan(""), 0, 0, 0, 1), vt::RuntimeError);
  EXPECT_FALSE(col.store_for_test().mu.poisoned());
  EXPECT_EQ(col.query_orderbooks("m", 0, 10, 10), "[]");
}
