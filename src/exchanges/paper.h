#pragma once
// The paper exchange: accepts orders at once and fills them when a market is ticked.
#include <mutex>
#include <unordered_map>

#include "exchanges/exchange.h"
#include "exchanges/sim_orders.h"

namespace vt {

class PaperExchange final : public SimulatedExchange {
 public:
  PaperExchange(double maker_fee_rate, double taker_fee_rate, double partial_fill_ratio);

  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  uint64_t cancel_all() override;
  uint64_t cancel_for_market(const std::string& market_id) override;
  // The same, naming the orders canceled.
  CancelAllReport cancel_all_report() override;
  CancelAllReport cancel_for_market_report(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "paper"; }
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size, const OrderRequest& order_request) override;
  std::vector<std::string> take_expired() override;
  void resume_numbering(uint64_t next_order_number, uint64_t next_fill_number) override;
  const char* order_prefix() const override { return "p"; }
  void drop_finished() override;
  const char* fill_prefix() const override { return "paper_fill_"; }

  // Fills the market's reachable orders at the mid; returns the number of fills.
  uint64_t on_tick(const std::string& market_id, double mid_price);
  // The same, then takes the fills and expired order ids waiting (as poll_fills and
  // take_expired would, into `fills` and `expired`) in the same hold of the lock.
  uint64_t on_tick_taking(const std::string& market_id, double mid_price, std::vector<Fill>& fills,
                          std::vector<std::string>& expired);
  // Puts expired order ids taken but not handled back ahead of those waiting.
  void give_back_expired(std::vector<std::string>&& expired);

 private:
  static void check_mid(double mid);
  uint64_t tick_locked(const std::string& market_id, double mid);
  // Adds the fills of the market's reachable orders to fills_ and their sizes to applied_.
  void add_fills(const sim::SimOrders::MarketOpen& market, double mid, double now);

  std::mutex mu_;
  sim::SimOrders orders_;
  std::vector<Fill> fills_;
  std::vector<std::pair<size_t, double>> applied_;  // a tick's (record, size) pairs
  std::vector<std::string> expired_;
  // Both numbers are guarded by mu_.
  uint64_t next_order_number_ = 1;
  uint64_t next_fill_number_ = 1;
  double maker_fee_rate_;
  double taker_fee_rate_;
  double partial_fill_ratio_;
};

}  // namespace vt
