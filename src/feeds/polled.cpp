#include "feeds/polled.h"

#include "util/log.h"

namespace vt::feeds {

const json* member(const json& doc, std::string_view key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

double number_member(const json& doc, std::string_view key, double fallback) {
  const json* v = member(doc, key);
  return (v && v->is_number()) ? v->get<double>() : fallback;
}

std::optional<json> parse_json(const std::string& text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += json(items[i]).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return out + "]";
}

asio::awaitable<std::optional<std::string>> get_with_retries(FeedTask& task, live::HttpClient& client,
                                                             const std::string& url, const RetryTexts& texts) {
  constexpr int kRetries = 3;
  std::optional<std::string> transient;  // the text of the last transient failure
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    if (attempt > 0) {
      const int64_t pause_ms = int64_t(1000) << (attempt - 1);
      VT_INFO(texts.target, texts.retrying, log::kv("feed", task.name()), log::kv("attempt", attempt),
              log::kv("backoff_ms", uint64_t(pause_ms)));
      // The pause listens for the stop, so that a stopped feed does not go on
      // retrying for seconds; the cycle then ends unrecorded.
      bool elapsed = co_await task.wait(std::chrono::milliseconds(pause_ms));
      if (!elapsed) co_return std::nullopt;
    }
    live::HttpRequest req;
    req.url = url;
    live::HttpResult res = co_await live::async_send(client, std::move(req));
    if (!res.ok() && res.error.kind == live::HttpError::Kind::TooLarge) {
      VT_WARN(texts.target, texts.body_failed, log::kv("feed", task.name()), log::disp("error", res.error.message));
      task.count_error(res.error.message);
      co_return std::nullopt;
    }
    if (!res.ok()) {
      VT_WARN(texts.target, texts.request_failed, log::kv("feed", task.name()), log::disp("error", res.error.message),
              log::kv("attempt", attempt));
      transient = res.error.message;
      continue;
    }
    const long status = res.response->status;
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
  if (transient) {
    VT_WARN(texts.target, texts.exhausted, log::kv("feed", task.name()));
    task.count_error(*transient);
  }
  co_return std::nullopt;
}

}  // namespace vt::feeds
