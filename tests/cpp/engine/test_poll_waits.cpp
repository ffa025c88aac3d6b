// One venue's waits are its own: a venue whose fill poll hangs holds up no other venue's
// booking (each venue's fills are booked as its poll returns, and a venue whose poll has
// ended is polled again while another's still runs), poll_fills ends by its deadline
// whatever a venue holds, and a cancel's local half waits for another thread's booking of
// the venue only until the cancel's deadline. Against stand-ins whose polls the test holds
// until it releases them (a held poll also ends as a request would, at the deadline of the
// call that asked).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "exchanges/venue_test_support.h"
#include "loose_limits.h"
#include "net/concurrent.h"
#include "util/clock.h"

using namespace vt;
using namespace std::chrono_literals;

namespace {

// What the test scripts of one venue: the fills it lists next, and whether its polls are
// held until release().
struct Listing {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Fill> fills;  // listed by the next poll
  bool hold = false;
  bool released = false;
  int held = 0;             // polls held now
  int fill_number = 0;
  std::unordered_map<std::string, bool> orders;  // id -> open at the venue

  void list(const std::string& venue, const std::string& market, double size, double price) {
    std::lock_guard<std::mutex> lk(mu);
    const std::string n = std::to_string(++fill_number);
    fills.push_back(Fill::make(venue + "-f" + n, venue + "-x" + n, market, Side::Long, OrderSide::Buy, price, size, 0.0,
                               clock::now_secs(), std::nullopt, venue, false, 1.0));
  }
  void release() {
    {
      std::lock_guard<std::mutex> lk(mu);
      released = true;
    }
    cv.notify_all();
  }
  int polls_held() {
    std::lock_guard<std::mutex> lk(mu);
    return held;
  }
};

class HeldVenue : public Exchange {
 public:
  HeldVenue(std::shared_ptr<Listing> listing, std::string name, std::chrono::milliseconds timeout = 30000ms)
      : l_(std::move(listing)), name_(std::move(name)), timeout_(timeout) {}

  std::string submit_order(const OrderRequest&) override {
    std::lock_guard<std::mutex> lk(l_->mu);
    const std::string id = name_ + "-o" + std::to_string(l_->orders.size() + 1);
    l_->orders[id] = true;
    return id;
  }
  // The venue holds no open order of an id it ended on its own.
  void cancel_order(const std::string& id) override {
    std::lock_guard<std::mutex> lk(l_->mu);
    auto it = l_->orders.find(id);
    if (it == l_->orders.end() || !it->second) {
      EngineError e = EngineError::exchange(name_ + " cancel failed (422 Unprocessable Entity): not cancelable");
      e.not_open = true;
      throw e;
    }
    it->second = false;
  }
  uint64_t cancel_all() override { return 0; }
  uint64_t cancel_for_market(const std::string&) override { return 0; }
  std::vector<Fill> poll_fills() override { return poll_fills_report().fills; }
  // A held poll stands for one whose look-ups beside its listing hang: it waits for
  // release(), or ends as those look-ups would, at the deadline of the call that asked for
  // them (net::SideDeadline, net::CallDeadline), having read nothing.
  FillPollReport poll_fills_report() override {
    std::unique_lock<std::mutex> lk(l_->mu);
    if (l_->hold && !l_->released) {
      ++l_->held;
      l_->cv.notify_all();
      std::optional<net::SteadyTime> until = net::call_deadline();
      if (const auto by = net::side_deadline(); by && (!until || *by < *until)) until = by;
      auto free = [&] { return l_->released; };
      const bool answered = until ? l_->cv.wait_until(lk, *until, free) : (l_->cv.wait(lk, free), true);
      --l_->held;
      if (!answered) return FillPollReport{{}, std::string(name_ + ": fill poll failed: timed out"), false, {}};
    }
    FillPollReport out;
    out.fills.swap(l_->fills);
    return out;
  }
  const char* name() const override { return name_.c_str(); }
  std::chrono::milliseconds request_timeout() const override { return timeout_; }

