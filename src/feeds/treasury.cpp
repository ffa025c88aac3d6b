// The Treasury feed: reads the latest observation of a list of yield series from
// FRED once per interval and publishes the primary yield, the first and last
// yields of the list and the spread between them.
#include <cmath>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::treasury";
constexpr const char* kObservationsUrl = "https://api.stlouisfed.org/fred/series/observations";
constexpr const char* kNoData = "no yield data retrieved";

// `text` with every occurrence of `secret` (and of its escaped form, as it stands
// in a query) replaced by "[REDACTED]"; unchanged when the secret is empty.
std::string redact(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (const std::string& s : {secret, net::url_escape(secret), net::form_encode({{"k", secret}}).substr(2)}) {
    if (s.empty()) continue;
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 10)) text.replace(at, s.size(), "[REDACTED]");
  }
  return text;
}

// The latest value of a series from an observations answer, or nothing.
std::optional<double> latest_value(const std::string& body) {
  std::optional<json> doc = parse_json(body);
  const json* obs = doc ? member(*doc, "observations") : nullptr;
  if (!obs || !obs->is_array() || obs->empty()) return std::nullopt;
  std::optional<double> v = net::number_text(member((*obs)[0], "value"), kFloatText);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

}  // namespace

asio::awaitable<void> run_treasury_feed(FeedTask task, Treasury config) {
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(15), std::chrono::seconds(5), "", kMaxPolledBody);
  const auto period = poll_period(config.interval_secs, 300.0, 60.0);
  const std::string key_pair = net::form_encode({{"api_key", config.api_key}});

  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    std::vector<std::pair<const std::string*, double>> results;
    for (const std::string& id : config.series_ids) {
      net::HttpRequest req;
      // The series id is escaped as a query value, so it cannot add parameters.
      req.url = std::string(kObservationsUrl) + "?series_id=" + net::url_escape(id) +
                "&file_type=json&sort_order=desc&limit=1&" + key_pair;
      net::HttpResult res = co_await net::async_send(*client, std::move(req));
      if (!res.ok() && res.error.kind != net::HttpError::Kind::TooLarge) {
        VT_WARN(kTarget, "Treasury FRED request error", log::kv("series", id),
                log::disp("error", redact(res.error.message, config.api_key)));
        continue;
      }
      if (res.ok() && !res.response->success()) {
        VT_WARN(kTarget, "Treasury FRED request failed (api_key redacted)", log::kv("series", id),
                log::disp("status", net::status_text(res.response->status)));
        continue;
      }
      if (!res.ok()) continue;  // an answer too large to hold: unusable, like an unreadable body
      if (std::optional<double> v = latest_value(res.response->text())) results.emplace_back(&id, *v);
    }
    if (results.empty()) {
      VT_WARN(kTarget, "Treasury feed poll failed", log::kv("feed", task.name()), log::disp("error", kNoData));
      task.count_error(kNoData);
      co_return;
    }
    double primary = results.front().second;
    for (const auto& [id, v] : results) {
      if (*id == config.primary_series) {
        primary = v;
        break;
      }
    }
    const double first = results.front().second;
    const double last = results.back().second;
    const double spread_bp = (last - first) * 100.0;
    FeedSnapshot s;
    s.source = "treasury:" + config.primary_series;
    s.price = primary / 100.0;
    s.timestamp = clock::now_secs();
    s.bid = first / 100.0;
    s.ask = last / 100.0;
    s.volume_24h = spread_bp;
    s.last_trade_is_buy = spread_bp > 0.0;
    task.publish(std::move(s));
    task.count_update(clock::now_secs());
  });
}

}  // namespace vt::feeds
