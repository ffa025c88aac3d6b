// The Robinhood feed: polls the best bid and ask of each configured trading pair and
// keeps one snapshot per pair, plus the feed's own showing the first pair's. Every
// request is signed with the account's Ed25519 key, as the venue's connector signs.
#include <cmath>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "net/ed25519.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::robinhood";
constexpr const char* kApiUrl = "https://trading.robinhood.com/api/v1";
constexpr const char* kQuotePath = "/crypto/marketdata/best_bid_ask/?symbol=";
constexpr uint64_t kMaxBackoffMs = 30000;

// A quote value: a JSON number, or a string holding a decimal number.
std::optional<double> quote_value(const json& doc, const char* key) {
  return net::number_of(member(doc, key), kFloatText);
}

// bid and ask: absent, unreadable, negative or not finite give 0.0.
double side_value(const json& doc, const char* key) {
  double v = quote_value(doc, key).value_or(0.0);
  return (std::isfinite(v) && v >= 0.0) ? v : 0.0;
}

// The quote of `sym` in an answer's "results": the element naming that symbol (in any
// letter case), or null.
const json* quote_of(const json& doc, const std::string& sym) {
  const json* results = member(doc, "results");
  if (!results || !results->is_array()) return nullptr;
  const std::string lower = ascii_lower(sym);
  for (const json& q : *results)
    if (const json* s = member(q, "symbol"); s && s->is_string() && ascii_iequals(s->get_ref<const std::string&>(), lower))
      return &q;
  return nullptr;
}

}  // namespace

asio::awaitable<void> run_robinhood_feed(FeedTask task, Robinhood config) {
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody);
  const double interval_secs =
      (std::isfinite(config.interval_secs) && config.interval_secs > 0.0) ? std::max(config.interval_secs, 1.0) : 5.0;
  const auto interval = poll_period(config.interval_secs, 5.0, 1.0);
  const std::string base = config.api_url.value_or(kApiUrl);
  std::optional<net::Ed25519Key> key;
  std::string unsigned_error;
  {
    // The configuration's copy of the key text is wiped once read: the key keeps its seed only.
    const net::Secret secret(std::move(config.api_secret));
    net::wipe(config.api_secret);
    unsigned_error = net::read_signing_credentials(config.api_key, secret, "api_key", "api_secret", key);
  }
  if (!unsigned_error.empty()) unsigned_error = "cannot sign requests: " + unsigned_error;
  task.set_connected(true);
  VT_INFO(kTarget, "robinhood feed: starting REST poll", log::disp("symbols", list_text(config.symbols)),
          log::kv("interval_secs", interval_secs));
  if (!unsigned_error.empty())
    VT_WARN(kTarget, "robinhood feed: no quote can be requested", log::kv("feed", task.name()),
            log::disp("error", unsigned_error));
  uint64_t backoff_ms = 0;
  // The feed's own entry copies the first configured pair's.
  const std::string primary = config.symbols.empty() ? std::string() : unicode_upper(config.symbols.front());

  for (;;) {
    for (const std::string& pair : config.symbols) {
      const std::string sym = unicode_upper(pair);
      // Nothing goes out unsigned: each pair counts the missing key as its failure.
      if (!key) {
        task.count_error(unsigned_error);
        continue;
      }
      if (sym.empty()) {
        const std::string error = "pair is empty";
        VT_WARN(kTarget, "robinhood feed: request failed", log::kv("feed", task.name()), log::kv("symbol", pair),
                log::disp("error", error));
        task.count_error(error);
        continue;
      }
      const std::string url = base + kQuotePath + net::url_escape(sym);
      std::optional<std::vector<net::Header>> headers =
          net::api_key_request_headers(config.api_key, *key, "GET", url, "");
      if (!headers) {
        const std::string error = "the request URL does not read as a URL";
        VT_WARN(kTarget, "robinhood feed: request failed", log::kv("feed", task.name()), log::kv("symbol", pair),
                log::disp("error", error));
        task.count_error(error);
        continue;
      }
      net::HttpRequest req;
      req.url = url;
      req.headers = std::move(*headers);
      req.credentials = true;  // the key goes only over https (or to loopback), never redirected
      std::optional<net::HttpResult> sent = co_await task.send_unless_stopped(*client, std::move(req));
      if (!sent) {
        task.set_connected(false);
        co_return;
      }
      net::HttpResult& res = *sent;
      if (!res.ok() && res.error.kind != net::HttpError::Kind::TooLarge) {
        VT_WARN(kTarget, "robinhood feed: request failed", log::kv("feed", task.name()), log::kv("symbol", pair),
                log::disp("error", res.error.message));
        task.count_error(res.error.message);
        continue;
      }
      if (res.ok() && res.response->status == 429) {
        VT_WARN(kTarget, "robinhood feed: rate limited (429)", log::kv("feed", task.name()));
        task.count_error("rate limited (429)");
        backoff_ms = std::min(2 * std::max<uint64_t>(backoff_ms, 1000), kMaxBackoffMs);
        break;
      }
      if (res.ok() && !res.response->success()) {
        const long status = res.response->status;
        VT_DEBUG(kTarget, "robinhood feed: non-200 response", log::kv("feed", task.name()), log::kv("symbol", pair),
                 log::kv("status", status));
        task.count_error("HTTP " + std::to_string(status));
        continue;
      }
      if (res.ok()) backoff_ms = 0;
      std::string error;
      std::optional<json> doc = answer_json(res, error);
      if (!doc) {
        VT_WARN(kTarget, "robinhood feed: JSON parse failed", log::kv("feed", task.name()), log::kv("symbol", pair),
                log::disp("error", error));
        task.count_error(error);
        continue;
      }
      const json* q = quote_of(*doc, sym);
      const double price = q ? quote_value(*q, "price").value_or(NAN) : NAN;
      if (!(std::isfinite(price) && price > 0.0)) continue;

      FeedSnapshot quote;
      quote.source = "robinhood:" + sym;
      quote.price = price;
      quote.timestamp = clock::now_secs();
      quote.bid = side_value(*q, "bid_inclusive_of_sell_spread");
      quote.ask = side_value(*q, "ask_inclusive_of_buy_spread");
      quote.volume_24h = 0.0;  // the venue's quote carries no volume
      task.publish_instrument(sym, sym == primary, std::move(quote));
      task.count_update(clock::now_secs());
    }
    const auto pause = backoff_ms > 0 ? std::chrono::milliseconds(backoff_ms) : interval;
    bool elapsed = co_await task.wait(pause);
    if (!elapsed) break;
  }
  task.set_connected(false);
}

}  // namespace vt::feeds
