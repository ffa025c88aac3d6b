#include "feeds/manager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "feeds/kinds.h"
#include "net/url_guard.h"
#include "trading/engine_error.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds";

// The task of each kind. A kind without an entry here is refused at start.
// Every kind has its task: a kind without one does not compile.
struct TaskFor {
  FeedTask task;
  using Body = asio::awaitable<void>;

  Body operator()(REST&& c) { return run_rest_feed(std::move(task), std::move(c)); }
  Body operator()(RESTJsonPath&& c) { return run_rest_json_path_feed(std::move(task), std::move(c)); }
  Body operator()(KalshiBook&& c) { return run_kalshi_book_feed(std::move(task), std::move(c)); }
  Body operator()(PredictIt&& c) { return run_predictit_feed(std::move(task), std::move(c)); }
  Body operator()(Manifold&& c) { return run_manifold_feed(std::move(task), std::move(c)); }
  Body operator()(ESPN&& c) { return run_espn_feed(std::move(task), std::move(c)); }
  Body operator()(NWS&& c) { return run_nws_feed(std::move(task), std::move(c)); }
  Body operator()(Chainlink&& c) { return run_chainlink_feed(std::move(task), std::move(c)); }
  Body operator()(Mempool&& c) { return run_mempool_feed(std::move(task), std::move(c)); }
  Body operator()(Robinhood&& c) { return run_robinhood_feed(std::move(task), std::move(c)); }
  Body operator()(IBKR&& c) { return run_ibkr_feed(std::move(task), std::move(c)); }
  Body operator()(Calendar&& c) { return run_calendar_feed(std::move(task), std::move(c)); }
  Body operator()(Treasury&& c) { return run_treasury_feed(std::move(task), std::move(c)); }
  Body operator()(BinanceWS&& c) { return run_binance_feed(std::move(task), std::move(c)); }
  Body operator()(Coinbase&& c) { return run_coinbase_feed(std::move(task), std::move(c)); }
  Body operator()(Alpaca&& c) { return run_alpaca_feed(std::move(task), std::move(c)); }
  Body operator()(PolymarketBook&& c) { return run_polymarket_book_feed(std::move(task), std::move(c)); }
};

bool has_book(const FeedType& config) {
  return std::holds_alternative<PolymarketBook>(config) || std::holds_alternative<KalshiBook>(config);
}

// Whether a task has ended.
struct TaskState {
  std::atomic<bool> done{false};
};

// The count of tasks still alive, so that the manager can let them end before it
// releases the runtime.
struct LiveTasks {
  std::mutex mu;
  std::condition_variable cv;
  size_t count = 0;
};

}  // namespace

struct FeedManager::Impl {
  std::shared_ptr<net::Runtime> runtime;
  std::shared_ptr<SnapshotMap> snapshots = std::make_shared<SnapshotMap>();
  std::shared_ptr<BookMap> books = std::make_shared<BookMap>();
  std::shared_ptr<MetricsMap> metrics = std::make_shared<MetricsMap>();
  ShardedMap<std::string, std::shared_ptr<net::StopSignal>> stop_signals;
  mutable std::mutex handles_mu;
  std::unordered_map<std::string, std::shared_ptr<TaskState>> handles;
  mutable std::mutex config_mu;
  std::unordered_map<std::string, FeedType> configs;
  std::atomic<uint64_t> next_owner{1};
  std::shared_ptr<LiveTasks> live = std::make_shared<LiveTasks>();
};

FeedManager::FeedManager() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->runtime = net::Runtime::create(2);
  } catch (const std::exception& e) {
    throw RuntimeError(std::string("failed to create feed runtime: ") + e.what());
  }
}

FeedManager::~FeedManager() {
  stop_all();
  impl_->runtime->shutdown();
  {
    // Every task ends at its next wait; a request in flight is aborted by the shutdown.
    std::unique_lock<std::mutex> lk(impl_->live->mu);
    if (!impl_->live->cv.wait_for(lk, std::chrono::seconds(10), [&] { return impl_->live->count == 0; }))
      VT_WARN(kTarget, "feed tasks still running at shutdown", log::kv("count", uint64_t(impl_->live->count)));
  }
  impl_->stop_signals.remove_if([](const std::string&, const std::shared_ptr<net::StopSignal>&) { return true; });
  {
    std::lock_guard<std::mutex> lk(impl_->handles_mu);
    impl_->handles.clear();
  }
  impl_->runtime.reset();
}

