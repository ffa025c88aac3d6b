#include "engine/positions.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "util/log.h"

namespace vt {

namespace {
constexpr const char* kTarget = "_vantrel::positions";
constexpr Side kSides[3] = {Side::Yes, Side::No, Side::Long};

// A size counts as held when it is not 0 (a NaN never is).
inline bool held(double size) { return size > 0.0 || size < 0.0; }

// A position the fill `f` opens on `side` at `entry` (the caller sets its size and P&L).
Position opened_by(const Fill& f, Side side, double entry) {
  Position pos;
  pos.market_id = f.market_id;
  pos.side = side;
  pos.exchange = f.exchange;
  pos.token_id = f.token_id;
  pos.multiplier = f.multiplier;
  pos.avg_entry_price = entry;
  return pos;
}
}  // namespace

void PositionTracker::dec_active() {
  uint32_t cur = active_positions_.load(std::memory_order_relaxed);
  while (cur > 0 && !active_positions_.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
  }
}

// A fill moves its position in its direction (a buy up, a sell down) by its amount: a
// buy's size less the part the venue kept as its fee in the asset bought, a sell's size.
// Moving away from 0 (or from 0) opens or adds at the fill's price, re-averaging the
// entry; moving towards 0 closes, realizing (price - entry) x closed x multiplier on a
// long and (entry - price) x closed x multiplier on a short. Past 0, the rest of a buy
// opens a long at the fill's price; the rest of a sell opens a short only where the
// venue allows one (the shorts rule), and otherwise opens nothing. Every fill's fee is
// taken off the realized P&L.
void PositionTracker::apply_fill(const Fill& f) { apply_fill(f, f.side != Side::Long && nets(f.exchange)); }

void PositionTracker::apply_fill(const Fill& f, bool venue_nets) {
  const double p = f.price, q = f.size, fee = f.fee;
  if (!std::isfinite(p) || !std::isfinite(q) || !std::isfinite(fee)) {
    VT_WARN(kTarget, "rejecting fill with non-finite numeric field", log::kv("fill_id", f.fill_id),
            log::kv("price", p), log::kv("size", q), log::kv("fee", fee));
    return;
  }
  if (f.side != Side::Long && venue_nets) {
    apply_netted_fill(f);
    return;
  }
  const bool is_buy = f.order_side == OrderSide::Buy;
  double amount = q;
  if (is_buy && f.base_fee != 0.0) {
    if (std::isfinite(f.base_fee) && f.base_fee > 0.0) {
      amount = f.base_fee < q ? q - f.base_fee : 0.0;
    } else {
      VT_WARN(kTarget, "ignoring a fee in the asset bought that is no amount", log::kv("fill_id", f.fill_id),
              log::kv("base_fee", f.base_fee));
    }
  }
  const double dir = is_buy ? 1.0 : -1.0;
  double realized_change = -fee;
  double unrealized_change = 0.0;
  double notional_change = 0.0;
  bool opened = false, closed = false;
  {
    const std::size_t market_hash = std::hash<std::string>{}(f.market_id);
    const std::size_t h = PositionKeyHash::combine(market_hash, f.side);
    auto& shard = book_.shard_for_hash(market_hash);
    std::unique_lock lk(shard.mu);
    auto it = shard.map.find_hashed_if(h, [&](const PositionKey& k) {
      return k.side == f.side && k.market_id == f.market_id && k.exchange == f.exchange;
    });
    if (it != shard.map.end()) {
      Position& pos = it->second;
      const double S = pos.size, A = pos.avg_entry_price, M = pos.multiplier, U = pos.unrealized_pnl;
      const double mag = std::fabs(S);
      double new_size, new_avg = A, new_u = U;
      if (S * dir > 0.0 || (!held(S) && (is_buy || shorts(f.exchange, f.market_id)))) {
        // Adds to the position (or opens one from 0) in the fill's direction.
        const double T = mag + amount;
        new_avg = T > kPositionEpsilon ? (p * amount + mag * A) / T : 0.0;
        new_size = T > kPositionEpsilon ? dir * T : 0.0;
        realized_change = -fee;
      } else if (!held(S)) {
        // A sell with nothing held, where the account cannot be short: it opens nothing.
        new_size = 0.0;
        new_u = 0.0;
        realized_change = -fee;
      } else {
        // Towards 0: closes up to what is held.
        const double closed_amt = std::min(mag, amount);
        const double rest = amount - closed_amt;
        realized_change = (S > 0.0 ? p - A : A - p) * closed_amt * M - fee;
        if (rest > kPositionEpsilon && (is_buy || shorts(f.exchange, f.market_id))) {
          new_size = dir * rest;  // past 0: the rest opens the other way at the fill's price
          new_avg = p;
          new_u = 0.0;
        } else {
          const double left = mag - amount;
          new_size = left > 0.0 ? (S > 0.0 ? left : -left) : 0.0;
          const double new_mag = std::fabs(new_size);
          if (!held(new_size))
            new_u = 0.0;
          else if (closed_amt + new_mag > kPositionEpsilon)
            new_u = U * new_mag / (closed_amt + new_mag);
        }
      }
      pos.size = new_size;
      pos.avg_entry_price = new_avg;
      pos.realized_pnl += realized_change;
      pos.unrealized_pnl = new_u;
      unrealized_change = new_u - U;
      notional_change = std::fabs(new_size) * new_avg * M - mag * A * M;
      // Counted by size, so that a later close always pairs with an open.
      opened = !held(S) && held(new_size);
      closed = held(S) && !held(new_size);
    } else {
      Position pos = opened_by(f, f.side, p);
      pos.realized_pnl = -fee;
      pos.unrealized_pnl = 0.0;
      if (is_buy) {
        pos.size = amount;
      } else if (shorts(f.exchange, f.market_id)) {
        pos.size = -amount;
      } else {
        pos.size = 0.0;
      }
      notional_change = std::fabs(pos.size) * p * f.multiplier;
      opened = held(pos.size);
      shard.map.try_emplace_hashed(h, PositionKey{f.exchange, f.market_id, f.side}, std::move(pos));
    }
  }
  total_realized_pnl_.add(realized_change);
  if (std::fabs(unrealized_change) > kEpsilon) total_unrealized_pnl_.add(unrealized_change);
  total_notional_.add(notional_change);
  if (opened)
    active_positions_.fetch_add(1, std::memory_order_relaxed);
  else if (closed)
    dec_active();
}

// A venue that nets the outcomes holds one position per market, YES contracts counted
// up and NO contracts down: a YES buy and a NO sell move it up, a NO buy and a YES sell
// down, a YES contract costing the YES price and a NO contract one less it. A fill first
// closes what is held of the outcome it moves away from, at that outcome's price (a NO
// bought at q against YES held at entry A realizes (1 - q - A) per contract, a YES sold
// at p the same as a NO bought at 1 - p), and the rest opens, or adds to, the outcome it
// moves towards, at that outcome's price. The fee is taken off the realized P&L of the
// position the fill closed, else of the one it opened.
void PositionTracker::apply_netted_fill(const Fill& f) {
  const double q = f.size, fee = f.fee;
  const bool up = (f.side == Side::Yes) == (f.order_side == OrderSide::Buy);
  const Side closes = up ? Side::No : Side::Yes;
  const Side opens = up ? Side::Yes : Side::No;
  // One contract of an outcome: the fill's price on its own outcome, one less it on the other.
  auto price_of = [&](Side side) { return side == f.side ? f.price : 1.0 - f.price; };
  const double close_price = price_of(closes);
  const double open_price = price_of(opens);
  double realized_change = -fee;
  double unrealized_change = 0.0;
  double notional_change = 0.0;
  int active_change = 0;
  {
    const std::size_t market_hash = std::hash<std::string>{}(f.market_id);
    auto& shard = book_.shard_for_hash(market_hash);
    std::unique_lock lk(shard.mu);
    auto find = [&](Side side) {
      return shard.map.find_hashed_if(PositionKeyHash::combine(market_hash, side), [&](const PositionKey& k) {
        return k.side == side && k.market_id == f.market_id && k.exchange == f.exchange;
      });
    };
    double closed_amt = 0.0;
    auto held_it = find(closes);
    if (q > 0.0 && held_it != shard.map.end() && held_it->second.size > 0.0) {
      Position& pos = held_it->second;
      const double S = pos.size, A = pos.avg_entry_price, M = pos.multiplier, U = pos.unrealized_pnl;
      closed_amt = std::min(S, q);
      const double left = S - closed_amt > kPositionEpsilon ? S - closed_amt : 0.0;
      const double realized = (close_price - A) * closed_amt * M - fee;
      const double new_u = held(left) ? U * left / S : 0.0;
      pos.size = left;
      pos.realized_pnl += realized;
      pos.unrealized_pnl = new_u;
      realized_change = realized;
      unrealized_change += new_u - U;
      notional_change += (left - S) * A * M;
      if (!held(left)) --active_change;
    }
    const double rest = q - closed_amt;
    // Nothing closed: the whole fill opens (a fill of 0 too, as a buy of 0 would).
    if (closed_amt == 0.0 || rest > kPositionEpsilon) {
      const double paid_fee = closed_amt == 0.0 ? fee : 0.0;
      auto it = find(opens);
      if (it != shard.map.end()) {
        Position& pos = it->second;
        const double S = std::fabs(pos.size), A = pos.avg_entry_price, M = pos.multiplier;
        const double T = S + rest;
        const double new_avg = T > kPositionEpsilon ? (open_price * rest + S * A) / T : 0.0;
        const double new_size = T > kPositionEpsilon ? T : 0.0;
        pos.size = new_size;
        pos.avg_entry_price = new_avg;
        pos.realized_pnl -= paid_fee;
        notional_change += new_size * new_avg * M - S * A * M;
        if (!held(S) && held(new_size)) ++active_change;
      } else {
        Position pos = opened_by(f, opens, open_price);
        pos.size = rest > kPositionEpsilon ? rest : 0.0;
        pos.realized_pnl = -paid_fee;
        notional_change += pos.size * open_price * f.multiplier;
        if (held(pos.size)) ++active_change;
        shard.map.try_emplace_hashed(PositionKeyHash::combine(market_hash, opens),
                                     PositionKey{f.exchange, f.market_id, opens}, std::move(pos));
      }
    }
  }
  total_realized_pnl_.add(realized_change);
  if (std::fabs(unrealized_change) > kEpsilon) total_unrealized_pnl_.add(unrealized_change);
  total_notional_.add(notional_change);
  for (; active_change > 0; --active_change) active_positions_.fetch_add(1, std::memory_order_relaxed);
  for (; active_change < 0; ++active_change) dec_active();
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
    if (held(p.size) || std::fabs(p.realized_pnl) > kEpsilon) out.push_back(p);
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
    total_unrealized_pnl_.add(new_u - old_u);  // shard lock before total lock
  });
}

