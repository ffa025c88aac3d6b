// The PredictIt feed: polls the public market data of one market and keeps the
// last trade price and the best Yes prices of one of its contracts: the bid is
// "bestSellYesCost", the ask "bestBuyYesCost".
#include <cmath>

#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::predictit";
constexpr const char* kMarketsUrl = "https://www.predictit.org/api/marketdata/markets";
constexpr double kMaxExtraBackoff = 60.0;

const AnswerTexts kTexts{kTarget, "PredictIt request failed", "PredictIt HTTP error", "PredictIt body read failed"};

// The contract to report: the first one, or the first whose "id" is the unsigned
// integer `contract_id`.
const json* pick_contract(const json& doc, std::optional<uint64_t> contract_id) {
  const json* contracts = member(doc, "contracts");
  if (!contracts || !contracts->is_array() || contracts->empty()) return nullptr;
  if (!contract_id) return &(*contracts)[0];
  for (const json& c : *contracts) {
    const json* id = member(c, "id");
    if (id && id->is_number_unsigned() && id->get<uint64_t>() == *contract_id) return &c;
  }
  return nullptr;
}

}  // namespace

asio::awaitable<void> run_predictit_feed(FeedTask task, PredictIt config) {
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody);
  const std::string url = std::string(kMarketsUrl) + "/" + std::to_string(config.market_id);
  const std::string source = "predictit:" + std::to_string(config.market_id) + "/" +
                             std::to_string(config.contract_id.value_or(0));
  const auto interval = poll_period(config.interval_secs, 5.0, 1.0);
  double extra_backoff = 0.0;  // seconds added to the interval after 429 answers
  task.set_connected(true);

  for (;;) {
    const auto pause = interval + std::chrono::milliseconds(int64_t(std::llround(extra_backoff * 1000.0)));
    bool elapsed = co_await task.wait(pause);
    if (!elapsed) break;
    net::HttpRequest req;
    req.url = url;
    net::HttpResult res = co_await net::async_send(*client, std::move(req));
    if (res.ok() && res.response->status == 429) {
      extra_backoff = std::min(2.0 * extra_backoff + 1.0, kMaxExtraBackoff);
      VT_WARN(kTarget, "PredictIt 429, backing off", log::kv("feed", task.name()), log::kv("backoff", extra_backoff));
      task.count_error("429 Too Many Requests");
      continue;
    }
    // Any other answer ends the back-off (one too large to hold included); a
    // request that got none leaves it as it is.
    if (res.ok() || res.error.kind == net::HttpError::Kind::TooLarge) extra_backoff = 0.0;
    std::optional<std::string> text = answer_text(task, res, kTexts);
    if (!text) continue;

    std::optional<json> doc = parse_json(*text);
    const json* contract = doc ? pick_contract(*doc, config.contract_id) : nullptr;
    const double last = contract ? number_member(*contract, "lastTradePrice") : 0.0;
    const double buy = contract ? number_member(*contract, "bestBuyYesCost") : 0.0;
    const double sell = contract ? number_member(*contract, "bestSellYesCost") : 0.0;
    const bool usable = contract && std::isfinite(last) && last > 0.0 && std::isfinite(buy) && buy >= 0.0 &&
                        std::isfinite(sell) && sell >= 0.0;
    if (!usable) {
      task.count_error("parse failed");
      continue;
    }
    FeedSnapshot s;
    s.source = source;
    s.price = last;
    s.timestamp = clock::now_secs();
    // "bestBuyYesCost" is what a buyer of Yes pays (the ask), "bestSellYesCost" what a
    // seller of Yes gets (the bid).
    s.bid = sell;
    s.ask = buy;
    task.publish(std::move(s));
    task.count_update(clock::now_secs());
  }
  task.set_connected(false);
}

}  // namespace vt::feeds
