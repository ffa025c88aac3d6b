// sync_positions against an in-memory venue that keeps its own book from the fills it
// executes: each fill moves the engine's size once and realizes its P&L once, wherever
// it falls against the sync's poll, its listing and other threads' polls. And the order
// a venue made its fills in is the order the engine books them in, whatever threads poll
// at once: its positions and realized P&L are the venue's after any interleaving of
// polls, syncs and exits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/positions.h"
#include "util/clock.h"

using namespace vt;

namespace {

// A venue whose fill listing and position listing agree at every moment: both come from
// the fills it executed, each stamped by the venue's clock, the position listing with the
// moment it read its book (as Hyperliquid stamps it). Each poll hands over the fills
// executed since the previous one.
class BookVenue : public Exchange {
 public:
  explicit BookVenue(const char* name = "alpaca")
      : name_(name), book_([](const std::string&, const std::string&) { return true; }) {}

  // A market order (an exit's) executes at once at the market's price (`prices`); any
  // other order never reaches the book.
  std::string submit_order(const OrderRequest& r) override {
    if (r.order_type != OrderType::Market) return "never";
    const std::string id = "x" + std::to_string(++exits_);
    execute(r.market_id, r.order_side, r.size, price_of(r.market_id), id);
    return id;
  }
  void cancel_order(const std::string&) override {}
  uint64_t cancel_all() override { return 0; }
  uint64_t cancel_for_market(const std::string&) override { return 0; }
  const char* name() const override { return name_; }
  bool shorts_allowed(const std::string&) const override { return true; }
  bool lists_positions() const override { return true; }

  std::vector<Fill> poll_fills() override {
    std::vector<Fill> out;
    {
      std::lock_guard<std::mutex> lk(mu_);
      out.assign(executed_.begin() + long(polled_), executed_.end());
      polled_ = executed_.size();
    }
    ++polls_taken_;
    if (on_poll) on_poll();
    // The answer's way back, of varying length: the fills are the poll's, not the
    // engine's yet.
    if (answer_delay.count()) std::this_thread::sleep_for(answer_delay * (polls_++ % 5));
    return out;
  }
  FillPollReport poll_fills_report() override {
    if (failing_polls_ > 0) {
      --failing_polls_;
      return {{}, std::string("the fill listing is down"), {}};
    }
    return {poll_fills(), std::nullopt, {}};
  }
  PositionListing fetch_position_listing() override {
    ++listings_;
    if (before_answer) before_answer();
    PositionListing out;
    {
      std::lock_guard<std::mutex> lk(mu_);
      out.positions = book_.positions();
      out.stamp = tick();
    }
    if (after_answer) after_answer();
    return out;
  }
  std::vector<Position> fetch_positions() override { return fetch_position_listing().positions; }

  void execute(const std::string& market, OrderSide side, double size, double price,
               const std::string& order_id = "elsewhere") {
    std::lock_guard<std::mutex> lk(mu_);
    Fill f;
    f.fill_id = std::string(name_) + "-fill-" + std::to_string(executed_.size() + 1);
    f.order_id = order_id;
    f.market_id = market;
    f.side = Side::Long;
    f.order_side = side;
    f.size = size;
    f.price = price;
    f.exchange = name_;
    f.timestamp = tick();
    book_.apply_fill(f);
    executed_.push_back(f);
  }
  // The venue's own sizes and its realized P&L (what the fills made of the account).
  std::map<std::string, double> sizes() {
    std::lock_guard<std::mutex> lk(mu_);
    std::map<std::string, double> out;
    for (const Position& p : book_.positions()) out[p.market_id] = p.size;
    return out;
  }
  double realized() {
    std::lock_guard<std::mutex> lk(mu_);
    return book_.total_realized_pnl();
  }

  // The price a market order of `market` executes at.
  void set_price(const std::string& market, double price) {
    std::lock_guard<std::mutex> lk(mu_);
    prices_[market] = price;
  }
  double price_of(const std::string& market) {
    std::lock_guard<std::mutex> lk(mu_);
    return prices_[market];
  }
  // The venue's own fills, in the order it made them.
  std::vector<Fill> executed() {
    std::lock_guard<std::mutex> lk(mu_);
    return executed_;
  }

