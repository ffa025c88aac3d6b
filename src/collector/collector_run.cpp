// Starting and stopping the collector, and its three polling tasks: one order-book
// task and one trade task per market, one metadata task for all markets. Each task
// waits its pause or the stop signal, fetches, and writes under the store's lock;
// errors are logged and counted, and the task goes on with its next pass.
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "collector/collector.h"
#include "collector/fetch_async.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt {

namespace {

namespace asio = boost::asio;
namespace df = data_fetcher;
using log::kv;

constexpr const char* kTarget = "_vantrel::collector";
constexpr uint32_t kTradeFetchLimit = 100;

// What a task shares with the object. The runtime is held weakly: a task takes it
// only for the length of one fetch. `alive` is released last, after the task's
// hold on the stop signal, so that stop() knows when no task holds anything tied
// to the runtime.
struct TaskShare {
  std::shared_ptr<void> alive;
  std::shared_ptr<CollectorStore> store;
  std::shared_ptr<CollectorStats> stats;
  std::shared_ptr<net::StopSignal> stop;
  std::weak_ptr<net::Runtime> runtime;
};

std::chrono::milliseconds pause_of(double interval_secs) {
  return std::chrono::milliseconds(std::llround(Collector::pause_secs(interval_secs) * 1000.0));
}

// The store's lock for a task: a poisoned lock skips the write silently.
bool lock_for_task(std::optional<PoisonMutex<>::Guard>& guard, CollectorStore& store) {
  try {
    guard.emplace(store.mu);
    return true;
  } catch (const vt::RuntimeError&) {
    return false;
  }
}

// One fetch of a task: `fetch` is given the runtime, held for the length of the
// fetch only. The fetch's error text, empty when it succeeded; nothing when the
// task is to end: the runtime is gone, or the run was stopped meanwhile (a
// transfer aborted by stop is not an error of the venue).
template <class Fetch>
asio::awaitable<std::optional<std::string>> fetch_once(const TaskShare& share, Fetch fetch) {
  std::string error;
  {
    std::shared_ptr<net::Runtime> rt = share.runtime.lock();
    if (!rt) co_return std::nullopt;
    try {
      co_await fetch(rt);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (share.stop->fired()) co_return std::nullopt;
  co_return error;
}

asio::awaitable<void> orderbook_loop(std::string market, std::string exchange, double interval_secs,
                                     uint64_t max_levels, TaskShare share) {
  const auto pause = pause_of(interval_secs);
  const bool kalshi = exchange == "kalshi";
  for (;;) {
    if (!co_await share.stop->wait_for(pause)) co_return;
    OrderbookSnapshot book;
    std::optional<std::string> error =
        co_await fetch_once(share, [&](std::shared_ptr<net::Runtime> rt) -> asio::awaitable<void> {
          if (kalshi)
            book = co_await df::fetch_kalshi_orderbook(rt, market);
          else
            book = co_await df::fetch_polymarket_orderbook(rt, market);
        });
    if (!error) co_return;
    if (!error->empty()) {
      VT_WARN(kTarget, "orderbook fetch failed", kv("market", market), kv("error", *error));
      Collector::record_error(*share.stats, fmt::format("ob fetch {}: {}", market, *error));
      continue;
    }
    const BookRow row = Collector::book_row(book, max_levels);
    std::optional<PoisonMutex<>::Guard> guard;
    if (!lock_for_task(guard, *share.store)) continue;
    try {
      share.store->db->insert_orderbook_snapshot(market, exchange, row.bids_json, row.asks_json,
                                                 int64_t(row.bid_count), int64_t(row.ask_count), row.best_bid,
                                                 row.best_ask, row.mid_price, row.spread, book.timestamp);
      share.stats->ob_snapshots_total.fetch_add(1);
      VT_DEBUG(kTarget, "OB snapshot recorded", kv("market", market));
    } catch (const StoreError& e) {
      VT_WARN(kTarget, "failed to insert OB snapshot", kv("market", market), kv("error", e.what()));
      Collector::record_error(*share.stats, std::string("ob insert: ") + e.what());
    }
  }
}

asio::awaitable<void> trade_loop(std::string market, std::string exchange, double interval_secs, TaskShare share) {
  const auto pause = pause_of(interval_secs);
  const bool kalshi = exchange == "kalshi";
  for (;;) {
    if (!co_await share.stop->wait_for(pause)) co_return;
    if (kalshi) {
      VT_DEBUG(kTarget, "Kalshi trade collection not yet supported", kv("market", market));
      continue;
    }
    std::vector<HistoricalTrade> trades;
    std::optional<std::string> error =
        co_await fetch_once(share, [&](std::shared_ptr<net::Runtime> rt) -> asio::awaitable<void> {
          trades = co_await df::fetch_trade_history(rt, market, kTradeFetchLimit);
        });
    if (!error) co_return;
    if (!error->empty()) {
      VT_WARN(kTarget, "trade fetch failed", kv("market", market), kv("error", *error));
      Collector::record_error(*share.stats, fmt::format("trade fetch {}: {}", market, *error));
      continue;
    }
    uint64_t inserted = 0;
    {
      std::optional<PoisonMutex<>::Guard> guard;
      if (lock_for_task(guard, *share.store)) {
        for (const HistoricalTrade& t : trades) {
          try {
            // Rows the store already holds are not counted.
            if (share.store->db->insert_market_trade(Collector::trade_key(t), market, exchange, t.price, t.size,
                                                     t.side, t.timestamp))
              ++inserted;
          } catch (const StoreError& e) {
            VT_WARN(kTarget, "failed to insert trade", kv("error", e.what()));
            Collector::record_error(*share.stats, std::string("trade insert: ") + e.what());
          }
        }
      }
    }
    share.stats->trades_total.fetch_add(inserted);
    VT_DEBUG(kTarget, "trades recorded", kv("market", market), kv("count", inserted));
  }
}

// The metadata row of one id: from Kalshi's market record, or from the first market
// of the gamma listing asked for by the filter that fits the id.
asio::awaitable<MarketMetadata> fetch_metadata(std::shared_ptr<net::Runtime> rt, std::string market,
                                               std::string exchange) {
  if (exchange == "kalshi") {
    std::string value = co_await df::fetch_kalshi_market_json(rt, market);
    co_return Collector::metadata_row(value, false, market, exchange);
  }
  df::validate_identifier(market, "condition_id");
  auto client = df::build_http_client(rt);
  std::string body = co_await df::get_json(*client, df::gamma_market_url(market), " for gamma market");
  co_return Collector::metadata_row(body, true, market, exchange);
}

asio::awaitable<void> metadata_loop(std::vector<std::string> markets, std::string exchange, double interval_secs,
                                    TaskShare share) {
  const auto pause = pause_of(interval_secs);
  for (;;) {
    if (!co_await share.stop->wait_for(pause)) co_return;
    for (const std::string& market : markets) {
      MarketMetadata row;
      std::optional<std::string> error =
          co_await fetch_once(share, [&](std::shared_ptr<net::Runtime> rt) -> asio::awaitable<void> {
            row = co_await fetch_metadata(rt, market, exchange);
          });
      if (!error) co_return;
      if (!error->empty()) {
        VT_DEBUG(kTarget, "metadata fetch failed", kv("market", market), kv("error", *error));
        Collector::record_error(*share.stats, fmt::format("metadata {}: {}", market, *error));
        continue;
      }
      std::optional<PoisonMutex<>::Guard> guard;
      if (!lock_for_task(guard, *share.store)) continue;
      try {
        share.store->db->upsert_market_metadata(row);
        share.stats->metadata_updates_total.fetch_add(1);
      } catch (const StoreError& e) {
        VT_WARN(kTarget, "metadata upsert failed", kv("market", market), kv("error", e.what()));
        Collector::record_error(*share.stats, std::string("metadata upsert: ") + e.what());
      }
    }
  }
}

}  // namespace

struct Collector::TasksEnded {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  void wait() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return ended; });
  }
};

