/*
 * Turns HTTP answers into text, JSON or published snapshots for feeds that poll, recording
 * failures on the feed's task as they are found. Transfer and status failures go through one
 * shared check, which leaves an oversized body to its caller because callers log and count that
 * case differently. The retrying loop does its own checks instead, since there a failed transfer
 * may be followed by another attempt. Results come back as optionals, so an empty one tells the
 * caller to skip this round.
 */
#include "feeds/polled.h"

#include <cmath>

#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

// Logs and counts a transfer that got no answer (other than one too large to
// hold) or, when `http_error` is given, an answer with a status outside 2xx; true
// when `res` was either.
bool request_refused(FeedTask& task, const net::HttpResult& res, const char* target, const char* request_failed,
                     const char* http_error, bool reason_phrase) {
  // An oversized body passes through and ends in the false below, so a caller must test res.ok()
  // again before it reads the response.
  if (!res.ok() && res.error.kind != net::HttpError::Kind::TooLarge) {
    VT_WARN(target, request_failed, log::kv("feed", task.name()), log::disp("error", res.error.message));
    task.count_error(res.error.message);
    return true;
  }
  // A null http_error lets any status through. The res.ok() test keeps the response from being
  // read for an oversized body, which also gets this far.
  if (http_error && res.ok() && !res.response->success()) {
    if (reason_phrase) {
      const std::string text = net::status_text(res.response->status);
      VT_WARN(target, http_error, log::kv("feed", task.name()), log::disp("status", text));
      task.count_error("HTTP " + text);
    } else {
      const long status = res.response->status;
      VT_WARN(target, http_error, log::kv("feed", task.name()), log::kv("status", status));
      task.count_error("HTTP " + std::to_string(status));
    }
    return true;
  }
  return false;
}

}  // namespace

std::optional<double> json_number(const json* v) {
  // The type is tested first because get<double> throws on a string such as "5".
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

double number_member(const json& doc, const char* key, double fallback) {
  return json_number(member(doc, key)).value_or(fallback);
}

double finite_or_zero(std::optional<double> v) { return (v && std::isfinite(*v)) ? *v : 0.0; }

std::optional<json> parse_json(const std::string& text) {
  std::string error;
  return net::parse_text<json>(text, error);
}

std::optional<json> parse_json(const std::string& text, std::string& error) {
  return net::parse_text<json>(text, error);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before each part but the first, so "a" and "b" with ", " give "a, b", and
    // an empty list gives an empty string.
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // Going through JSON quotes and escapes each item, so a quote or comma inside one can't be
    // mistaken for the list's own.
    out += net::compact(json(items[i]));
  }
  return out + "]";
}

std::optional<std::string> answer_text(FeedTask& task, const net::HttpResult& res, const AnswerTexts& texts) {
  if (request_refused(task, res, texts.target, texts.request_failed, texts.http_error, texts.reason_phrase))
    return std::nullopt;
  if (!res.ok()) {  // an answer too large to hold
    VT_WARN(texts.target, texts.body_failed, log::kv("feed", task.name()), log::disp("error", res.error.message));
    task.count_error(res.error.message);
    return std::nullopt;
  }
  return res.response->text();
}

std::optional<json> answer_json(const net::HttpResult& res, std::string& error) {
  if (!res.ok()) {
    error = res.error.message;  // the body could not be read in full
    return std::nullopt;
  }
  return parse_json(res.response->text(), error);
}

asio::awaitable<std::optional<json>> get_rest_json(FeedTask& task, net::HttpClient& client, const std::string& url,
                                                   const RestTexts& texts) {
  net::HttpRequest req;
  req.url = url;
  net::HttpResult res = co_await net::async_send(client, std::move(req));
  if (request_refused(task, res, texts.target, texts.request_failed, texts.http_error, true)) co_return std::nullopt;
  const std::string text = res.ok() ? res.response->text() : std::string();
  // Two cases meet here: a transfer cut off at the body cap, and a body that arrived but whose
  // text is over the limit. The first has no length to report, so the log shows the cap,
  // 10,000,001; the second shows its real length.
  if (!res.ok() || text.size() > kMaxRestText) {
    VT_WARN(texts.target, texts.too_large, log::kv("feed", task.name()),
            log::kv("size", uint64_t(res.ok() ? text.size() : kMaxRestBody)));
    co_return std::nullopt;
  }
  std::string error;
  std::optional<json> doc = parse_json(text, error);
  if (!doc) {
    VT_WARN(texts.target, texts.parse_failed, log::kv("feed", task.name()), log::disp("error", error));
    task.count_error(error);
  }
  co_return doc;
}

