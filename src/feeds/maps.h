#pragma once
// The maps that feed tasks publish into and the engine reads from, keyed by feed
// name (and, for feeds of several instruments, "name:instrument").
//
// Each entry remembers which start of a feed wrote it. A task writes only the
// entries of its own start: once its name has been started again, the new
// feed's records are out of its reach even if the old task is still finishing
// a request.
//
// A task's own snapshot and its update counts change with every message of a
// stream, so the task claims them at its first write: the entry then carries a
// live cell that the task alone writes, without the map's lock, and that readers
// copy consistently (a sequence lock). The entry's own value is then stale until
// the cell is cut off: read entries through current(). Whoever replaces an entry,
// or takes it over for another start, cuts off its cell first (replace_entry,
// take_over), after which the task that claimed it writes through the map again.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "feeds/records.h"
#include "trading/orderbook.h"
#include "util/sharded_map.h"

namespace vt::feeds {

// A sequence lock for one writer: the writer makes the count odd, changes the
// fields (each an atomic, read and written relaxed), and makes it even again; a
// reader copies the fields between two equal even counts.
class SeqCount {
 public:
  uint64_t begin_write() {
    const uint64_t s = seq_.load(std::memory_order_relaxed);
    seq_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    return s;
  }
  void end_write(uint64_t s) { seq_.store(s + 2, std::memory_order_release); }

  template <class Copy>
  void read(Copy&& copy) const {
    for (;;) {
      const uint64_t s = seq_.load(std::memory_order_acquire);
      if (s & 1) {  // a write under way (its writer may have been preempted)
        std::this_thread::yield();
        continue;
      }
      copy();
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s) return;
    }
  }

 private:
  std::atomic<uint64_t> seq_{0};
};

// Whether a live cell is still the one its entry reads. Cut off for good.
class Attachment {
 public:
  bool cut_off() const { return cut_.load(std::memory_order_acquire); }
  void cut() { cut_.store(true, std::memory_order_release); }

 private:
  std::atomic<bool> cut_{false};
};

// A feed's snapshot, written by its task alone.
class LiveSnapshot : public Attachment {
 public:
  explicit LiveSnapshot(const FeedSnapshot& start) { write(start); }

  // The writer only. The source text is written (under its lock) only when it changes.
  void write(const FeedSnapshot& s) {
    const uint64_t seq = count_.begin_write();
    price_.store(s.price, std::memory_order_relaxed);
    timestamp_.store(s.timestamp, std::memory_order_relaxed);
    bid_.store(s.bid, std::memory_order_relaxed);
    ask_.store(s.ask, std::memory_order_relaxed);
    volume_24h_.store(s.volume_24h, std::memory_order_relaxed);
    last_trade_size_.store(s.last_trade_size, std::memory_order_relaxed);
    last_trade_is_buy_.store(s.last_trade_is_buy, std::memory_order_relaxed);
    if (s.source != source_) {  // only this writer changes it, so it reads it unlocked
      std::lock_guard<std::mutex> lk(source_mu_);
      source_ = s.source;
    }
    count_.end_write(seq);
  }

  FeedSnapshot read() const {
    FeedSnapshot out;
    count_.read([&] {
      out.price = price_.load(std::memory_order_relaxed);
      out.timestamp = timestamp_.load(std::memory_order_relaxed);
      out.bid = bid_.load(std::memory_order_relaxed);
      out.ask = ask_.load(std::memory_order_relaxed);
      out.volume_24h = volume_24h_.load(std::memory_order_relaxed);
      out.last_trade_size = last_trade_size_.load(std::memory_order_relaxed);
      out.last_trade_is_buy = last_trade_is_buy_.load(std::memory_order_relaxed);
      std::lock_guard<std::mutex> lk(source_mu_);
      out.source = source_;
    });
    return out;
  }

