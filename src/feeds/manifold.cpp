// The Manifold feed: polls one market, named by its slug, and keeps its
// probability as the price and its volume.
#include <cmath>

#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

// A slug that passes the character check is built into one request URL and one source label, both
// fixed before polling starts. Each poll sends a request, turns the result into text and then
// JSON, and ends early at the first step that yields nothing usable. A snapshot is therefore
// published only from a reply holding a probability from 0 to 1.
constexpr const char* kTarget = "_vantrel::feeds::manifold";
constexpr const char* kSlugUrl = "https://api.manifold.markets/v0/slug";

// The status of an HTTP error is shown as its bare number.
const AnswerTexts kTexts{kTarget, "Manifold request failed", "Manifold HTTP error", "Manifold body read failed",
                         false};

// The slug goes into the URL path unescaped, so "/", "?" and "%" have to be refused here:
// "rain-2030" passes, "a/b" does not.
bool slug_ok(const std::string& slug) {
  if (slug.empty()) return false;
  for (unsigned char c : slug)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

asio::awaitable<void> run_manifold_feed(FeedTask task, Manifold config) {
  if (!slug_ok(config.slug)) {
    VT_WARN(kTarget, "Manifold feed: invalid slug, must match [a-z0-9-]", log::kv("feed", task.name()),
            log::kv("slug", config.slug));
    co_return;
  }
  const std::string url = std::string(kSlugUrl) + "/" + config.slug;
  const std::string source = "manifold:" + config.slug;
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody);
  const auto period = poll_period(config.interval_secs, 5.0, 1.0);

  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    net::HttpRequest req;
    req.url = url;
    net::HttpResult res = co_await net::async_send(*client, std::move(req));
    std::optional<std::string> text = answer_text(task, res, kTexts);
    if (!text) co_return;
    std::optional<json> doc = parse_json(*text);
    // NAN stands for a missing probability and fails the check below, whereas a default of 0 would
    // pass as a real price.
    const double probability = doc ? number_member(*doc, "probability", NAN) : NAN;
    if (!(std::isfinite(probability) && probability >= 0.0 && probability <= 1.0)) {
      task.count_error("parse failed");
      co_return;
    }
    FeedSnapshot s;
    s.source = source;
    s.price = probability;
    s.volume_24h = number_member(*doc, "volume");
    s.timestamp = clock::now_secs();
    task.publish(std::move(s));
    task.count_update(clock::now_secs());
  });
}

}  // namespace vt::feeds
