#pragma once
// What the polled kinds share beyond the task frame: the cap on an answer's body,
// reading JSON members, and the poll cycle with retries of the ESPN and NWS feeds.
// Included only by feed .cpp files (it pulls in nlohmann/json and Asio).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "feeds/task.h"

namespace vt::feeds {

using nlohmann::json;

// No polled answer is held beyond this size: a longer body fails its request
// (HttpError::Kind::TooLarge), which each kind treats as a body it could not read.
inline constexpr size_t kMaxPolledBody = 10'000'000;

// The member `key` of an object, or null (also when `doc` is no object).
const json* member(const json& doc, std::string_view key);
// A member that is a JSON number, as a float; `fallback` otherwise.
double number_member(const json& doc, std::string_view key, double fallback = 0.0);
// The text of the body as one JSON value, or nothing when it is not JSON.
std::optional<json> parse_json(const std::string& text);
// The parts joined by `sep`.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// ["a", "b"]: a list of texts as the log shows it.
std::string list_text(const std::vector<std::string>& items);

// The log messages of one kind's poll cycle with retries.
struct RetryTexts {
  const char* target;
  const char* retrying;        // INFO before attempts 1 to 3
  const char* request_failed;  // WARN, no answer
  const char* transient;       // WARN, status 429 or 5xx
  const char* http_error;      // WARN, another status outside 2xx
  const char* body_failed;     // WARN, the body of a 2xx answer could not be read
  const char* exhausted;       // WARN, all four attempts transient
};

// One poll cycle of the ESPN and NWS feeds: up to four GETs of `url`, the later
// ones after pauses of 1, 2 and 4 s, while the answers are transient (no answer,
// 429, 5xx). Returns the body text of a 2xx answer. Otherwise the cycle's failure
// is recorded once (error_count, last_error) and nothing is returned; nothing is
// returned either, and nothing recorded, when the feed is told to stop during a
// pause.
asio::awaitable<std::optional<std::string>> get_with_retries(FeedTask& task, live::HttpClient& client,
                                                             const std::string& url, const RetryTexts& texts);

}  // namespace vt::feeds
