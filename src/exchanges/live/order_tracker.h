#pragma once
// The ids of the orders a live connector has placed, grouped by market, so that a
// per-market cancel knows what to cancel without asking the venue. Each id may
// carry the order's size: fills reduce what remains, and the order leaves only when
// fills have reached its size. Bounded: past its cap the oldest ids are forgotten
// first, with a warning. Not thread-safe: each connector keeps it behind a mutex.
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "trading/types.h"

namespace vt {

class OpenOrderTracker {
 public:
  // `name` is the owning connector's name (static text), used in the overflow warning.
  OpenOrderTracker(const char* name, uint64_t cap);

  // Appends the id to the market's list (ids are not de-duplicated). `size` is the
  // order's size; an order of unknown size (infinite, NaN or not above zero) leaves
  // at its first fill. Past the cap the oldest ids are forgotten, with a warning.
  void track(const std::string& market_id, const std::string& order_id,
             double size = std::numeric_limits<double>::infinity());
  // Removes every occurrence of the id from every market; emptied lists stay until the
  // next track.
  void untrack(const std::string& order_id);
  // Removes every listed id from every market, then drops the markets left empty.
  void untrack_many(const std::vector<std::string>& order_ids);
  // Applies fills: each fill of a tracked order reduces what remains of it; an order
  // whose fills reach its size (within 2^-52) leaves, and so does an order of unknown
  // size at its first fill. Markets left empty are dropped. Returns the ids that left.
  std::vector<std::string> apply_fills(const std::vector<Fill>& fills);
  // What remains unfilled of a tracked order (infinite when unknown); absent: -1.
  double remaining(const std::string& order_id) const;
  // The market's ids in tracked order; empty for a market that is not tracked.
  std::vector<std::string> orders_for_market(const std::string& market_id) const;
  // Removes the listed ids from one market and drops it when its list becomes empty.
  // An empty list or an untracked market changes nothing.
  void remove_for_market(const std::string& market_id, const std::vector<std::string>& order_ids);
  void clear();
  // Forgets every id except the listed ones, which keep their markets and sizes.
  void retain_only(const std::vector<std::string>& order_ids);
  // Every tracked id, market after market (markets in no particular order).
  std::vector<std::string> all_order_ids() const;
  // Every market held, including markets whose list has become empty.
  std::vector<std::string> markets() const;
  size_t size() const;

  const char* name() const { return name_; }
  uint64_t cap() const { return cap_; }

 private:
  struct Entry {
    std::string id;
    uint64_t seq;  // insertion order, for forgetting the oldest first
  };
  struct Info {
    double remaining;  // infinite: unknown size
    uint32_t occurrences;
  };
  void drop_empty_markets();
  // Removes the entries of `list` that `gone` selects, keeping the id book in step.
  template <class Pred>
  void erase_entries(std::vector<Entry>& list, Pred gone);

  std::unordered_map<std::string, std::vector<Entry>> by_market_;
  std::unordered_map<std::string, Info> info_;  // per tracked id
  const char* name_;
  uint64_t cap_;
  uint64_t next_seq_ = 0;
};

}  // namespace vt
