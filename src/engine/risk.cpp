#include "engine/risk.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "util/clock.h"
#include "util/log.h"
#include "util/siphash.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::risk";

inline void put_u64_le(unsigned char* p, uint64_t v) {
  if constexpr (std::endian::native != std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}
inline uint64_t bits_of(double x) {
  uint64_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}
}  // namespace

uint64_t order_fingerprint(std::string_view market_id, Side side, OrderSide order_side, double size, double price) {
  const std::size_t len = market_id.size() + 33;
  unsigned char stack[256];
  std::string heap;
  unsigned char* buf = stack;
  if (len > sizeof stack) {
    heap.resize(len);
    buf = reinterpret_cast<unsigned char*>(heap.data());
  }
  std::memcpy(buf, market_id.data(), market_id.size());
  unsigned char* p = buf + market_id.size();
  *p++ = 0xFF;
  put_u64_le(p, static_cast<uint64_t>(side));
  put_u64_le(p + 8, static_cast<uint64_t>(order_side));
  put_u64_le(p + 16, bits_of(size));
  put_u64_le(p + 24, bits_of(price));
  return siphash13_zero(buf, len);
}

uint64_t OrderRequest::fingerprint() const { return order_fingerprint(market_id, side, order_side, size, price); }

std::size_t FingerprintTimes::locate(uint64_t fp) const {
  if (size_ == 0) return slots_.size();
  for (std::size_t i = fp & mask(); slots_[i].ns != kEmpty; i = (i + 1) & mask())
    if (slots_[i].fp == fp) return i;
  return slots_.size();
}

int64_t* FingerprintTimes::find(uint64_t fp) {
  std::size_t i = locate(fp);
  return i == slots_.size() ? nullptr : &slots_[i].ns;
}

void FingerprintTimes::put(uint64_t fp, int64_t ns) {
  if (int64_t* at = find(fp)) {
    *at = ns;
    return;
  }
  if ((size_ + 1) * 2 > slots_.size()) grow();
  std::size_t i = fp & mask();
  while (slots_[i].ns != kEmpty) i = (i + 1) & mask();
  slots_[i] = Slot{fp, ns};
  ++size_;
}

bool FingerprintTimes::erase(uint64_t fp) {
  std::size_t i = locate(fp);
  if (i == slots_.size()) return false;
  erase_at(i);
  return true;
}

void FingerprintTimes::erase_if_at(uint64_t fp, int64_t ns) {
  std::size_t i = locate(fp);
  if (i != slots_.size() && slots_[i].ns == ns) erase_at(i);
}

void FingerprintTimes::prefetch(uint64_t fp) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[fp & mask()]);
}

void FingerprintTimes::prefetch_unlocked(uint64_t fp) const {
  const Slot* base = base_.load(std::memory_order_relaxed);
  if (base) __builtin_prefetch(base + (fp & mask_.load(std::memory_order_relaxed)));
}

void FingerprintTimes::grow() {
  auto old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  for (const Slot& s : old) {
    if (s.ns == kEmpty) continue;
    std::size_t i = s.fp & mask();
    while (slots_[i].ns != kEmpty) i = (i + 1) & mask();
    slots_[i] = s;
  }
  mask_.store(mask(), std::memory_order_relaxed);
  base_.store(slots_.data(), std::memory_order_relaxed);
}

// Linear probing without tombstones: later entries of the run move back into
// the gap unless that would put them before their home slot.
void FingerprintTimes::erase_at(std::size_t i) {
  slots_[i] = Slot{};
  --size_;
  for (std::size_t j = (i + 1) & mask(); slots_[j].ns != kEmpty; j = (j + 1) & mask()) {
    const std::size_t home = slots_[j].fp & mask();
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    slots_[j] = Slot{};
    i = j;
  }
}

bool RateLimiter::try_acquire(MonoTime now) {
  double elapsed = 0.0;
  if (now > last_refill) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_refill).count();
    elapsed = double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
  }
  tokens = std::min(tokens + elapsed * double(sustained) / 60.0, double(burst));
  last_refill = now;
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return true;
  }
  return false;
}

RiskManager::RiskManager(RiskConfig config, MonoClock clock)
    : config_(std::move(config)),
      steady_(!clock),
      clock_(clock ? std::move(clock) : MonoClock(&clock::mono)),
      rate_limiter_(config_.rate_limit_sustained, config_.rate_limit_burst, clock_()) {}

double take_closing(OrderExposure& e, OrderSide order_side, double closing) {
  const bool sell = order_side == OrderSide::Sell;
  const double held = sell ? e.held : -e.held;  // what is held the way the orders close
  if (!(held > 0.0) || !(closing > 0.0)) return 0.0;
  const double closes = std::min(closing, held);
  e.held = sell ? held - closes : -(held - closes);
  e.market = std::max(e.market - closes, 0.0);
  if (e.held_price) e.notional = std::max(e.notional - closes * *e.held_price, 0.0);
  e.closed_ahead += closes;
  return closes;
}

