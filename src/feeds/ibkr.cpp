// The IBKR feed: polls the market-data snapshot of a list of contracts in one
// request per interval and keeps the last price (field 31), bid (84) and ask (86)
// of each; the feed's own entry holds a copy of the first contract's.
#include "feeds/ibkr.h"

#include <cmath>

#include "feeds/float_text.h"
#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::ibkr";

bool conid_ok(const std::string& conid) {
  if (conid.empty()) return false;
  for (unsigned char c : conid)
    if (c < '0' || c > '9') return false;
  return true;
}

// The element's conid as text; nothing when it is absent, empty, or neither an
// unsigned integer nor a string.
std::optional<std::string> conid_of(const json& element) {
  const json* c = member(element, "conid");
  std::string text;
  if (c && c->is_number_unsigned()) text = std::to_string(c->get<uint64_t>());
  else if (c && c->is_string()) text = c->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

double ibkr_field_value(const json& element, const char* field) {
  const json* v = member(element, field);
  double out = 0.0;
  if (v && v->is_number()) {
    out = v->get<double>();
  } else if (v && v->is_string()) {
    std::string_view t = v->get_ref<const std::string&>();
    for (char strip : {'C', 'H', 'c', 'h'})
      while (!t.empty() && t.front() == strip) t.remove_prefix(1);
    out = num::parse_float(t, kFloatText).value_or(0.0);
  }
  return std::isfinite(out) ? out : 0.0;
}

namespace {

// A side's price field: nothing when the element leaves it out; otherwise its value,
// 0 when it is not above 0.
std::optional<double> side_field(const json& element, const char* field) {
  if (!member(element, field)) return std::nullopt;
  const double v = ibkr_field_value(element, field);
  return v > 0.0 ? v : 0.0;
}

}  // namespace

asio::awaitable<void> run_ibkr_feed(FeedTask task, IBKR config) {
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody);
  for (const std::string& conid : config.conids) {
    if (!conid_ok(conid)) {
      VT_WARN(kTarget, "IBKR feed: invalid conid, must be numeric digits only", log::kv("feed", task.name()),
              log::kv("conid", conid));
      co_return;
    }
  }
  const double interval_secs =
      (std::isfinite(config.interval_secs) && config.interval_secs > 0.0) ? std::max(config.interval_secs, 1.0) : 5.0;
  const auto interval = poll_period(config.interval_secs, 5.0, 1.0);
  const std::string conids = join(config.conids, ",");
  VT_INFO(kTarget, "ibkr feed: starting", log::kv("feed", task.name()), log::kv("conids", conids),
          log::kv("interval_secs", interval_secs));
  task.set_connected(true);
  const std::string url = config.api_url + "/iserver/marketdata/snapshot?conids=" + conids + "&fields=31,84,85,86,88";
  // The feed's own entry copies the first configured contract's.
  const std::string primary = config.conids.empty() ? std::string() : config.conids.front();

  for (;;) {
    net::HttpRequest req;
    req.url = url;
    req.headers.push_back({"authorization", "Bearer " + config.access_token});
    req.credentials = true;  // the token goes only over https (or to loopback), never redirected
    std::optional<net::HttpResult> sent = co_await task.send_unless_stopped(*client, std::move(req));
    if (!sent) {
      if (task.runtime().stopping())
        VT_DEBUG(kTarget, "ibkr feed: global shutdown", log::kv("feed", task.name()));
      else
        VT_DEBUG(kTarget, "ibkr feed: feed shutdown", log::kv("feed", task.name()));
      break;
    }
    net::HttpResult& res = *sent;
    if (!res.ok() && res.error.kind != net::HttpError::Kind::TooLarge) {
      VT_WARN(kTarget, "ibkr feed: request failed", log::kv("feed", task.name()), log::disp("error", res.error.message));
      task.count_error(res.error.message);
    } else if (res.ok() && !res.response->success()) {
      const std::string text = net::status_text(res.response->status);
      VT_WARN(kTarget, "ibkr feed: non-success response", log::kv("feed", task.name()), log::disp("status", text));
      task.count_error("HTTP " + text);
    } else {
      std::string error;
      std::optional<json> doc = answer_json(res, error);
      if (!doc) {
        VT_WARN(kTarget, "ibkr feed: JSON parse error", log::kv("feed", task.name()), log::disp("error", error));
        task.count_error(error);
      } else if (doc->is_array()) {
        const double now = clock::now_secs();
        for (const json& element : *doc) {
          std::optional<std::string> conid = conid_of(element);
          if (!conid) continue;
          const double last = ibkr_field_value(element, "31");
          if (!(std::isfinite(last) && last > 0.0)) {
            VT_DEBUG(kTarget, "ibkr feed: invalid last price, skipping", log::kv("feed", task.name()),
                     log::kv("conid", *conid));
            continue;
          }
          // 84 is the bid price and 86 the ask price (85 and 88 are their sizes,
          // which the snapshot has no place for). A field the answer leaves out
          // leaves its side as it was; one that reads 0 or below (or not at all)
          // is no quote.
          const std::optional<double> bid = side_field(element, "84");
          const std::optional<double> ask = side_field(element, "86");
          FeedSnapshot fresh;
          fresh.source = "ibkr:" + *conid;
          fresh.price = last;
          fresh.timestamp = now;
          fresh.bid = bid.value_or(0.0);
          fresh.ask = ask.value_or(0.0);
          task.upsert_instrument(*conid, *conid == primary, fresh, [&](FeedSnapshot& s) {
            s.source = fresh.source;
            s.price = last;
            s.timestamp = now;
            if (bid) s.bid = *bid;
            if (ask) s.ask = *ask;
          });
        }
        task.count_update(now);
      }
    }
    bool elapsed = co_await task.wait(interval);
    if (!elapsed) break;
  }
  task.set_connected(false);
}

}  // namespace vt::feeds
