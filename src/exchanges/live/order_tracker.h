#pragma once
// The ids of the orders a live connector has placed, grouped by market, so that a
// per-market cancel knows what to cancel without asking the venue. Bounded: past its
// cap the tracker forgets everything and starts again with the newest id.
// Not thread-safe: each connector keeps it behind a mutex of its own.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vt {

class OpenOrderTracker {
 public:
  // `name` is the owning connector's name (static text), used in the overflow warning.
  OpenOrderTracker(const char* name, uint64_t cap);

  // Appends the id to the market's list (ids are not de-duplicated). Past the cap the
  // whole map is cleared with a warning and only this id stays tracked.
  void track(const std::string& market_id, const std::string& order_id);
  // Removes every occurrence of the id from every market; emptied lists stay until the
  // next track.
  void untrack(const std::string& order_id);
  // Removes every listed id from every market, then drops the markets left empty.
  void untrack_many(const std::vector<std::string>& order_ids);
  // The market's ids in tracked order; empty for a market that is not tracked.
  std::vector<std::string> orders_for_market(const std::string& market_id) const;
  // Removes the listed ids from one market and drops it when its list becomes empty.
  // An empty list or an untracked market changes nothing.
  void remove_for_market(const std::string& market_id, const std::vector<std::string>& order_ids);
  void clear();
  // Every tracked id, market after market (markets in no particular order).
  std::vector<std::string> all_order_ids() const;
  // Every market held, including markets whose list has become empty.
  std::vector<std::string> markets() const;

  const char* name() const { return name_; }
  uint64_t cap() const { return cap_; }

 private:
  void drop_empty_markets();

  std::unordered_map<std::string, std::vector<std::string>> by_market_;
  const char* name_;
  uint64_t cap_;
};

}  // namespace vt
