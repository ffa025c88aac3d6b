#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exchanges/paper.h"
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
      case 1: {  // both ways in: a made order, or one made in place from the request
        OrderRequest r;
        r.market_id = market();
        r.size = 10;
        r.price = 0.5;
        r.time_in_force = rng() % 4 == 0 ? TimeInForce::FAK : TimeInForce::GTC;
        const int number = next++;
        std::string id = "p" + std::to_string(number);
        if (rng() % 2) book.add(sim::accepted_order(r, id, "paper", 0.0));
        else EXPECT_EQ(book.add_accepted(r, "p", uint64_t(number), "paper", 0.0).id, id);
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

// A finished order's record is reused for the next order made in place: that order
// is exactly the one made from its request, nothing left of the last one.
TEST(SimOrders, ReusedRecordKeepsNothingOfItsLastOrder) {
  sim::SimOrders book;
  OrderRequest first;
  first.market_id = "long-market-id-beyond-the-inline-size";
  first.side = Side::No;
  first.order_side = OrderSide::Sell;
  first.size = 7;
  first.price = 0.25;
  first.time_in_force = TimeInForce::GTD;
  first.token_id = "token";
  first.neg_risk = true;
  book.add_accepted(first, "p", 1, "paper", 1.0);
  book.amend_in_place("p1", 0.3, 3.0, "paper");
  book.at(0).signed_key = "key";
  book.apply_fills({{0, 1.0}});
  ASSERT_TRUE(book.cancel_one("p1"));
  std::vector<std::string> expired;
  book.expire_and_settle(first.market_id, expired);

  OrderRequest second;
  second.market_id = "m";
  second.size = 2;
  second.price = 0.5;
  const Order& made = book.add_accepted(second, "p", 2, "paper", 2.0);
  EXPECT_EQ(book.record_count(), 1u);  // the record was reused
  const Order want = Order::from_request(second, "p2", "paper", 2.0, OrderStatus::Accepted);
  EXPECT_EQ(made.id, want.id);
  EXPECT_EQ(made.market_id, want.market_id);
  EXPECT_EQ(made.side, want.side);
  EXPECT_EQ(made.order_side, want.order_side);
  EXPECT_EQ(made.price, want.price);
  EXPECT_EQ(made.size, want.size);
  EXPECT_EQ(made.filled_size, 0.0);
  EXPECT_EQ(made.remaining_size, 2.0);
  EXPECT_EQ(made.order_type, want.order_type);
  EXPECT_EQ(made.time_in_force, want.time_in_force);
  EXPECT_EQ(made.status, OrderStatus::Accepted);
  EXPECT_EQ(made.created_at, 2.0);
  EXPECT_EQ(made.status_reason, std::nullopt);
  EXPECT_EQ(made.exchange, "paper");
  EXPECT_EQ(made.amendment_count, 0u);
  EXPECT_EQ(made.token_id, std::nullopt);
  EXPECT_FALSE(made.neg_risk);
  EXPECT_EQ(made.signed_key, std::nullopt);
  EXPECT_EQ(book.find_open("p1"), nullptr);
  EXPECT_EQ(book.find_open("p2"), &made);
}

// A tick that takes its fills and expiries hands out what a tick followed by a poll
// and a take would, including what earlier ticks left waiting; expiries given back
// come out again ahead of later ones.
TEST(PaperExchange, TickTakingHandsOutWhatAPollAndATakeWould) {
  PaperExchange venue(0.0, 0.0, 0.5);
  auto order = [&](const char* market, TimeInForce tif) {
    OrderRequest r;
    r.market_id = market;
    r.size = 4;
    r.price = 0.6;
    r.time_in_force = tif;
    return venue.submit_order(r);
  };
  const std::string a = order("a", TimeInForce::FAK);
  const std::string b = order("b", TimeInForce::FAK);
  const std::string c = order("b", TimeInForce::GTC);
  EXPECT_EQ(venue.on_tick("a", 0.5), 1u);  // left waiting: a's fill and expiry

  std::vector<Fill> fills;
  std::vector<std::string> expired;
  EXPECT_EQ(venue.on_tick_taking("b", 0.5, fills, expired), 2u);
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[0].order_id, a);
  EXPECT_EQ(fills[1].order_id, b);
  EXPECT_EQ(fills[2].order_id, c);
  for (size_t i = 0; i < fills.size(); ++i) {
    EXPECT_EQ(fills[i].fill_id, "paper_fill_" + std::to_string(i + 1));
    EXPECT_EQ(fills[i].size, 2.0);
    EXPECT_EQ(fills[i].exchange, "paper");
  }
  EXPECT_EQ(expired, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(venue.poll_fills().empty());
  EXPECT_TRUE(venue.take_expired().empty());

  order("c", TimeInForce::FAK);
  venue.on_tick("c", 0.5);
  venue.give_back_expired(std::move(expired));
  EXPECT_EQ(venue.take_expired(), (std::vector<std::string>{a, b, "p4"}));
}
