#include "engine/positions.h"

#include <cmath>
#include <unordered_map>

#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::positions";
constexpr Side kSides[3] = {Side::Yes, Side::No, Side::Long};
}  // namespace

void PositionTracker::dec_active() {
  uint32_t cur = active_positions_.load(std::memory_order_relaxed);
  while (cur > 0 && !active_positions_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

void PositionTracker::apply_fill(const Fill& f) {
  const double p = f.price, q = f.size, fee = f.fee;
  if (!std::isfinite(p) || !std::isfinite(q) || !std::isfinite(fee)) {
    VT_WARN(kTarget, "rejecting fill with non-finite numeric field", log::kv("fill_id", f.fill_id),
            log::kv("price", p), log::kv("size", q), log::kv("fee", fee));
    return;
  }
  double realized_change = -fee;
  double unrealized_change = 0.0;
  double notional_change = 0.0;
  bool opened = false, closed = false;
  const bool is_buy = f.order_side == OrderSide::Buy;
  {
    PositionKey key{f.market_id, f.side};
    const std::size_t market_hash = std::hash<std::string>{}(f.market_id);
    const std::size_t h = PositionKeyHash::combine(market_hash, f.side);
    auto& shard = book_.shard_for_hash(market_hash);
    std::unique_lock lk(shard.mu);
    auto it = shard.map.find_hashed(key, h);
    if (it != shard.map.end()) {
      Position& pos = it->second;
      const double S = pos.size, A = pos.avg_entry_price, M = pos.multiplier, U = pos.unrealized_pnl;
      if (is_buy) {
        const double T = S + q;
        const double new_avg = T > kPositionEpsilon ? (p * q + S * A) / T : 0.0;
        const double new_size = T > kPositionEpsilon ? T : 0.0;
        pos.avg_entry_price = new_avg;
        pos.size = new_size;
        pos.realized_pnl -= fee;
        notional_change = new_size * new_avg * M - S * A * M;
        // Counted by size, so that a later close always pairs with an open.
        opened = !(S > 0.0) && new_size > 0.0;
      } else {
        const double closed_amt = std::min(S, q);
        const double change = (p - A) * closed_amt * M - fee;
        pos.realized_pnl += change;
        realized_change = change;
        double new_size = S - q;
        if (!(new_size > 0.0)) new_size = 0.0;
        pos.size = new_size;
        double new_u;
        if (!(S > 0.0) || !(new_size > 0.0))
          new_u = 0.0;
        else if (closed_amt + new_size > kPositionEpsilon)
          new_u = U * new_size / (closed_amt + new_size);
        else
          new_u = U;
        unrealized_change = new_u - U;
        pos.unrealized_pnl = new_u;
        notional_change = A * new_size * M - S * A * M;
        closed = S > 0.0 && !(new_size > 0.0);
      }
    } else {
      Position pos;
      pos.market_id = f.market_id;
      pos.side = f.side;
      pos.exchange = f.exchange;
      pos.token_id = f.token_id;
      pos.multiplier = f.multiplier;
      pos.avg_entry_price = p;
      pos.realized_pnl = -fee;
      pos.unrealized_pnl = 0.0;
      if (is_buy) {
        pos.size = q;
        notional_change = p * q * f.multiplier;
        opened = q > 0.0;
      } else {
        pos.size = 0.0;
      }
      shard.map.try_emplace_hashed(h, std::move(key), std::move(pos));
    }
  }
  total_realized_pnl_.add(realized_change);
  if (!is_buy && std::fabs(unrealized_change) > kEpsilon) total_unrealized_pnl_.add(unrealized_change);
  total_notional_.add(notional_change);
  if (opened)
    active_positions_.fetch_add(1, std::memory_order_relaxed);
  else if (closed)
    dec_active();
}

std::optional<Position> PositionTracker::get(const std::string& market_id, Side side) const {
  return book_.get(PositionKey{market_id, side});
}

std::vector<Position> PositionTracker::positions() const {
  std::vector<Position> out;
  book_.for_each([&](const PositionKey&, const Position& p) {
    if (p.size > 0.0) out.push_back(p);
  });
  return out;
}

std::vector<Position> PositionTracker::snapshot_positions() const {
  std::vector<Position> out;
  book_.for_each([&](const PositionKey&, const Position& p) {
    if (p.size > 0.0 || std::fabs(p.realized_pnl) > kEpsilon) out.push_back(p);
  });
  return out;
}

template <class F>
void PositionTracker::for_market_sides(const std::string& market_id, F&& f) const {
  const std::size_t market_hash = std::hash<std::string>{}(market_id);
  PositionKey key{market_id, Side::Yes};
  // The three sides share one shard, read under one lock.
  const auto& shard = book_.shard_for_hash(market_hash);
  std::shared_lock lk(shard.mu);
  for (Side s : kSides) {
    key.side = s;
    const std::size_t h = PositionKeyHash::combine(market_hash, s);
    auto it = shard.map.find_hashed(key, h);
    if (it != shard.map.end()) f(it->second);
  }
}

double PositionTracker::market_size(const std::string& market_id) const {
  double total = 0.0;
  for_market_sides(market_id, [&](const Position& p) { total += p.size; });
  return total;
}

std::pair<double, double> PositionTracker::market_size_and_notional(const std::string& market_id) const {
  double size = market_size(market_id);
  return {size, total_notional_.read()};
}

double PositionTracker::market_avg_entry_price(const std::string& market_id) const {
  double num = 0.0, den = 0.0;
  for_market_sides(market_id, [&](const Position& p) {
    num += p.size * p.avg_entry_price;
    den += p.size;
  });
  return den > 0.0 ? num / den : 0.0;
}

double PositionTracker::market_unrealized_pnl(const std::string& market_id) const {
  double total = 0.0;
  for_market_sides(market_id, [&](const Position& p) { total += p.unrealized_pnl; });
  return total;
}

void PositionTracker::update_mark_price(const std::string& market_id, Side side, double mark) {
  if (!std::isfinite(mark)) {
    VT_WARN(kTarget, "ignoring non-finite mark price", log::kv("market_id", market_id), log::kv("mark_price", mark));
    return;
  }
  // The market id hashed once, for the shard and the slot (as in apply_fill).
  const std::size_t market_hash = std::hash<std::string>{}(market_id);
  auto& shard = book_.shard_for_hash(market_hash);
  std::unique_lock lk(shard.mu);
  auto it = shard.map.find_hashed(PositionKey{market_id, side}, PositionKeyHash::combine(market_hash, side));
  if (it == shard.map.end()) return;
  Position& pos = it->second;
  const double new_u = (mark - pos.avg_entry_price) * pos.size * pos.multiplier;
  const double old_u = pos.unrealized_pnl;
  pos.unrealized_pnl = new_u;
  total_unrealized_pnl_.add(new_u - old_u);  // shard lock before total lock
}

void PositionTracker::reconcile(const std::vector<Position>& reported, const std::optional<std::string>& exchange) {
  if (reported.empty()) {
    VT_WARN(kTarget, "reconcile called with empty positions, skipping");
    return;
  }
  std::unordered_map<PositionKey, double, PositionKeyHash> realized;
  book_.for_each([&](const PositionKey& k, const Position& p) { realized.emplace(k, p.realized_pnl); });
  std::unordered_map<PositionKey, bool, PositionKeyHash> reported_keys;
  for (const Position& r : reported) {
    PositionKey key{r.market_id, r.side};
    Position p = r;
    auto it = realized.find(key);
    if (it != realized.end()) p.realized_pnl = it->second;
    book_.insert(key, std::move(p));
    reported_keys.emplace(std::move(key), true);
  }
  book_.remove_if([&](const PositionKey& k, const Position& p) {
    return reported_keys.count(k) == 0 && (!exchange || p.exchange == *exchange);
  });
  recompute_totals();
  VT_INFO(kTarget, "positions reconciled", log::kv("count", static_cast<unsigned long long>(reported.size())));
}

void PositionTracker::restore(const std::vector<Position>& positions) {
  for (const Position& p : positions) book_.insert(PositionKey{p.market_id, p.side}, p);
  recompute_totals();
  VT_INFO(kTarget, "positions restored from snapshot",
          log::kv("count", static_cast<unsigned long long>(positions.size())));
}

void PositionTracker::drop_positions(const std::vector<PositionKey>& keys) {
  for (const PositionKey& k : keys) book_.remove(k);
  recompute_totals();
}

void PositionTracker::recompute_totals() {
  double r = 0.0, u = 0.0, n = 0.0;
  uint32_t count = 0;
  book_.for_each([&](const PositionKey&, const Position& p) {
    r += p.realized_pnl;
    u += p.unrealized_pnl;
    n += p.avg_entry_price * p.size * p.multiplier;
    if (p.size > 0.0) ++count;
  });
  total_realized_pnl_.set(r);
  total_unrealized_pnl_.set(u);
  total_notional_.set(n);
  active_positions_.store(count, std::memory_order_relaxed);
}

double PositionTracker::total_realized_pnl() const { return total_realized_pnl_.read(); }
double PositionTracker::total_unrealized_pnl() const { return total_unrealized_pnl_.read(); }
double PositionTracker::total_notional() const { return total_notional_.read(); }

}  // namespace vt
