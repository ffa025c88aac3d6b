// The Kalshi book feed: polls the public order book of one market ticker every
// 2 s (longer after failures) and keeps the best prices and the whole book, both
// seen from the "yes" side.
#include "feeds/kalshi_book.h"

#include <algorithm>
#include <cmath>

#include "feeds/kinds.h"
#include "feeds/polled.h"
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

std::optional<Level> parse_kalshi_level(const json& e, KalshiSide side) {
  if (!e.is_array() || e.empty() || !e[0].is_number()) return std::nullopt;
  const double cents = e[0].get<double>();
  const double qty = (e.size() >= 2 && e[1].is_number()) ? e[1].get<double>() : 0.0;
  if (!std::isfinite(cents) || !std::isfinite(qty)) {
    VT_WARN(kTarget, "kalshi feed: skipping orderbook level with NaN/Inf price or qty");
    return std::nullopt;
  }
  // A "no" bid at 100 cents or more would make a "yes" ask at 0 or below, and one
  // under a cent an ask above a dollar: neither belongs in a binary market's book.
  if (side == KalshiSide::No && !(cents >= 1.0 && cents <= 99.0)) return std::nullopt;
  const double price = cents / 100.0;
  if (!(price > 0.0)) return std::nullopt;
  return Level{price, qty};
}

}  // namespace

std::vector<Level> parse_kalshi_side(const json& book, KalshiSide side) {
  std::vector<Level> out;
  const json* levels = member(book, side == KalshiSide::Yes ? "yes" : "no");
  if (!levels || !levels->is_array()) return out;
  for (const json& e : *levels)
    if (auto l = parse_kalshi_level(e, side)) out.push_back(*l);
  std::stable_sort(out.begin(), out.end(), [](const Level& a, const Level& b) { return a.first > b.first; });
  return out;
}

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
    if (!res.ok() && res.error.kind == net::HttpError::Kind::TooLarge) {
      // An answer too large to hold is a body that cannot be read.
      interval_ms = kBaseIntervalMs;
      continue;
    }
    if (!res.ok()) {
      back_off();
      task.count_error(res.error.message);
      VT_WARN(kTarget, "kalshi feed: poll failed", log::kv("ticker", config.ticker),
              log::disp("error", res.error.message));
      continue;
    }
    const long status = res.response->status;
    if (status == 429) {
      back_off();
      // Counted before it is logged: a stop that cuts the task off after the count
      // leaves no logged error uncounted.
      task.count_error("rate limited (429)");
      VT_WARN(kTarget, "kalshi feed: rate limited (429), backing off", log::kv("ticker", config.ticker),
              log::kv("next_interval_ms", interval_ms));
      continue;
    }
    if (!res.response->success()) {
      back_off();
      const std::string text = net::status_text(status);
      task.count_error("HTTP " + text);
      VT_WARN(kTarget, "kalshi feed: orderbook request failed", log::kv("ticker", config.ticker),
              log::disp("status", text));
      continue;
    }
    interval_ms = kBaseIntervalMs;
    std::optional<json> doc = parse_json(res.response->text());
    if (!doc) continue;

    const json* inner = member(*doc, "orderbook");
    const json& book = inner ? *inner : *doc;
    std::vector<Level> yes = parse_kalshi_side(book, KalshiSide::Yes);
    std::vector<Level> no = parse_kalshi_side(book, KalshiSide::No);

    const double best_bid = yes.empty() ? 0.0 : yes.front().first;
    const double n = no.empty() ? 0.0 : no.front().first;
    const double best_ask = (n > 0.0 && n <= 1.0) ? 1.0 - n : 0.0;
    double price;
    if (best_bid > 0.0) {
      price = (best_ask > 0.0 && best_ask < 1.0) ? (best_bid + best_ask) * 0.5 : best_bid;
    } else if (best_ask > 0.0) {
      price = best_ask;
    } else {
      continue;
    }

    const double now = clock::now_secs();
    FeedSnapshot s;
    s.source = source;
    s.price = price;
    s.timestamp = now;
    s.bid = best_bid;
    s.ask = best_ask;
    task.publish(std::move(s));

    OrderbookSnapshot b;
    b.bids = std::move(yes);
    b.asks.reserve(no.size());
    for (const Level& l : no) b.asks.push_back({1.0 - l.first, l.second});
    std::stable_sort(b.asks.begin(), b.asks.end(), [](const Level& a, const Level& c) { return a.first < c.first; });
    b.source = source;
    b.timestamp = now;
    task.publish_book(std::move(b));
    task.count_update(now);
  }
  task.set_connected(false);
}

}  // namespace vt::feeds