  // Runs while a listing is asked for: before the venue reads its book for the answer
  // (a fill it executes then is counted), or after (one executed then is not).
  std::function<void()> before_answer, after_answer;
  // Runs inside each poll, once it has read the fills it hands over.
  std::function<void()> on_poll;
  std::atomic<int> polls_taken_{0};
  std::chrono::microseconds answer_delay{0};
  std::atomic<unsigned> polls_{0};
  std::atomic<int> failing_polls_{0};
  std::atomic<int> listings_{0};

 private:
  const char* name_;
  std::mutex mu_;
  PositionTracker book_;
  std::vector<Fill> executed_;
  size_t polled_ = 0;
  std::map<std::string, double> prices_;
  std::atomic<int> exits_{0};
  double clock_ = 0.0;
  // The venue's clock (mu_ held): the engine's, each event a moment after the one before.
  double tick() { return clock_ = std::max(clock::now_secs(), clock_ + 1e-6); }
};

EngineConfig config() {
  RiskConfig r;
  r.price_min = 1e-6;
  r.price_max = 1e7;
  r.max_position_per_market = 1e9;
  r.max_portfolio_notional = 1e15;
  EngineConfig c;
  c.risk_config = r;
  return c;
}

BookVenue& attach(Engine& e, const char* name = "alpaca", ExchangeBackend::Kind kind = ExchangeBackend::Kind::Alpaca) {
  auto venue = std::make_unique<BookVenue>(name);
  BookVenue& v = *venue;
  e.attach_connector(kind, std::move(venue));
  return v;
}

// The engine's sizes (of one venue's positions, when given).
std::map<std::string, double> sizes(const Engine& e, const char* exchange = nullptr) {
  std::map<std::string, double> out;
  for (const Position& p : e.positions_list())
    if (!exchange || p.exchange == exchange) out[p.market_id] = p.size;
  return out;
}

struct Trade {
  OrderSide side;
  double size, price;
};

enum class When {
  PolledFirst,         // executed and polled, then the sync
  BeforeTheSync,       // executed after the last poll, before the sync
  ListedByTheListing,  // executed while the listing was asked for, and counted by it
  AfterTheListing,     // executed while the listing was asked for, after its answer was read
  TakenByAnotherPoll,  // executed after the listing's answer was read and booked by another poll
};

}  // namespace

// A buy; a short and its cover; a long and the sale that flips it: the last trade falls
// at each point of a sync, then a poll follows. The size moves once, and the realized
// P&L is the fills' (worked out by hand).
TEST(EngineSync, EachFillMovesTheSizeOnceWhereverItFalls) {
  struct Case {
    const char* name;
    std::vector<Trade> before;  // executed and polled first
    Trade last;
    double size, realized;
  };
  const Case cases[] = {
      {"a buy", {}, {OrderSide::Buy, 10, 100}, 10, 0},
      {"a short", {}, {OrderSide::Sell, 10, 100}, -10, 0},
      {"a cover", {{OrderSide::Sell, 10, 100}}, {OrderSide::Buy, 10, 120}, 0, -200},  // 10 x (100 - 120)
      {"a flip", {{OrderSide::Buy, 10, 100}}, {OrderSide::Sell, 20, 110}, -10, 100},  // 10 x (110 - 100)
  };
  const std::pair<When, int> whens[] = {{When::PolledFirst, 1},      {When::BeforeTheSync, 1},
                                        {When::ListedByTheListing, 2}, {When::AfterTheListing, 2},
                                        {When::TakenByAnotherPoll, 2}};
  for (const Case& c : cases) {
    for (const auto& [when, listings] : whens) {
      SCOPED_TRACE(std::string(c.name) + ", case " + std::to_string(int(when)));
      Engine e(config());
      BookVenue& v = attach(e);
      for (const Trade& t : c.before) v.execute("TSLA", t.side, t.size, t.price);
      e.poll_fills();
      auto last = [&] { v.execute("TSLA", c.last.side, c.last.size, c.last.price); };
      bool done = false;
      auto once = [&](std::function<void()> step) {
        return [&, step] {
          if (!done) step();
          done = true;
        };
      };
      switch (when) {
        case When::PolledFirst:
          last();
          EXPECT_EQ(e.poll_fills(), 1u);
          break;
        case When::BeforeTheSync: last(); break;
        case When::ListedByTheListing: v.before_answer = once(last); break;
        case When::AfterTheListing: v.after_answer = once(last); break;
        case When::TakenByAnotherPoll:
          // Not counted by the listing, and booked before the sync's own poll could see it.
          v.after_answer = once([&] {
            last();
            EXPECT_EQ(e.poll_fills(), 1u);
          });
          break;
      }
      EXPECT_EQ(e.sync_positions(std::string("alpaca")), c.size == 0 ? 0u : 1u);
      EXPECT_EQ(v.listings_.load(), listings);
      EXPECT_EQ(e.poll_fills(), 0u);  // every fill is booked by now, once
      EXPECT_EQ(sizes(e), v.sizes());
      const auto held = sizes(e);
      EXPECT_EQ(c.size == 0 ? 0.0 : held.at("TSLA"), c.size);
      EXPECT_DOUBLE_EQ(e.status().total_realized_pnl, c.realized);
      EXPECT_DOUBLE_EQ(v.realized(), c.realized);
    }
  }
}

