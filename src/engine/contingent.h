#pragma once
// The engine's stop-loss and take-profit orders: ids, one-cancels-the-other
// links between bracket legs, due selection and the trigger bookkeeping.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/sharded_map.h"
#include "trading/types.h"

namespace vt {

// Whether a contingent order fires at price `price` with the market's P&L
// `market_pnl` (a NaN makes a comparison false).
bool contingent_fires(const ContingentOrder& order, double price, double market_pnl);

class ContingentManager {
 public:
  ContingentManager() = default;
  ContingentManager(const ContingentManager&) = delete;
  ContingentManager& operator=(const ContingentManager&) = delete;

  std::string add_stop_loss(const std::string& market_id, Side side, OrderSide order_side, double size,
                            double trigger_price, const std::string& exchange);
  std::string add_take_profit(const std::string& market_id, Side side, OrderSide order_side, double size,
                              double trigger_price, std::optional<double> trigger_pnl, const std::string& exchange);
  void link(const std::string& a, const std::string& b);
  // True when a pending order was cancelled; a triggered or unknown one is refused.
  bool cancel(const std::string& id);

  std::optional<ContingentOrder> get(const std::string& id) const { return orders_.get(id); }
  std::vector<ContingentOrder> pending() const;
  std::vector<std::string> due(const std::string& market_id, double price, double market_pnl) const;
  // Claims a due order: sets `triggered` and returns a copy, unless it is gone,
  // already triggered, or its OCO partner is already triggered (the legs of a
  // bracket never fire together).
  std::optional<ContingentOrder> begin_trigger(const std::string& id);
  void complete_trigger(const std::string& id, const std::string& child_order_id);
  void abort_trigger(const std::string& id);
  std::optional<std::string> partner(const std::string& id) const { return links_.get(id); }

  std::size_t size() const { return orders_.size(); }
  // Orders waiting for their trigger (not claimed or triggered).
  std::size_t waiting_count() const;

 private:
  // What the trigger rule of a waiting order reads; fixed once the order exists.
  struct Rule {
    TriggerType type;
    OrderSide order_side;
    double trigger_price;
    std::optional<double> trigger_pnl;
  };
  void add_waiting(const ContingentOrder& o);
  void drop_waiting(const std::string& market_id, const std::string& id);

  std::string next_id();
  std::string add(TriggerType type, const std::string& market_id, Side side, OrderSide order_side, double size,
                  double trigger_price, std::optional<double> trigger_pnl, const std::string& exchange,
                  const char* message);

  ShardedMap<std::string, ContingentOrder> orders_;
  ShardedMap<std::string, std::string> links_;
  std::atomic<uint64_t> next_id_{1};
  // Serialises the claim of an order against the claim of its partner.
  std::mutex claim_mu_;
  // The waiting orders by market, so that a trigger check walks only the orders
  // of its market still waiting (triggered ones stay in orders_ for queries).
  // Taken after claim_mu_ and never together with a shard lock.
  mutable std::mutex waiting_mu_;
  std::unordered_map<std::string, std::unordered_map<std::string, Rule>> waiting_;
};

}  // namespace vt
