#pragma once
// What every feed task is given, and the few things all of them do: wait for the
// next poll or the stop, write the feed's snapshot, book and metrics, build an
// HTTP client, check a user-supplied URL. Included only by the feed .cpp files
// (it pulls in Boost.Asio through runtime_asio.h).
//
// A kind is one coroutine taking the frame and its configuration:
//
//   asio::awaitable<void> run_manifold_feed(FeedTask task, Manifold config) {
//     auto client = task.http_client(10s, 5s);
//     co_await task.poll(poll_period(config.interval_secs, 5.0, 1.0), false,
//                        [&]() -> asio::awaitable<void> { ... one request ... });
//   }
//
// declared in feeds/kinds.h and named in the dispatch of manager.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/http.h"
#include "net/runtime_asio.h"
#include "feeds/maps.h"

namespace vt::feeds {

namespace asio = boost::asio;

class FeedTask {
 public:
  FeedTask(std::string name, uint64_t owner, std::shared_ptr<net::Runtime> runtime,
           std::shared_ptr<SnapshotMap> snapshots, std::shared_ptr<MetricsMap> metrics,
           std::shared_ptr<BookMap> books, std::shared_ptr<net::StopSignal> stop);
  // One frame per start, used by its task alone: the feed's own snapshot and counts
  // are written through it without the maps' locks (maps.h), which takes one writer.
  FeedTask(FeedTask&&) = default;
  FeedTask& operator=(FeedTask&&) = default;
  FeedTask(const FeedTask&) = delete;
  FeedTask& operator=(const FeedTask&) = delete;

  const std::string& name() const { return name_; }
  net::Runtime& runtime() { return *runtime_; }
  const std::shared_ptr<net::Runtime>& runtime_handle() const { return runtime_; }
  net::StopSignal& stop_signal() { return *stop_; }
  // The stop signal to hand to the WebSocket client (WsOptions::stop), so that a
  // stop also ends a pending connect or read.
  const std::shared_ptr<net::StopSignal>& stop_handle() const { return stop_; }

  // --- waiting ---------------------------------------------------------------
  // Waits `period`: true when it passed, false when the feed has been told to stop
  // (by its own stop, by a stop of every feed, or by the runtime shutting down).
  asio::awaitable<bool> wait(std::chrono::milliseconds period);
  bool stopping() const { return stop_->fired(); }

  // The polling loop of the polled kinds: marks the feed connected, then runs
  // `turn` once per `period` (the first after one period, or at once when
  // `at_once`) until the feed is told to stop, and marks it disconnected.
  asio::awaitable<void> poll(std::chrono::milliseconds period, bool at_once,
                             std::function<asio::awaitable<void>()> turn);

  // --- snapshots -------------------------------------------------------------
  // The snapshot under the feed name is claimed by the first write of this start
  // that may write it, and from then on written without the map's lock (until a
  // later start, or a test's put_snapshot, replaces the entry).
  //
  // Replaces the snapshot under the feed name (or under `key`, e.g. "name:BTC-USD").
  void publish(FeedSnapshot snapshot) { publish(name_, std::move(snapshot)); }
  void publish(const std::string& key, FeedSnapshot snapshot);
  // Changes the snapshot under `key` in place, starting from a default record
  // when there is none yet.
  template <class F>
  void update_snapshot(const std::string& key, F&& change) {
    if (key == name_ && own_live()) {
      change(own_value_);
      own_snapshot_->write(own_value_);
      return;
    }
    write_snapshot(key, nullptr, change);
  }
  // Changes the snapshot under `key` in place; when there is none yet (or, for an
  // instrument's entry, only the start's zeros: no value has stamped it), puts `fresh`
  // there whole instead.
  template <class F>
  void upsert_snapshot(const std::string& key, FeedSnapshot fresh, F&& change) {
    if (key == name_ && own_live()) {
      change(own_value_);
      own_snapshot_->write(own_value_);
      return;
    }
    write_snapshot(key, &fresh, change);
  }
  // The kinds of several instruments keep one entry per instrument under
  // "name:instrument", and under the feed name a copy of the entry of one of them,
  // the feed's primary instrument (the first one configured), so that the feed's own
  // entry always shows one instrument whole, never the values of two mixed.
  //
  // Replaces the entry of `instrument`, and the feed's own when it is the primary one.
  void publish_instrument(const std::string& instrument, bool primary, FeedSnapshot snapshot);
  // Changes the entry of `instrument` in place as upsert_snapshot does, then copies
  // the result under the feed name when it is the primary one.
  template <class F>
  void upsert_instrument(const std::string& instrument, bool primary, FeedSnapshot fresh, F&& change) {
    std::optional<FeedSnapshot> written = write_snapshot(name_ + ":" + instrument, &fresh, change);
    if (primary && written) publish(std::move(*written));
  }
  // Replaces the feed's L2 book (the order-book kinds only).
  void publish_book(OrderbookSnapshot book);

