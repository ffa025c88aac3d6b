// The mempool feed: asks a JSON-RPC node for the pending block at an interval and
// summarises the pending orders sent to watched exchange contracts.
#include "feeds/mempool.h"

#include <algorithm>
#include <cmath>

#include "feeds/kinds.h"
#include "feeds/polled.h"
#include "util/clock.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/unicase.h"

namespace vt::feeds {

namespace {

// Pending transactions are reduced to a few numbers by plain functions over JSON, which a polling
// coroutine feeds. The text of each reply goes to summarize_pending_block, which passes the
// block's transactions through read_pending_order and folds the orders it gets back into one
// summary; that summary is then spread over the fields of a feed snapshot. Call data is read as
// hexadecimal text without being turned into bytes first, so offsets and lengths count characters.
constexpr const char* kTarget = "_vantrel::feeds::mempool";
// Two characters make a byte: the selector is 4 bytes and a word 32.
constexpr size_t kSelector = 8;
constexpr size_t kWord = 64;

const AnswerTexts kTexts{kTarget, "Mempool request failed", "Mempool HTTP error", "Mempool body read failed"};

// A hexadecimal word without its leading zeros, as a number of at most `bits`
// bits; nothing when it needs more or holds another character.
std::optional<unsigned __int128> read_word(std::string_view word, unsigned bits) {
  size_t lead = word.find_first_not_of('0');
  word = lead == std::string_view::npos ? std::string_view() : word.substr(lead);
  // Each remaining digit counts as 4 bits, so 128 bits allow 32 digits. Checking before the loop
  // keeps the shifts from pushing digits out of the result. A word of zeros alone is empty by now
  // and reads as 0.
  if (word.size() * 4 > bits) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : word) {
    const int d = hex_value(static_cast<unsigned char>(c));
    if (d < 0) return std::nullopt;
    v = (v << 4) | unsigned(d);
  }
  return v;
}

// substr throws when the start lies past the end, so callers check the length of the data first.
std::string_view word_at(std::string_view data, size_t k) { return data.substr(kSelector + kWord * k, kWord); }

}  // namespace

std::optional<PendingOrder> read_pending_order(const json& tx, const std::vector<std::string>& addresses) {
  const json* to = member(tx, "to");
  // A transaction that creates a contract has a null "to" and drops out here.
  if (!to || !to->is_string()) return std::nullopt;
  const std::string to_lower = ascii_lower(to->get<std::string>());
  if (std::none_of(addresses.begin(), addresses.end(),
                   [&](const std::string& a) { return ascii_lower(a) == to_lower; }))
    return std::nullopt;
  const json* input = member(tx, "input");
  if (!input || !input->is_string()) return std::nullopt;
  std::string_view data = input->get_ref<const std::string&>();
  if (data.size() >= 2 && data[0] == '0' && data[1] == 'x') data.remove_prefix(2);
  // Words 0 to 7 must be present, 8 + 8 * 64 = 520 characters, which puts word 6 (characters 392
  // to 455) within range.
  if (data.size() < kSelector + 8 * kWord) return std::nullopt;
  const std::string_view selector = data.substr(0, kSelector);
  if (selector != "fe729aaf" && selector != "d798eff6") return std::nullopt;

  PendingOrder order;
  std::optional<unsigned __int128> amount = read_word(word_at(data, 6), 128);
  // An amount that is not hexadecimal or needs over 128 bits becomes 0, yet the order is still
  // returned and counted. A word holding 2500000 gives 2.5.
  order.amount = double(amount.value_or(0)) / 1'000'000.0;
  // Word 8 ends at character 584; shorter data keeps the default side, a buy.
  if (data.size() >= kSelector + 9 * kWord) {
    std::optional<unsigned __int128> side = read_word(word_at(data, 8), 64);
    order.is_buy = !side || *side == 0;
  }
  return order;
}

MempoolSummary summarize_pending_block(const std::string& body, const std::vector<std::string>& addresses) {
  MempoolSummary sum;
  std::optional<json> doc = parse_json(body);
  const json* result = doc ? member(*doc, "result") : nullptr;
  const json* txs = result ? member(*result, "transactions") : nullptr;
  if (!txs || !txs->is_array()) return sum;
  for (const json& tx : *txs) {
    std::optional<PendingOrder> o = read_pending_order(tx, addresses);
    if (!o) continue;
    sum.count += 1;
    sum.total += o->amount;
    sum.largest = std::max(sum.largest, o->amount);
    if (o->is_buy) sum.largest_buy = std::max(sum.largest_buy, o->amount);
    else sum.largest_sell = std::max(sum.largest_sell, o->amount);
    sum.last_is_buy = o->is_buy;
  }
  return sum;
}

asio::awaitable<void> run_mempool_feed(FeedTask task, Mempool config) {
  if (!task.check_url(config.rpc_url, kTarget, "Mempool RPC URL validation failed")) co_return;
  std::unique_ptr<net::HttpClient> client =
      task.http_client(std::chrono::seconds(10), std::chrono::seconds(5), "", kMaxPolledBody, true);
  const auto period = poll_period(config.interval_secs, 2.0, 0.5);
  const std::string source = "mempool:" + task.name();
  // The final true asks for whole transaction objects instead of bare hashes; without it there
  // would be no "to" or "input" to read.
  const std::string body =
      nlohmann::ordered_json{{"jsonrpc", "2.0"},
                             {"id", 1},
                             {"method", "eth_getBlockByNumber"},
                             {"params", nlohmann::ordered_json::array({"pending", true})}}
          .dump();

  co_await task.poll(period, false, [&]() -> asio::awaitable<void> {
    net::HttpRequest req;
    req.method = "POST";
    req.url = config.rpc_url;
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
    net::HttpResult res = co_await net::async_send(*client, std::move(req));
    std::optional<std::string> text = answer_text(task, res, kTexts);
    if (!text) co_return;
    const MempoolSummary sum = summarize_pending_block(*text, config.ctf_addresses);
    FeedSnapshot s;
    s.source = source;
    // Buys of 2.5 and 10 and a sell of 4 give price 3, bid 10, ask 4, volume 16.5 and last trade
    // size 10. With no orders the price is 0 and the snapshot is still published.
    s.price = double(sum.count);
    s.timestamp = clock::now_secs();
    s.bid = sum.largest_buy;
    s.ask = sum.largest_sell;
    s.volume_24h = sum.total;
    s.last_trade_size = sum.largest;
    s.last_trade_is_buy = sum.last_is_buy;
    const double time = s.timestamp;
    task.publish(std::move(s));
    task.count_update(time);
  });
}

}  // namespace vt::feeds
