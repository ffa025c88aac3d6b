#pragma once
// One-shot reads of public market data: the L2 book and the market record of a
// Kalshi market, and the L2 book, price history and trade history of a Polymarket
// outcome token. Plain unauthenticated GETs answered in JSON; no logging, no
// retries. Every failure is one line of text (FetchError).
//
// The blocking entry points build a private runtime for the call and wait for the
// fetch on the calling thread; the collector's tasks run the same fetches as
// coroutines on its own runtime (collector/fetch_async.h). The answer readers are
// plain functions over the body text, so they can be exercised without a network.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trading/orderbook.h"
#include "util/error.h"

namespace vt {

// One trade of an outcome token.
struct HistoricalTrade {
  double timestamp = 0.0;
  double price = 0.0;
  double size = 0.0;
  std::string side;       // as the venue wrote it; "buy" when it gave none
  std::string market_id;  // the token id that was asked for
  // The venue's own id of the trade, empty when it gave none. Not shown to Python:
  // the collector keys its stored trades by it.
  std::string venue_trade_id;

  // "HistoricalTrade(ts=1700000000, price=0.5500, size=10.0, side='BUY')"
  std::string repr() const;
};

// One point of a price history.
struct OHLCBar {
  double timestamp = 0.0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  // "OHLCBar(ts=1700000000, o=0.5500, h=0.5500, l=0.5500, c=0.5500, v=0)"
  std::string repr() const;
};

}  // namespace vt

namespace vt::data_fetcher {

// The failure of a fetch: its text is what the user sees.
struct FetchError : vt::RuntimeError {
  explicit FetchError(const std::string& m) : vt::RuntimeError(m) {}
};

// The venues' public API hosts.
inline constexpr const char* kKalshiApiBase = "https://api.elections.kalshi.com";
inline constexpr const char* kClobApiBase = "https://clob.polymarket.com";
inline constexpr const char* kGammaApiBase = "https://gamma-api.polymarket.com";

// Whole-request time limit of every fetch.
inline constexpr int kRequestTimeoutSecs = 30;
// Trades per page of the trade history.
inline constexpr uint32_t kTradePageSize = 500;
// The CLOB API's paging cursors: the one of the first page, and the one that says
// no page follows.
inline constexpr const char* kFirstCursor = "MA==";
inline constexpr const char* kEndCursor = "LTE=";

// Accepts a non-empty value of ASCII letters, digits, '-', '_' and '.' other than
// "." and ".."; otherwise throws "{label} must not be empty", "{label} contains
// invalid characters (only alphanumeric, -, _, . allowed)" or "{label} must not be
// "." or ".."".
void validate_identifier(std::string_view value, std::string_view label);

// A JSON string read as a number: the whole text must parse as a decimal or
// exponent float with at most one sign (no blanks around it); "inf", "infinity"
// and "nan" parse too (json::kFloatText, collector/json_read.h).
std::optional<double> parse_number_text(std::string_view text);

// A time stamp as written into a URL: truncated toward zero, negative and NaN
// give 0, 2^64 and more give 2^64 - 1.
uint64_t timestamp_to_u64(double ts);

// A paging cursor with every character removed that is not an ASCII letter, digit,
// '-', '.', '_' or '='.
std::string clean_cursor(std::string_view cursor);

// Where a cursor-paged fetch goes next. Each page's cursor is offered in turn; paging
// ends at a page without one, at the end cursor "LTE=", at a cursor that cleans to
// nothing, and at one already followed (the first page's "MA==" counts as followed),
// so that a venue pointing back never has the same pages read again and again.
class CursorWalk {
 public:
  // The cleaned cursor of the next page, or nothing when paging ends.
  std::optional<std::string> next(const std::optional<std::string>& cursor);

 private:
  std::set<std::string> followed_{kFirstCursor};
};

// Request URLs (the identifiers must have passed validate_identifier).
std::string kalshi_orderbook_url(std::string_view ticker);
std::string kalshi_market_url(std::string_view ticker);
std::string polymarket_book_url(std::string_view token_id);
std::string price_history_url(std::string_view token_id, double start_ts, double end_ts, uint64_t fidelity);
std::string trade_history_url(std::string_view token_id, uint32_t page_size);
// The gamma markets listing filtered by the id the collector has: a condition id
// ("0x" and hex) by "condition_ids", anything else (an outcome token's decimal id)
// by "clob_token_ids".
std::string gamma_market_url(std::string_view market_id);

// The text of a non-2xx status: "HTTP 404 Not Found" followed by `suffix`.
std::string status_failure(long status, std::string_view suffix);

// Answer readers. Each parses the body (throwing "JSON parse failed: {}" when it is
// not JSON) and interprets it; `now` stamps the books.
OrderbookSnapshot read_kalshi_orderbook(std::string_view body, double now);
OrderbookSnapshot read_polymarket_book(std::string_view body, double now);
std::vector<OHLCBar> read_price_history(std::string_view body);
// The "market" member of a Kalshi market answer (the whole answer when it has
// none) as compact JSON text, members in the order received.
std::string read_kalshi_market(std::string_view body);

// One page of the trade history: its trades are appended to `out`; the result is
// the cursor of the next page, or nothing when paging ends with this page.
struct TradePage {
  std::size_t count = 0;  // trades on this page
  std::optional<std::string> next_cursor;
};
TradePage read_trade_page(std::string_view body, std::string_view token_id, std::vector<HistoricalTrade>& out);

// Blocking fetches, each on a runtime of its own built for the call. They throw
// FetchError with the fetch's text, or "failed to create runtime: {}". A trade
// history whose first page was read never fails: a later page that fails ends the
// paging with a warning, and the trades read so far are the result.
OrderbookSnapshot fetch_kalshi_book(const std::string& ticker);
std::string fetch_kalshi_market(const std::string& ticker);
OrderbookSnapshot fetch_polymarket_book(const std::string& token_id);
std::vector<OHLCBar> fetch_polymarket_prices(const std::string& token_id, double start_ts, double end_ts,
                                             uint64_t fidelity);
std::vector<HistoricalTrade> fetch_polymarket_trades(const std::string& token_id, uint32_t limit);

}  // namespace vt::data_fetcher