namespace {

// One poll cycle of poll_with_retries: the body text of a 2xx answer, or nothing
// (the failure recorded, unless the feed was told to stop during a pause).
asio::awaitable<std::optional<std::string>> get_with_retries(FeedTask& task, net::HttpClient& client,
                                                             const std::string& url, const RetryTexts& texts) {
  constexpr int kRetries = 3;
  std::optional<std::string> transient;  // the text of the last transient failure
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    if (attempt > 0) {
      // Doubles from one second: attempts 1, 2 and 3 shift by 0, 1 and 2, giving 1000, 2000 and
      // 4000 ms.
      const int64_t pause_ms = int64_t(1000) << (attempt - 1);
      VT_INFO(texts.target, texts.retrying, log::kv("feed", task.name()), log::kv("attempt", attempt),
              log::kv("backoff_ms", uint64_t(pause_ms)));
      // The pause listens for the stop, so that a stopped feed does not go on
      // retrying for seconds; the cycle then ends unrecorded.
      bool elapsed = co_await task.wait(std::chrono::milliseconds(pause_ms));
      // Returning here also skips the exhausted report after the loop, even when a transient
      // failure is already noted.
      if (!elapsed) co_return std::nullopt;
    }
    // Built anew for each attempt, because the send below takes the request by move.
    net::HttpRequest req;
    req.url = url;
    net::HttpResult res = co_await net::async_send(client, std::move(req));
    // Must come before the general failure test, which would otherwise download the same oversized
    // body up to four times.
    if (!res.ok() && res.error.kind == net::HttpError::Kind::TooLarge) {
      VT_WARN(texts.target, texts.body_failed, log::kv("feed", task.name()), log::disp("error", res.error.message));
      task.count_error(res.error.message);
      co_return std::nullopt;
    }
    if (!res.ok()) {
      VT_WARN(texts.target, texts.request_failed, log::kv("feed", task.name()), log::disp("error", res.error.message),
              log::kv("attempt", attempt));
      // Only remembered, not counted, so a later success leaves no error and four failed attempts
      // count as one.
      transient = res.error.message;
      continue;
    }
    const long status = res.response->status;
    // Must precede the success test: a 503 is retried, while a 404 falls through and ends the
    // cycle at once.
    if (status == 429 || (status >= 500 && status <= 599)) {
      VT_WARN(texts.target, texts.transient, log::kv("feed", task.name()), log::kv("status", status),
              log::kv("attempt", attempt));
      transient = "HTTP " + std::to_string(status);
      continue;
    }
    if (!res.response->success()) {
      VT_WARN(texts.target, texts.http_error, log::kv("feed", task.name()), log::kv("status", status));
      task.count_error("HTTP " + std::to_string(status));
      co_return std::nullopt;
    }
    co_return res.response->text();
  }
  // Reached only when every attempt ended in a continue. The last failure wins: three 503s and
  // then a failed transfer record the transfer's error text.
  if (transient) {
    VT_WARN(texts.target, texts.exhausted, log::kv("feed", task.name()));
    task.count_error(*transient);
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> poll_with_retries(FeedTask& task, net::HttpClient& client, const std::string& url,
                                        std::chrono::milliseconds period, const RetryTexts& texts,
                                        std::function<std::optional<FeedSnapshot>(const std::string&)> read) {
  // The lambda captures by reference, which holds because this coroutine stays suspended until the
  // polling ends. The caller must likewise keep the task, client, url and texts alive that long.
  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    std::optional<std::string> body = co_await get_with_retries(task, client, url, texts);
    // The failure was already logged and counted where needed, so counting here would double it.
    if (!body) co_return;
    std::optional<FeedSnapshot> s = read(*body);
    if (!s) {
      task.count_error("parse failed");
      co_return;
    }
    // Overwrites any timestamp that read may have set.
    s->timestamp = clock::now_secs();
    task.publish(std::move(*s));
    task.count_update(clock::now_secs());
  });
}

}  // namespace vt::feeds