  // --- metrics ---------------------------------------------------------------
  // Each change is skipped when the feed's metrics entry is missing.
  void update_metrics(const std::function<void(FeedMetrics&)>& change);
  void set_connected(bool connected);
  // A good update: one more update_count, last_update_time = `time`. The counts
  // are claimed by the first one, and then written without the map's lock.
  void count_update(double time) {
    if (own_counts_ && !own_counts_->cut_off()) own_counts_->add_update(time);
    else count_update_locked(time);
  }
  // A counted failure: one more error_count, last_error = `text` (none once the
  // feed is told to stop: then false, and the failure is not one to log either).
  bool count_error(std::string text);
  void count_reconnect();

  // --- helpers ---------------------------------------------------------------
  // An HTTP client with the two time-outs (and a user agent, and a cap on the
  // body: 0 for the client's default). When that one cannot be built (a user agent
  // that no header may carry), one without the user agent, still with the
  // time-outs and the cap. Redirects are not followed. With `guard_addresses` (the
  // kinds that poll a user-supplied URL) every address it connects to passes the
  // URL guard's ranges first (net::HttpOptions::guard_addresses). The feed's stop
  // ends the client's request in flight at once (a Shutdown error) and every later one.
  std::unique_ptr<net::HttpClient> http_client(std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds connect_timeout,
                                                std::string user_agent = "", size_t max_body = 0,
                                                bool guard_addresses = false);
  // Sends `request` while listening for the feed's stop: the result, or nothing
  // when the feed was told to stop first (a client of http_client() then aborts the
  // transfer; another is left to end on its own, its result dropped). `client` must
  // outlive the transfer's start.
  asio::awaitable<std::optional<net::HttpResult>> send_unless_stopped(net::HttpClient& client,
                                                                       net::HttpRequest request);
  // Runs the URL guard on a user-supplied URL; on refusal logs WARN `message`
  // (target `log_target`, fields `feed` and `error`) and returns false.
  bool check_url(const std::string& url, const char* log_target, const char* message);

 private:
  std::string name_;
  uint64_t owner_;
  std::shared_ptr<net::Runtime> runtime_;
  std::shared_ptr<SnapshotMap> snapshots_;
  std::shared_ptr<MetricsMap> metrics_;
  std::shared_ptr<BookMap> books_;  // null for the kinds without a book
  std::shared_ptr<net::StopSignal> stop_;

  // The claimed snapshot of the feed name, and what this task last wrote to it.
  std::shared_ptr<LiveSnapshot> own_snapshot_;
  FeedSnapshot own_value_;
  std::shared_ptr<LiveCounts> own_counts_;

  bool own_live() {
    if (!own_snapshot_) return false;
    if (!own_snapshot_->cut_off()) return true;
    own_snapshot_.reset();
    return false;
  }
  // Through the map: `fresh` (when given) is inserted whole where no entry is yet,
  // otherwise `change` runs on the entry (a default record when there is none). The
  // value written; nothing when the entry belongs to a later start of the feed.
  std::optional<FeedSnapshot> write_snapshot(const std::string& key, FeedSnapshot* fresh,
                                             const std::function<void(FeedSnapshot&)>& change);
  void count_update_locked(double time);
};

// Runs a feed task's body on behalf of the manager. However the body ends (it
// returns, or it throws, which is logged), the feed is left disconnected unless
// its name has been started again meanwhile; then `on_end` runs.
asio::awaitable<void> run_to_end(std::string name, uint64_t owner, std::shared_ptr<MetricsMap> metrics,
                                 asio::awaitable<void> body, std::function<void()> on_end);

// The poll period of `interval_secs`: `fallback_secs` when it is not a finite
// number above 0, otherwise at least `minimum_secs` (0 for no minimum). Never
// shorter than one millisecond.
std::chrono::milliseconds poll_period(double interval_secs, double fallback_secs, double minimum_secs);

// The reconnection delay of the streaming kinds: 1000 ms at first, doubled after
// each wait up to `cap`, back to 1000 ms after a good connection.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds cap) : cap_(cap) {}
  std::chrono::milliseconds current() const { return delay_; }
  // The delay to wait now; the next one is twice as long (up to the cap).
  std::chrono::milliseconds next() {
    auto d = delay_;
    delay_ = std::min(delay_ * 2, cap_);
    return d;
  }
  void reset() { delay_ = std::chrono::milliseconds(1000); }

 private:
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds delay_{1000};
};

}  // namespace vt::feeds
