#pragma once
// The orders of a live connector that its venue may end on its own (an expiry, the rest
// of an IOC order canceled, a cancel made on the venue's own pages, a refusal after the
// order was placed), with what of each the connector's fill polls have passed on: an
// order whose fills reach its size needs no end. A poll that learns such an end hands it
// to the engine (LiveConnector::order_ended) once, with what the venue says the order
// filled; the engine ends the order once it has booked that much (engine/fill_floors.h).
// Bounded: past its cap the orders watched longest are forgotten first. Not thread-safe:
// a connector keeps it behind a lock (Guarded).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "trading/types.h"
#include "util/siphash.h"

namespace vt::live {

class EndWatch {
 public:
  explicit EndWatch(std::size_t cap = 10000) : cap_(cap) {}

  // An order placed (nothing filled yet) or recalled from an earlier run (`filled`: what
  // the engine booked of it). `size`: the order's size, which fills passed on reaching it
  // end the watch (those fills close the order); not finite or not above 0: unknown.
  void watch(const std::string& order_id, double size, double filled = 0.0);
  // Fills passed on to the engine: each adds its size to its order's; an order whose
  // fills reach its size (within a part in 1e9) is no longer watched.
  void passed(const std::vector<Fill>& fills);
  // The order ended, was canceled, or its fills close it: no longer watched.
  void forget(const std::string& order_id);
  bool watched(const std::string& order_id) const { return by_id_.count(order_id) > 0; }
  // The size a watched order was watched with; nothing when it is not watched or its size
  // is unknown.
  std::optional<double> size_of(const std::string& order_id) const;
  // The watched ids, in the order they were first watched.
  std::vector<std::string> ids() const;
  std::size_t size() const { return by_id_.size(); }

 private:
  struct Entry {
    double size;
    double filled;
    uint64_t seq;
  };
  void compact();

  std::size_t cap_;
  uint64_t next_seq_ = 0;
  // Order ids the venue gave: a keyed hash.
  std::unordered_map<std::string, Entry, PeerTextHash, std::equal_to<>> by_id_;
  // (id, seq) in watch order; an entry whose seq no longer matches its id's is stale.
  std::deque<std::pair<std::string, uint64_t>> order_;
};

// The watched orders `watched` (in the order EndWatch::ids gives) a fill poll looks up:
// those `open` does not name (the ids the venue's listing of open orders gave; every one
// when that listing may have left some out or could not be read: `open` null), at most
// `most`, taken from the place `turn` (the connector's counter, moved on by the number
// taken) so that over the polls each comes in turn.
std::vector<std::string> ends_to_look_up(const std::vector<std::string>& watched,
                                         const std::unordered_set<std::string>* open, std::size_t most,
                                         std::atomic<std::size_t>& turn);

}  // namespace vt::live
