// Identifier checks, request URLs and the readers of the venues' answers. No
// network here: the fetches (data_fetcher.cpp) hand these the bodies they got.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collector/data_fetcher.h"
#include "collector/json_read.h"
#include "net/http.h"
#include "net/kalshi_book.h"
#include "util/numtext.h"

namespace vt {

// Neither market_id nor venue_trade_id is printed, so two different trades can give the same text.
std::string HistoricalTrade::repr() const {
  return fmt::format("HistoricalTrade(ts={}, price={}, size={}, side='{}')", num::fixed(timestamp, 0),
                     num::fixed(price, 4), num::fixed(size, 1), side);
}

std::string OHLCBar::repr() const {
  return fmt::format("OHLCBar(ts={}, o={}, h={}, l={}, c={}, v={})", num::fixed(timestamp, 0), num::fixed(open, 4),
                     num::fixed(high, 4), num::fixed(low, 4), num::fixed(close, 4), num::fixed(volume, 0));
}

}  // namespace vt

namespace vt::data_fetcher {

using json::Json;

namespace {

// Explicit ASCII ranges keep the answer independent of the locale and refuse the bytes of
// multi-byte UTF-8 characters. Both validate_identifier and clean_cursor rest on this set, so
// widening it changes what reaches the URLs unescaped.
bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Sorts a side best first, stable; a price that is not a number goes last.
void sort_side(std::vector<Level>& levels, bool descending) {
  // Stability keeps levels of equal price in the order the venue sent them.
  std::stable_sort(levels.begin(), levels.end(), [descending](const Level& a, const Level& b) {
    // kFloatText accepts "nan", so a price can be NaN. Plain comparisons would make it equivalent
    // to every number, which breaks the strict weak ordering std::stable_sort requires. With these
    // two tests, asks of 0.6, nan, 0.4 sort to 0.4, 0.6, nan, and two NaNs count as equal.
    if (std::isnan(a.first)) return false;
    if (std::isnan(b.first)) return true;
    return descending ? a.first > b.first : a.first < b.first;
  });
}

// Polymarket levels: {"price": .., "size": ..} objects, numbers or numeric text.
std::vector<Level> price_levels(const Json& book, const char* member) {
  std::vector<Level> out;
  const Json* arr = net::member(book, member);
  // A missing or non-array side gives an empty side and not an error.
  if (!arr || !arr->is_array()) return out;
  for (const Json& e : *arr) {
    std::optional<double> price = net::number_of(net::member(e, "price"), json::kFloatText);
    std::optional<double> size = net::number_of(net::member(e, "size"), json::kFloatText);
    // An entry lacking a readable price or size is dropped whole. The test is for presence, so a
    // size of 0 stays.
    if (!price || !size) continue;
    out.emplace_back(*price, *size);
  }
  return out;
}

}  // namespace

void validate_identifier(std::string_view value, std::string_view label) {
  // Emptiness needs its own test, since std::all_of is true for an empty range.
  if (value.empty()) throw FetchError(fmt::format("{} must not be empty", label));
  if (!std::all_of(value.begin(), value.end(), identifier_char))
    throw FetchError(fmt::format("{} contains invalid characters (only alphanumeric, -, _, . allowed)", label));
  // Written into a request path, "." or ".." would be folded away and reach another one.
  if (net::is_dot_segment(value)) throw FetchError(fmt::format("{} must not be \".\" or \"..\"", label));
}

std::optional<double> parse_number_text(std::string_view text) {
  return num::parse_float(text, json::kFloatText);
}

uint64_t timestamp_to_u64(double ts) {
  // NaN and out-of-range values are handled before the cast, because converting a double that does
  // not fit the integer type is undefined behaviour.
  if (std::isnan(ts) || ts <= 0.0) return 0;
  // The bound is 2^64, which a double holds exactly, while 2^64 - 1 is not representable. Every
  // double below it fits, so 1700000000.9 simply becomes 1700000000.
  if (ts >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ts);
}

// Unwanted characters are dropped, not percent-encoded: "ab+c/d==" becomes "abcd==".
std::string clean_cursor(std::string_view cursor) {
  std::string out;
  for (char c : cursor)
    if (identifier_char(c) || c == '=') out.push_back(c);
  return out;
}

std::optional<std::string> CursorWalk::next(const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  std::string clean = clean_cursor(*cursor);
  // The tests run on the cleaned text, so an end cursor with stray blanks is still recognised. The
  // insert comes last and does two jobs: it records a new cursor, and its false result reveals one
  // already followed. Offered "abc" twice, the walk returns it the first time and nothing the
  // second.
  if (clean.empty() || clean == kEndCursor || !followed_.insert(clean).second) return std::nullopt;
  return clean;
}

std::string kalshi_orderbook_url(std::string_view ticker) {
  return fmt::format("{}/trade-api/v2/markets/{}/orderbook", kKalshiApiBase, ticker);
}
std::string kalshi_market_url(std::string_view ticker) {
  return fmt::format("{}/trade-api/v2/markets/{}", kKalshiApiBase, ticker);
}
std::string polymarket_book_url(std::string_view token_id) {
  return fmt::format("{}/book?token_id={}", kClobApiBase, token_id);
}
std::string price_history_url(std::string_view token_id, double start_ts, double end_ts, uint64_t fidelity) {
  return fmt::format("{}/prices-history?market={}&startTs={}&endTs={}&fidelity={}", kClobApiBase, token_id,
                     timestamp_to_u64(start_ts), timestamp_to_u64(end_ts), fidelity);
}
std::string trade_history_url(std::string_view token_id, uint32_t page_size) {
  return fmt::format("{}/trades?asset_id={}&limit={}", kClobApiBase, token_id, page_size);
}
std::string gamma_market_url(std::string_view market_id) {
  // Only the prefix and length are tested, not the hex digits: "0xab" counts as a condition id,
  // while a bare "0x" goes to clob_token_ids.
  const bool condition = market_id.size() > 2 && market_id[0] == '0' && (market_id[1] == 'x' || market_id[1] == 'X');
  return fmt::format("{}/markets?{}={}", kGammaApiBase, condition ? "condition_ids" : "clob_token_ids", market_id);
}

std::string status_failure(long status, std::string_view suffix) {
  return fmt::format("HTTP {}{}", net::status_text(status), suffix);
}

OrderbookSnapshot read_kalshi_orderbook(std::string_view body, double now) {
  Json answer = json::parse_answer(body);
  std::string error;
  std::optional<net::KalshiBook> book = net::read_kalshi_book(answer, error);
  // The book reader reports failure through an empty optional and its error text, which becomes
  // the FetchError's message unchanged.
  if (!book) throw FetchError(error);
  OrderbookSnapshot snap = book->yes_book();
  snap.source = "kalshi";
  snap.timestamp = now;
  return snap;
}

OrderbookSnapshot read_polymarket_book(std::string_view body, double now) {
  Json answer = json::parse_answer(body);
  OrderbookSnapshot snap;
  snap.bids = price_levels(answer, "bids");
  snap.asks = price_levels(answer, "asks");
  // Best first means the highest bid and the lowest ask at the front.
  sort_side(snap.bids, true);
  sort_side(snap.asks, false);
  snap.source = "polymarket";
  snap.timestamp = now;
  return snap;
}

std::vector<OHLCBar> read_price_history(std::string_view body) {
  Json answer = json::parse_answer(body);
  const Json* history = net::member(answer, "history");
  // Only an absent or non-array history is an error; an empty array gives an empty result.
  if (!history || !history->is_array()) throw FetchError("missing 'history' array in response");
  std::vector<OHLCBar> bars;
  bars.reserve(history->size());
  for (const Json& e : *history) {
    OHLCBar bar;
    // The time must be a JSON number, so a numeric string gives 0, whereas the price below may be
    // either.
    bar.timestamp = json::number(net::member(e, "t")).value_or(0.0);
    const double p = net::number_of(net::member(e, "p"), json::kFloatText).value_or(0.0);
    // Each point carries a single price, so the bar is flat and its volume stays 0: a p of "0.55"
    // sets all four prices to 0.55. An unreadable price becomes 0 and the bar is kept, so there
    // are as many bars as points.
    bar.open = bar.high = bar.low = bar.close = p;
    bars.push_back(bar);
  }
  return bars;
}

std::string read_kalshi_market(std::string_view body) {
  Json answer = json::parse_answer(body);
  const Json* market = net::member(answer, "market");
  return json::dump(market ? *market : answer);
}

// Accepts a bare array or an object with a "data" array. Any other JSON yields a page with no
// trades and no cursor, which makes fetch_trade_history stop without an error.
TradePage read_trade_page(std::string_view body, std::string_view token_id, std::vector<HistoricalTrade>& out) {
  Json answer = json::parse_answer(body);
  const Json* trades = nullptr;
  bool from_data = false;
  if (answer.is_array()) {
    trades = &answer;
  } else if (const Json* data = net::member(answer, "data"); data && data->is_array()) {
    trades = data;
    from_data = true;
  }
  TradePage page;
  if (!trades) return page;
  for (const Json& e : *trades) {
    HistoricalTrade t;
    // Unreadable fields fall back to defaults and the trade is still appended, unlike book levels,
    // which are skipped.
    t.timestamp = net::number_text(net::member(e, "match_time"), json::kFloatText).value_or(0.0);
    t.price = net::number_of(net::member(e, "price"), json::kFloatText).value_or(0.0);
    t.size = net::number_of(net::member(e, "size"), json::kFloatText).value_or(0.0);
    t.side = net::string_of(net::member(e, "side")).value_or("buy");
    t.market_id = std::string(token_id);
    t.venue_trade_id = json::id_text(net::member(e, "id"));
    out.push_back(std::move(t));
  }
  // Counts this page alone, because `out` accumulates over pages. With 500 trades already there
  // and 120 on this page, the count is 120, and the caller sees a short page.
  page.count = trades->size();
  if (from_data) {
    page.next_cursor = net::string_of(net::member(answer, "next_cursor"));
  }
  return page;
}

}  // namespace vt::data_fetcher
