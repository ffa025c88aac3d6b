#pragma once
// The fetches as coroutines on a runtime, for the collector's tasks and the
// blocking entry points. Pulls in Boost.Asio: only for the collector's .cpp files.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collector/data_fetcher.h"
#include "net/runtime_asio.h"

namespace vt::data_fetcher {

namespace asio = boost::asio;

// A new client of `runtime` whose requests end after 30 seconds; throws
// "failed to build HTTP client: {}".
std::unique_ptr<net::HttpClient> build_http_client(std::shared_ptr<net::Runtime> runtime);

// GET `url` with "Accept: application/json": the body of a 2xx answer. Throws
// "request failed: {}" when no answer came, and "HTTP {status}{status_suffix}" for
// any other status (the body is not read).
asio::awaitable<std::string> get_json(net::HttpClient& client, std::string url, std::string status_suffix);

// Each checks its identifier first (nothing is sent for a refused one) and uses a
// client of its own.
asio::awaitable<OrderbookSnapshot> fetch_kalshi_orderbook(std::shared_ptr<net::Runtime> rt, std::string ticker);
// The answer's "market" member (or the whole answer) as compact JSON text.
asio::awaitable<std::string> fetch_kalshi_market_json(std::shared_ptr<net::Runtime> rt, std::string ticker);
asio::awaitable<OrderbookSnapshot> fetch_polymarket_orderbook(std::shared_ptr<net::Runtime> rt,
                                                              std::string token_id);
asio::awaitable<std::vector<OHLCBar>> fetch_price_history(std::shared_ptr<net::Runtime> rt, std::string token_id,
                                                          double start_ts, double end_ts, uint64_t fidelity);
asio::awaitable<std::vector<HistoricalTrade>> fetch_trade_history(std::shared_ptr<net::Runtime> rt,
                                                                  std::string token_id, uint32_t limit);

// Runs `fetch(runtime)` on a one-worker runtime built for the call and waits for
// it on the calling thread; throws "failed to create runtime: {}" or the fetch's
// error.
template <class T, class Fetch>
T run_on_own_runtime(Fetch&& fetch) {
  std::shared_ptr<net::Runtime> rt;
  try {
    rt = net::Runtime::create(1);
  } catch (const std::exception& e) {
    throw FetchError(std::string("failed to create runtime: ") + e.what());
  }
  return net::block_on(*rt, fetch(rt));
}

}  // namespace vt::data_fetcher
