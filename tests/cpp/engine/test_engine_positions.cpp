// The engine's positions as each venue holds them, through the engine's own roads (the
// fill poll, the venue's listing, the risk check, the store and recovery), against
// in-memory venues registered as live connectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sqlite3.h>

#include "engine/engine.h"
#include "engine/listed_venue.h"
#include "log_capture.h"
#include "temp_dir.h"

using namespace vt;
using vt::test_support::ListedVenue;
using vt::test_support::TempDir;

namespace {

bool no_shorts(const std::string&) { return false; }
bool perpetuals_short(const std::string& m) { return m.find('/') == std::string::npos; }

Position holding(const std::string& market, double size, double avg, bool cost = true) {
  Position p;
  p.market_id = market;
  p.side = Side::Long;
  p.size = size;
  p.avg_entry_price = avg;
  p.cost_listed = cost;
  return p;
}

RiskConfig wide_risk() {
  RiskConfig r;
  r.price_min = 1e-6;
  r.price_max = 1e7;
  r.max_order_size = 1e6;
  r.max_position_per_market = 1e9;
  r.max_portfolio_notional = 1e15;
  r.dedup_window_ms = 0;
  return r;
}

EngineConfig config(RiskConfig risk = wide_risk(), std::optional<std::string> db = std::nullopt) {
  EngineConfig c;
  c.risk_config = risk;
  c.db_path = std::move(db);
  return c;
}

struct Venues {
  ListedVenue* hl;
  ListedVenue* coinbase;
  ListedVenue* robinhood;
};

Venues attach(Engine& e) {
  auto hl = std::make_unique<ListedVenue>("hyperliquid", perpetuals_short);
  auto cb = std::make_unique<ListedVenue>("coinbase", no_shorts);
  auto rh = std::make_unique<ListedVenue>("robinhood", no_shorts);
  Venues v{hl.get(), cb.get(), rh.get()};
  e.attach_connector(ExchangeBackend::Kind::Hyperliquid, std::move(hl));
  e.attach_connector(ExchangeBackend::Kind::Coinbase, std::move(cb));
  e.attach_connector(ExchangeBackend::Kind::Robinhood, std::move(rh));
  return v;
}

uint64_t sync(Engine& e, const std::string& venue) { return e.sync_positions(venue); }

// (exchange, market) -> (size, entry price) of every position listed.
std::map<std::pair<std::string, std::string>, std::pair<double, double>> book(const Engine& e) {
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> out;
  for (const Position& p : e.positions_list()) out[{p.exchange, p.market_id}] = {p.size, p.avg_entry_price};
  return out;
}

OrderRequest order(const std::string& market, OrderSide side, double size, double price) {
  OrderRequest r;
  r.market_id = market;
  r.side = Side::Long;
  r.order_side = side;
  r.size = size;
  r.price = price;
  return r;
}

}  // namespace

// Open Short 1 ETH at 3,000, Close Short at 2,900: flat, 100 less the two fees.
TEST(EnginePositions, AShortOpenedAndClosedAtAPerpetualsVenue) {
  Engine e(config());
  Venues v = attach(e);
  v.hl->fill("ETH", OrderSide::Sell, 1.0, 3000.0, 1.5);
  EXPECT_EQ(e.poll_fills(), 1u);
  auto held = book(e);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.at({"hyperliquid", "ETH"}), std::make_pair(-1.0, 3000.0));
  EXPECT_EQ(e.status().active_positions, 1u);
  v.hl->fill("ETH", OrderSide::Buy, 1.0, 2900.0, 1.45);
  EXPECT_EQ(e.poll_fills(), 1u);
  EXPECT_TRUE(e.positions_list().empty());
  EXPECT_DOUBLE_EQ(e.status().total_realized_pnl, 100.0 - 1.5 - 1.45);
  // A spot pair of the same venue cannot be short: a sale with nothing held opens nothing.
  v.hl->fill("PURR/USDC", OrderSide::Sell, 5.0, 0.2, 0.0);
  EXPECT_EQ(e.poll_fills(), 1u);
  EXPECT_TRUE(e.positions_list().empty());
}