void FeedManager::start_feed(const std::string& name, FeedType config) {
  Impl& m = *impl_;
  {
    // A new name counts against the limit; a name already registered (a restart,
    // or a start over a running feed) does not add a feed.
    std::lock_guard<std::mutex> lk(m.config_mu);
    if (m.configs.size() >= kMaxFeeds && m.configs.count(name) == 0)
      throw EngineError::validation("Maximum feed count (" + std::to_string(kMaxFeeds) + ") reached");
  }
  if (const std::string* url = guarded_url(config)) {
    if (auto refused = net::validate_feed_url(*url)) throw *refused;
  }

  const uint64_t owner = m.next_owner.fetch_add(1);
  auto stop = net::StopSignal::create(*m.runtime);
  FeedType stored = config;
  const std::string config_text = format_feed_type_redacted(config);
  FeedTask task(name, owner, m.runtime, m.snapshots, m.metrics, has_book(config) ? m.books : nullptr, stop);
  asio::awaitable<void> body = std::visit(TaskFor{std::move(task)}, std::move(config));

  // A task still running under this name is told to stop: only one task writes a name's entries.
  if (auto old = m.stop_signals.insert(name, stop)) (*old)->fire();
  replace_entry(*m.snapshots, name, Owned<FeedSnapshot>{FeedSnapshot{}, owner});
  // A feed of several instruments keeps one entry per instrument beside its own: each is
  // there with zeros from the start too.
  for (const std::string& instrument : instrument_names(stored))
    replace_entry(*m.snapshots, name + ":" + instrument, Owned<FeedSnapshot>{FeedSnapshot{}, owner});
  replace_entry(*m.metrics, name, Owned<FeedMetrics>{FeedMetrics{}, owner});
  {
    std::lock_guard<std::mutex> lk(m.config_mu);
    m.configs.insert_or_assign(name, std::move(stored));
  }
  VT_DEBUG(kTarget, "starting feed", log::kv("feed", name), log::disp("config", config_text));

  auto state = std::make_shared<TaskState>();
  {
    std::lock_guard<std::mutex> lk(m.live->mu);
    ++m.live->count;
  }
  auto on_end = [state, tasks = m.live] {
    state->done.store(true);
    {
      std::lock_guard<std::mutex> lk(tasks->mu);
      --tasks->count;
    }
    tasks->cv.notify_all();
  };
  // Each task runs on one of the runtime's loops (the next in turn), one thread from
  // start to end; its WebSocket connection and HTTP clients take the same loop, so
  // a stream's reads complete where the task runs, without a hop per message.
  asio::co_spawn(net::io(*m.runtime),
                 run_to_end(name, owner, m.metrics, std::move(body), std::move(on_end)), asio::detached);
  std::lock_guard<std::mutex> lk(m.handles_mu);
  m.handles[name] = std::move(state);
}

void FeedManager::stop_feed(const std::string& name) {
  if (auto stop = impl_->stop_signals.get(name)) (*stop)->fire();
  impl_->metrics->update(name, [](Owned<FeedMetrics>& m) { m.value.is_connected = false; });
}

void FeedManager::stop_all() {
  impl_->stop_signals.for_each([](const std::string&, const std::shared_ptr<net::StopSignal>& s) { s->fire(); });
}

void FeedManager::restart_feed(const std::string& name) {
  stop_feed(name);
  std::optional<FeedType> config = stored_config(name);
  if (!config) {
    VT_WARN(kTarget, "cannot restart: no config available", log::kv("feed", name));
    return;
  }
  try {
    start_feed(name, std::move(*config));
  } catch (const EngineError& e) {
    VT_WARN(kTarget, "failed to restart feed", log::kv("feed", name), log::disp("error", e.fmt()));
  }
}

// ---------------------------------------------------------------------------
// Readers

namespace {
template <class T, class Map>
std::optional<T> copy_one(const Map& map, const std::string& name) {
  return read_entry(map, name);
}
template <class T, class Map>
std::unordered_map<std::string, T> copy_all(const Map& map) {
  std::unordered_map<std::string, T> out;
  map.for_each([&](const std::string& k, const Owned<T>& v) { out.emplace(k, current(v)); });
  return out;
}
}  // namespace

std::optional<FeedSnapshot> FeedManager::snapshot(const std::string& name) const {
  return copy_one<FeedSnapshot>(*impl_->snapshots, name);
}
std::unordered_map<std::string, FeedSnapshot> FeedManager::all_snapshots() const {
  return copy_all<FeedSnapshot>(*impl_->snapshots);
}
std::optional<FeedMetrics> FeedManager::metrics(const std::string& name) const {
  return copy_one<FeedMetrics>(*impl_->metrics, name);
}
std::unordered_map<std::string, FeedMetrics> FeedManager::all_metrics() const {
  return copy_all<FeedMetrics>(*impl_->metrics);
}
std::optional<OrderbookSnapshot> FeedManager::book(const std::string& name) const {
  return copy_one<OrderbookSnapshot>(*impl_->books, name);
}
std::unordered_map<std::string, OrderbookSnapshot> FeedManager::all_books() const {
  return copy_all<OrderbookSnapshot>(*impl_->books);
}

bool FeedManager::is_running(const std::string& name) const {
  std::lock_guard<std::mutex> lk(impl_->handles_mu);
  auto it = impl_->handles.find(name);
  return it != impl_->handles.end() && !it->second->done.load();
}

std::optional<double> FeedManager::age(const std::string& name) const {
  std::optional<FeedSnapshot> s = snapshot(name);
  if (!s || s->timestamp <= 0.0) return std::nullopt;  // a NaN time passes and gives NaN
  return clock::now_secs() - s->timestamp;
}

std::optional<FeedType> FeedManager::stored_config(const std::string& name) const {
  std::lock_guard<std::mutex> lk(impl_->config_mu);
  auto it = impl_->configs.find(name);
  if (it == impl_->configs.end()) return std::nullopt;
  return it->second;
}

void FeedManager::put_snapshot(const std::string& name, const FeedSnapshot& snapshot) {
  // Owner 0 is no start of this manager (starts count from 1).
  replace_entry(*impl_->snapshots, name, Owned<FeedSnapshot>{snapshot, 0});
}

}  // namespace vt::feeds
