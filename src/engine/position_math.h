#pragma once
// How one fill moves the positions of its line: the arithmetic of PositionTracker's
// apply_fill, over any store of the line's positions (the tracker's shard under its lock,
// or a line's copy replayed in the venue's order, timeline.h).
//
// `Slots` gives Position* find(Side) (null when the line holds none on that side) and
// Position& add(Position&&) (a new position, never one the line holds); `Shorts` is
// bool() (whether the account can be short the fill's market, asked only when a sell goes
// past what is held).
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "trading/types.h"

namespace vt::position_math {

// What a fill changed, for the portfolio totals: realized and unrealized P&L, notional
// (|size| x entry x multiplier) and the number of positions held.
struct Change {
  double realized = 0.0;
  double unrealized = 0.0;
  double notional = 0.0;
  int active = 0;
};

// A size counts as held when it is not 0 (a NaN never is).
inline bool held(double size) { return size > 0.0 || size < 0.0; }

// ---- sizes on the venue's increment
//
// A venue counts what the account holds of a market in whole increments of its sizes
// (Exchange::size_increment: Polymarket's token units, Kalshi's hundredths of a contract,
// Hyperliquid's size or balance decimals, ...); binary floating point does not (5.86 +
// 2.9 - 2.9 is 5.859999999999999). Every size the arithmetic below leaves, and every size
// a listing gives (PositionTracker), goes through on_step, so that a line holds what its
// venue holds, to the bit of the decimal's nearest double.

// multiple_of for a step that is neither 1/k nor whole (0.3, 2.5): through the step's
// shortest decimal (positions.cpp).
double decimal_multiple(double count, double step);

// `count` increments of `step` as the double nearest to the decimal count x step, `step`
// read as its shortest decimal (0.01 is one hundredth): 586 increments of 0.01 are 5.86,
// where 586 x 0.01 in binary is not. Exact for a step of 1/k (0.01, 0.0025, 1e-6) or a
// whole step, and for any decimal step whose multiple has at most 15 digits.
inline double multiple_of(double count, double step) {
  constexpr double kExact = 9007199254740992.0;  // 2^53: every whole number below it is a double
  if (step >= 1.0 && step == std::floor(step)) return count * step;  // exact while it lies below 2^53
  const double k = std::nearbyint(1.0 / step);
  if (k >= 1.0 && k < kExact && 1.0 / k == step) return count / k;  // two whole numbers: correctly rounded
  return decimal_multiple(count, step);
}

// A size on the increment `step` (0: none known): within float noise of a multiple of it,
// 10^-12 of `scale` (the larger of the sizes it was worked out from) or of itself, it is
// that multiple, exactly (multiple_of); any other size stays as it is, as the venue states
// it (a listing of a holding off the increment of the venue's orders, dust a deposit
// left), so that no position grows past what is held. The noise of one sum or difference
// of sizes on the increment is a few units of the last place of the larger: far inside.
inline double on_step(double size, double scale, double step) {
  if (!(step > 0.0) || !std::isfinite(size)) return size;
  const double count = std::nearbyint(size / step);
  const double m = multiple_of(count, step);
  const double noise = 1e-12 * std::max(std::fabs(scale), std::fabs(size));
  return std::fabs(size - m) <= noise ? m : size;
}

// What a fill leaves of a line, `size`, where `scale` is the larger of what the line held
// and what the fill moved: 0 where it is no position at the venue, else itself on the
// increment `step` (on_step). Sizes added and taken in binary floating point leave a rest
// where the venue's decimal sizes leave none (0.04 less 0.03 less 0.01 is 1.7e-18): a rest
// that rounds to no increment of the venue's sizes is flat; where no increment is known,
// a rest within 1e-9 of the scale (or within kPositionEpsilon) is. One increment is a
// position.
inline double settled(double size, double scale, double step) {
  const double mag = std::fabs(size);
  const bool flat = step > 0.0 ? mag < step / 2.0 : mag <= std::max(kPositionEpsilon, 1e-9 * std::fabs(scale));
  return flat ? 0.0 : on_step(size, scale, step);
}

// The increment of the line a caller works on, for the fills it applies through
// apply_to_line without naming one (a line's fills replayed: timeline.h): set by
// PositionTracker::rewrite, on its own thread, while the change it runs works on the line,
// so that what a replay leaves lies on the venue's increment as what a fill booked
// directly leaves does. 0 (none) outside such a change.
class LineStep {
 public:
  explicit LineStep(double step) : saved_(current_) { current_ = step; }
  ~LineStep() { current_ = saved_; }
  LineStep(const LineStep&) = delete;
  LineStep& operator=(const LineStep&) = delete;
  static double current() { return current_; }

