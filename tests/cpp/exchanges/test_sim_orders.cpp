#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exchanges/sim_orders.h"
#include "trading/engine_error.h"

using namespace vt;

// The simulated venues reach open orders through an id index and per-market
// lists that drop finished orders lazily, and reuse the records of finished
// orders. Through accepts, single cancels, market and global cancels, fills,
// time-in-force expiry, amendments and the dropping of finished records, what
// they reach must be exactly the open orders a walk of every record finds, in
// acceptance order per market (the order of the numbers in their ids).
TEST(SimOrders, IndexesMatchAWalkOfEveryRecord) {
  sim::SimOrders book;
  std::vector<std::string> ids;  // every id accepted, in order
  std::mt19937 rng(13);
  int next = 1;
  auto market = [&] { return "m" + std::to_string(rng() % 5); };
  for (int step = 0; step < 8000; ++step) {
    switch (rng() % 8) {
      case 0:
      case 1: {
        OrderRequest r;
        r.market_id = market();
        r.size = 10;
        r.price = 0.5;
        r.time_in_force = rng() % 4 == 0 ? TimeInForce::FAK : TimeInForce::GTC;
        std::string id = "p" + std::to_string(next++);
        book.add(sim::accepted_order(r, id, "paper", 0.0));
        ids.push_back(id);
        break;
      }
      case 2:
        if (!ids.empty()) book.cancel_one(ids[rng() % ids.size()]);
        break;
      case 3: {  // a tick of one market: fill some of its open orders, then expire and settle
        std::string m = market();
        std::vector<std::pair<size_t, double>> fills;
        if (const auto* open = book.open_in_market(m))
          for (size_t p : *open)
            if (book.at(p).is_open() && rng() % 2) fills.emplace_back(p, double(1 + rng() % 10));
        book.apply_fills(fills);
        std::vector<std::string> expired;
        book.expire_and_settle(m, expired);
        for (auto& id : expired) EXPECT_EQ(book.find_open(id), nullptr);
        break;
      }
      case 4:
        if (rng() % 10 == 0) book.cancel_all("cancel_all");
        else book.cancel_market(market(), "cancel_market");
        break;
      case 5:
        if (!ids.empty()) {
          try {
            book.amend_in_place(ids[rng() % ids.size()], 0.4, double(10 + rng() % 5), "paper");
          } catch (const EngineError&) {
          }
        }
        break;
      case 6:
        if (rng() % 20 == 0) book.drop_finished();
        break;
      default:
        break;
    }
    // The walk: every record, then each market's open orders in acceptance order.
    std::map<std::string, std::map<int, std::string>> by_number;
    std::set<std::string> open_ids;
    for (size_t p = 0; p < book.record_count(); ++p) {
      const Order& o = book.at(p);
      if (!o.is_open()) continue;
      ASSERT_TRUE(by_number[o.market_id].emplace(std::stoi(o.id.substr(1)), o.id).second) << o.id;
      ASSERT_TRUE(open_ids.insert(o.id).second) << "two open records for " << o.id;
    }
    std::map<std::string, std::vector<std::string>> walk;
    for (auto& [m, ordered] : by_number)
      for (auto& [n, id] : ordered) walk[m].push_back(id);
    for (int k = 0; k < 5; ++k) {
      std::string m = "m" + std::to_string(k);
      std::vector<std::string> reached;
      if (const auto* open = book.open_in_market(m))
        for (size_t p : *open)
          if (book.at(p).is_open()) reached.push_back(book.at(p).id);
      ASSERT_EQ(reached, walk[m]) << "step " << step << " " << m;
    }
    ASSERT_EQ(book.open_count(), open_ids.size()) << "step " << step;
    for (const std::string& id : ids) ASSERT_EQ(book.find_open(id) != nullptr, open_ids.count(id) == 1) << id;
  }
}

// A record goes back to use once its order has finished and left its market's
// list: a venue whose orders fill tick by tick holds as many records as orders
// open at once, and the orders it holds are the new ones, intact.
TEST(SimOrders, FinishedRecordsAreReused) {
  sim::SimOrders book;
  int next = 1;
  auto accept = [&](const std::string& market, int n) {
    for (int i = 0; i < n; ++i) {
      OrderRequest r;
      r.market_id = market;
      r.size = 2;
      r.price = 0.5;
      book.add(sim::accepted_order(r, "p" + std::to_string(next++), "paper", 0.0));
    }
  };
  auto fill_all = [&](const std::string& market) {
    std::vector<std::pair<size_t, double>> fills;
    for (size_t p : *book.open_in_market(market)) fills.emplace_back(p, 2.0);
    book.apply_fills(fills);
    std::vector<std::string> expired;
    book.expire_and_settle(market, expired);
  };
  accept("a", 40);
  accept("b", 10);
  for (int round = 0; round < 5; ++round) {
    fill_all("a");
    accept("a", 40);
  }
  EXPECT_EQ(book.record_count(), 50u);
  EXPECT_EQ(book.open_count(), 50u);
  // Market a holds the last 40 orders accepted, in acceptance order; b its first 10.
  std::vector<std::string> a_ids, want;
  for (size_t p : *book.open_in_market("a")) a_ids.push_back(book.at(p).id);
  for (int i = 211; i <= 250; ++i) want.push_back("p" + std::to_string(i));
  EXPECT_EQ(a_ids, want);
  for (const std::string& id : want) {
    const Order* o = book.find_open(id);
    ASSERT_NE(o, nullptr) << id;
    EXPECT_EQ(o->filled_size, 0.0);
    EXPECT_EQ(o->remaining_size, 2.0);
    EXPECT_EQ(o->market_id, "a");
  }
  ASSERT_NE(book.find_open("p41"), nullptr);
  EXPECT_EQ(book.find_open("p1"), nullptr);
  // A cancel and a market cancel give their records back too.
  ASSERT_TRUE(book.cancel_one("p41"));
  EXPECT_EQ(book.cancel_market("a", "cancel_market").count, 40u);
  accept("c", 40);
  EXPECT_EQ(book.record_count(), 50u);
}