// Buy 0.01 ETH at 3,000, sync (a listing without cost), sell at 3,010: +0.10 less fees.
TEST(EnginePositions, ASyncWithoutCostKeepsTheEntryOfTheNextSale) {
  Engine e(config());
  Venues v = attach(e);
  v.coinbase->fill("ETH-USD", OrderSide::Buy, 0.01, 3000.0, 0.18);
  v.robinhood->fill("ETH-USD", OrderSide::Buy, 0.02, 2950.0, 0.0);
  e.poll_fills();
  v.coinbase->list({holding("ETH-USD", 0.01, 0.0, false)});
  EXPECT_EQ(sync(e, "coinbase"), 1u);
  EXPECT_EQ(book(e).at({"coinbase", "ETH-USD"}), std::make_pair(0.01, 3000.0));
  EXPECT_EQ(book(e).at({"robinhood", "ETH-USD"}), std::make_pair(0.02, 2950.0));
  v.coinbase->fill("ETH-USD", OrderSide::Sell, 0.01, 3010.0, 0.1806);
  e.poll_fills();
  EXPECT_NEAR(e.status().total_realized_pnl, -0.18 + 0.10 - 0.1806, 1e-12);
  EXPECT_EQ(book(e).count({"coinbase", "ETH-USD"}), 0u);
}

// A listing is checked as a whole: a size below 0 where the account cannot be short is
// no holding of that venue, and changes nothing; a perpetual's short comes in as it is.
TEST(EnginePositions, AShortListedWhereNoneCanBeHeldIsRefused) {
  Engine e(config());
  Venues v = attach(e);
  v.coinbase->fill("BTC-USD", OrderSide::Buy, 0.5, 60000.0, 0.0);
  e.poll_fills();
  v.coinbase->list({holding("ETH-USD", 2.0, 3000.0), holding("BTC-USD", -1e15, 0.0, false)});
  try {
    sync(e, "coinbase");
    ADD_FAILURE() << "the listing was taken";
  } catch (const EngineError& err) {
    EXPECT_EQ(err.fmt(), "exchange error: coinbase listed an implausible position for market BTC-USD: size is "
                         "below 0 where the account cannot be short");
  }
  EXPECT_EQ(book(e), (decltype(book(e)){{{"coinbase", "BTC-USD"}, {0.5, 60000.0}}}));
  v.hl->list({holding("BTC", -0.004, 61200.0)});
  EXPECT_EQ(sync(e, "hyperliquid"), 1u);
  EXPECT_EQ(book(e).at({"hyperliquid", "BTC"}), std::make_pair(-0.004, 61200.0));
}