bool only_lowers(OrderSide order_side, double size, double held) {
  const double holds = order_side == OrderSide::Sell ? held : -held;
  return holds > 0.0 && !(size > holds + size_tolerance(size));
}

ExposureChange exposure_change(OrderSide order_side, double size, double held, bool shorts) {
  ExposureChange c;
  if (order_side == OrderSide::Buy) {
    c.reduces = held < 0.0 ? std::min(size, -held) : 0.0;
    c.grows = size - c.reduces;
  } else if (held < 0.0) {
    c.grows = size;  // adds to a short
  } else if (shorts) {
    c.reduces = std::min(size, held);
    c.grows = size - c.reduces;
  } else {
    c.reduces = size;
  }
  return c;
}

uint64_t RiskManager::fingerprint_ahead(const OrderRequest& r) const {
  if (r.order_type == OrderType::Market) return 0;
  const uint64_t fp = r.fingerprint();
  recent_fingerprints_.prefetch_unlocked(fp);
  return fp;
}

std::optional<RiskViolation> RiskManager::check_order(const OrderRequest& r, const OrderExposure& exposure,
                                                      uint64_t fp) {
  const RiskConfig& c = config_;
  // 1. Kill switch.
  // The flag and its reason change together under reason_mu_: a switch seen on holds its
  // reason, one cleared meanwhile lets the order through.
  if (kill_switch_active_.load(std::memory_order_relaxed)) {
    std::optional<std::string> reason;
    {
      std::shared_lock lk(reason_mu_);
      reason = kill_switch_reason_;
    }
    if (reason) return RiskViolation::kill_switch(std::move(*reason));
  }
  const bool is_limit = r.order_type != OrderType::Market;
  // 2. Price bounds (limit orders only; both bounds inclusive).
  if (is_limit && (std::isnan(r.price) || r.price < c.price_min || r.price > c.price_max))
    return RiskViolation::invalid_price(r.price, c.price_min, c.price_max);
  // An order that only takes a held position down (a sale of a long, a cover of a short,
  // an exit's market order), together with the orders ahead of it that close it too
  // (the exposure is as they leave it), and not past 0.
  const bool lowers = only_lowers(r.order_side, r.size, exposure.held);
  // 3. Size. An exit that only lowers its position passes the bound: sized to what the
  // position holds, its one job is to get out.
  if (!(r.size > 0.0 && (r.size <= c.max_order_size || (exposure.exit && lowers))))
    return RiskViolation::invalid_size(r.size, c.max_order_size);
  // 4. Position per market: the market's positions by magnitude, as the order leaves
  // them (a short counts as a long; a buy covering a short brings it down). An order
  // that leaves them no higher than they are passes, above the limit or not.
  const ExposureChange change = exposure_change(r.order_side, r.size, exposure.held, exposure.shorts);
  if (r.order_side == OrderSide::Sell && !exposure.shorts && !(exposure.held < 0.0) &&
      r.size > exposure.market + kEpsilon)
    VT_WARN(kTarget, "sell exceeds tracked position \xE2\x80\x94 potential naked short", log::kv("market", r.market_id),
            log::kv("sell_size", r.size), log::kv("position", exposure.market));
  double projected = exposure.market - change.reduces + change.grows;
  if (!(projected > 0.0)) projected = 0.0;
  if (!within_limit(projected, exposure.market, c.max_position_per_market))
    return RiskViolation::position_limit(r.market_id, projected, c.max_position_per_market);
  // 5. Portfolio notional, the same way: what the order opens counts at its price (the
  // other outcome's, one less it, for a sale that opens that outcome where the venue nets
  // them), what it closes of the held position comes off at what that position counts (its
  // entry), so that the projection is the notional the order leaves. A sale past the
  // holding where the account cannot be short counts, as above, wholly as a sale: its part
  // past the holding at the order's price. An order that leaves the notional no higher
  // than it is passes, as above.
  const double pricing = is_limit ? r.price : c.price_max;
  if (!std::isfinite(pricing)) return RiskViolation::invalid_price(pricing, c.price_min, c.price_max);
  const double opening = exposure.opens_other ? std::max(1.0 - (is_limit ? r.price : c.price_min), 0.0) : pricing;
  const double closes = std::min(change.reduces, std::fabs(exposure.held));
  const double closing_price = exposure.held_price.value_or(pricing);
  double projected_notional = exposure.notional - closes * closing_price - (change.reduces - closes) * pricing +
                              change.grows * opening;
  if (!(projected_notional > 0.0)) projected_notional = 0.0;
  if (!within_limit(projected_notional, exposure.notional, c.max_portfolio_notional))
    return RiskViolation::portfolio_notional(projected_notional, c.max_portfolio_notional);
  // 6. Daily drawdown. An order that only lowers a held position is what a day past its
  // drawdown still needs: it passes, as it passes the limits above. Any other is an
  // opening order here, a sale past what the orders ahead of it leave held too.
  if (!lowers) {
    const double base = daily_baseline_.load(std::memory_order_relaxed);
    const double pnl = daily_pnl_.load(std::memory_order_relaxed);
    if (!std::isfinite(base)) {
      VT_WARN(kTarget, "non-finite drawdown baseline, skipping check", log::kv("baseline", base));
    } else {
      double dd;
      if (std::fabs(base) > kEpsilon)
        dd = (base - pnl) / std::fabs(base) * 100.0;
      else
        dd = pnl < -kEpsilon ? 100.0 : 0.0;
      if (dd > c.max_daily_drawdown_pct) return RiskViolation::daily_drawdown(dd, c.max_daily_drawdown_pct);
    }
  }
  // Steps 7 and 8 run under one lock, each reading the clock.
  std::lock_guard lk(fp_mu_);
  // 7. Duplicate window (limit orders only). Prune, look up and insert in one critical section.
  if (is_limit) {
    // The window is any unsigned count of milliseconds; one longer than the clock's
    // nanosecond range holds every age rather than wrapping into a short one.
    using Nanos = std::chrono::nanoseconds;
    constexpr uint64_t kMaxWindowMs = uint64_t(std::numeric_limits<Nanos::rep>::max()) / 1000000u;
    const uint64_t window_ms = c.dedup_window_ms;
    // The clock is read under the lock, so arrivals queue up in time order.
    const MonoTime t = now();
    // Whether an entry's age (now minus its time point, 0 if it is later) is below the window.
    auto young = [&](MonoTime then) {
      if (window_ms == 0) return false;
      if (then >= t || window_ms > kMaxWindowMs) return true;
      return std::chrono::duration_cast<Nanos>(t - then).count() < Nanos::rep(window_ms) * 1000000;
    };
    // Expiry in arrival order: the queue's front is the oldest pass still
    // remembered. An entry whose fingerprint was renewed or forgotten since is
    // stale and leaves the map alone.
    while (!fp_arrivals_.empty() && !young(fp_arrivals_.front().first)) {
      auto [then, old_fp] = fp_arrivals_.front();
      fp_arrivals_.pop_front();
      recent_fingerprints_.erase_if_at(old_fp, then.time_since_epoch().count());
    }
    // A held fingerprint is an order whose outcome is unknown: an identical one could be a
    // second at its venue, however old the first.
    if (!held_fingerprints_.empty() && held_fingerprints_.count(fp)) return RiskViolation::duplicate();
    const int64_t* last = recent_fingerprints_.find(fp);
    if (last && young(MonoTime(MonoTime::duration(*last)))) return RiskViolation::duplicate();
    recent_fingerprints_.put(fp, t.time_since_epoch().count());
    fp_arrivals_.emplace_back(t, fp);
    // The oldest pass is the next to expire: start loading its slot now.
    if (!fp_arrivals_.empty()) recent_fingerprints_.prefetch(fp_arrivals_.front().second);
  }
  // 8. Rate limit.
  if (!rate_limiter_.try_acquire(now())) return RiskViolation::rate_limit();
  return std::nullopt;
}

