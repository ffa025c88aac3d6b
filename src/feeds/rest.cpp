// The REST feed: polls one user-supplied URL and publishes the "price", "bid",
// "ask" and "volume" members of the JSON object it answers with.
#include <cmath>

#include <nlohmann/json.hpp>

#include "feeds/kinds.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds";
// Larger answers are skipped. The client stops reading a body one byte past the
// limit (its text can only be longer than its bytes), so that a source cannot make
// the feed hold an answer of any size.
constexpr size_t kMaxText = 10'000'000;
constexpr size_t kMaxBody = kMaxText + 1;

// A member that is a JSON number, as a float; anything else is absent.
std::optional<double> number_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

double finite_or_zero(std::optional<double> v) { return (v && std::isfinite(*v)) ? *v : 0.0; }

}  // namespace

asio::awaitable<void> run_rest_feed(FeedTask task, REST config) {
  if (!task.check_url(config.url, kTarget, "REST feed URL validation failed")) co_return;
  std::unique_ptr<live::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxBody);
  if (!(std::isfinite(config.interval_secs) && config.interval_secs > 0.0))
    VT_WARN(kTarget, "invalid REST feed interval, defaulting to 5s", log::kv("feed", task.name()),
            log::kv("interval", config.interval_secs));
  const auto period = poll_period(config.interval_secs, 5.0, 0.0);

  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    live::HttpRequest req;
    req.url = config.url;
    live::HttpResult res = co_await live::async_send(*client, std::move(req));
    if (!res.ok() && res.error.kind != live::HttpError::Kind::TooLarge) {
      VT_WARN(kTarget, "REST feed poll failed", log::kv("feed", task.name()), log::disp("error", res.error.message));
      task.count_error(res.error.message);
      co_return;
    }
    // The status is not examined: any answer with a price is taken.
    const std::string text = res.ok() ? res.response->text() : std::string();
    if (!res.ok() || text.size() > kMaxText) {
      VT_WARN(kTarget, "REST feed response exceeds 10MB limit, skipping", log::kv("feed", task.name()),
              log::kv("size", uint64_t(res.ok() ? text.size() : kMaxBody)));
      co_return;
    }
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      VT_WARN(kTarget, "REST feed: JSON parse failure", log::kv("feed", task.name()), log::disp("error", e.what()));
      task.count_error(e.what());
      co_return;
    }
    std::optional<double> price = number_member(doc, "price");
    if (!price) {
      VT_DEBUG(kTarget, "REST feed: JSON missing 'price' field", log::kv("feed", task.name()));
      co_return;
    }
    if (!(std::isfinite(*price) && *price > 0.0)) {
      VT_DEBUG(kTarget, "REST feed: skipping invalid price", log::kv("feed", task.name()),
               log::kv("price", *price));
      co_return;
    }
    FeedSnapshot s;
    s.source = task.name();
    s.price = *price;
    s.timestamp = clock::now_secs();
    s.bid = finite_or_zero(number_member(doc, "bid"));
    s.ask = finite_or_zero(number_member(doc, "ask"));
    s.volume_24h = finite_or_zero(number_member(doc, "volume"));
    const double time = s.timestamp;
    task.publish(std::move(s));
    task.count_update(time);
  });
}

}  // namespace vt::feeds
