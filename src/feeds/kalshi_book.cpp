// The Kalshi book feed: polls the public order book of one market ticker every
// 2 s (longer after failures) and keeps the best prices and the whole book, both
// seen from the "yes" side. The answer is read by the shared reader of Kalshi books
// (net/kalshi_book.h), as the history fetcher and the collector read it.
#include <algorithm>

#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "net/kalshi_book.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::kalshi_book";
constexpr const char* kApiBase = "https://api.elections.kalshi.com/trade-api/v2";
constexpr uint64_t kBaseIntervalMs = 2000;
constexpr uint64_t kMaxIntervalMs = 30000;

bool ticker_ok(const std::string& ticker) {
  for (unsigned char c : ticker) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

asio::awaitable<void> run_kalshi_book_feed(FeedTask task, KalshiBook config) {
  if (!ticker_ok(config.ticker)) {
    VT_WARN(kTarget, "kalshi feed: invalid ticker characters, aborting", log::kv("ticker", config.ticker));
    co_return;
  }
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody);
  const std::string url = std::string(kApiBase) + "/markets/" + config.ticker + "/orderbook";
  const std::string source = "kalshi:" + config.ticker;
  uint64_t interval_ms = kBaseIntervalMs;
  VT_DEBUG(kTarget, "kalshi feed: starting orderbook poll", log::kv("ticker", config.ticker), log::kv("url", url));
  task.set_connected(true);

  auto back_off = [&] { interval_ms = std::min(interval_ms * 2, kMaxIntervalMs); };
  for (;;) {
    bool elapsed = co_await task.wait(std::chrono::milliseconds(interval_ms));
    if (!elapsed) break;
    net::HttpRequest req;
    req.url = url;
    net::HttpResult res = co_await net::async_send(*client, std::move(req));
    // (An answer too large to hold is an answer whose body cannot be read: below.)
    if (!res.ok() && res.error.kind != net::HttpError::Kind::TooLarge) {
      back_off();
      if (task.count_error(res.error.message))
        VT_WARN(kTarget, "kalshi feed: poll failed", log::kv("ticker", config.ticker),
                log::disp("error", res.error.message));
      continue;
    }
    if (res.ok() && res.response->status == 429) {
      back_off();
      // Counted before it is logged, and logged only where counted: a stop that cuts the
      // task off after the count leaves no logged error uncounted, and an answer that
      // comes after the stop is neither.
      if (task.count_error("rate limited (429)"))
        VT_WARN(kTarget, "kalshi feed: rate limited (429), backing off", log::kv("ticker", config.ticker),
                log::kv("next_interval_ms", interval_ms));
      continue;
    }
    if (res.ok() && !res.response->success()) {
      back_off();
      const std::string text = net::status_text(res.response->status);
      if (task.count_error("HTTP " + text))
        VT_WARN(kTarget, "kalshi feed: orderbook request failed", log::kv("ticker", config.ticker),
                log::disp("status", text));
      continue;
    }
    interval_ms = kBaseIntervalMs;
    // An answer that says nothing of the book is a failure of the poll: the values
    // shown before keep their time, so they grow old instead of passing for news.
    std::string error;
    std::optional<json> doc = answer_json(res, error);
    std::optional<net::KalshiBook> read;
    if (doc) read = net::read_kalshi_book(*doc, error);
    if (!read) {
      task.count_error(error);
      VT_WARN(kTarget, "kalshi feed: unreadable orderbook answer", log::kv("ticker", config.ticker),
              log::disp("error", error));
      continue;
    }
    for (std::size_t i = 0; i < read->non_finite; ++i)
      VT_WARN(kTarget, "kalshi feed: skipping orderbook level with NaN/Inf price or qty");

    // An emptied side reads 0 (no quote); an empty book is published as it is.
    OrderbookSnapshot book = read->yes_book();
    const double best_bid = book.bids.empty() ? 0.0 : book.bids.front().first;
    const double best_ask = book.asks.empty() ? 0.0 : book.asks.front().first;
    double price = 0.0;
    if (best_bid > 0.0 && best_ask > 0.0) price = (best_bid + best_ask) * 0.5;
    else if (best_bid > 0.0) price = best_bid;
    else price = best_ask;

    const double now = clock::now_secs();
    FeedSnapshot s;
    s.source = source;
    s.price = price;
    s.timestamp = now;
    s.bid = best_bid;
    s.ask = best_ask;
    task.publish(std::move(s));
    book.source = source;
    book.timestamp = now;
    task.publish_book(std::move(book));
    task.count_update(now);
  }
  task.set_connected(false);
}

}  // namespace vt::feeds