void RiskManager::forget_fingerprint(uint64_t fingerprint) {
  std::lock_guard lk(fp_mu_);
  recent_fingerprints_.erase(fingerprint);
}

void RiskManager::hold_fingerprint(uint64_t fingerprint) {
  std::lock_guard lk(fp_mu_);
  ++held_fingerprints_[fingerprint];
}

void RiskManager::release_fingerprint(uint64_t fingerprint) {
  std::lock_guard lk(fp_mu_);
  auto it = held_fingerprints_.find(fingerprint);
  if (it != held_fingerprints_.end() && --it->second == 0) held_fingerprints_.erase(it);
}

std::size_t RiskManager::held_fingerprint_count() const {
  std::lock_guard lk(fp_mu_);
  return held_fingerprints_.size();
}

std::size_t RiskManager::fingerprint_count() const {
  std::lock_guard lk(fp_mu_);
  return recent_fingerprints_.size();
}

void RiskManager::set_daily_pnl(double value) {
  if (!std::isfinite(value)) {
    VT_WARN(kTarget, "ignoring non-finite daily PnL update", log::kv("pnl", value));
    return;
  }
  daily_pnl_.store(value, std::memory_order_relaxed);
}

void RiskManager::set_daily_baseline(double value) {
  if (!std::isfinite(value)) {
    VT_WARN(kTarget, "ignoring non-finite daily baseline", log::kv("baseline", value));
    return;
  }
  daily_baseline_.store(value, std::memory_order_relaxed);
}

void RiskManager::set_kill_switch(const std::string& reason) {
  std::unique_lock lk(reason_mu_);
  kill_switch_reason_ = reason;
  kill_switch_active_.store(true, std::memory_order_relaxed);
}

void RiskManager::clear_kill_switch() {
  std::unique_lock lk(reason_mu_);
  kill_switch_active_.store(false, std::memory_order_relaxed);
  kill_switch_reason_.reset();
}

std::optional<std::string> RiskManager::kill_switch_reason() const {
  std::shared_lock lk(reason_mu_);
  return kill_switch_reason_;
}

}  // namespace vt
