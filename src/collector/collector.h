#pragma once
// The market-data collector: polls the order books, trades and metadata of chosen
// Kalshi or Polymarket markets on a runtime of its own and records them in its own
// SQLite store, with one row per collector in `collector_runs`. Callers may also
// write rows themselves (record_orderbook, record_trades) and read them back as
// JSON text.
//
// Threads and locks: the polling tasks run on the runtime's two workers and share
// with the object only the store (behind one mutex), the counters and the stop
// signal. The store's mutex is always taken before the last-error mutex. A task
// never holds the store's mutex across a network wait.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/data_fetcher.h"
#include "store/db.h"
#include "util/poison_lock.h"

namespace vt::net {
class Runtime;
class StopSignal;
}  // namespace vt::net

namespace vt {

struct CollectorConfig {
  std::vector<std::string> market_ids;
  std::string exchange = "polymarket";  // exactly "kalshi" selects Kalshi
  double orderbook_interval_secs = 5.0;
  double trade_poll_interval_secs = 10.0;
  double metadata_interval_secs = 300.0;
  uint64_t max_book_levels = 0;  // levels kept per side; 0 keeps all
  std::string db_path = "collector.db";

  // "CollectorConfig(markets=2, exchange='polymarket', ob_interval=5.0s)"
  std::string repr() const;
};

struct CollectorStatus {
  bool is_running = false;
  double uptime_secs = 0.0;
  uint64_t ob_snapshots_total = 0;
  uint64_t trades_total = 0;
  uint64_t metadata_updates_total = 0;
  uint64_t errors_total = 0;
  std::string last_error;
  uint64_t markets_active = 0;
  uint64_t db_size_bytes = 0;

  // "CollectorStatus(running=false, uptime=0s, obs=0, trades=0, errors=0)"
  std::string repr() const;
};

// Counters shared by the object and its tasks; never reset.
struct CollectorStats {
  PoisonMutex<> last_error_mu;
  std::string last_error;
  std::atomic<uint64_t> ob_snapshots_total{0};
  std::atomic<uint64_t> trades_total{0};
  std::atomic<uint64_t> metadata_updates_total{0};
  std::atomic<uint64_t> errors_total{0};
};

// The collector's store and the mutex that serialises every statement on it.
struct CollectorStore {
  explicit CollectorStore(std::unique_ptr<Database> d) : db(std::move(d)) {}
  PoisonMutex<> mu;
  std::unique_ptr<Database> db;
};

// One order-book row as the collector stores it.
struct BookRow {
  std::string bids_json, asks_json;  // [[price,size],...] of the retained levels
  uint64_t bid_count = 0, ask_count = 0;
  double best_bid = 0.0, best_ask = 0.0, mid_price = 0.0, spread = 0.0;
};

class Collector {
 public:
  // Opens the store at config.db_path; throws RuntimeError "failed to open
  // database: {}".
  explicit Collector(CollectorConfig config);
  // A collector released while running is stopped first, so its run row is
  // finalised; the runtime's threads have ended when this returns.
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  void start();
  void stop();
  CollectorStatus status() const;
  // Deletes snapshots and trades recorded more than max_age_secs ago; the number of
  // rows deleted. Throws RuntimeError when a delete fails.
  uint64_t purge(double max_age_secs);

  void record_orderbook(const std::string& market_id, const std::string& exchange, const std::string& bids_json,
                        const std::string& asks_json, double best_bid, double best_ask, double mid_price,
                        double spread, double timestamp);
  // Inserts the trades of a JSON array; returns the number of new rows.
  uint64_t record_trades(const std::string& trades_json, const std::string& market_id, const std::string& exchange);
  std::string query_trades(const std::string& market_id, double start_ts, double end_ts, uint32_t limit);
  std::string query_orderbooks(const std::string& market_id, double start_ts, double end_ts, uint32_t limit);
  std::optional<std::string> query_metadata(const std::string& market_id);

  const CollectorConfig& config() const { return config_; }
  const std::string& run_id() const { return run_id_; }
  bool running() const { return running_.load(); }
  // The run row's configuration text: market_ids, exchange and the three
  // intervals as given (null when not finite).
  std::string config_json() const;

  // Counts an error and keeps its text as the last error.
  static void record_error(CollectorStats& stats, const std::string& message);
  // The snapshot write behind record_orderbook: level counts from the JSON texts,
  // everything else stored as given.
  static void insert_orderbook_snapshot(CollectorStore& store, CollectorStats& stats, const std::string& market_id,
                                        const std::string& exchange, const std::string& bids_json,
                                        const std::string& asks_json, double best_bid, double best_ask,
                                        double mid_price, double spread, double timestamp);

  // The pause of a polling task: a finite positive interval, at least one second
  // and at most kMaxPauseSecs; anything else five seconds.
  static constexpr double kMaxPauseSecs = 1e9;
  static double pause_secs(double interval_secs);
  // The row of a fetched book: the first max_levels levels of each side (all for 0),
  // best prices, mid and spread.
  static BookRow book_row(const OrderbookSnapshot& book, uint64_t max_levels);
  // The metadata row of a market from the venue's answer: Kalshi's market record,
  // or a gamma answer whose first market is used when it is a non-empty array. An
  // answer without a market (an empty listing) gives the row of the id with every
  // other column empty. Throws "JSON parse failed: {}".
  static MarketMetadata metadata_row(std::string_view answer, bool gamma, const std::string& market_id,
                                     const std::string& exchange);
  // The key of a trade fetched from the venue: its own id when it has one, else
  // "{ts:.0}_{price:.4}_{size:.1}".
  static std::string trade_key(const HistoricalTrade& trade);

  // Test-only: the store and the counters as the tasks see them.
  CollectorStore& store_for_test() { return *store_; }
  CollectorStats& stats_for_test() { return *stats_; }

 private:
  void finish_run_row();

  CollectorConfig config_;
  std::string run_id_;
  std::shared_ptr<CollectorStore> store_;
  std::shared_ptr<CollectorStats> stats_;
  std::atomic<bool> running_{false};
  double start_time_ = 0.0;
  std::shared_ptr<net::Runtime> runtime_;
  std::shared_ptr<net::StopSignal> stop_;
  // Set once every task of the current run has ended and let go of what it shared.
  struct TasksEnded;
  std::shared_ptr<TasksEnded> tasks_ended_;
};

}  // namespace vt
