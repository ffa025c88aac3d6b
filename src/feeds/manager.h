#pragma once
// The owner of an engine's market-data feeds: runs each named feed as one task on
// a runtime of its own (two worker threads) and keeps, per feed name, the latest
// snapshot, the health metrics and (for the order-book kinds) the L2 book, which
// the engine reads as copies. The manager never calls the engine and the tasks
// never call the manager: they share only the maps and the stop signals.
//
// Stopping: each task waits on its feed's stop signal, which stays fired once
// fired. stop_all fires every feed's signal; a start under a running name fires
// the earlier task's signal before replacing it, so no task is ever out of reach;
// and the runtime's shutdown fires them all. A task that ends leaves its feed
// disconnected.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "feeds/config.h"
#include "feeds/records.h"
#include "trading/orderbook.h"

namespace vt::feeds {

class FeedManager {
 public:
  // At most this many feed names.
  static constexpr size_t kMaxFeeds = 50;

  // Builds the feed runtime; throws RuntimeError "failed to create feed runtime: {}".
  FeedManager();
  // Stops every feed and shuts the runtime down.
  ~FeedManager();
  FeedManager(const FeedManager&) = delete;
  FeedManager& operator=(const FeedManager&) = delete;

  // Registers `name` with `config` and starts its task; a task still running under
  // that name is told to stop first. Throws the validation error of the feed limit
  // or of the URL guard; a refusal changes nothing.
  void start_feed(const std::string& name, FeedType config);
  // Tells the feed's task to stop and marks the feed disconnected; its records stay.
  void stop_feed(const std::string& name);
  // Tells every feed's task to stop.
  void stop_all();
  // Stops the feed and starts it again with its stored configuration; failures
  // are logged, not raised.
  void restart_feed(const std::string& name);

  // Readers: copies of one entry, or of every entry (shard by shard).
  std::optional<FeedSnapshot> snapshot(const std::string& name) const;
  std::unordered_map<std::string, FeedSnapshot> all_snapshots() const;
  std::optional<FeedMetrics> metrics(const std::string& name) const;
  std::unordered_map<std::string, FeedMetrics> all_metrics() const;
  std::optional<OrderbookSnapshot> book(const std::string& name) const;
  std::unordered_map<std::string, OrderbookSnapshot> all_books() const;
  // Whether the task started last for `name` is still alive.
  bool is_running(const std::string& name) const;
  // Seconds since the feed's snapshot was written; nothing before its first update.
  std::optional<double> age(const std::string& name) const;
  // The configuration `name` was last started with.
  std::optional<FeedType> stored_config(const std::string& name) const;

  // Test-only: writes `snapshot` under `name` as if a feed had published it (no
  // task, no metrics); a later start of that name replaces it.
  void put_snapshot(const std::string& name, const FeedSnapshot& snapshot);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::feeds
