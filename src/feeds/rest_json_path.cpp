// The REST JSON-path feed: polls one user-supplied URL and finds its four values
// through configurable dot paths into the JSON answer.
#include "feeds/rest_json_path.h"

#include <cmath>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::rest_json_path";

const RestTexts kTexts{kTarget, "REST+JsonPath request failed", "REST+JsonPath HTTP error",
                       "REST+JsonPath response exceeds 10MB limit, skipping", "REST+JsonPath parse error"};

// Digits only, an optional leading "+", within 64 bits.
std::optional<uint64_t> index_segment(const std::string& seg) {
  size_t i = (!seg.empty() && seg[0] == '+') ? 1 : 0;
  // An empty segment or a lone "+" has no digits and is no index.
  if (i == seg.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < seg.size(); ++i) {
    if (seg[i] < '0' || seg[i] > '9') return std::nullopt;
    uint64_t d = uint64_t(seg[i] - '0');
    // Tested before the multiplication, which would wrap around. With v at 1844674407370955161, a
    // next digit of 5 still fits (it gives UINT64_MAX), while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

double to_number(const json& v) { return finite_or_zero(net::number_of(&v, kFloatText)); }

}  // namespace

double extract_json_path_value(const net::AnswerJson& doc, const std::optional<std::string>& path,
                               const std::string& default_key) {
  // The default key is looked up whole, so a "." in it would not split it.
  if (!path) {
    if (!doc.is_object()) return 0.0;
    auto it = doc.find(default_key);
    return it == doc.end() ? 0.0 : to_number(*it);
  }
  const net::AnswerJson* cur = &doc;
  size_t start = 0;
  const std::string& p = *path;
  // A start of size + 1 marks the end. For "data.0.last" (11 characters) start goes 0, 5, 7, 12,
  // and 12 ends the loop.
  while (start <= p.size() && !p.empty()) {
    size_t dot = p.find('.', start);
    std::string seg = p.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    start = dot == std::string::npos ? p.size() + 1 : dot + 1;
    if (seg.empty()) continue;
    // An index that does not apply falls through to the member lookup: "0" finds the member "0" of
    // an object, but "5" on an array of two elements ends in 0.0 below.
    if (auto idx = index_segment(seg); idx && cur->is_array() && *idx < cur->size()) {
      cur = &(*cur)[size_t(*idx)];
      continue;
    }
    if (!cur->is_object()) return 0.0;
    auto it = cur->find(seg);
    if (it == cur->end()) return 0.0;
    // The walk moves a pointer through the caller's document and copies none of it.
    cur = &*it;
  }
  return to_number(*cur);
}

asio::awaitable<void> run_rest_json_path_feed(FeedTask task, RESTJsonPath config) {
  if (!task.check_url(config.url, kTarget, "REST+JsonPath feed URL validation failed")) co_return;
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxRestBody, true);
  const auto period = poll_period(config.interval_secs, 5.0, 1.0);

  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    std::optional<json> doc = co_await get_rest_json(task, *client, config.url, kTexts);
    if (!doc) co_return;
    FeedSnapshot s;
    s.source = task.name();
    // Each path is followed on its own from the top of the document. A miss puts 0.0 in its own
    // field only, and the snapshot is published either way.
    s.price = extract_json_path_value(*doc, config.price_path, "price");
    s.bid = extract_json_path_value(*doc, config.bid_path, "bid");
    s.ask = extract_json_path_value(*doc, config.ask_path, "ask");
    s.volume_24h = extract_json_path_value(*doc, config.volume_path, "volume");
    s.timestamp = clock::now_secs();
    task.publish(std::move(s));
    task.count_update(clock::now_secs());
  });
}

}  // namespace vt::feeds
