#include "engine/positions.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "engine/position_math.h"
#include "util/decimal.h"
#include "util/log.h"

namespace vt {

double position_math::decimal_multiple(double count, double step) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  const num::Decimal d = num::shortest_decimal(step);
  const double digits = static_cast<double>(d.digits) * std::fabs(count);
  if (d.exponent < 0 && d.exponent >= -22 && digits < kExact) {
    // Two whole numbers below 2^53 (10^k is one to k = 22): their quotient correctly rounded.
    const double v = digits / static_cast<double>(num::pow10(-d.exponent));
    return count < 0.0 ? -v : v;
  }
  return count * step;
}

namespace {
constexpr const char* kTarget = "_vantrel::positions";
constexpr Side kSides[3] = {Side::Yes, Side::No, Side::Long};

using position_math::held;
}  // namespace

void PositionTracker::dec_active() {
  uint32_t cur = active_positions_.load(std::memory_order_relaxed);
  while (cur > 0 && !active_positions_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

// The arithmetic of a fill is position_math's: apply_fill runs it on the book, under the
// lock of the market's shard, then adds what it changed to the totals.
namespace {
// position_math's Slots over one market's positions in a shard of the book (its lock held).
template <class Map>
struct ShardSlots {
  Map& map;
  const Fill& f;
  std::size_t market_hash;
  Position* find(Side side) {
    auto it = map.find_hashed_if(PositionKeyHash::combine(market_hash, side), [&](const PositionKey& k) {
      return k.side == side && k.market_id == f.market_id && k.exchange == f.exchange;
    });
    return it == map.end() ? nullptr : &it->second;
  }
  Position& add(Position&& pos) {
    const Side side = pos.side;
    return map.try_emplace_hashed(PositionKeyHash::combine(market_hash, side),
                                  PositionKey{f.exchange, f.market_id, side}, std::move(pos))
        .first->second;
  }
};
}  // namespace

void PositionTracker::apply_fill(const Fill& f) { apply_fill(f, f.side != Side::Long && nets(f.exchange)); }

void PositionTracker::apply_fill(const Fill& f, bool venue_nets) {
  if (!std::isfinite(f.price) || !std::isfinite(f.size) || !std::isfinite(f.fee)) {
    VT_WARN(kTarget, "rejecting fill with non-finite numeric field", log::kv("fill_id", f.fill_id),
            log::kv("price", f.price), log::kv("size", f.size), log::kv("fee", f.fee));
    return;
  }
  const bool netted = f.side != Side::Long && venue_nets;
  bool bad_base_fee = false;
  const double amount = netted ? f.size : position_math::amount_of(f, &bad_base_fee);
  if (bad_base_fee)
    VT_WARN(kTarget, "ignoring a fee in the asset bought that is no amount", log::kv("fill_id", f.fill_id),
            log::kv("base_fee", f.base_fee));
  // Asked before the lock: the rule asks the fill's connector.
  const double step = size_step(f.exchange, f.market_id);
  position_math::Change c;
  {
    const std::size_t market_hash = std::hash<std::string>{}(f.market_id);
    auto& shard = book_.shard_for_hash(market_hash);
    std::unique_lock lk(shard.mu);
    ShardSlots<decltype(shard.map)> slots{shard.map, f, market_hash};
    c = netted ? position_math::apply_netted(f, step, slots)
               : position_math::apply_one_side(f, amount, step, slots,
                                               [&] { return shorts(f.exchange, f.market_id); });
  }
  add_change(c);
}

void PositionTracker::add_change(const position_math::Change& c) {
  total_realized_pnl_.add(c.realized);
  if (std::fabs(c.unrealized) > kEpsilon) total_unrealized_pnl_.add(c.unrealized);
  total_notional_.add(c.notional);
  for (int n = c.active; n > 0; --n) active_positions_.fetch_add(1, std::memory_order_relaxed);
  for (int n = c.active; n < 0; ++n) dec_active();
}

std::optional<Position> PositionTracker::get(const std::string& exchange, const std::string& market_id,
                                             Side side) const {
  return book_.get(PositionKey{exchange, market_id, side});
}

std::vector<Position> PositionTracker::positions() const {
  std::vector<Position> out;
  book_.for_each([&](const PositionKey&, const Position& p) {
    if (held(p.size)) out.push_back(p);
  });
  return out;
}

std::vector<Position> PositionTracker::snapshot_positions() const {
  std::vector<Position> out;
  book_.for_each([&](const PositionKey&, const Position& p) {
    if (held(p.size) || std::fabs(p.realized_pnl) > kEpsilon || p.counted_to > 0.0) out.push_back(p);
  });
  return out;
}

template <class F>
void PositionTracker::for_market(const std::string& market_id, F&& f) const {
  const std::size_t market_hash = std::hash<std::string>{}(market_id);
  // Every side on every venue shares one shard, read under one lock.
  const auto& shard = book_.shard_for_hash(market_hash);
  std::shared_lock lk(shard.mu);
  for (Side s : kSides) {
    shard.map.for_each_hashed(PositionKeyHash::combine(market_hash, s), [&](const auto& kv) {
      if (kv.first.side == s && kv.first.market_id == market_id) f(kv.first, kv.second);
    });
  }
}

std::vector<Position> PositionTracker::market_positions(const std::string& market_id) const {
  std::vector<Position> out;
  for_market(market_id, [&](const PositionKey&, const Position& p) {
    if (held(p.size)) out.push_back(p);
  });
  return out;
}

double PositionTracker::market_size(const std::string& market_id) const {
  double total = 0.0;
  for_market(market_id, [&](const PositionKey&, const Position& p) { total += std::fabs(p.size); });
  return total;
}

std::pair<double, double> PositionTracker::market_size_and_notional(const std::string& market_id) const {
  double size = market_size(market_id);
  return {size, total_notional_.read()};
}

PositionTracker::Exposure PositionTracker::exposure(const std::string& exchange, const std::string& market_id,
                                                    Side side) const {
  return exposure(exchange, market_id, side, nets(exchange));
}

PositionTracker::Exposure PositionTracker::exposure(const std::string& exchange, const std::string& market_id,
                                                    Side side, bool venue_nets) const {
  Exposure e;
  if (venue_nets) {
    // The net position seen from the order's outcome (Long trades Yes there).
    const Side own = side == Side::No ? Side::No : Side::Yes;
    double own_size = 0.0, other_size = 0.0, own_price = 0.0, other_price = 0.0;
    for_market(market_id, [&](const PositionKey& k, const Position& p) {
      e.market += std::fabs(p.size);
      if (k.exchange != exchange || k.side == Side::Long) return;
      (k.side == own ? own_size : other_size) += p.size;
      (k.side == own ? own_price : other_price) = p.avg_entry_price * p.multiplier;
    });
    e.held = own_size - other_size;
    e.held_price = e.held < 0.0 ? other_price : own_price;
  } else {
    for_market(market_id, [&](const PositionKey& k, const Position& p) {
      e.market += std::fabs(p.size);
      if (k.side == side && k.exchange == exchange) {
        e.held = p.size;
        e.held_price = p.avg_entry_price * p.multiplier;
      }
    });
  }
  e.notional = total_notional_.read();
  return e;
}

double PositionTracker::market_avg_entry_price(const std::string& market_id) const {
  double num = 0.0, den = 0.0;
  for_market(market_id, [&](const PositionKey&, const Position& p) {
    num += std::fabs(p.size) * p.avg_entry_price;
    den += std::fabs(p.size);
  });
  return den > 0.0 ? num / den : 0.0;
}

double PositionTracker::market_unrealized_pnl(const std::string& market_id) const {
  double total = 0.0;
  for_market(market_id, [&](const PositionKey&, const Position& p) { total += p.unrealized_pnl; });
  return total;
}

double PositionTracker::market_unrealized_pnl(const std::string& exchange, const std::string& market_id) const {
  double total = 0.0;
  for_market(market_id, [&](const PositionKey& k, const Position& p) {
    if (k.exchange == exchange) total += p.unrealized_pnl;
  });
  return total;
}

// (mark - entry) x size x multiplier: a short's size is below 0, so it gains as the
// mark falls.
void PositionTracker::update_mark_price(const std::string& market_id, Side side, double mark) {
  if (!std::isfinite(mark)) {
    VT_WARN(kTarget, "ignoring non-finite mark price", log::kv("market_id", market_id), log::kv("mark_price", mark));
    return;
  }
  // The market id hashed once, for the shard and the slots (as in apply_fill).
  const std::size_t market_hash = std::hash<std::string>{}(market_id);
  auto& shard = book_.shard_for_hash(market_hash);
  std::unique_lock lk(shard.mu);
  shard.map.for_each_hashed(PositionKeyHash::combine(market_hash, side), [&](auto& kv) {
    if (kv.first.side != side || kv.first.market_id != market_id) return;
    Position& pos = kv.second;
    const double new_u = (mark - pos.avg_entry_price) * pos.size * pos.multiplier;
    const double old_u = pos.unrealized_pnl;
    pos.unrealized_pnl = new_u;
    pos.mark_price = mark;
    total_unrealized_pnl_.add(new_u - old_u);  // shard lock before total lock
  });
}

Position listed_over(const Position& listed, const Position* held_before, bool other_outcome_held) {
  return listed_over(listed, held_before, other_outcome_held, position_math::LineStep::current());
}

Position listed_over(const Position& listed, const Position* held_before, bool other_outcome_held, double step) {
  Position p = listed;
  p.size = position_math::on_step(p.size, p.size, step);
  if (held_before) {
    const Position& mine = *held_before;
    p.realized_pnl = mine.realized_pnl;
    p.mark_price = mine.mark_price;
    const bool same_way = (mine.size > 0.0 && p.size > 0.0) || (mine.size < 0.0 && p.size < 0.0);
    if (!listed.cost_listed) p.avg_entry_price = same_way ? mine.avg_entry_price : 0.0;
    if (!listed.mark_listed) {
      // Valued at the last mark where the entry is known (listed, or the book's).
      if (!listed.cost_listed && !same_way)
        p.unrealized_pnl = 0.0;
      else if (std::isfinite(mine.mark_price))
        p.unrealized_pnl = (mine.mark_price - p.avg_entry_price) * p.size * p.multiplier;
      else
        p.unrealized_pnl = same_way ? mine.unrealized_pnl * (p.size / mine.size) : 0.0;
    }
  } else {
    // A market the book holds on the other outcome of a venue that nets them: what the
    // fills realized stays on that outcome's position, and the venue's figure for the
    // market (which counts it) does not come in beside it.
    if (other_outcome_held) p.realized_pnl = 0.0;
    if (!listed.mark_listed) p.unrealized_pnl = 0.0;
  }
  // A listing that values the position gives the price it is valued at.
  if (listed.mark_listed && held(p.size) && p.multiplier != 0.0 && std::isfinite(p.unrealized_pnl))
    p.mark_price = p.avg_entry_price + p.unrealized_pnl / (p.size * p.multiplier);
  p.cost_listed = true;
  p.mark_listed = true;
  return p;
}

// One venue's report replaces that venue's positions (every venue's without
// `exchange`); positions of other venues are not touched. Each reported position is taken
// as listed_over says, over the one the book held under its key. A position of the venue
// that the report leaves out is flat at the venue: it stays in the book at size 0 while it
// carries realized P&L, and goes otherwise: an empty report (a flat account) leaves every
// position of the venue so.
void PositionTracker::reconcile(const std::vector<Position>& reported, const std::optional<std::string>& exchange) {
  std::unordered_map<PositionKey, Position, PositionKeyHash> before;
  book_.for_each([&](const PositionKey& k, const Position& p) {
    if (!exchange || k.exchange == *exchange) before.emplace(k, p);
  });
  std::unordered_map<PositionKey, bool, PositionKeyHash> reported_keys;
  for (const Position& r : reported) {
    Position listed = r;
    if (exchange) listed.exchange = *exchange;
    PositionKey key = PositionKey::of(listed);
    auto it = before.find(key);
    const bool other_held = listed.side != Side::Long && nets(listed.exchange) &&
                            before.count(PositionKey{listed.exchange, listed.market_id,
                                                     listed.side == Side::Yes ? Side::No : Side::Yes});
    book_.insert(key, listed_over(listed, it == before.end() ? nullptr : &it->second, other_held,
                                  size_step(listed.exchange, listed.market_id)));
    reported_keys.emplace(std::move(key), true);
  }
  std::vector<PositionKey> gone;
  for (const auto& [k, p] : before) {
    if (reported_keys.count(k)) continue;
    if (std::fabs(p.realized_pnl) > kEpsilon) {
      book_.update(k, [](Position& flat) {
        flat.size = 0.0;
        flat.unrealized_pnl = 0.0;
      });
    } else {
      gone.push_back(k);
    }
  }
  for (const PositionKey& k : gone) book_.remove(k);
  recompute_totals();
  VT_INFO(kTarget, "positions reconciled", log::kv("count", static_cast<unsigned long long>(reported.size())));
}

void PositionTracker::restore(const std::vector<Position>& positions, bool say) {
  for (Position p : positions) {
    // A snapshot an earlier build wrote may hold a size off its venue's increment by float noise.
    p.size = position_math::on_step(p.size, p.size, size_step(p.exchange, p.market_id));
    PositionKey key = PositionKey::of(p);
    book_.insert(std::move(key), std::move(p));
  }
  recompute_totals();
  if (say)
    VT_INFO(kTarget, "positions restored from snapshot",
            log::kv("count", static_cast<unsigned long long>(positions.size())));
}

void PositionTracker::drop_positions(const std::vector<PositionKey>& keys) {
  for (const PositionKey& k : keys) book_.remove(k);
  recompute_totals();
}

void PositionTracker::rewrite(const std::string& exchange, const std::string& market_id, const std::vector<Side>& sides,
                              const std::function<void(std::vector<Position>&)>& change) {
  const std::size_t market_hash = std::hash<std::string>{}(market_id);
  auto& shard = book_.shard_for_hash(market_hash);
  const position_math::LineStep line_step(size_step(exchange, market_id));
  position_math::Change c;
  {
    std::unique_lock lk(shard.mu);
    auto find = [&](Side side) {
      return shard.map.find_hashed_if(PositionKeyHash::combine(market_hash, side), [&](const PositionKey& k) {
        return k.side == side && k.market_id == market_id && k.exchange == exchange;
      });
    };
    auto count = [&](const Position& p, double sign) {
      c.realized += sign * p.realized_pnl;
      c.unrealized += sign * p.unrealized_pnl;
      c.notional += sign * p.avg_entry_price * std::fabs(p.size) * p.multiplier;
      if (held(p.size)) c.active += sign > 0.0 ? 1 : -1;
    };
    std::vector<Position> line;
    for (Side side : sides) {
      auto it = find(side);
      if (it == shard.map.end()) continue;
      count(it->second, -1.0);
      line.push_back(it->second);
    }
    change(line);
    for (Side side : sides) {
      auto put = std::find_if(line.begin(), line.end(), [&](const Position& p) {
        return p.side == side && p.exchange == exchange && p.market_id == market_id;
      });
      auto it = find(side);
      if (put == line.end()) {
        if (it != shard.map.end()) shard.map.erase(it);
        continue;
      }
      count(*put, 1.0);
      if (it != shard.map.end()) it->second = std::move(*put);
      else shard.map.try_emplace_hashed(PositionKeyHash::combine(market_hash, side), PositionKey{exchange, market_id, side},
                                        std::move(*put));
    }
  }
  add_change(c);
}

void PositionTracker::recompute_totals() {
  double r = 0.0, u = 0.0, n = 0.0;
  uint32_t count = 0;
  book_.for_each([&](const PositionKey&, const Position& p) {
    r += p.realized_pnl;
    u += p.unrealized_pnl;
    n += p.avg_entry_price * std::fabs(p.size) * p.multiplier;
    if (held(p.size)) ++count;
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