// The position limit counts the market on every venue by magnitude, as the order leaves
// it: a cover brings it down, a sale past the holding adds the short it opens.
TEST(EnginePositions, TheLimitsCountShortsByMagnitudeAndCoversBringThemDown) {
  struct Case {
    const char* name;
    const char* venue;
    const char* market;
    OrderSide side;
    double size;
    const char* refusal;  // "" when the order passes
  };
  // The book: Hyperliquid short 2 ETH at 3,000 (notional 6,000), Coinbase and Robinhood
  // long 1 BTC-USD each at 100. Limits: 3 a market, 6,500 of notional, 3 an event.
  const Case cases[] = {
      {"a cover", "hyperliquid", "ETH", OrderSide::Buy, 1.0, ""},
      {"a cover past 0: the long it opens counts", "hyperliquid", "ETH", OrderSide::Buy, 4.0, ""},
      {"a cover past 0 beyond the limit", "hyperliquid", "ETH", OrderSide::Buy, 6.0,
       "risk violation: position limit exceeded: market ETH projected 4.0 (max 3.0)"},
      {"a sale adding to the short", "hyperliquid", "ETH", OrderSide::Sell, 2.0,
       "risk violation: position limit exceeded: market ETH projected 4.0 (max 3.0)"},
      {"a sale adding to the short's notional", "hyperliquid", "ETH", OrderSide::Sell, 1.0,
       "risk violation: portfolio notional exceeded: projected 9200.00 (max 6500.00)"},
      {"both venues' BTC-USD count", "robinhood", "BTC-USD", OrderSide::Buy, 2.0,
       "risk violation: position limit exceeded: market BTC-USD projected 4.0 (max 3.0)"},
      {"a spot sale past the holding counts as a sale", "robinhood", "BTC-USD", OrderSide::Sell, 3.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RiskConfig risk = wide_risk();
    risk.max_position_per_market = 3.0;
    risk.max_portfolio_notional = 6500.0;
    Engine e(config(risk));
    Venues v = attach(e);
    v.hl->fill("ETH", OrderSide::Sell, 2.0, 3000.0, 0.0);
    v.coinbase->fill("BTC-USD", OrderSide::Buy, 1.0, 100.0, 0.0);
    v.robinhood->fill("BTC-USD", OrderSide::Buy, 1.0, 100.0, 0.0);
    e.poll_fills();
    const double price = std::string(c.market) == "ETH" ? 3000.0 : 100.0;
    std::string refused;
    try {
      e.submit_order(order(c.market, c.side, c.size, price), std::string(c.venue));
    } catch (const EngineError& err) {
      refused = err.fmt();
    }
    EXPECT_EQ(refused, c.refusal);
  }
}

// Contingent exits of one position fired from several threads at once: a long of 3 ETH
// guarded by eight stop-losses of 2 each (and a short of 3 by eight buys), eight threads
// checking the triggers together, each order taking a moment to be placed. What is sent
// adds up to the 2 of the first exit and the 1 left after it; the others find the
// position being closed and wait. Never past the 3 held: no exit opens the other side.
TEST(EnginePositions, ExitsFiredTogetherNeverTradeMoreThanThePosition) {
  using namespace std::chrono_literals;
  for (const OrderSide held : {OrderSide::Buy, OrderSide::Sell}) {
    const OrderSide exit_side = held == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
    const double trigger = held == OrderSide::Buy ? 2900.0 : 3100.0;
    const double price = held == OrderSide::Buy ? 2800.0 : 3200.0;
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE("round " + std::to_string(round) + (held == OrderSide::Buy ? " long" : " short"));
      Engine e(config());
      Venues v = attach(e);
      v.hl->submit_delay = 2ms;
      v.hl->fill("ETH", held, 3.0, 3000.0, 0.0);
      ASSERT_EQ(e.poll_fills(), 1u);
      for (int i = 0; i < 8; ++i) e.add_stop_loss("ETH", Side::Long, exit_side, 2.0, trigger, std::string("hyperliquid"));
      std::atomic<int> ready{0};
      std::atomic<uint32_t> fired{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
          ready.fetch_add(1);
          while (ready.load() < 8) std::this_thread::yield();
          fired.fetch_add(e.check_contingent_triggers("ETH", price));
        });
      for (std::thread& t : threads) t.join();
      double traded = 0.0;
      for (const OrderRequest& r : v.hl->submitted()) {
        EXPECT_EQ(r.order_side, exit_side);
        traded += r.size;
      }
      EXPECT_EQ(traded, 3.0);
      EXPECT_EQ(fired.load(), 2u);
      EXPECT_EQ(e.pending_contingent_orders().size(), 6u);
    }
  }
}