// Fills that arrive with every listing leave the positions to the fills: after a few
// reads the sync gives up and says so, each fill booked once.
TEST(EngineSync, FillsThatKeepArrivingLeaveThePositionsToTheFills) {
  Engine e(config());
  BookVenue& v = attach(e);
  v.execute("TSLA", OrderSide::Buy, 5, 100);
  v.before_answer = [&] { v.execute("TSLA", OrderSide::Buy, 1, 101); };
  try {
    e.sync_positions(std::string("alpaca"));
    ADD_FAILURE() << "the sync went through";
  } catch (const EngineError& err) {
    EXPECT_EQ(err.fmt(),
              "exchange error: alpaca: positions not synced: fills kept arriving while its positions were listed (4 reads)");
  }
  EXPECT_EQ(v.listings_.load(), 4);
  EXPECT_EQ(sizes(e), (std::map<std::string, double>{{"TSLA", 9.0}}));
  EXPECT_EQ(sizes(e), v.sizes());
}

// The listing is taken only once a poll after it has read the venue's fills: one that
// cannot leaves the positions as they were (the listing may count a fill not booked). A
// poll before the listing that fails is made good by the one after it.
TEST(EngineSync, AListingIsTakenOnlyOnceAPollAfterItReadTheFills) {
  Engine e(config());
  BookVenue& v = attach(e);
  v.execute("TSLA", OrderSide::Buy, 5, 100);
  e.poll_fills();
  v.execute("TSLA", OrderSide::Buy, 3, 100);
  v.failing_polls_ = 2;  // the polls before and after the listing
  try {
    e.sync_positions(std::string("alpaca"));
    ADD_FAILURE() << "the sync went through";
  } catch (const EngineError& err) {
    EXPECT_EQ(err.fmt(), "exchange error: alpaca: positions not synced: its fills could not be read (the fill listing "
                         "is down)");
  }
  EXPECT_EQ(v.listings_.load(), 1);
  EXPECT_EQ(sizes(e), (std::map<std::string, double>{{"TSLA", 5.0}}));
  v.execute("TSLA", OrderSide::Sell, 2, 110);
  v.failing_polls_ = 1;  // the poll before the listing only: the one after it books the fills
  EXPECT_EQ(e.sync_positions(std::string("alpaca")), 1u);
  EXPECT_EQ(v.listings_.load(), 3);
  EXPECT_EQ(sizes(e), (std::map<std::string, double>{{"TSLA", 6.0}}));
  EXPECT_DOUBLE_EQ(e.status().total_realized_pnl, 20.0);  // 2 x (110 - 100)
  EXPECT_EQ(e.poll_fills(), 0u);
}