void Collector::start() {
  if (running_.load()) throw vt::RuntimeError("collector is already running");
  if (config_.market_ids.empty()) throw vt::ValueError("market_ids must not be empty");
  std::shared_ptr<net::Runtime> rt;
  std::shared_ptr<net::StopSignal> stop;
  try {
    rt = net::Runtime::create(2);
    stop = net::StopSignal::create(*rt);
  } catch (const std::exception& e) {
    throw vt::RuntimeError(std::string("runtime creation failed: ") + e.what());
  }
  start_time_ = clock::now_secs();
  running_.store(true);
  const std::string cfg = config_json();
  {
    // The row is written once per collector; a later start keeps the first one.
    std::optional<PoisonMutex<>::Guard> guard;
    if (lock_for_task(guard, *store_)) {
      try {
        store_->db->start_collector_run(run_id_, cfg);
      } catch (const StoreError&) {
      }
    }
  }
  auto ended = std::make_shared<TasksEnded>();
  std::shared_ptr<void> alive(new int(0), [ended](int* p) {
    delete p;
    std::lock_guard<std::mutex> lk(ended->mu);
    ended->ended = true;
    ended->cv.notify_all();
  });
  const TaskShare share{std::move(alive), store_, stats_, stop, rt};
  // Kept before any task exists, so that stop() (or release) can always end them.
  runtime_ = rt;
  stop_ = stop;
  tasks_ended_ = std::move(ended);
  // Each task takes the runtime's next loop, so the tasks spread over its workers.
  for (const std::string& market : config_.market_ids) {
    asio::co_spawn(net::io(*rt),
                   orderbook_loop(market, config_.exchange, config_.orderbook_interval_secs,
                                  config_.max_book_levels, share),
                   asio::detached);
    asio::co_spawn(net::io(*rt), trade_loop(market, config_.exchange, config_.trade_poll_interval_secs, share),
                   asio::detached);
  }
  asio::co_spawn(net::io(*rt), metadata_loop(config_.market_ids, config_.exchange, config_.metadata_interval_secs, share),
                 asio::detached);
  VT_INFO(kTarget, "collector started", kv("run_id", run_id_), kv("markets", uint64_t(config_.market_ids.size())));
}

void Collector::finish_run_row() {
  std::optional<PoisonMutex<>::Guard> guard;
  if (!lock_for_task(guard, *store_)) return;
  try {
    store_->db->end_collector_run(run_id_, int64_t(config_.market_ids.size()),
                                  int64_t(stats_->ob_snapshots_total.load()), int64_t(stats_->trades_total.load()));
  } catch (const StoreError&) {
  }
}

void Collector::stop() {
  if (!running_.load()) return;
  if (stop_) stop_->fire();
  running_.store(false);
  finish_run_row();
  // Shutting the runtime down aborts the transfers in flight; every task then ends
  // at its next step (a write under way completes first). Once they have, the stop
  // signal and the runtime can go, in that order.
  std::shared_ptr<net::Runtime> rt = std::move(runtime_);
  if (rt) rt->shutdown();
  if (tasks_ended_) tasks_ended_->wait();
  tasks_ended_.reset();
  stop_.reset();
  rt.reset();
  VT_INFO(kTarget, "collector stopped", kv("run_id", run_id_));
}

Collector::~Collector() {
  try {
    stop();
  } catch (...) {
    // Nothing may escape a destructor; the run row is best effort.
  }
}

}  // namespace vt