// One venue's report replaces that venue's positions (every venue's without
// `exchange`); positions of other venues are not touched. For each reported position:
// where the book held its key, the book's realized P&L stays (the venue's figure counts
// only for keys the book did not know), and a listing without cost
// (Position::cost_listed false) keeps the book's average entry price where the book
// holds the position on the same side of 0, with its unrealized P&L scaled to the
// listed size (0 and 0 where it holds none). Everything else comes from the venue. A
// position of the venue that the report leaves out is flat at the venue: it stays in
// the book at size 0 while it carries realized P&L, and goes otherwise: an empty report
// (a flat account) leaves every position of the venue so. On a venue that nets the
// outcomes, a market the book held on the other outcome brings no realized P&L of the
// venue's: the fills booked it on the outcome they closed.
void PositionTracker::reconcile(const std::vector<Position>& reported, const std::optional<std::string>& exchange) {
  std::unordered_map<PositionKey, Position, PositionKeyHash> before;
  book_.for_each([&](const PositionKey& k, const Position& p) {
    if (!exchange || k.exchange == *exchange) before.emplace(k, p);
  });
  std::unordered_map<PositionKey, bool, PositionKeyHash> reported_keys;
  for (const Position& r : reported) {
    Position p = r;
    if (exchange) p.exchange = *exchange;
    PositionKey key = PositionKey::of(p);
    auto it = before.find(key);
    if (it == before.end() && p.side != Side::Long && nets(p.exchange) &&
        before.count(PositionKey{p.exchange, p.market_id, p.side == Side::Yes ? Side::No : Side::Yes})) {
      // A market the book holds on the other outcome of a venue that nets them: what the
      // fills realized stays on that outcome's position, and the venue's figure for the
      // market (which counts it) does not come in beside it.
      p.realized_pnl = 0.0;
    }
    if (it != before.end()) {
      const Position& mine = it->second;
      p.realized_pnl = mine.realized_pnl;
      if (!r.cost_listed) {
        const bool same_way = (mine.size > 0.0 && p.size > 0.0) || (mine.size < 0.0 && p.size < 0.0);
        p.avg_entry_price = same_way ? mine.avg_entry_price : 0.0;
        p.unrealized_pnl = same_way ? mine.unrealized_pnl * (p.size / mine.size) : 0.0;
      }
    }
    p.cost_listed = true;
    book_.insert(key, std::move(p));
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

void PositionTracker::restore(const std::vector<Position>& positions) {
  for (const Position& p : positions) book_.insert(PositionKey::of(p), p);
  recompute_totals();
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
  {
    std::unique_lock lk(shard.mu);
    std::vector<Position> line;
    for (Side side : sides) {
      auto it = shard.map.find_hashed_if(PositionKeyHash::combine(market_hash, side), [&](const PositionKey& k) {
        return k.side == side && k.market_id == market_id && k.exchange == exchange;
      });
      if (it == shard.map.end()) continue;
      line.push_back(std::move(it->second));
      shard.map.erase(it);
    }
    change(line);
    for (Position& p : line) {
      if (p.exchange != exchange || p.market_id != market_id ||
          std::find(sides.begin(), sides.end(), p.side) == sides.end())
        continue;
      const Side side = p.side;
      shard.map.try_emplace_hashed(PositionKeyHash::combine(market_hash, side), PositionKey{exchange, market_id, side},
                                   std::move(p));
    }
  }
  recompute_totals();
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
