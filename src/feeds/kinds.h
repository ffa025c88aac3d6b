#pragma once
// The task of each feed kind: one coroutine per kind, defined in the kind's own
// file and named in the dispatch of manager.cpp. Adding a kind is one declaration
// here, its file, and one line of that dispatch.
#include "feeds/config.h"
#include "feeds/task.h"

namespace vt::feeds {

asio::awaitable<void> run_rest_feed(FeedTask task, REST config);
asio::awaitable<void> run_rest_json_path_feed(FeedTask task, RESTJsonPath config);
asio::awaitable<void> run_kalshi_book_feed(FeedTask task, KalshiBook config);
asio::awaitable<void> run_predictit_feed(FeedTask task, PredictIt config);
asio::awaitable<void> run_manifold_feed(FeedTask task, Manifold config);
asio::awaitable<void> run_espn_feed(FeedTask task, ESPN config);
asio::awaitable<void> run_nws_feed(FeedTask task, NWS config);
asio::awaitable<void> run_chainlink_feed(FeedTask task, Chainlink config);
asio::awaitable<void> run_mempool_feed(FeedTask task, Mempool config);
asio::awaitable<void> run_robinhood_feed(FeedTask task, Robinhood config);
asio::awaitable<void> run_ibkr_feed(FeedTask task, IBKR config);
asio::awaitable<void> run_calendar_feed(FeedTask task, Calendar config);
asio::awaitable<void> run_treasury_feed(FeedTask task, Treasury config);
asio::awaitable<void> run_binance_feed(FeedTask task, BinanceWS config);
asio::awaitable<void> run_coinbase_feed(FeedTask task, Coinbase config);
asio::awaitable<void> run_alpaca_feed(FeedTask task, Alpaca config);
asio::awaitable<void> run_polymarket_book_feed(FeedTask task, PolymarketBook config);

}  // namespace vt::feeds
