#pragma once
// What the polled kinds share beyond the task frame: the cap on an answer's body,
// reading JSON answers and their members (the lenient member lookup of
// net/venue_json.h, shared with the connectors), the checks of an answer with
// their logs and counts, and the poll loop with retries of the ESPN and NWS feeds.
// Included only by feed .cpp files (it pulls in nlohmann/json and Asio).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/venue_json.h"
#include "feeds/task.h"

namespace vt::feeds {

using json = net::AnswerJson;
using net::member;

// No polled answer is held beyond this size: a longer body fails its request
// (HttpError::Kind::TooLarge), which each kind treats as a body it could not read.
inline constexpr size_t kMaxPolledBody = 10'000'000;

// A value that is a JSON number (integers converted), as a float; nothing for a
// missing value or one of another kind (a numeric string included).
std::optional<double> json_number(const json* v);
// A member that is a JSON number, as a float; `fallback` otherwise.
double number_member(const json& doc, const char* key, double fallback = 0.0);
// The value when there is one and it is finite; 0.0 otherwise.
double finite_or_zero(std::optional<double> v);
// The text of the body as one JSON value, or nothing when it is not JSON or nests
// too deep (with `error`, net::parse_text's text).
std::optional<json> parse_json(const std::string& text);
std::optional<json> parse_json(const std::string& text, std::string& error);
// The parts joined by `sep`.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// ["a", "b"]: a list of texts as the log shows it.
std::string list_text(const std::vector<std::string>& items);

// The log messages of one kind's checks of an answer.
struct AnswerTexts {
  const char* target;
  const char* request_failed;  // WARN, no answer ("error")
  const char* http_error;      // WARN, a status outside 2xx ("status")
  const char* body_failed;     // WARN, a body too large to hold ("error")
  // The status as "404 Not Found" in the log and the last error, or (false) as the
  // bare number.
  bool reason_phrase = true;
};

// The body text of a 2xx answer. Otherwise the failure is logged (with the feed's
// name) and counted: error_count, and last_error the transfer's error text, or
// "HTTP " and the status. Nothing is returned then.
std::optional<std::string> answer_text(FeedTask& task, const net::HttpResult& res, const AnswerTexts& texts);

// The JSON of an answer whose status the caller has checked: nothing, with
// `error` set, when its body was too large to hold (the transfer's error text) or
// is not JSON (the parser's text).
std::optional<json> answer_json(const net::HttpResult& res, std::string& error);

// The REST kinds read answers of up to this many characters, and stop reading a
// body one byte past it (its text can only be longer than its bytes), so that a
// source cannot make the feed hold an answer of any size.
inline constexpr size_t kMaxRestText = 10'000'000;
inline constexpr size_t kMaxRestBody = kMaxRestText + 1;

// The log messages of one REST kind's poll.
struct RestTexts {
  const char* target;
  const char* request_failed;  // WARN, counted: no answer ("error")
  const char* http_error;      // WARN, counted: a status outside 2xx; null where the status is not examined
  const char* too_large;       // WARN, not counted: an answer over kMaxRestText ("size")
  const char* parse_failed;    // WARN, counted: a body that is not JSON ("error")
};

// One poll of a REST kind: a GET of `url` with `client` (built with the body cap
// kMaxRestBody), and its body read as JSON. Nothing, after the log (with the feed's
// name) and the count `texts` give, when that fails. Where the status is not
// examined (no `http_error`), an error page that is not JSON fails as a parse failure.
asio::awaitable<std::optional<json>> get_rest_json(FeedTask& task, net::HttpClient& client, const std::string& url,
                                                   const RestTexts& texts);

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

// The poll loop of the ESPN and NWS feeds (FeedTask::poll, every `period`). Each
// cycle makes up to four GETs of `url`, the later ones after pauses of 1, 2 and
// 4 s, while the answers are transient (no answer, 429, 5xx). The body of a 2xx
// answer goes to `read`; the snapshot it makes is stamped with the time and
// published, and a body it cannot read (nothing) is counted as the error "parse
// failed". Any other failure of a cycle is recorded once (error_count,
// last_error); a stop during a pause ends the cycle unrecorded.
asio::awaitable<void> poll_with_retries(FeedTask& task, net::HttpClient& client, const std::string& url,
                                        std::chrono::milliseconds period, const RetryTexts& texts,
                                        std::function<std::optional<FeedSnapshot>(const std::string&)> read);

}  // namespace vt::feeds
