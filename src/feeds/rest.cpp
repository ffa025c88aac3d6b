// The REST feed: polls one user-supplied URL and publishes the "price", "bid",
// "ask" and "volume" members of the JSON object it answers with.
#include <cmath>

#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds";

// The status is not examined: any answer with a price is taken.
const RestTexts kTexts{kTarget, "REST feed poll failed", nullptr, "REST feed response exceeds 10MB limit, skipping",
                       "REST feed: JSON parse failure"};

}  // namespace

asio::awaitable<void> run_rest_feed(FeedTask task, REST config) {
  // A refused URL ends the task here, before a client is made or a poll is started.
  if (!task.check_url(config.url, kTarget, "REST feed URL validation failed")) co_return;
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxRestBody, true);
  // Zero, negative, NaN and infinite intervals only cause a warning here; poll_period is given the
  // same value, with 5.0 beside it.
  if (!(std::isfinite(config.interval_secs) && config.interval_secs > 0.0))
    VT_WARN(kTarget, "invalid REST feed interval, defaulting to 5s", log::kv("feed", task.name()),
            log::kv("interval", config.interval_secs));
  const auto period = poll_period(config.interval_secs, 5.0, 0.0);

  // The lambda refers to locals of this coroutine, which stay alive because poll is awaited here.
  // A co_return inside it ends one round, not the feed.
  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    std::optional<json> doc = co_await get_rest_json(task, *client, config.url, kTexts);
    if (!doc) co_return;
    std::optional<double> price = json_number(member(*doc, "price"));
    if (!price) {
      VT_DEBUG(kTarget, "REST feed: JSON missing 'price' field", log::kv("feed", task.name()));
      co_return;
    }
    // A price of 0 or -1.5 publishes nothing in this round, and no error is counted here.
    if (!(std::isfinite(*price) && *price > 0.0)) {
      VT_DEBUG(kTarget, "REST feed: skipping invalid price", log::kv("feed", task.name()),
               log::kv("price", *price));
      co_return;
    }
    FeedSnapshot s;
    s.source = task.name();
    s.price = *price;
    s.timestamp = clock::now_secs();
    // Only the price is required: {"price": 0.42} is published with bid, ask and volume at 0.0.
    s.bid = finite_or_zero(json_number(member(*doc, "bid")));
    s.ask = finite_or_zero(json_number(member(*doc, "ask")));
    s.volume_24h = finite_or_zero(json_number(member(*doc, "volume")));
    // Taken before the move below, so that the counter gets the snapshot's own time.
    const double time = s.timestamp;
    task.publish(std::move(s));
    task.count_update(time);
  });
}

}  // namespace vt::feeds