// Threads poll while another syncs and the venue trades: once the venue stops and a last
// poll has run, the engine holds what the venue holds and has realized what its fills
// realized. A sync that counted a fill the polls book again (or dropped one they booked)
// would leave them apart. Each market buys at one price and sells at another, so that
// what the fills realize does not hang on the order two polls book them in: every unit
// closed realizes the spread, (bought + sold - |held|) / 2 units in all.
TEST(EngineSync, SyncsRacingPollsAndTradesCountEachFillOnce) {
  struct Market {
    const char* id;
    double buy, sell;
  };
  const Market markets[] = {{"TSLA", 100.0, 110.0}, {"AAPL", 50.0, 52.0}};
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Engine e(config());
    BookVenue& v = attach(e);
    // Answers take a moment, so that trades and other polls fall within them.
    v.after_answer = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    v.answer_delay = std::chrono::microseconds(150);
    std::atomic<bool> stop{false};
    std::map<std::string, double> traded;  // units bought and sold, per market
    std::thread trader([&] {
      std::mt19937 rng(seed);
      for (int i = 0; i < 400; ++i) {
        const Market& m = markets[rng() % 2];
        const bool buy = rng() % 2;
        const double size = double(1 + rng() % 3);
        v.execute(m.id, buy ? OrderSide::Buy : OrderSide::Sell, size, buy ? m.buy : m.sell);
        traded[m.id] += size;
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      }
      stop = true;
    });
    std::vector<std::thread> pollers;
    for (int i = 0; i < 2; ++i)
      pollers.emplace_back([&] {
        while (!stop) e.poll_fills();
      });
    std::thread syncer([&] {
      while (!stop) {
        try {
          e.sync_positions(std::string("alpaca"));
        } catch (const EngineError&) {
          // fills kept arriving: the positions stay the fills'
        }
      }
    });
    trader.join();
    for (auto& t : pollers) t.join();
    syncer.join();
    e.poll_fills();
    const auto held = v.sizes();
    EXPECT_EQ(sizes(e), held);
    double realized = 0.0;
    for (const Market& m : markets) {
      const double left = held.count(m.id) ? std::fabs(held.at(m.id)) : 0.0;
      realized += (m.sell - m.buy) * (traded[m.id] - left) / 2;
    }
    EXPECT_NEAR(e.status().total_realized_pnl, realized, 1e-6);
    EXPECT_NEAR(v.realized(), realized, 1e-6);
    // Quiet now: a sync goes through and changes nothing.
    e.sync_positions(std::string("alpaca"));
    EXPECT_EQ(sizes(e), held);
  }
}

