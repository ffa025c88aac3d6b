// The readers of the venues' answers and the request helpers, without a network.
// Expected values are worked out by hand from the answers shown.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "collector/data_fetcher.h"
#include "collector/rewards.h"

using namespace vt;
using namespace vt::data_fetcher;

namespace {

std::vector<Level> L(std::initializer_list<Level> l) { return l; }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const FetchError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(FetchIdentifiers, AcceptsOnlyAsciiAlnumDashUnderscoreDot) {
  EXPECT_NO_THROW(validate_identifier("KX-25.B_1", "ticker"));
  EXPECT_EQ(error_of([] { validate_identifier("", "ticker"); }), "ticker must not be empty");
  for (const char* bad : {"AB C", "AB/C", "\xc3\x84" "B", "a?b=c", "a&b", "x\n"})
    EXPECT_EQ(error_of([&] { validate_identifier(bad, "token_id"); }),
              "token_id contains invalid characters (only alphanumeric, -, _, . allowed)")
        << bad;
}

TEST(FetchUrls, TimestampsTruncateAndClamp) {
  // -5.0 -> 0, 1700000000.9 -> 1700000000 (toward zero).
  EXPECT_EQ(price_history_url("tok", -5.0, 1700000000.9, 60),
            std::string(kClobApiBase) + "/prices-history?market=tok&startTs=0&endTs=1700000000&fidelity=60");
  EXPECT_EQ(timestamp_to_u64(std::nan("")), 0u);
  EXPECT_EQ(timestamp_to_u64(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(timestamp_to_u64(18446744073709551616.0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(timestamp_to_u64(std::numeric_limits<double>::infinity()), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(trade_history_url("tok", 500), std::string(kClobApiBase) + "/trades?asset_id=tok&limit=500");
  EXPECT_EQ(kalshi_orderbook_url("KX-1"), std::string(kKalshiApiBase) + "/trade-api/v2/markets/KX-1/orderbook");
}

TEST(FetchUrls, CursorKeepsOnlySafeCharacters) {
  EXPECT_EQ(clean_cursor("ab c+d/e="), "abcde=");
  EXPECT_EQ(clean_cursor("MTAw"), "MTAw");
  EXPECT_EQ(clean_cursor("&limit=1#x"), "limit=1x");
}

// Paging ends at a page without a cursor, at the end cursor, at a cursor that cleans
// to nothing and at one already followed (the first page's included).
TEST(FetchUrls, CursorWalkEnds) {
  using Seq = std::vector<std::optional<std::string>>;
  struct Case {
    Seq offered;
    std::size_t followed;  // how many are followed before paging ends
  };
  const Case cases[] = {
      {{"p2", "p3", "LTE="}, 2},
      {{"p2", std::nullopt}, 1},
      {{"p2", ""}, 1},
      {{"p2", "+/ "}, 1},       // nothing left once cleaned
      {{"p2", "p3", "p2"}, 2},  // pointing back
      {{"p 2", "p2"}, 1},       // the same page once cleaned
      {{"MA=="}, 0},            // the first page again
      {{"LTE="}, 0},
  };
  for (const Case& c : cases) {
    CursorWalk walk;
    std::size_t followed = 0;
    for (const auto& cursor : c.offered) {
      std::optional<std::string> next = walk.next(cursor);
      if (!next) break;
      EXPECT_EQ(*next, clean_cursor(*cursor));
      ++followed;
    }
    EXPECT_EQ(followed, c.followed) << c.offered.size();
  }
}

TEST(FetchNumbers, NumericText) {
  EXPECT_EQ(parse_number_text("0.45"), 0.45);
  EXPECT_EQ(parse_number_text("1e3"), 1000.0);
  EXPECT_EQ(parse_number_text("+2.5"), 2.5);
  EXPECT_EQ(parse_number_text("-7"), -7.0);
  EXPECT_TRUE(std::isinf(*parse_number_text("inf")));
  EXPECT_TRUE(std::isinf(*parse_number_text("Infinity")));
  EXPECT_TRUE(std::isnan(*parse_number_text("NaN")));
  EXPECT_TRUE(std::signbit(*parse_number_text("-nan")));  // the sign of a NaN is kept
  // One sign at most: a doubled sign does not read (not as -1, nor "+-1e400" as 0).
  for (const char* bad : {"", " 1", "1 ", "abc", "0x10", "1,5", "++1", "+-1", "-+1", "--1", "+-inf", "+-1e400",
                          "nan(1)", "n/a"})
    EXPECT_FALSE(parse_number_text(bad).has_value()) << bad;
  // The readers of answers share the rule: a level priced "+-0.5" is skipped.
  OrderbookSnapshot b = read_polymarket_book(
      R"({"bids": [{"price": "+-0.5", "size": "1"}, {"price": "0.4", "size": "+2"}], "asks": []})", 0);
  EXPECT_EQ(b.bids, L({{0.4, 2.0}}));
}

TEST(KalshiBook, YesBidsAndNoBidsAsAsks) {
  // YES bids 45c x100 and 47c x20 sorted best first; NO bids 40c x10 and 52c x5
  // become YES asks at 1-0.40 = 0.60 and 1-0.52 = 0.48.
  OrderbookSnapshot b =
      read_kalshi_orderbook(R"({"orderbook": {"yes": [[45, 100], [47, 20]], "no": [[40, 10], [52, 5]]}})", 12.5);
  EXPECT_EQ(b.bids, L({{0.47, 20.0}, {0.45, 100.0}}));
  ASSERT_EQ(b.asks.size(), 2u);
  EXPECT_DOUBLE_EQ(b.asks[0].first, 0.48);
  EXPECT_EQ(b.asks[0].second, 5.0);
  EXPECT_DOUBLE_EQ(b.asks[1].first, 0.60);
  EXPECT_EQ(b.asks[1].second, 10.0);
  EXPECT_EQ(b.source, "kalshi");
  EXPECT_EQ(b.timestamp, 12.5);
  // The venue's current answer: "orderbook_fp" with dollar strings, read as the feed
  // reads it (net/kalshi_book.h); sub-penny prices and fractional counts kept.
  b = read_kalshi_orderbook(
      R"({"orderbook_fp": {"yes_dollars": [["0.4550", "12.50"]], "no_dollars": [["0.5100", "3.00"]]}})", 1);
  EXPECT_EQ(b.bids, L({{0.455, 12.5}}));
  EXPECT_EQ(b.asks, L({{1.0 - 0.51, 3.0}}));
}

TEST(KalshiBook, AnAnswerWithoutABookIsAnError) {
  // Sides present but empty (or null) are an empty book ...
  for (const char* empty : {R"({"orderbook": {"yes": null, "no": []}})",
                            R"({"orderbook_fp": {"yes_dollars": [], "no_dollars": []}})"}) {
    OrderbookSnapshot b = read_kalshi_orderbook(empty, 0);
    EXPECT_TRUE(b.bids.empty() && b.asks.empty()) << empty;
  }
  // ... an answer without either form is none.
  for (const char* missing : {"{}", "[]", R"({"book": {}})", R"({"orderbook": null})", R"({"orderbook": {}})",
                              R"({"orderbook": 5})"})
    EXPECT_EQ(error_of([&] { read_kalshi_orderbook(missing, 0); }), "missing 'orderbook' in response") << missing;
  EXPECT_EQ(error_of([] { read_kalshi_orderbook("<html>", 0); }).rfind("JSON parse failed: ", 0), 0u);
}

TEST(PolymarketBook, LevelsFromNumbersOrNumericText) {
  OrderbookSnapshot b = read_polymarket_book(
      R"({"bids": [{"price": "0.40", "size": "5"}, {"price": "0.44", "size": "1"}],
          "asks": [{"price": "0.60", "size": "2"}, {"price": "0.52", "size": "3"}]})",
      1.0);
  EXPECT_EQ(b.bids, L({{0.44, 1.0}, {0.40, 5.0}}));
  EXPECT_EQ(b.asks, L({{0.52, 3.0}, {0.60, 2.0}}));
  EXPECT_EQ(b.source, "polymarket");
  b = read_polymarket_book(
      R"({"bids": [{"price": 0.45, "size": 100}, {"price": "abc", "size": "1"}, {"price": "0.3"},
                   {"price": null, "size": 1}, "x", {"price": "NaN", "size": "1"}, {"price": "0.46", "size": "7"}]})",
      1.0);
  // The level priced "NaN" goes last.
  ASSERT_EQ(b.bids.size(), 3u);
  EXPECT_EQ(b.bids[0], Level(0.46, 7.0));
  EXPECT_EQ(b.bids[1], Level(0.45, 100.0));
  EXPECT_TRUE(std::isnan(b.bids[2].first));
  for (const char* empty : {"{}", "[]", R"({"bids": {}, "asks": null})"}) {
    b = read_polymarket_book(empty, 0);
    EXPECT_TRUE(b.bids.empty() && b.asks.empty()) << empty;
  }
}

TEST(PriceHistory, OneBarPerElement) {
  auto bars = read_price_history(R"({"history": [{"t": 1700000000, "p": "0.55"}, {}, 7, {"t": "5", "p": 0.25}]})");
  ASSERT_EQ(bars.size(), 4u);
  EXPECT_EQ(bars[0].timestamp, 1700000000.0);
  EXPECT_EQ(bars[0].open, 0.55);
  EXPECT_EQ(bars[0].high, 0.55);
  EXPECT_EQ(bars[0].low, 0.55);
  EXPECT_EQ(bars[0].close, 0.55);
  EXPECT_EQ(bars[0].volume, 0.0);
  for (int i : {1, 2}) EXPECT_EQ(bars[i].timestamp + bars[i].open + bars[i].close, 0.0);
  EXPECT_EQ(bars[3].timestamp, 0.0);  // "t" as text is not read
  EXPECT_EQ(bars[3].close, 0.25);
  EXPECT_TRUE(read_price_history(R"({"history": []})").empty());
  for (const char* bad : {R"({"history": {}})", "{}", "[]"})
    EXPECT_EQ(error_of([&] { read_price_history(bad); }), "missing 'history' array in response") << bad;
}

TEST(TradeHistory, PageReading) {
  std::vector<HistoricalTrade> out;
  TradePage p = read_trade_page(
      R"({"data": [{"match_time": "1700000000", "price": "0.55", "size": 10, "id": "t-1"},
                   {"match_time": 1700000000, "side": "SELL", "id": 42}, 5],
          "next_cursor": "p2"})",
      "tok", out);
  EXPECT_EQ(p.count, 3u);
  EXPECT_EQ(p.next_cursor, std::optional<std::string>("p2"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].timestamp, 1700000000.0);
  EXPECT_EQ(out[0].price, 0.55);
  EXPECT_EQ(out[0].size, 10.0);
  EXPECT_EQ(out[0].side, "buy");
  EXPECT_EQ(out[0].market_id, "tok");
  EXPECT_EQ(out[0].venue_trade_id, "t-1");
  EXPECT_EQ(out[1].timestamp, 0.0);  // a numeric match_time is not read
  EXPECT_EQ(out[1].side, "SELL");
  EXPECT_EQ(out[1].venue_trade_id, "42");
  EXPECT_EQ(out[2].price, 0.0);
  EXPECT_EQ(out[2].venue_trade_id, "");

  // A bare array carries no cursor; a "data" page without "next_cursor" ends paging.
  out.clear();
  EXPECT_FALSE(read_trade_page(R"([{"price": 1}])", "tok", out).next_cursor);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_FALSE(read_trade_page(R"({"data": [], "next_cursor": 5})", "tok", out).next_cursor);
  TradePage none = read_trade_page(R"({"trades": []})", "tok", out);
  EXPECT_EQ(none.count, 0u);
  EXPECT_FALSE(none.next_cursor);
}

