// The fetches: one client per fetch, plain GETs, the answer handed to its reader.
#include <algorithm>

#include "collector/fetch_async.h"
#include "net/http.h"
#include "util/clock.h"
#include "util/log.h"

namespace vt::data_fetcher {

namespace {
constexpr const char* kLogTarget = "_vantrel::data_fetcher";
}  // namespace

// A std::exception thrown while the client is built is rethrown as FetchError, so the fetches
// report this failure with the same type as a refused identifier or a bad answer.
std::unique_ptr<net::HttpClient> build_http_client(std::shared_ptr<net::Runtime> runtime) {
  try {
    net::HttpOptions options;
    options.timeout = std::chrono::seconds(kRequestTimeoutSecs);
    return std::make_unique<net::HttpClient>(std::move(runtime), options);
  } catch (const std::exception& e) {
    throw FetchError(std::string("failed to build HTTP client: ") + e.what());
  }
}

// The url and suffix are taken by value, so the coroutine frame owns them across the suspension.
// The client is only referenced and must outlive the await; each fetch below ensures that by
// holding it in its own frame.
asio::awaitable<std::string> get_json(net::HttpClient& client, std::string url, std::string status_suffix) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.push_back({"Accept", "application/json"});
  net::HttpResult result = co_await net::async_send(client, std::move(request));
  // This check has to come first, because the status test and the body below dereference
  // result.response.
  if (!result.ok()) throw FetchError("request failed: " + result.error.message);
  if (!result.response->success()) throw FetchError(status_failure(result.response->status, status_suffix));
  co_return std::move(result.response->body);
}

asio::awaitable<OrderbookSnapshot> fetch_kalshi_orderbook(std::shared_ptr<net::Runtime> rt, std::string ticker) {
  validate_identifier(ticker, "ticker");
  auto client = build_http_client(rt);
  std::string body = co_await get_json(*client, kalshi_orderbook_url(ticker), " for orderbook");
  // The clock is read after the body has arrived, so the book's timestamp marks receipt and not
  // the moment of the request.
  co_return read_kalshi_orderbook(body, clock::now_secs());
}

asio::awaitable<std::string> fetch_kalshi_market_json(std::shared_ptr<net::Runtime> rt, std::string ticker) {
  validate_identifier(ticker, "ticker");
  auto client = build_http_client(rt);
  std::string body = co_await get_json(*client, kalshi_market_url(ticker), " for kalshi market");
  co_return read_kalshi_market(body);
}

asio::awaitable<OrderbookSnapshot> fetch_polymarket_orderbook(std::shared_ptr<net::Runtime> rt,
                                                              std::string token_id) {
  validate_identifier(token_id, "token_id");
  auto client = build_http_client(rt);
  std::string body = co_await get_json(*client, polymarket_book_url(token_id), " for polymarket book");
  co_return read_polymarket_book(body, clock::now_secs());
}

asio::awaitable<std::vector<OHLCBar>> fetch_price_history(std::shared_ptr<net::Runtime> rt, std::string token_id,
                                                          double start_ts, double end_ts, uint64_t fidelity) {
  validate_identifier(token_id, "token_id");
  auto client = build_http_client(rt);
  std::string body =
      co_await get_json(*client, price_history_url(token_id, start_ts, end_ts, fidelity), " for prices-history");
  co_return read_price_history(body);
}

asio::awaitable<std::vector<HistoricalTrade>> fetch_trade_history(std::shared_ptr<net::Runtime> rt,
                                                                  std::string token_id, uint32_t limit) {
  validate_identifier(token_id, "token_id");
  const uint32_t page_size = std::min(limit, kTradePageSize);
  // Rounds up to whole pages: a limit of 1200 gives (1200 + 499) / 500 = 3. The sum is done in 64
  // bits because a limit near 2^32 would wrap in 32 and come out as almost no pages.
  const uint64_t max_pages = (uint64_t(limit) + kTradePageSize - 1) / kTradePageSize;
  std::vector<HistoricalTrade> trades;
  // A limit of 0 gives 499 / 500 = 0 pages, so the result is empty and nothing is sent, though the
  // identifier has already been checked.
  if (max_pages == 0) co_return trades;
  auto client = build_http_client(rt);
  const std::string first_url = trade_history_url(token_id, page_size);
  CursorWalk walk;
  std::optional<std::string> cursor;
  for (uint64_t page = 0; page < max_pages; ++page) {
    // The cursor is appended without escaping. CursorWalk has already stripped characters such as
    // '&' and '#', so it cannot add a parameter or end the query.
    std::string url = cursor ? first_url + "&cursor=" + *cursor : first_url;
    TradePage got;
    try {
      std::string body = co_await get_json(*client, std::move(url), "");
      // A body that is not JSON throws before any trade is appended, so the trades kept by the
      // handler below come from earlier pages.
      got = read_trade_page(body, token_id, trades);
    } catch (const FetchError& e) {
      // The pages already read stand: only a failed first page fails the fetch.
      if (page == 0) throw;
      // The zero-based index of the failed page equals the number of pages read before it.
      VT_WARN(kLogTarget, "trade history page failed, returning the pages read", log::kv("token_id", token_id),
              log::kv("pages", page), log::kv("trades", uint64_t(trades.size())), log::kv("error", e.what()));
      break;
    }
    // A page shorter than 500 is taken as the last, whatever cursor it carries. With a limit below
    // 500 even a full answer is short by this test, which agrees with max_pages being 1.
    if (got.count < kTradePageSize || trades.size() >= limit) break;
    // To be called once per page, since the walk records each cursor it hands out and would take a
    // second offer of the same one for a loop.
    cursor = walk.next(got.next_cursor);
    if (!cursor) break;
  }
  // Pages are requested whole, so the last can overshoot: a limit of 1200 may collect 1500 trades,
  // and the final 300 are dropped here.
  if (trades.size() > limit) trades.resize(limit);
  co_return trades;
}

// ---- blocking entry points ----

OrderbookSnapshot fetch_kalshi_book(const std::string& ticker) {
  // Capturing by reference holds here because run_on_own_runtime calls the lambda and waits for
  // the fetch before it returns. The coroutine itself takes its own copy of the ticker.
  return run_on_own_runtime<OrderbookSnapshot>([&](auto rt) { return fetch_kalshi_orderbook(rt, ticker); });
}

std::string fetch_kalshi_market(const std::string& ticker) {
  return run_on_own_runtime<std::string>([&](auto rt) { return fetch_kalshi_market_json(rt, ticker); });
}

OrderbookSnapshot fetch_polymarket_book(const std::string& token_id) {
  return run_on_own_runtime<OrderbookSnapshot>([&](auto rt) { return fetch_polymarket_orderbook(rt, token_id); });
}

std::vector<OHLCBar> fetch_polymarket_prices(const std::string& token_id, double start_ts, double end_ts,
                                             uint64_t fidelity) {
  return run_on_own_runtime<std::vector<OHLCBar>>(
      [&](auto rt) { return fetch_price_history(rt, token_id, start_ts, end_ts, fidelity); });
}

std::vector<HistoricalTrade> fetch_polymarket_trades(const std::string& token_id, uint32_t limit) {
  return run_on_own_runtime<std::vector<HistoricalTrade>>(
      [&](auto rt) { return fetch_trade_history(rt, token_id, limit); });
}

}  // namespace vt::data_fetcher