TEST(EnginePositions, TheEventLimitCountsACoverAsItLeavesTheShort) {
  RiskConfig risk = wide_risk();
  risk.max_position_per_event = 3.0;
  Engine e(config(risk));
  Venues v = attach(e);
  e.register_event("crypto", {"ETH", "BTC"});
  v.hl->fill("ETH", OrderSide::Sell, 2.0, 3000.0, 0.0);
  v.hl->fill("BTC", OrderSide::Buy, 1.0, 60000.0, 0.0);
  e.poll_fills();
  EXPECT_EQ(e.event_exposure("crypto"), 3.0);
  EXPECT_NO_THROW(e.submit_order(order("ETH", OrderSide::Buy, 1.0, 3000.0), std::string("hyperliquid")));
  try {
    e.submit_order(order("ETH", OrderSide::Sell, 1.0, 3000.0), std::string("hyperliquid"));
    ADD_FAILURE() << "the sale passed";
  } catch (const EngineError& err) {
    EXPECT_EQ(err.fmt(), "risk violation: event position limit exceeded: projected 4.0 (max 3.0)");
  }
}

// A restarted engine rebuilds each venue's positions apart, shorts and fees taken in the
// asset bought included, from the snapshot and the fills journalled after it.
TEST(EnginePositions, RecoveryKeepsTheVenuesApart) {
  TempDir tmp;
  const std::string db = tmp.file("positions.db");
  std::map<std::pair<std::string, std::string>, std::pair<double, double>> before;
  double realized = 0.0;
  {
    Engine e(config(wide_risk(), db));
    Venues v = attach(e);
    v.coinbase->fill("BTC-USD", OrderSide::Buy, 0.01, 60000.0, 0.6);
    v.robinhood->fill("BTC-USD", OrderSide::Buy, 0.001, 61000.0, 0.0);
    v.hl->fill("ETH", OrderSide::Sell, 1.0, 3000.0, 1.5);
    e.poll_fills();
    EXPECT_EQ(e.snapshot_positions(), 3u);
    v.hl->fill("@107", OrderSide::Buy, 10.0, 20.0, 0.14, 0.007);
    v.robinhood->fill("BTC-USD", OrderSide::Sell, 0.0004, 61500.0, 0.0);
    v.hl->fill("ETH", OrderSide::Sell, 0.5, 2800.0, 0.7);
    v.hl->fill("BTC", OrderSide::Sell, 0.1, 60000.0, 0.0);  // opens a short from nothing
    e.poll_fills();
    before = book(e);
    realized = e.status().total_realized_pnl;
  }
  // The release's snapshot goes, as if the process had been killed: the fills after the
  // first snapshot are replayed from the journal.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "DELETE FROM position_snapshots WHERE snapshot_batch = "
                           "(SELECT MAX(snapshot_batch) FROM position_snapshots)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  ASSERT_EQ(before.size(), 5u);
  EXPECT_DOUBLE_EQ(before.at({"hyperliquid", "@107"}).first, 9.993);
  EXPECT_DOUBLE_EQ(before.at({"robinhood", "BTC-USD"}).first, 0.0006);
  EXPECT_DOUBLE_EQ(before.at({"hyperliquid", "ETH"}).first, -1.5);
  EXPECT_DOUBLE_EQ(before.at({"hyperliquid", "BTC"}).first, -0.1);
  Engine again(config(wide_risk(), db));
  attach(again);  // the venues first: a replayed sale asks its venue whether it opens a short
  again.recover_state();
  EXPECT_EQ(book(again), before);
  EXPECT_NEAR(again.status().total_realized_pnl, realized, 1e-9);
}

// A venue's market id in the refusal of its listing is quoted as an excerpt, however long.
TEST(EnginePositions, TheRefusalOfAListingQuotesAnExcerptOfItsMarket) {
  Engine e(config());
  Venues v = attach(e);
  const std::string ticker(3'000'000, 'K');
  v.coinbase->list({holding(ticker, std::nan(""), 1.0)});
  vt::test_support::capture_log();
  try {
    sync(e, "coinbase");
    ADD_FAILURE() << "the listing was taken";
  } catch (const EngineError& err) {
    const std::string text = err.fmt();
    EXPECT_EQ(text, "exchange error: coinbase listed an implausible position for market " + std::string(500, 'K') +
                        "...[3000000 bytes]: size is not a finite number");
  }
  EXPECT_LT(vt::test_support::captured_log().size(), 4000u);
  EXPECT_TRUE(e.positions_list().empty());
}
