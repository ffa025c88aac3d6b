#pragma once
// The engine's position book: one position per (venue, market, side), built from
// fills, revalued by marks, replaced venue by venue on reconciliation and restored
// from snapshots, with incrementally kept portfolio totals.
//
// A position's size is signed where its venue lets the account be short the market
// (a sell past what is held opens a short, a buy covers it); elsewhere it never goes
// below 0. Sizes and notionals are counted by magnitude in the totals and the market
// aggregates, a short as a long. Where the venue keeps one position per market across
// its Yes and No outcomes (the nets rule), the book holds at most one of the two, as
// the venue does: a fill on the other outcome closes the one held first.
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

namespace position_math {
struct Change;
}

// A venue's listed position `listed` as the book takes it over `held_before`, the
// position the book held under its key (null: none). The venue's size, entry price,
// unrealized P&L, token and multiplier; the book's realized P&L where it held the key (the
// venue's figure counts only for a key the book did not know, and not at all where the
// book holds the market on the other outcome of a venue that nets them,
// `other_outcome_held`); where the listing gives no cost, the book's entry price when it
// holds the position on the same side of 0 (else 0); where it values the position at no
// price of its own, the book's valuation: at the position's last mark where the entry is
// known, else scaled to the listed size on the same side of 0 (else 0). The listed size
// on the increment `step` of the market's sizes (position_math::on_step; 0: none known).
Position listed_over(const Position& listed, const Position* held_before, bool other_outcome_held, double step);
// The same on the increment of the line being worked on (position_math::LineStep).
Position listed_over(const Position& listed, const Position* held_before, bool other_outcome_held);

struct PositionKey {
  std::string exchange;
  std::string market_id;
  Side side = Side::Yes;
  static PositionKey of(const Position& p) { return {p.exchange, p.market_id, p.side}; }
  bool operator==(const PositionKey& o) const {
    return side == o.side && market_id == o.market_id && exchange == o.exchange;
  }
};

struct PositionKeyHash {
  // The key's hash from the hash of its market id and its side, leaving the venue out:
  // a fill costs one string hash, and one market's positions on every venue lie in one
  // probe run of one shard (the key's equality tells the venues apart).
  static std::size_t combine(std::size_t market_hash, Side side) {
    return market_hash * 31u + static_cast<std::size_t>(side);
  }
  std::size_t operator()(const PositionKey& k) const {
    return combine(std::hash<std::string>{}(k.market_id), k.side);
  }
  // The sides of a market on every venue share a shard of the book: one lock covers them.
  static std::size_t shard_hash(const PositionKey& k) { return std::hash<std::string>{}(k.market_id); }
};

class PositionTracker {
 public:
  // Whether the account can be short `market_id` on `exchange` (Exchange::shorts_allowed
  // of its connector). Asked only when a sell goes past what is held; none: never.
  using ShortsRule = std::function<bool(const std::string& exchange, const std::string& market_id)>;

  // Whether `exchange` keeps one position per market across its Yes and No outcomes
  // (Exchange::nets_outcomes of its connector); none: no venue does.
  using NetsRule = std::function<bool(const std::string& exchange)>;

  // The increment in which `exchange` counts what the account holds of `market_id`
  // (Exchange::size_increment of its connector; 0: none known). Every size a fill, a
  // listing, a restored snapshot or a rewrite leaves on the market lies on it
  // (position_math::on_step); none: no venue has one.
  using StepRule = std::function<double(const std::string& exchange, const std::string& market_id)>;

  explicit PositionTracker(ShortsRule shorts = {}, NetsRule nets = {}, StepRule steps = {})
      : shorts_(std::move(shorts)), nets_(std::move(nets)), steps_(std::move(steps)) {}
  PositionTracker(const PositionTracker&) = delete;
  PositionTracker& operator=(const PositionTracker&) = delete;

  void apply_fill(const Fill& fill);
  // The same where the caller knows whether the fill's venue nets the outcomes (what the
  // nets rule answers for it): the rule is not asked.
  void apply_fill(const Fill& fill, bool venue_nets);
  std::optional<Position> get(const std::string& exchange, const std::string& market_id, Side side) const;
  // Positions with a size other than 0 (a short's is below 0).
  std::vector<Position> positions() const;
  // Positions with a size other than 0, a realized P&L of magnitude above kEpsilon, or a
  // listing's cut (Position::counted_to: flat at the venue as of then).
  std::vector<Position> snapshot_positions() const;
  // The market's positions with a size other than 0 on every venue, Yes, No then Long.
  std::vector<Position> market_positions(const std::string& market_id) const;
  // The magnitudes of the market's positions (every side, every venue) added up.
  double market_size(const std::string& market_id) const;
  std::pair<double, double> market_size_and_notional(const std::string& market_id) const;

