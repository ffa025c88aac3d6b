#include "feeds/task.h"

#include <cmath>
#include <mutex>

#include "net/url_guard.h"
#include "util/log.h"

namespace vt::feeds {

FeedTask::FeedTask(std::string name, uint64_t owner, std::shared_ptr<net::Runtime> runtime,
                   std::shared_ptr<SnapshotMap> snapshots, std::shared_ptr<MetricsMap> metrics,
                   std::shared_ptr<BookMap> books, std::shared_ptr<net::StopSignal> stop)
    : name_(std::move(name)),
      owner_(owner),
      runtime_(std::move(runtime)),
      snapshots_(std::move(snapshots)),
      metrics_(std::move(metrics)),
      books_(std::move(books)),
      stop_(std::move(stop)) {}

asio::awaitable<bool> FeedTask::wait(std::chrono::milliseconds period) {
  bool elapsed = co_await stop_->wait_for(period);
  co_return elapsed;
}

asio::awaitable<void> FeedTask::poll(std::chrono::milliseconds period, bool at_once,
                                     std::function<asio::awaitable<void>()> turn) {
  set_connected(true);
  if (at_once && !stopping()) co_await turn();
  // (No co_await inside a loop condition: g++ 12 miscompiles it.)
  for (;;) {
    bool elapsed = co_await wait(period);
    if (!elapsed) break;
    co_await turn();
  }
  set_connected(false);
}

// ---------------------------------------------------------------------------
// Writes. Every write through a map checks, under the entry's lock, that the entry
// belongs to this start of the feed; entries of a later start are left alone. An
// entry taken over from an earlier start loses that start's live cell first.

namespace {

// Puts `value` under `key` for the start `owner`, unless a later start owns the entry.
template <class T>
void replace_owned(ShardedMap<std::string, Owned<T>>& map, const std::string& key, T value, uint64_t owner) {
  auto& s = map.shard_for(key);
  std::unique_lock lk(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) {
    s.map.emplace(key, Owned<T>{std::move(value), owner});
  } else if (it->second.owner <= owner) {
    take_over(it->second);
    it->second.value = std::move(value);
    it->second.owner = owner;
  }
}

}  // namespace

void FeedTask::publish(const std::string& key, FeedSnapshot snapshot) {
  if (key == name_ && own_live()) {
    own_value_ = std::move(snapshot);
    own_snapshot_->write(own_value_);
    return;
  }
  if (key != name_) {
    replace_owned(*snapshots_, key, std::move(snapshot), owner_);
    return;
  }
  write_snapshot(key, &snapshot, [&](FeedSnapshot& s) { s = std::move(snapshot); });
}

void FeedTask::publish_instrument(const std::string& instrument, bool primary, FeedSnapshot snapshot) {
  publish(name_ + ":" + instrument, snapshot);
  if (primary) publish(std::move(snapshot));
}

std::optional<FeedSnapshot> FeedTask::write_snapshot(const std::string& key, FeedSnapshot* fresh,
                                                     const std::function<void(FeedSnapshot&)>& change) {
  SnapshotMap::Shard& s = snapshots_->shard_for(key);
  std::unique_lock lk(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) {
    if (fresh) {
      it = s.map.emplace(key, Owned<FeedSnapshot>{std::move(*fresh), owner_}).first;
    } else {
      it = s.map.emplace(key, Owned<FeedSnapshot>{FeedSnapshot{}, owner_}).first;
      change(it->second.value);
    }
  } else {
    if (it->second.owner > owner_) return std::nullopt;
    take_over(it->second);
    it->second.owner = owner_;
    // An instrument's entry that holds the start's zeros still (no value has written it)
    // takes its first value whole, as one made by it would.
    const FeedSnapshot& held = it->second.value;
    const bool zeros = held.timestamp == 0.0 && held.price == 0.0 && held.source.empty();
    if (fresh && key != name_ && zeros) it->second.value = std::move(*fresh);
    else change(it->second.value);
  }
  if (key == name_) {
    // Claimed: the following writes of this task go to the cell.
    own_value_ = it->second.value;
    own_snapshot_ = std::make_shared<LiveSnapshot>(own_value_);
    it->second.live = own_snapshot_;
  }
  return it->second.value;
}

void FeedTask::publish_book(OrderbookSnapshot book) {
  if (!books_) return;
  replace_owned(*books_, name_, std::move(book), owner_);
}

void FeedTask::update_metrics(const std::function<void(FeedMetrics&)>& change) {
  if (own_counts_ && own_counts_->cut_off()) own_counts_.reset();
  metrics_->update(name_, [&](Owned<FeedMetrics>& m) {
    if (m.owner != owner_) return;
    if (m.live && m.live != own_counts_) take_over(m);
    if (!m.live) {
      change(m.value);
      return;
    }
    // The counts live in this task's cell: the change sees them, and what it makes
    // of them goes back there.
    m.live->read_into(m.value);
    change(m.value);
    m.live->set(m.value.update_count, m.value.last_update_time);
  });
}

void FeedTask::set_connected(bool connected) {
  update_metrics([&](FeedMetrics& m) { m.is_connected = connected; });
}

void FeedTask::count_update_locked(double time) {
  if (own_counts_ && own_counts_->cut_off()) own_counts_.reset();
  metrics_->update(name_, [&](Owned<FeedMetrics>& m) {
    if (m.owner != owner_) return;
    take_over(m);  // a cell of another frame of this start (never this one's: it has none)
    m.value.update_count += 1;
    m.value.last_update_time = time;
    // Claimed: the following counts of this task go to the cell.
    own_counts_ = std::make_shared<LiveCounts>(m.value.update_count, m.value.last_update_time);
    m.live = own_counts_;
  });
}

bool FeedTask::count_error(std::string text) {
  // A stopped feed counts nothing more: the request that its stop cut short is no
  // failure of the source.
  if (stopping()) return false;
  update_metrics([&](FeedMetrics& m) {
    m.error_count += 1;
    m.last_error = std::move(text);
  });
  return true;
}

void FeedTask::count_reconnect() {
  update_metrics([](FeedMetrics& m) { m.reconnect_count += 1; });
}

// ---------------------------------------------------------------------------
// Helpers

std::unique_ptr<net::HttpClient> FeedTask::http_client(std::chrono::milliseconds timeout,
                                                        std::chrono::milliseconds connect_timeout,
                                                        std::string user_agent, size_t max_body,
                                                        bool guard_addresses) {
  net::HttpOptions o;
  o.max_body = max_body;
  o.guard_addresses = guard_addresses;
  o.timeout = timeout;
  o.connect_timeout = connect_timeout;
  o.follow_redirects = false;
  o.user_agent = std::move(user_agent);
  std::unique_ptr<net::HttpClient> client;
  try {
    client = std::make_unique<net::HttpClient>(runtime_, o);
  } catch (const std::exception&) {
    o.user_agent.clear();
    client = std::make_unique<net::HttpClient>(runtime_, o);
  }
  // A stop ends the request in flight at once instead of letting it run to its time-out.
  stop_->on_fire(client->stopper("the feed was stopped"));
  return client;
}

asio::awaitable<std::optional<net::HttpResult>> FeedTask::send_unless_stopped(net::HttpClient& client,
                                                                                net::HttpRequest request) {
  using Result = std::optional<net::HttpResult>;
  auto ex = co_await asio::this_coro::executor;
  // (The initiation is a named object and the signal an argument: g++ 12 mishandles
  // temporaries with non-trivial captures inside a co_await expression.)
  auto initiate = [&client, ex](auto handler, net::HttpRequest req, std::shared_ptr<net::StopSignal> stop) {
    using H = decltype(handler);
    // Whichever comes first, the answer or the stop, completes the wait; the
    // other finds it done and does nothing.
    struct Race {
      std::mutex mu;
      std::optional<H> handler;
      uint64_t stop_hook = 0;
    };
    auto race = std::make_shared<Race>();
    race->handler.emplace(std::move(handler));
    auto finish = [race, ex](Result r) {
      std::optional<H> h;
      {
        std::lock_guard<std::mutex> lk(race->mu);
        if (!race->handler) return;
        h.emplace(std::move(*race->handler));
        race->handler.reset();
      }
      auto hex = asio::get_associated_executor(*h, ex);
      asio::post(hex, [h = std::move(*h), r = std::move(r)]() mutable { h(std::move(r)); });
    };
    // The stop is listened for before the request goes out, so that the
    // listener can always be removed when the answer comes.
    uint64_t hook = stop->on_fire([finish] { finish(std::nullopt); });
    {
      std::lock_guard<std::mutex> lk(race->mu);
      race->stop_hook = hook;
      if (!race->handler) return;  // stopped already: nothing is sent
    }
    client.send_async(std::move(req), [race, stop, finish](net::HttpResult r) {
      uint64_t hook;
      {
        std::lock_guard<std::mutex> lk(race->mu);
        hook = race->stop_hook;
      }
      stop->remove_on_fire(hook);
      // The client's own stop hook aborts the transfer and may complete it before
      // this wait's hook runs: once the signal has fired, the request ended stopped.
      if (stop->fired())
        finish(std::nullopt);
      else
        finish(std::move(r));
    });
  };
  Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      initiate, asio::use_awaitable, std::move(request), stop_);
  co_return result;
}