// A poll takes a venue's fill while another venue's fill listing is slow; meanwhile the
// venue makes a later fill, and a second poll of the venue alone takes it. The first
// poll's fill is booked first (it was taken first), by the first poll itself, which books
// each venue's fills as its poll ends, without waiting for the slow venue: a buy and then
// its sale of 10 leave the engine flat, never short 10; a close by hand of 10 and a buy
// back of 5 leave it long 5, so that a stop-loss of 10 checked then sells those 5 and the
// account ends flat. Booked the other way round the engine would hold -10, or 15 with the
// stop selling 10.
TEST(FillOrder, ALaterPollBooksAnEarlierPollsFillsFirst) {
  struct Case {
    const char* what;
    std::vector<Trade> before;  // booked first
    Trade first, later;         // taken by the waiting poll, then by the venue's own
    double held;                // after the later poll
    double realized;            // in all, worked out by hand
    bool stop;                  // a stop-loss of 10 on the long, fired after the later poll at 85
  };
  const Case cases[] = {
      {"a buy, then its sale", {}, {OrderSide::Buy, 10, 100}, {OrderSide::Sell, 10, 105}, 0.0, 50.0, false},
      // 10 x (105 - 100) + 5 x (85 - 95)
      {"a close by hand, a buy back, a stop", {{OrderSide::Buy, 10, 100}}, {OrderSide::Sell, 10, 105},
       {OrderSide::Buy, 5, 95}, 5.0, 0.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(config());
    BookVenue& venue = attach(e);
    BookVenue& slow = attach(e, "ibkr", ExchangeBackend::Kind::Ibkr);
    for (const Trade& t : c.before) venue.execute("TSLA", t.side, t.size, t.price);
    e.poll_fills();
    if (c.stop) e.add_stop_loss("TSLA", Side::Long, OrderSide::Sell, 10, 90, std::string("alpaca"));

    venue.execute("TSLA", c.first.side, c.first.size, c.first.price);
    std::promise<void> in_slow, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_listing{true};
    slow.on_poll = [&] {
      if (!first_listing.exchange(false)) return;
      in_slow.set_value();
      released.wait();
    };
    const int taken = venue.polls_taken_.load();
    std::thread first([&] { e.poll_fills(); });
    in_slow.get_future().wait();
    while (venue.polls_taken_.load() == taken) std::this_thread::yield();  // the first fill is taken
    venue.execute("TSLA", c.later.side, c.later.size, c.later.price);
    // The later fill, after the first (booked by its own poll, or by this one first).
    const uint32_t booked = e.tick("TSLA", c.later.price, std::string("alpaca"));
    EXPECT_TRUE(booked == 1u || booked == 2u) << booked;
    EXPECT_EQ(sizes(e, "alpaca"), venue.sizes());
    EXPECT_EQ(e.positions_for_market("TSLA").empty() ? 0.0 : e.positions_for_market("TSLA").front().size, c.held);

    if (c.stop) {
      venue.set_price("TSLA", 85.0);
      EXPECT_EQ(e.check_contingent_triggers("TSLA", 85.0), 1u);
    }
    release.set_value();
    first.join();
    e.poll_fills();
    EXPECT_EQ(venue.sizes(), (std::map<std::string, double>{}));  // flat: a stop sold what was held, no more
    EXPECT_EQ(sizes(e, "alpaca"), venue.sizes());
    EXPECT_DOUBLE_EQ(venue.realized(), c.realized);
    EXPECT_DOUBLE_EQ(e.status().total_realized_pnl, c.realized);
  }
}

// Two venues, one slow to list its fills; threads poll both at once, another syncs the
// fast one, another checks exits (stops made and fired over and over), while the venues
// trade at prices that move: what the fills realize depends on the order they are booked
// in. Once the venues stop and a last poll has run, the engine holds what each venue holds
// and has realized exactly what the venues' own books realized, fill by fill in their order.
TEST(FillOrder, PollsSyncsAndExitsAtOnceKeepTheVenuesBooks) {
  int synced = 0, exits = 0;
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Engine e(config());
    BookVenue& fast = attach(e);
    BookVenue& slow = attach(e, "ibkr", ExchangeBackend::Kind::Ibkr);
    fast.answer_delay = std::chrono::microseconds(150);
    slow.answer_delay = std::chrono::microseconds(400);
    fast.after_answer = [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); };
    for (BookVenue* v : {&fast, &slow})
      for (const char* market : {"TSLA", "AAPL"}) v->set_price(market, 100.0);
    std::atomic<bool> stop{false};
    std::thread trader([&] {
      std::mt19937 rng(seed);
      for (int i = 0; i < 400; ++i) {
        BookVenue& v = rng() % 3 ? fast : slow;
        const char* market = rng() % 2 ? "TSLA" : "AAPL";
        const double price = 90.0 + double(rng() % 21);
        v.set_price(market, price);
        v.execute(market, rng() % 2 ? OrderSide::Buy : OrderSide::Sell, double(1 + rng() % 4), price);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
      }
      stop = true;
    });
    std::vector<std::thread> others;
    for (int i = 0; i < 2; ++i)
      others.emplace_back([&] {
        while (!stop) e.poll_fills();
      });
    others.emplace_back([&] {
      while (!stop) {
        try {
          e.sync_positions(std::string("alpaca"));
          ++synced;
        } catch (const EngineError&) {
          // fills kept arriving: the positions stay the fills'
        }
      }
    });
    others.emplace_back([&] {
      std::mt19937 rng(seed + 100);
      while (!stop) {
        e.add_stop_loss("TSLA", Side::Long, OrderSide::Sell, 2.0, 200.0, std::string("alpaca"));
        exits += int(e.check_contingent_triggers("TSLA", fast.price_of("TSLA")));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
      }
    });
    trader.join();
    for (auto& t : others) t.join();
    e.poll_fills();
    EXPECT_EQ(sizes(e, "alpaca"), fast.sizes());
    EXPECT_EQ(sizes(e, "ibkr"), slow.sizes());
    EXPECT_NEAR(e.status().total_realized_pnl, fast.realized() + slow.realized(), 1e-6);
    // The fills were booked as the venues made them.
    std::map<std::string, std::vector<std::string>> booked;
    for (const Fill& f : e.recent_fills()) booked[f.exchange].push_back(f.fill_id);
    for (BookVenue* v : {&fast, &slow}) {
      std::vector<std::string> made;
      for (const Fill& f : v->executed()) made.push_back(f.fill_id);
      const std::vector<std::string>& got = booked[v->name()];
      ASSERT_LE(got.size(), made.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), made.end() - long(got.size()))) << v->name();
    }
  }
  // The rounds met the races: listings taken and exits sent while the venues traded.
  EXPECT_GT(synced, 0);
  EXPECT_GT(exits, 0);
}
