// The Chainlink feed: reads the latest answer of one price aggregator contract
// through an Ethereum JSON-RPC endpoint, every interval.
#include "feeds/chainlink.h"

#include <cmath>

#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::feeds {

namespace {

constexpr const char* kTarget = "_vantrel::feeds::chainlink";
// latestRoundData takes no arguments, so these four bytes are the whole call data.
constexpr const char* kLatestRoundData = "0xfeaf968c";
// Shared by three failures in the decoder: a result that is too short, and an answer or an update
// time that holds a character that is not hexadecimal.
constexpr const char* kDecodeFailed = "failed to decode latestRoundData";

const AnswerTexts kTexts{kTarget, "Chainlink request failed", "Chainlink HTTP error", "Chainlink body read failed"};

// Up to 32 hexadecimal digits as an unsigned number; nothing for another character.
std::optional<unsigned __int128> read_hex(std::string_view digits) {
  // Each digit moves the value up by four bits, so "1f" gives 1, then 16 | 15 = 31. An empty text
  // gives 0. Beyond 32 digits the leading ones would be shifted out, which is why the callers cut
  // their piece to 32 or 16 digits first.
  unsigned __int128 v = 0;
  for (char c : digits) {
    int d = hex_value(static_cast<unsigned char>(c));
    if (d < 0) return std::nullopt;
    v = (v << 4) | unsigned(d);
  }
  return v;
}

}  // namespace

std::string chainlink_target(const std::string& contract_address) {
  const bool prefixed = contract_address.size() >= 2 && contract_address[0] == '0' &&
                        (contract_address[1] == 'x' || contract_address[1] == 'X');
  // Lower-casing also turns a leading "0X" into "0x", so "0XAB", "0xAB" and "AB" all end as
  // "0xab".
  const std::string lower = unicode_lower(contract_address);
  return prefixed ? lower : "0x" + lower;
}

std::variant<RoundData, std::string> decode_latest_round_data(const std::string& body, uint8_t decimals) {
  std::string parse_error;
  std::optional<json> parsed = net::parse_text<json>(body, parse_error);
  if (!parsed) return "invalid JSON: " + parse_error;
  const json& doc = *parsed;
  // Looked at before the result, so a reply that carries an error is reported with the node's own
  // message.
  if (const json* error = member(doc, "error")) {
    const json* message = member(*error, "message");
    return "RPC error: " + net::body_excerpt(net::string_of(message).value_or("unknown RPC error"));
  }
  const json* result = member(doc, "result");
  if (!result || !result->is_string()) return std::string("missing 'result' field");
  std::string_view h = result->get_ref<const std::string&>();
  if (h.size() >= 2 && h[0] == '0' && h[1] == 'x') h.remove_prefix(2);
  // The reply is five words of 64 digits each, 320 in all; more digits are accepted and ignored. A
  // bare "0x", the answer for an address without code, has none left here and fails.
  if (h.size() < 320) return std::string(kDecodeFailed);

  // Word 2, the answer: a signed 256-bit number of which the low 128 bits are
  // read, the sign taken from the word's first digit.
  std::optional<unsigned __int128> low = read_hex(h.substr(96, 32));
  if (!low) return std::string(kDecodeFailed);
  // Digit 64 opens the second word. A value of 8 or more means the top bit is set, which in two's
  // complement is a negative number: a word of all f digits has ~L + 1 = 1 and so reads as -1.
  const int sign_digit = hex_value(static_cast<unsigned char>(h[64]));
  double answer;
  if (sign_digit >= 8) {
    // The magnitude 2^128 - L, formed without leaving 128 bits (L = 0 gives 2^128).
    answer = *low == 0 ? -std::ldexp(1.0, 128) : -double(~*low + 1);
  } else {
    answer = double(*low);
  }
  // With 8 decimals an answer of 250000000000 becomes 2500.0.
  const double price = answer / std::pow(10.0, double(decimals));

  // Word 4, the update time: its low 64 bits.
  std::optional<unsigned __int128> updated = read_hex(h.substr(240, 16));
  if (!updated) return std::string(kDecodeFailed);
  // Sixteen digits fill exactly 64 bits, so the narrowing cast drops nothing.
  return RoundData{price, double(uint64_t(*updated))};
}

// The task and the configuration are taken by value and live in the coroutine's frame; the polling
// lambda refers to them, and to the locals below, for as long as the poll is awaited.
asio::awaitable<void> run_chainlink_feed(FeedTask task, Chainlink config) {
  if (!task.check_url(config.rpc_url, kTarget, "Chainlink RPC URL validation failed")) co_return;
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody, true);
  const auto period = poll_period(config.interval_secs, 10.0, 1.0);
  const std::string target = chainlink_target(config.contract_address);
  const std::string source = "chainlink:" + target;

  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    nlohmann::ordered_json body = {
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "eth_call"},
        {"params", nlohmann::ordered_json::array({{{"to", target}, {"data", kLatestRoundData}}, "latest"})}};
    net::HttpRequest req;
    req.method = "POST";
    req.url = config.rpc_url;
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = net::compact(body);
    net::HttpResult res = co_await net::async_send(*client, std::move(req));
    std::optional<std::string> text = answer_text(task, res, kTexts);
    // Ends this round only, as do the other early returns in the lambda.
    if (!text) co_return;
    std::variant<RoundData, std::string> decoded = decode_latest_round_data(*text, config.decimals);
    if (auto* error = std::get_if<std::string>(&decoded)) {
      VT_WARN(kTarget, "Chainlink parse failed", log::kv("feed", task.name()), log::disp("error", *error));
      task.count_error(*error);
      co_return;
    }
    const RoundData round = std::get<RoundData>(decoded);
    // A zero or negative answer decodes without error but is no usable price: it is logged, not
    // counted as an error, and nothing is published for this round.
    if (!(std::isfinite(round.price) && round.price > 0.0)) {
      VT_WARN(kTarget, "Chainlink: skipping NaN/Inf/non-positive price", log::kv("feed", task.name()),
              log::kv("price", round.price));
      co_return;
    }
    FeedSnapshot s;
    s.source = source;
    s.price = round.price;
    // The contract's own update time, so an answer that has not changed on chain keeps its old
    // timestamp; the update counter below takes the local clock instead.
    s.timestamp = round.updated;
    task.publish(std::move(s));
    task.count_update(clock::now_secs());
  });
}

}  // namespace vt::feeds