 private:
  std::shared_ptr<Listing> l_;
  std::string name_;
  std::chrono::milliseconds timeout_;
};

// Polls `pred` until it holds, for at most 20 s (a bound a working engine meets by far).
bool eventually(const std::function<bool()>& pred) {
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

double held_of(const Engine& e, const std::string& exchange, const std::string& market) {
  double sum = 0.0;
  for (const Position& p : e.positions_list())
    if (p.exchange == exchange && p.market_id == market) sum += p.size;
  return sum;
}

struct TwoVenues {
  std::shared_ptr<Listing> slow = std::make_shared<Listing>();   // "alpaca"
  std::shared_ptr<Listing> quiet = std::make_shared<Listing>();  // "hyperliquid"
  Engine engine{test_support::loose_limits()};
  // `timeout`: both venues' request time-out.
  explicit TwoVenues(std::chrono::milliseconds timeout = 30000ms) {
    engine.attach_connector(ExchangeBackend::Kind::Alpaca, std::make_unique<HeldVenue>(slow, "alpaca", timeout));
    engine.attach_connector(ExchangeBackend::Kind::Hyperliquid,
                            std::make_unique<HeldVenue>(quiet, "hyperliquid", timeout));
  }
};

}  // namespace

// Alpaca's poll hangs (held by the stand-in). Hyperliquid's fills are booked as its poll
// returns, and those it lists while Alpaca still hangs by polling it again: another thread
// reading the positions sees them while poll_fills still waits on Alpaca.
TEST(PollWaits, AVenueWhosePollHangsHoldsUpNoOtherVenuesBooking) {
  TwoVenues v;
  v.slow->hold = true;
  v.slow->list("alpaca", "AAPL", 3.0, 150.0);
  v.quiet->list("hyperliquid", "ETH", 0.5, 3000.0);
  auto polled = std::async(std::launch::async, [&] { return v.engine.poll_fills(); });
  ASSERT_TRUE(eventually([&] { return v.slow->polls_held() == 1; }));
  EXPECT_TRUE(eventually([&] { return held_of(v.engine, "hyperliquid", "ETH") == 0.5; }));
  EXPECT_EQ(v.slow->polls_held(), 1);  // booked while Alpaca's poll is still held
  // Listed while Alpaca still hangs: booked by a poll of Hyperliquid made meanwhile.
  v.quiet->list("hyperliquid", "ETH", 0.25, 3001.0);
  EXPECT_TRUE(eventually([&] { return held_of(v.engine, "hyperliquid", "ETH") == 0.75; }));
  EXPECT_EQ(v.slow->polls_held(), 1);
  EXPECT_EQ(polled.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(held_of(v.engine, "alpaca", "AAPL"), 0.0);
  v.slow->release();
  EXPECT_EQ(polled.get(), 3u);  // every fill booked once, Alpaca's as its poll returned
  EXPECT_EQ(held_of(v.engine, "alpaca", "AAPL"), 3.0);
  EXPECT_EQ(held_of(v.engine, "hyperliquid", "ETH"), 0.75);
  EXPECT_EQ(v.engine.poll_fills(), 0u);
}

// A venue whose look-ups never answer costs poll_fills its deadline (the venues' request
// time-out, here 1 s), not a wait for the venue: the call returns while the stand-in still
// holds them.
TEST(PollWaits, PollFillsEndsByItsDeadlineWhateverAVenueHolds) {
  TwoVenues v(1000ms);
  v.slow->hold = true;
  v.quiet->list("hyperliquid", "ETH", 0.5, 3000.0);
  auto polled = std::async(std::launch::async, [&] { return v.engine.poll_fills(); });
  // The deadline is 1 s; a minute would mean the call waited for the venue itself.
  const bool ended = polled.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(ended);
  EXPECT_FALSE(v.slow->released);
  v.slow->release();
  EXPECT_EQ(polled.get(), 1u);
  EXPECT_EQ(held_of(v.engine, "hyperliquid", "ETH"), 0.5);
}

// A cancel answered "not open" books the venue's fills before the order ends. Another
// thread holds the venue's booking (an exit sized under it, say): the cancel waits for it
// until its deadline (the venue's request time-out, here 1 s), then says the order's fills
// could not be booked and leaves it listed; the next poll ends it once the hold is gone.
TEST(PollWaits, ACancelWaitsForAnotherThreadsBookingOnlyUntilItsDeadline) {
  TwoVenues v(1000ms);
  OrderRequest r = test_support::order_request("AAPL", 2.0, 0.5);
  r.side = Side::Long;
  const std::string id = v.engine.submit_order(r, std::string("alpaca"));
  {
    std::lock_guard<std::mutex> lk(v.slow->mu);
    v.slow->orders[id] = false;  // the venue ended it on its own
  }
  std::promise<void> let_go;
  std::promise<void> holding;
  std::thread holder([&] {
    Engine::BookedFills hold = v.engine.hold_booked_fills("alpaca");
    holding.set_value();
    let_go.get_future().wait_for(60s);  // a minute: the cancel would have waited for it
  });
  holding.get_future().wait();
  std::string error;
  try {
    v.engine.cancel_by_id(id);
  } catch (const EngineError& e) {
    error = e.what();
  }
  let_go.set_value();
  holder.join();
  EXPECT_NE(error.find("another call was booking the venue's fills at this call's deadline"), std::string::npos)
      << error;
  ASSERT_TRUE(v.engine.get_order(id).has_value());
  EXPECT_TRUE(v.engine.get_order(id)->is_open());
  v.engine.poll_fills();
  ASSERT_TRUE(v.engine.get_order(id).has_value());
  EXPECT_EQ(v.engine.get_order(id)->status, OrderStatus::Canceled);
  EXPECT_EQ(v.engine.get_order(id)->status_reason.value_or(""), "not open at the venue");
}
