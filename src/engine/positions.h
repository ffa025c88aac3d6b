#pragma once
// The engine's position book: one position per (market, side), built from
// fills, revalued by marks, replaced on reconciliation and restored from
// snapshots, with incrementally kept portfolio totals.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/sharded_map.h"
#include "trading/types.h"

namespace vt {

struct PositionKey {
  std::string market_id;
  Side side = Side::Yes;
  bool operator==(const PositionKey& o) const { return side == o.side && market_id == o.market_id; }
};

struct PositionKeyHash {
  // The key's hash from the hash of its market id, so the three sides of one
  // market are looked up with one string hash.
  static std::size_t combine(std::size_t market_hash, Side side) {
    return market_hash * 31u + static_cast<std::size_t>(side);
  }
  std::size_t operator()(const PositionKey& k) const {
    return combine(std::hash<std::string>{}(k.market_id), k.side);
  }
  // The three sides of a market share a shard of the book: one lock covers them.
  static std::size_t shard_hash(const PositionKey& k) { return std::hash<std::string>{}(k.market_id); }
};

class PositionTracker {
 public:
  PositionTracker() = default;
  PositionTracker(const PositionTracker&) = delete;
  PositionTracker& operator=(const PositionTracker&) = delete;

  void apply_fill(const Fill& fill);
  std::optional<Position> get(const std::string& market_id, Side side) const;
  // Positions with a size above 0.
  std::vector<Position> positions() const;
  // Positions with a size above 0 or a realized P&L of magnitude above kEpsilon.
  std::vector<Position> snapshot_positions() const;
  double market_size(const std::string& market_id) const;
  std::pair<double, double> market_size_and_notional(const std::string& market_id) const;
  double market_avg_entry_price(const std::string& market_id) const;
  // Sum of the unrealized P&L of the market's Yes, No and Long positions.
  double market_unrealized_pnl(const std::string& market_id) const;

  void update_mark_price(const std::string& market_id, Side side, double mark_price);
  // Replaces the local positions by the venue's report. With `exchange`, only that
  // exchange's local positions can be removed; others are left alone.
  void reconcile(const std::vector<Position>& reported, const std::optional<std::string>& exchange = std::nullopt);
  void restore(const std::vector<Position>& positions);
  // Removes the positions under `keys` (absent keys are ignored) and recomputes the totals.
  void drop_positions(const std::vector<PositionKey>& keys);
  void recompute_totals();

  double total_realized_pnl() const;
  double total_unrealized_pnl() const;
  double total_notional() const;
  uint32_t active_positions() const { return active_positions_.load(std::memory_order_relaxed); }

 private:
  struct Total {
    mutable std::shared_mutex mu;
    double value = 0.0;
    double read() const {
      std::shared_lock lk(mu);
      return value;
    }
    void add(double d) {
      std::unique_lock lk(mu);
      value += d;
    }
    void set(double v) {
      std::unique_lock lk(mu);
      value = v;
    }
  };

  void dec_active();
  // Calls f(const Position&) for each of the market's Yes, No and Long positions
  // that exists, under the read lock of the shard they share.
  template <class F>
  void for_market_sides(const std::string& market_id, F&& f) const;

  ShardedMap<PositionKey, Position, PositionKeyHash> book_;
  Total total_realized_pnl_;
  Total total_unrealized_pnl_;
  Total total_notional_;
  std::atomic<uint32_t> active_positions_{0};
};

}  // namespace vt