bool FeedTask::check_url(const std::string& url, const char* log_target, const char* message) {
  if (auto refused = net::validate_feed_url(url)) {
    VT_WARN(log_target, message, log::kv("feed", name_), log::disp("error", refused->fmt()));
    return false;
  }
  return true;
}

asio::awaitable<void> run_to_end(std::string name, uint64_t owner, std::shared_ptr<MetricsMap> metrics,
                                 asio::awaitable<void> body, std::function<void()> on_end) {
  try {
    co_await std::move(body);
  } catch (const std::exception& e) {
    VT_ERROR("_vantrel::feeds", "feed task failed", log::kv("feed", name), log::kv("error", e.what()));
  } catch (...) {
    VT_ERROR("_vantrel::feeds", "feed task failed", log::kv("feed", name), log::kv("error", "unknown exception"));
  }
  metrics->update(name, [&](Owned<FeedMetrics>& m) {
    if (m.owner == owner) m.value.is_connected = false;
  });
  if (on_end) on_end();
}

std::chrono::milliseconds poll_period(double interval_secs, double fallback_secs, double minimum_secs) {
  double secs = (std::isfinite(interval_secs) && interval_secs > 0.0) ? std::max(interval_secs, minimum_secs)
                                                                     : fallback_secs;
  double ms = std::round(secs * 1000.0);
  if (ms < 1.0) ms = 1.0;
  // Beyond about 31 million years the period is as good as for ever.
  if (ms > 1e15) ms = 1e15;
  return std::chrono::milliseconds(int64_t(ms));
}

}  // namespace vt::feeds