TEST(TradeHistory, Reprs) {
  HistoricalTrade t;
  t.timestamp = 1700000000.4;
  t.price = 0.55;
  t.size = 10;
  t.side = "buy";
  EXPECT_EQ(t.repr(), "HistoricalTrade(ts=1700000000, price=0.5500, size=10.0, side='buy')");
  OHLCBar b{1700000000, 0.55, 0.55, 0.55, 0.55, 0.0};
  EXPECT_EQ(b.repr(), "OHLCBar(ts=1700000000, o=0.5500, h=0.5500, l=0.5500, c=0.5500, v=0)");
}

TEST(KalshiMarket, MemberOrWholeAnswerAsCompactText) {
  EXPECT_EQ(read_kalshi_market(R"({"market": {"ticker": "X", "yes_bid": 45}})"), R"({"ticker":"X","yes_bid":45})");
  EXPECT_EQ(read_kalshi_market(R"({"market": null})"), "null");
  // Members keep their order; floats keep their shortest form.
  EXPECT_EQ(read_kalshi_market(R"({"z": 1, "a": [0.50, 1e3, "é"]})"), R"({"z":1,"a":[0.5,1000.0,"é"]})");
}

TEST(RewardMarkets, RecordsFromAnswer) {
  std::vector<RewardMarket> markets;
  const std::optional<std::string> next = rewards::read_reward_page(R"({"limit": 500, "count": 6, "data": [
    {"condition_id": "0xabc", "question": "Q?", "rewards": {"max_spread": "3.5", "min_size": 100,
                                                            "rates": [{"asset_address": "0x1", "rewards_daily_rate": 1},
                                                                      {"asset_address": "0x2", "rewards_daily_rate": "2.5"}]}},
    {"condition_id": 7, "rewards": null},
    {"question": "no rewards"},
    {"rewards": {}},
    {"rewards": {"max_spread": "wide", "rates": "tiers"}},
    "not an object"
  ], "next_cursor": "NTAw"})",
                                                                    markets);
  EXPECT_EQ(next, std::optional<std::string>("NTAw"));
  ASSERT_EQ(markets.size(), 6u);
  EXPECT_EQ(markets[0].market_id, "0xabc");
  EXPECT_EQ(markets[0].condition_id, "0xabc");
  ASSERT_TRUE(markets[0].rewards);
  EXPECT_EQ(markets[0].rewards->max_spread, 3.5);
  EXPECT_EQ(markets[0].rewards->min_size, 100.0);
  EXPECT_EQ(markets[0].rewards->rates,
            R"([{"asset_address":"0x1","rewards_daily_rate":1},{"asset_address":"0x2","rewards_daily_rate":"2.5"}])");
  EXPECT_EQ(markets[0].rewards->rewards_daily_rate, 1.0 + 2.5);
  EXPECT_EQ(markets[1].market_id, "");
  EXPECT_FALSE(markets[1].rewards);
  EXPECT_FALSE(markets[2].rewards);
  ASSERT_TRUE(markets[3].rewards);
  EXPECT_EQ(markets[3].rewards->rates, "");
  EXPECT_EQ(markets[3].rewards->max_spread, 0.0);
  EXPECT_EQ(markets[3].rewards->rewards_daily_rate, 0.0);
  EXPECT_EQ(markets[4].rewards->max_spread, 0.0);
  EXPECT_EQ(markets[4].rewards->rates, "\"tiers\"");
  EXPECT_EQ(markets[4].rewards->rewards_daily_rate, 0.0);
  EXPECT_EQ(markets[5].question, "");

  // A page appends; a bare array is the whole listing, without a cursor.
  EXPECT_FALSE(rewards::read_reward_page(R"([{"condition_id": "0xdef"}])", markets));
  EXPECT_EQ(markets.back().condition_id, "0xdef");
  EXPECT_FALSE(rewards::read_reward_page(R"({"data": [], "next_cursor": 5})", markets));
  EXPECT_EQ(markets.size(), 7u);
  EXPECT_EQ(error_of([&] { rewards::read_reward_page(R"({"markets": []})", markets); }),
            "missing 'data' array in response");
  EXPECT_EQ(error_of([&] { rewards::read_reward_page(R"({"data": {}})", markets); }),
            "missing 'data' array in response");
  EXPECT_EQ(error_of([&] { rewards::read_reward_page("\"LTE=\"", markets); }), "expected array response");
  EXPECT_EQ(error_of([&] { rewards::read_reward_page("nope", markets); }).rfind("JSON parse failed: ", 0), 0u);
  EXPECT_EQ(markets.size(), 7u);
  EXPECT_EQ(rewards::reward_markets_url("MTAw"), "https://clob.polymarket.com/sampling-simplified-markets?next_cursor=MTAw");
}

