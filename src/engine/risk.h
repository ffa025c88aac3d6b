#pragma once
// The pre-trade gate: kill switch, price and size bounds, per-market position
// limit, portfolio notional, daily drawdown, duplicate-order window and a
// token-bucket rate limit, checked in that order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trading/engine_error.h"
#include "trading/types.h"
#include "util/slab.h"

namespace vt {

using MonoTime = std::chrono::steady_clock::time_point;
using MonoClock = std::function<MonoTime()>;

// SipHash-1-3 (zero keys) over: market id bytes, 0xFF, side, order side, size bits,
// price bits (the last four as 64-bit little-endian integers).
uint64_t order_fingerprint(std::string_view market_id, Side side, OrderSide order_side, double size, double price);

// Order-rate token bucket: `burst` tokens at most, refilled at `sustained` per minute.
struct RateLimiter {
  double tokens = 0.0;
  MonoTime last_refill;
  uint32_t sustained = 0;
  uint32_t burst = 0;

  RateLimiter(uint32_t sustained_per_min, uint32_t burst_size, MonoTime now)
      : tokens(double(burst_size)), last_refill(now), sustained(sustained_per_min), burst(burst_size) {}
  // Refills for the time since the last call and takes one token if there is one.
  bool try_acquire(MonoTime now);
};

// The duplicate window's memory: order fingerprint -> monotonic time (in
// nanoseconds) of its last pass. Open addressing with the entries inline, so a
// lookup, an insert or an expiry touches one run of slots and nothing else; the
// fingerprints are hash outputs and index the table directly.
class FingerprintTimes {
 public:
  // The time stored for the fingerprint, or nullptr.
  int64_t* find(uint64_t fp);
  void put(uint64_t fp, int64_t ns);  // inserts or overwrites
  bool erase(uint64_t fp);
  // Erases the fingerprint only while it still holds `ns`.
  void erase_if_at(uint64_t fp, int64_t ns);
  // Starts loading the fingerprint's slot ahead of use.
  void prefetch(uint64_t fp) const;
  // The same without the table's lock: at worst it loads a line of a table
  // replaced meanwhile, which a prefetch may do.
  void prefetch_unlocked(uint64_t fp) const;
  std::size_t size() const { return size_; }

 private:
  static constexpr int64_t kEmpty = INT64_MIN;
  struct Slot {
    uint64_t fp = 0;
    int64_t ns = kEmpty;
  };
  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t locate(uint64_t fp) const;  // slots_.size() when absent
  void erase_at(std::size_t i);
  void grow();
  std::vector<Slot, slab::TableAllocator<Slot>> slots_;
  std::size_t size_ = 0;
  std::atomic<const Slot*> base_{nullptr};  // slots_ for prefetch_unlocked
  std::atomic<std::size_t> mask_{0};
};

// What the position and notional checks of an order read. A limit refuses an order only
// when what the order leaves is above it and above what the account holds now (`market`,
// `notional`): a trade that lowers the exposure is never refused by a limit it does not
// breach further, whatever its price (within_limit). A netted exposure fits the same way:
// `held` is then the signed size the order moves towards 0 or away from it.
struct OrderExposure {
  double market = 0.0;    // the magnitudes of the market's positions (every side, every venue) added up
  double held = 0.0;      // the signed size of the position the order moves (its venue, market and side)
  bool shorts = false;    // the order's venue lets the account be short the market
  double notional = 0.0;  // the portfolio notional (netted)
  // What one unit of `held` counts in the notional (its entry price): the part of the
  // order that closes it takes that off. None: the order's own price.
  std::optional<double> held_price;
  // The order is a sale on a venue that nets the outcomes: what it sells past the outcome
  // held opens the other outcome, whose contracts cost one less the order's price (a
  // market sale's: one less price_min, the lowest it may sell at).
  bool opens_other = false;
  // What the orders ahead of it (open orders trading the position the same way) close of
  // the position: already taken off `held`, `market` and `notional` (take_closing).
  double closed_ahead = 0.0;
  // The order is an exit of the position (a stop-loss's or take-profit's order, sized to
  // what the position holds): one that only lowers the position passes max_order_size.
  bool exit = false;
};

// Takes off the exposure what the orders ahead of an order close of the position it
// moves, as they leave it once they fill: `closing`, what the open orders trading the
// position the order's way (`order_side`) may still trade. What they close comes off
// `held` and `market`, and off `notional` at what the position counts (`held_price`);
// what they would trade past 0 counts, as any order's opening part, once it fills.
// Returns what they close (also kept in `closed_ahead`).
double take_closing(OrderExposure& exposure, OrderSide order_side, double closing);

// Whether an order of `size` only lowers the position `held` it moves (as the orders
// ahead of it leave it): it brings it towards 0 and not past it.
bool only_lowers(OrderSide order_side, double size, double held);

// How an order of `size` changes the magnitude of the position `held` it moves: the part
// that brings it towards 0 and the part that takes it away from 0. A buy covers a short
// and then opens a long; a sell closes a long and then, where the account can be short,
// opens a short. Where it cannot, a sell counts wholly as reducing (what it sells past
// the holding opens nothing), as the checks always took it.
struct ExposureChange {
  double reduces = 0.0;
  double grows = 0.0;
};
ExposureChange exposure_change(OrderSide order_side, double size, double held, bool shorts);

// Whether an exposure `projected` after an order passes a limit of `limit`, the exposure
// being `now` before it: at or below the limit, or no higher than now.
inline bool within_limit(double projected, double now, double limit) { return !(projected > limit && projected > now); }

class RiskManager {
 public:
  // `clock` reads monotonic time (tests pass a controllable one).
  explicit RiskManager(RiskConfig config, MonoClock clock = {});
  RiskManager(const RiskManager&) = delete;
  RiskManager& operator=(const RiskManager&) = delete;

