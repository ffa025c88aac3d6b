#pragma once
// The order-book simulator: fills orders against L2 books supplied market by market.
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <variant>

#include <deque>

#include "exchanges/exchange.h"
#include "exchanges/sim_orders.h"
#include "trading/orderbook.h"
#include "util/rng.h"

namespace vt {

// How a reachable level fills: always, with a probability falling with distance, or GLFT intensity.
struct FillModel {
  enum class Kind : uint8_t { Deterministic, Probabilistic, Glft };
  Kind kind = Kind::Deterministic;
  double fill_lambda = 1.0;
  double fill_queue_position = 0.5;
  double fill_intensity = 1.0;
  double fill_kappa = 1.5;

  static FillModel deterministic() { return {}; }
  static FillModel probabilistic(double lambda, double queue_position) {
    return {Kind::Probabilistic, lambda, queue_position};
  }
  static FillModel glft(double intensity, double kappa) {
    FillModel m;
    m.kind = Kind::Glft;
    m.fill_intensity = intensity;
    m.fill_kappa = kappa;
    return m;
  }
  // The probability that a level at `distance` from the order price fills (deterministic: 1).
  double probability(double distance) const;
};

class BookSim : public SimulatedExchange {
 public:
  BookSim(FillModel model, uint32_t latency_ticks, uint64_t seed, double maker_fee_rate, double taker_fee_rate,
          double impact_temporary_bps, double impact_permanent_fraction);

  std::string submit_order(const OrderRequest& request) override;
  void cancel_order(const std::string& order_id) override;
  uint64_t cancel_all() override;
  uint64_t cancel_for_market(const std::string& market_id) override;
  // The same, naming the orders canceled.
  CancelAllReport cancel_all_report() override;
  CancelAllReport cancel_for_market_report(const std::string& market_id) override;
  std::vector<Fill> poll_fills() override;
  const char* name() const override { return "book_sim"; }
  std::string amend_order(const std::string& order_id, std::optional<double> new_price,
                          std::optional<double> new_size, const OrderRequest& order_request) override;
  std::vector<std::string> take_expired() override;
  void resume_numbering(uint64_t next_order_number, uint64_t next_fill_number) override;
  const char* order_prefix() const override { return "bs"; }
  void drop_finished() override;
  const char* fill_prefix() const override { return "bs_fill_"; }

  void update_book(const std::string& market_id, std::vector<Level> bids, std::vector<Level> asks, double timestamp);
  uint64_t on_tick(const std::string& market_id);

 private:
  struct BookEntry {
    OrderbookSnapshot book;
    double impact_offset = 0.0;
  };
  double now_locked() const;

  FillModel model_;
  std::mutex mu_;
  sim::SimOrders orders_;
  std::vector<Fill> fills_;
  std::vector<std::pair<size_t, double>> applied_;  // a tick's (record, size) pairs
  // Orders held back by the latency, with the tick number that releases them.
  // The latency is fixed, so submission order is release order.
  struct Pending {
    uint64_t release_at;
    Order order;
  };
  std::deque<Pending> pending_;
  // Under mu_: drops the orders held back that `which` picks, as canceled, into `out`.
  template <class Which>
  void cancel_pending(Which which, CancelAllReport& out);
  uint64_t ticks_ = 0;  // ticks of any market so far
  std::unordered_map<std::string, BookEntry> books_;
  std::vector<std::string> expired_;
  uint64_t next_fill_number_ = 1;
  rng::Xoshiro256pp rng_;
  double sim_time_ = 0.0;
  double maker_fee_rate_, taker_fee_rate_;
  double impact_temporary_bps_, impact_permanent_fraction_;
  std::atomic<uint64_t> next_order_number_{1};
  uint32_t latency_ticks_;
};

}  // namespace vt
