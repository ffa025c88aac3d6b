// Contingent exits of one position fired from several threads at once: together they
// never trade more than the position holds, so none opens the other side on a venue
// where the account can be short. The venue is an in-memory one registered as a live
// connector, where each order takes a moment to be placed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

using namespace vt;
using namespace std::chrono_literals;

namespace {

class ShortingVenue : public Exchange {
 public:
  std::string submit_order(const OrderRequest& r) override {
    std::this_thread::sleep_for(2ms);  // the request's way to the venue and back
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back(r);
    return "v" + std::to_string(sent_.size());
  }
  void cancel_order(const std::string&) override {}
  uint64_t cancel_all() override { return 0; }
  uint64_t cancel_for_market(const std::string&) override { return 0; }
  std::vector<Fill> poll_fills() override {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Fill> out;
    out.swap(fills_);
    return out;
  }
  const char* name() const override { return "hyperliquid"; }
  bool shorts_allowed(const std::string&) const override { return true; }

  // A fill of an order the engine did not send (the position the exits guard).
  void fill(OrderSide side, double size, double price) {
    std::lock_guard<std::mutex> lk(mu_);
    fills_.push_back(Fill::make("f" + std::to_string(fills_.size() + 1), "elsewhere", "ETH", Side::Long, side, price,
                                size, 0.0, 1.0, std::nullopt, "hyperliquid", false, 1.0));
  }
  std::vector<OrderRequest> sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  std::mutex mu_;
  std::vector<OrderRequest> sent_;
  std::vector<Fill> fills_;
};

EngineConfig loose_limits() {
  EngineConfig c;
  RiskConfig r;
  r.price_min = 1e-6;
  r.price_max = 1e7;
  r.max_position_per_market = 1e9;
  r.max_portfolio_notional = 1e12;
  r.max_order_size = 1e6;
  r.rate_limit_sustained = 1000000000;
  r.rate_limit_burst = 1000000000;
  r.dedup_window_ms = 0;
  c.risk_config = r;
  return c;
}

}  // namespace

// A long of 3 ETH guarded by eight stop-losses of 2 each, and a short of 3 by eight of
// buys: eight threads check the triggers at once. What is sent adds up to the 2 of the
// first exit and the 1 left after it (the others find the position closing and wait),
// never past the 3 held. 30 rounds each way.
TEST(ExitTurns, ExitsFiredTogetherNeverTradeMoreThanThePosition) {
  for (const OrderSide held : {OrderSide::Buy, OrderSide::Sell}) {
    const OrderSide exit_side = held == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
    const double trigger = held == OrderSide::Buy ? 2900.0 : 3100.0;
    const double price = held == OrderSide::Buy ? 2800.0 : 3200.0;
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE("round " + std::to_string(round) + (held == OrderSide::Buy ? " long" : " short"));
      Engine e(loose_limits());
      auto owned = std::make_unique<ShortingVenue>();
      ShortingVenue* venue = owned.get();
      e.attach_connector(ExchangeBackend::Kind::Hyperliquid, std::move(owned));
      venue->fill(held, 3.0, 3000.0);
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
      for (const OrderRequest& r : venue->sent()) {
        EXPECT_EQ(r.order_side, exit_side);
        traded += r.size;
      }
      EXPECT_EQ(traded, 3.0);
      EXPECT_EQ(fired.load(), 2u);
      EXPECT_EQ(e.pending_contingent_orders().size(), 6u);  // waiting: the position is being closed
    }
  }
}