TEST(RewardMarkets, APageKeepsMarketsUpToItsRoomAndReadsTheRest) {
  // A page of 300,000 empty entries (as a hostile venue may send): at most `room` kept.
  std::string body = R"({"data": [)";
  for (int i = 0; i < 300000; ++i) body += i ? ",{}" : "{}";
  body += R"(], "next_cursor": "Mg=="})";
  std::vector<RewardMarket> markets(3);
  bool cut = false;
  EXPECT_EQ(rewards::read_reward_page(body, markets, 1000, &cut), std::optional<std::string>("Mg=="));
  EXPECT_TRUE(cut);
  EXPECT_EQ(markets.size(), 1000u);
  // A page that fits is not cut; of "data" named twice the later counts, as for any member.
  cut = false;
  markets.clear();
  EXPECT_FALSE(rewards::read_reward_page(
      R"({"data": [{"condition_id": "0xa"}, {"condition_id": "0xb"}], "x": {"data": [{"y": {}}]},
          "data": [{"condition_id": "0xc"}, [1], 5]})",
      markets, 1000, &cut));
  EXPECT_FALSE(cut);
  ASSERT_EQ(markets.size(), 3u);
  EXPECT_EQ(markets[0].condition_id, "0xc");
  EXPECT_EQ(markets[1].condition_id, "");
  EXPECT_EQ(error_of([&] { rewards::read_reward_page(R"({"data": [{"condition_id": "0xd"}], "data": 5})", markets); }),
            "missing 'data' array in response");
  EXPECT_EQ(markets.size(), 3u);  // a page that fails adds nothing
}

TEST(RewardMarkets, Reprs) {
  RewardConfig c{0.5, 100, ""};
  EXPECT_EQ(c.repr(), "RewardConfig(max_spread=0.5000, min_size=100.0)");
  c.max_spread = std::nan("");
  c.min_size = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(c.repr(), "RewardConfig(max_spread=NaN, min_size=-inf)");
  RewardMarket m;
  m.market_id = "0x1";
  m.question = std::string(60, 'q');
  EXPECT_EQ(m.repr(), "RewardMarket(market_id='0x1', question='" + std::string(60, 'q') + "')");
  m.question = std::string(61, 'q');
  EXPECT_EQ(m.repr(), "RewardMarket(market_id='0x1', question='" + std::string(57, 'q') + "...')");
  // A two-byte character across byte 57 is not split.
  m.question = std::string(56, 'q') + "\xc3\xa9" + std::string(10, 'q');
  EXPECT_EQ(m.repr(), "RewardMarket(market_id='0x1', question='" + std::string(56, 'q') + "...')");
}
