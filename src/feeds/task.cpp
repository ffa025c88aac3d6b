#include "feeds/task.h"

#include <cmath>

#include "feeds/url_guard.h"
#include "util/log.h"

namespace vt::feeds {

FeedTask::FeedTask(std::string name, uint64_t owner, std::shared_ptr<live::Runtime> runtime,
                   std::shared_ptr<SnapshotMap> snapshots, std::shared_ptr<MetricsMap> metrics,
                   std::shared_ptr<BookMap> books, std::shared_ptr<live::StopSignal> stop)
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
// Writes. Every write checks, under the entry's lock, that the entry belongs to
// this start of the feed; entries of a later start are left alone.

void FeedTask::publish(const std::string& key, FeedSnapshot snapshot) {
  SnapshotMap::Shard& s = snapshots_->shard_for(key);
  std::unique_lock lk(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) {
    s.map.emplace(key, Owned<FeedSnapshot>{std::move(snapshot), owner_});
  } else if (it->second.owner <= owner_) {
    it->second = Owned<FeedSnapshot>{std::move(snapshot), owner_};
  }
}

void FeedTask::update_snapshot(const std::string& key, const std::function<void(FeedSnapshot&)>& change) {
  SnapshotMap::Shard& s = snapshots_->shard_for(key);
  std::unique_lock lk(s.mu);
  auto it = s.map.find(key);
  if (it == s.map.end()) {
    it = s.map.emplace(key, Owned<FeedSnapshot>{FeedSnapshot{}, owner_}).first;
  } else if (it->second.owner > owner_) {
    return;
  }
  it->second.owner = owner_;
  change(it->second.value);
}

void FeedTask::publish_book(OrderbookSnapshot book) {
  if (!books_) return;
  BookMap::Shard& s = books_->shard_for(name_);
  std::unique_lock lk(s.mu);
  auto it = s.map.find(name_);
  if (it == s.map.end()) {
    s.map.emplace(name_, Owned<OrderbookSnapshot>{std::move(book), owner_});
  } else if (it->second.owner <= owner_) {
    it->second = Owned<OrderbookSnapshot>{std::move(book), owner_};
  }
}

void FeedTask::update_metrics(const std::function<void(FeedMetrics&)>& change) {
  metrics_->update(name_, [&](Owned<FeedMetrics>& m) {
    if (m.owner == owner_) change(m.value);
  });
}

void FeedTask::set_connected(bool connected) {
  update_metrics([&](FeedMetrics& m) { m.is_connected = connected; });
}

void FeedTask::count_update(double time) {
  update_metrics([&](FeedMetrics& m) {
    m.update_count += 1;
    m.last_update_time = time;
  });
}

void FeedTask::count_error(std::string text) {
  update_metrics([&](FeedMetrics& m) {
    m.error_count += 1;
    m.last_error = std::move(text);
  });
}

void FeedTask::count_reconnect() {
  update_metrics([](FeedMetrics& m) { m.reconnect_count += 1; });
}

// ---------------------------------------------------------------------------
// Helpers

std::unique_ptr<live::HttpClient> FeedTask::http_client(std::chrono::milliseconds timeout,
                                                        std::chrono::milliseconds connect_timeout,
                                                        std::string user_agent, size_t max_body) {
  live::HttpOptions o;
  o.max_body = max_body;
  o.timeout = timeout;
  o.connect_timeout = connect_timeout;
  o.follow_redirects = false;
  o.user_agent = std::move(user_agent);
  try {
    return std::make_unique<live::HttpClient>(runtime_, o);
  } catch (const std::exception&) {
    live::HttpOptions d;
    d.follow_redirects = false;
    d.max_body = max_body;
    return std::make_unique<live::HttpClient>(runtime_, d);
  }
}

bool FeedTask::check_url(const std::string& url, const char* log_target, const char* message) {
  if (auto refused = validate_feed_url(url)) {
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