  // What the risk check of an order reads, under one lock of the market's shard.
  // Where the venue nets the outcomes, `held` is the market's net position seen from
  // the order's side (what it holds of that outcome less what it holds of the other,
  // Long counting as Yes), and `held_price` what one unit of the outcome held counts:
  // an order on the other outcome closes what is held before it opens anything.
  struct Exposure {
    double market = 0.0;    // market_size of the order's market
    double held = 0.0;      // the signed size of its venue's position on its side
    double held_price = 0.0;  // what one unit of that position counts in the notional (entry x multiplier)
    double notional = 0.0;  // the portfolio notional
  };
  Exposure exposure(const std::string& exchange, const std::string& market_id, Side side) const;
  // The same where the caller knows whether `exchange` nets the outcomes.
  Exposure exposure(const std::string& exchange, const std::string& market_id, Side side, bool venue_nets) const;

  // Over the market's positions on every venue, weighted by their sizes' magnitudes.
  double market_avg_entry_price(const std::string& market_id) const;
  // Sum of the unrealized P&L of the market's Yes, No and Long positions, on every
  // venue or on one.
  double market_unrealized_pnl(const std::string& market_id) const;
  double market_unrealized_pnl(const std::string& exchange, const std::string& market_id) const;

  // Revalues the (market, side) position of every venue at the mark.
  void update_mark_price(const std::string& market_id, Side side, double mark_price);
  // Replaces one venue's positions (`exchange`; every venue's without it) by its
  // report; see positions.cpp.
  void reconcile(const std::vector<Position>& reported, const std::optional<std::string>& exchange = std::nullopt);
  // Puts `positions` into the book as they stand (said at INFO where `say`).
  void restore(const std::vector<Position>& positions, bool say = true);
  // Removes the positions under `keys` (absent keys are ignored) and recomputes the totals.
  void drop_positions(const std::vector<PositionKey>& keys);
  // Runs `change` on copies of the positions of `exchange`'s market `market_id` on `sides`
  // (those the book holds; it may change, add or empty them) under the lock of the
  // market's shard, so that no fill lands meanwhile, and puts back those of that venue,
  // market and sides (a side it leaves without one is removed); the totals move by what
  // changed. The fills the change applies through position_math::apply_to_line, and the
  // listings it takes through listed_over, land on the market's increment (the step
  // rule's, position_math::LineStep).
  void rewrite(const std::string& exchange, const std::string& market_id, const std::vector<Side>& sides,
               const std::function<void(std::vector<Position>&)>& change);
  void recompute_totals();

  // Whether the account can be short `market_id` on `exchange` (the shorts rule).
  bool shorts(const std::string& exchange, const std::string& market_id) const {
    return shorts_ && shorts_(exchange, market_id);
  }
  // The increment of `market_id`'s sizes on `exchange` (the step rule; 0: none known).
  double size_step(const std::string& exchange, const std::string& market_id) const {
    return steps_ ? steps_(exchange, market_id) : 0.0;
  }

  double total_realized_pnl() const;
  double total_unrealized_pnl() const;
  double total_notional() const;
  uint32_t active_positions() const { return active_positions_.load(std::memory_order_relaxed); }

 private:
  // A portfolio total: each read, add and set is one atomic step (no lock: a fill's
  // booking and an order's risk check touch them on every call).
  struct Total {
    std::atomic<double> value{0.0};
    double read() const { return value.load(std::memory_order_acquire); }
    void add(double d) { value.fetch_add(d, std::memory_order_acq_rel); }
    void set(double v) { value.store(v, std::memory_order_release); }
  };

  bool nets(const std::string& exchange) const { return nets_ && nets_(exchange); }
  // Adds a change of positions to the totals and the count of positions held.
  void add_change(const position_math::Change& c);
  void dec_active();
  // Calls f(const PositionKey&, const Position&) for each of the market's positions
  // (Yes, then No, then Long; every venue), under the read lock of the shard they share.
  template <class F>
  void for_market(const std::string& market_id, F&& f) const;

  const ShortsRule shorts_;
  const NetsRule nets_;
  const StepRule steps_;
  ShardedMap<PositionKey, Position, PositionKeyHash> book_;
  Total total_realized_pnl_;
  Total total_unrealized_pnl_;
  Total total_notional_;
  std::atomic<uint32_t> active_positions_{0};
};

}  // namespace vt