  // nullopt when the order passes; on success the request's fingerprint (limit
  // orders) is recorded and one rate token spent.
  std::optional<RiskViolation> check_order(const OrderRequest& request, const OrderExposure& exposure) {
    return check_order(request, exposure, fingerprint_ahead(request));
  }
  // The same, given the request's fingerprint_ahead.
  std::optional<RiskViolation> check_order(const OrderRequest& request, const OrderExposure& exposure,
                                           uint64_t fingerprint);
  // The fingerprint check_order takes for `request` (0 for a market order, which has
  // none), its slot of the duplicate window loading from now on: the work a caller does
  // before the check hides that load.
  uint64_t fingerprint_ahead(const OrderRequest& request) const;
  // The same, for an order on a venue where the account holds `current_position` of the
  // market (not short) and cannot be short it.
  std::optional<RiskViolation> check_order(const OrderRequest& request, double current_position,
                                           double portfolio_notional) {
    return check_order(request, OrderExposure{current_position, current_position, false, portfolio_notional});
  }
  // Forgets the fingerprint's last pass (an identical order passes again at once);
  // a hold (below) stays.
  void forget_fingerprint(uint64_t fingerprint);
  // Holds the fingerprint of an order whose outcome is unknown (the venue may hold it):
  // an identical limit order is refused as a duplicate until the hold is released,
  // whatever the window (also 0). Holds of one fingerprint are counted: each release
  // takes one.
  void hold_fingerprint(uint64_t fingerprint);
  void release_fingerprint(uint64_t fingerprint);
  std::size_t held_fingerprint_count() const;

  void set_daily_pnl(double value);
  void set_daily_baseline(double value);
  double daily_pnl() const { return daily_pnl_.load(std::memory_order_relaxed); }
  double daily_baseline() const { return daily_baseline_.load(std::memory_order_relaxed); }

  void set_kill_switch(const std::string& reason);
  void clear_kill_switch();
  bool kill_switch_active() const { return kill_switch_active_.load(std::memory_order_relaxed); }
  std::optional<std::string> kill_switch_reason() const;

  const RiskConfig& config() const { return config_; }
  std::size_t fingerprint_count() const;

 private:
  MonoTime now() const { return steady_ ? std::chrono::steady_clock::now() : clock_(); }

  const RiskConfig config_;
  bool steady_ = false;  // no clock given: the steady clock, read directly
  MonoClock clock_;
  std::atomic<double> daily_pnl_{0.0};
  std::atomic<double> daily_baseline_{0.0};
  mutable std::shared_mutex reason_mu_;
  std::optional<std::string> kill_switch_reason_;
  // Guards the duplicate window and the rate limiter: an order's two steps run in one
  // critical section.
  mutable std::mutex fp_mu_;
  RateLimiter rate_limiter_;
  FingerprintTimes recent_fingerprints_;
  // The held fingerprints and how many holds each has (under fp_mu_).
  std::unordered_map<uint64_t, uint32_t> held_fingerprints_;
  // Every pass of the duplicate check as (time, fingerprint), oldest first.
  std::deque<std::pair<MonoTime, uint64_t>> fp_arrivals_;
  std::atomic<bool> kill_switch_active_{false};
};

}  // namespace vt