 private:
  static inline thread_local double current_ = 0.0;
  double saved_;
};

// A position the fill `f` opens on `side` at `entry` (the caller sets its size and P&L).
inline Position opened_by(const Fill& f, Side side, double entry) {
  Position pos;
  pos.market_id = f.market_id;
  pos.side = side;
  pos.exchange = f.exchange;
  pos.token_id = f.token_id;
  pos.multiplier = f.multiplier;
  pos.avg_entry_price = entry;
  return pos;
}

// What a buy adds to its position: its size less the part the venue kept as its fee in
// the asset bought (a fee in that asset that is no amount is ignored; `bad_base_fee` is
// set). A sell takes its size.
inline double amount_of(const Fill& f, bool* bad_base_fee = nullptr) {
  if (f.order_side != OrderSide::Buy || f.base_fee == 0.0) return f.size;
  if (std::isfinite(f.base_fee) && f.base_fee > 0.0) return f.base_fee < f.size ? f.size - f.base_fee : 0.0;
  if (bad_base_fee) *bad_base_fee = true;
  return f.size;
}

// A fill moves its position in its direction (a buy up, a sell down) by its amount.
// Moving away from 0 (or from 0) opens or adds at the fill's price, re-averaging the
// entry; moving towards 0 closes, realizing (price - entry) x closed x multiplier on a
// long and (entry - price) x closed x multiplier on a short. Past 0, the rest of a buy
// opens a long at the fill's price; the rest of a sell opens a short only where the
// venue allows one, and otherwise opens nothing. Every fill's fee is taken off the
// realized P&L. `amount`: amount_of(f); `step`: the venue's increment of the market's
// sizes (0: none known), on which every size the fill leaves lies (settled, on_step).
template <class Slots, class Shorts>
Change apply_one_side(const Fill& f, double amount, double step, Slots& slots, Shorts&& shorts) {
  const double p = f.price, fee = f.fee;
  const bool is_buy = f.order_side == OrderSide::Buy;
  const double dir = is_buy ? 1.0 : -1.0;
  Change c;
  c.realized = -fee;
  if (Position* found = slots.find(f.side)) {
    Position& pos = *found;
    const double S = pos.size, A = pos.avg_entry_price, M = pos.multiplier, U = pos.unrealized_pnl;
    const double mag = std::fabs(S);
    double new_size, new_avg = A, new_u = U;
    if (S * dir > 0.0 || (!held(S) && (is_buy || shorts()))) {
      // Adds to the position (or opens one from 0) in the fill's direction.
      const double T = settled(mag + amount, mag + amount, step);
      new_avg = held(T) ? (p * amount + mag * A) / T : 0.0;
      new_size = held(T) ? dir * T : 0.0;
    } else if (!held(S)) {
      // A sell with nothing held, where the account cannot be short: it opens nothing.
      new_size = 0.0;
      new_u = 0.0;
    } else {
      // Towards 0: closes up to what is held.
      const double scale = std::max(mag, amount);
      const double closed_amt = std::min(mag, amount);
      const double rest = settled(amount - closed_amt, scale, step);
      c.realized = (S > 0.0 ? p - A : A - p) * closed_amt * M - fee;
      if (rest > 0.0 && (is_buy || shorts())) {
        new_size = dir * rest;  // past 0: the rest opens the other way at the fill's price
        new_avg = p;
        new_u = 0.0;
      } else {
        const double left = settled(mag - amount, scale, step);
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
    pos.realized_pnl += c.realized;
    pos.unrealized_pnl = new_u;
    c.unrealized = new_u - U;
    c.notional = std::fabs(new_size) * new_avg * M - mag * A * M;
    // Counted by size, so that a later close always pairs with an open.
    if (!held(S) && held(new_size)) c.active = 1;
    else if (held(S) && !held(new_size)) c.active = -1;
  } else {
    Position pos = opened_by(f, f.side, p);
    pos.realized_pnl = -fee;
    pos.unrealized_pnl = 0.0;
    if (is_buy) pos.size = on_step(amount, f.size, step);
    else if (shorts()) pos.size = -on_step(amount, f.size, step);
    else pos.size = 0.0;
    c.notional = std::fabs(pos.size) * p * f.multiplier;
    c.active = held(pos.size) ? 1 : 0;
    slots.add(std::move(pos));
  }
  return c;
}

// A venue that nets the outcomes holds one position per market, YES contracts counted
// up and NO contracts down: a YES buy and a NO sell move it up, a NO buy and a YES sell
// down, a YES contract costing the YES price and a NO contract one less it. A fill first
// closes what is held of the outcome it moves away from, at that outcome's price (a NO
// bought at q against YES held at entry A realizes (1 - q - A) per contract, a YES sold
// at p the same as a NO bought at 1 - p), and the rest opens, or adds to, the outcome it
// moves towards, at that outcome's price. The fee is taken off the realized P&L of the
// position the fill closed, else of the one it opened. `step`: as apply_one_side's.
template <class Slots>
Change apply_netted(const Fill& f, double step, Slots& slots) {
  const double q = f.size, fee = f.fee;
  const bool up = (f.side == Side::Yes) == (f.order_side == OrderSide::Buy);
  const Side closes = up ? Side::No : Side::Yes;
  const Side opens = up ? Side::Yes : Side::No;
  // One contract of an outcome: the fill's price on its own outcome, one less it on the other.
  auto price_of = [&](Side side) { return side == f.side ? f.price : 1.0 - f.price; };
  const double close_price = price_of(closes);
  const double open_price = price_of(opens);
  Change c;
  c.realized = -fee;
  double closed_amt = 0.0;
  Position* held_pos = slots.find(closes);
  if (q > 0.0 && held_pos && held_pos->size > 0.0) {
    Position& pos = *held_pos;
    const double S = pos.size, A = pos.avg_entry_price, M = pos.multiplier, U = pos.unrealized_pnl;
    closed_amt = std::min(S, q);
    const double left = std::max(settled(S - closed_amt, std::max(S, q), step), 0.0);
    const double realized = (close_price - A) * closed_amt * M - fee;
    const double new_u = held(left) ? U * left / S : 0.0;
    pos.size = left;
    pos.realized_pnl += realized;
    pos.unrealized_pnl = new_u;
    c.realized = realized;
    c.unrealized += new_u - U;
    c.notional += (left - S) * A * M;
    if (!held(left)) --c.active;
  }
  const double rest = closed_amt == 0.0 ? q : settled(q - closed_amt, q, step);
  // Nothing closed: the whole fill opens (a fill of 0 too, as a buy of 0 would).
  if (closed_amt == 0.0 || rest > 0.0) {
    const double paid_fee = closed_amt == 0.0 ? fee : 0.0;
    if (Position* found = slots.find(opens)) {
      Position& pos = *found;
      const double S = std::fabs(pos.size), A = pos.avg_entry_price, M = pos.multiplier;
      const double T = std::max(settled(S + rest, S + rest, step), 0.0);
      const double new_avg = held(T) ? (open_price * rest + S * A) / T : 0.0;
      const double new_size = T;
      pos.size = new_size;
      pos.avg_entry_price = new_avg;
      pos.realized_pnl -= paid_fee;
      c.notional += new_size * new_avg * M - S * A * M;
      if (!held(S) && held(new_size)) ++c.active;
    } else {
      Position pos = opened_by(f, opens, open_price);
      pos.size = std::max(settled(rest, rest, step), 0.0);
      pos.realized_pnl = -paid_fee;
      c.notional += pos.size * open_price * f.multiplier;
      if (held(pos.size)) ++c.active;
      slots.add(std::move(pos));
    }
  }
  return c;
}

// position_math's Slots over a line's positions held in a vector, one per side.
struct LineSlots {
  std::vector<Position>& line;
  Position* find(Side side) {
    for (Position& p : line)
      if (p.side == side) return &p;
    return nullptr;
  }
  Position& add(Position&& p) {
    line.push_back(std::move(p));
    return line.back();
  }
};

// A fill applied to its line's positions `line`; `netted`: its venue nets the outcomes
// (and the fill is on one of them); `step`: the venue's increment of the market's sizes.
template <class Shorts>
Change apply_to_line(const Fill& f, bool netted, std::vector<Position>& line, Shorts&& shorts, double step) {
  LineSlots slots{line};
  return netted ? apply_netted(f, step, slots) : apply_one_side(f, amount_of(f), step, slots, shorts);
}

// The same on the increment of the line being worked on (LineStep).
template <class Shorts>
Change apply_to_line(const Fill& f, bool netted, std::vector<Position>& line, Shorts&& shorts) {
  return apply_to_line(f, netted, line, shorts, LineStep::current());
}

// A fill whose size the line holds already (a listing counted it): its P&L only. The line's
// sizes and entries stay; the position it realizes on gets its realized P&L, made flat
// where the line holds none on that side.
template <class Shorts>
void apply_counted_to_line(const Fill& f, bool netted, std::vector<Position>& line, Shorts&& shorts) {
  std::vector<Position> moved = line;
  apply_to_line(f, netted, moved, shorts);
  for (Position& m : moved) {
    LineSlots slots{line};
    if (Position* p = slots.find(m.side)) {
      p->realized_pnl = m.realized_pnl;
      continue;
    }
    m.size = 0.0;
    m.unrealized_pnl = 0.0;
    line.push_back(std::move(m));
  }
}

}  // namespace vt::position_math