 private:
  SeqCount count_;
  std::atomic<double> price_{0.0}, timestamp_{0.0}, bid_{0.0}, ask_{0.0}, volume_24h_{0.0}, last_trade_size_{0.0};
  std::atomic<bool> last_trade_is_buy_{false};
  mutable std::mutex source_mu_;
  std::string source_;
};

// A feed's update count and last update time, written by its task alone; the
// other metrics stay in the entry, written under the map's lock.
class LiveCounts : public Attachment {
 public:
  LiveCounts(uint64_t update_count, double last_update_time) { set(update_count, last_update_time); }

  // The writer only.
  void set(uint64_t update_count, double last_update_time) {
    const uint64_t seq = count_.begin_write();
    update_count_.store(update_count, std::memory_order_relaxed);
    last_update_time_.store(last_update_time, std::memory_order_relaxed);
    count_.end_write(seq);
  }
  void add_update(double time) { set(update_count_.load(std::memory_order_relaxed) + 1, time); }

  // Puts the counts into `m`.
  void read_into(FeedMetrics& m) const {
    count_.read([&] {
      m.update_count = update_count_.load(std::memory_order_relaxed);
      m.last_update_time = last_update_time_.load(std::memory_order_relaxed);
    });
  }

 private:
  SeqCount count_;
  std::atomic<uint64_t> update_count_{0};
  std::atomic<double> last_update_time_{0.0};
};

template <class T>
struct LiveCell {};  // entries of other kinds have none
template <>
struct LiveCell<FeedSnapshot> {
  using type = LiveSnapshot;
};
template <>
struct LiveCell<FeedMetrics> {
  using type = LiveCounts;
};

template <class T>
struct Owned {
  T value;
  uint64_t owner = 0;  // the start that wrote it; starts are numbered from 1 upwards
  // The task's live cell, when it has claimed the entry (snapshots and metrics only).
  std::shared_ptr<typename LiveCell<T>::type> live;
};
template <>
struct Owned<OrderbookSnapshot> {
  OrderbookSnapshot value;
  uint64_t owner = 0;
};

// The entry's value as readers see it.
inline FeedSnapshot current(const Owned<FeedSnapshot>& e) { return e.live ? e.live->read() : e.value; }
inline FeedMetrics current(const Owned<FeedMetrics>& e) {
  FeedMetrics m = e.value;
  if (e.live) e.live->read_into(m);
  return m;
}
inline const OrderbookSnapshot& current(const Owned<OrderbookSnapshot>& e) { return e.value; }

// Folds the live cell, if any, back into the entry's value and cuts it off: the
// entry is read and written through the map again. Under the entry's write lock.
inline void take_over(Owned<FeedSnapshot>& e) {
  if (!e.live) return;
  e.value = e.live->read();
  e.live->cut();
  e.live.reset();
}
inline void take_over(Owned<FeedMetrics>& e) {
  if (!e.live) return;
  e.live->read_into(e.value);
  e.live->cut();
  e.live.reset();
}
inline void take_over(Owned<OrderbookSnapshot>&) {}

using SnapshotMap = ShardedMap<std::string, Owned<FeedSnapshot>>;
using MetricsMap = ShardedMap<std::string, Owned<FeedMetrics>>;
using BookMap = ShardedMap<std::string, Owned<OrderbookSnapshot>>;

// Puts `entry` under `key`, cutting off the live cell of the entry it replaces.
template <class T>
void replace_entry(ShardedMap<std::string, Owned<T>>& map, const std::string& key, Owned<T> entry) {
  if (auto old = map.insert(key, std::move(entry))) take_over(*old);
}

// A copy of the value under `key`, as readers see it.
template <class T>
std::optional<T> read_entry(const ShardedMap<std::string, Owned<T>>& map, const std::string& key) {
  const auto& s = map.shard_for(key);
  std::shared_lock lk(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) return std::nullopt;
  return current(it->second);
}

}  // namespace vt::feeds
