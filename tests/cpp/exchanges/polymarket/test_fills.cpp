#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/answer_json.h"

#include "exchanges/polymarket/fills.h"

using vt::Fill;
using vt::OrderSide;
using vt::PolymarketTrade;
using vt::Side;

namespace {

// The connector's side records and de-duplicator, kept in plain containers.
struct Book : vt::PolymarketFillBook {
  std::set<std::string> reported;
  std::map<std::string, Side> orders, tokens;

  bool already_reported(const std::string& k) override { return reported.count(k) > 0; }
  void remember(const std::string& k) override { reported.insert(k); }
  std::vector<std::string> own_orders(const std::vector<std::string>& c) override {
    std::vector<std::string> out;
    for (const auto& id : c)
      if (orders.count(id)) out.push_back(id);
    return out;
  }
  std::optional<Side> order_side(const std::string& id) override {
    auto it = orders.find(id);
    return it == orders.end() ? std::nullopt : std::optional<Side>(it->second);
  }
  std::optional<Side> token_side(const std::string& id) override {
    auto it = tokens.find(id);
    return it == tokens.end() ? std::nullopt : std::optional<Side>(it->second);
  }
};

// A page's trades, read as one poll reads them, and its "next_cursor".
struct Page {
  bool has_list = false;
  std::vector<PolymarketTrade> trades;
  std::string next_cursor;
};
Page read_page(const std::string& body) {
  vt::live::FillPoll fills("polymarket", "_vantrel::exchanges::polymarket");
  fills.next_page();
  std::string error;
  Page out;
  auto page = vt::live::read_fill_page<vt::net::AnswerJson>(
      body, vt::kPolymarketTradePage, fills,
      [&](const vt::net::AnswerJson& t) { out.trades.push_back(vt::polymarket_read_trade(t)); }, error);
  if (!page) throw std::runtime_error(error);
  out.has_list = page->has_list;
  if (auto c = page->members.find("next_cursor"); c != page->members.end() && c->is_string()) out.next_cursor = *c;
  return out;
}

// Reads one page and runs every trade through attribution, as one poll does.
std::vector<Fill> poll(Book& book, const std::string& body, double start_ts, double* max_out = nullptr) {
  auto page = read_page(body);
  double max_ts = start_ts;
  std::vector<Fill> out;
  for (const auto& t : page.trades)
    if (auto f = vt::polymarket_trade_to_fill(t, start_ts, max_ts, book).fill) out.push_back(*f);
  if (max_out) *max_out = max_ts;
  return out;
}

}  // namespace

TEST(PolymarketTrades, PageShapesAndCursor) {
  auto p1 = read_page(R"({"data":[{"id":"a"}],"trades":[{"id":"b"},{"id":"c"}],"next_cursor":"Mg=="})");
  ASSERT_TRUE(p1.has_list);
  ASSERT_EQ(p1.trades.size(), 1u);
  EXPECT_EQ(*p1.trades[0].id, "a");
  EXPECT_EQ(p1.next_cursor, "Mg==");
  auto p2 = read_page(R"({"data":{},"trades":[{"id":"b"}],"next_cursor":5})");
  ASSERT_EQ(p2.trades.size(), 1u);
  EXPECT_EQ(p2.next_cursor, "");
  auto p3 = read_page(R"([{"tradeID":"x"},{"id":7,"tradeID":"y"}])");
  ASSERT_EQ(p3.trades.size(), 2u);
  EXPECT_EQ(*p3.trades[0].id, "x");
  EXPECT_FALSE(p3.trades[1].id);  // "id" is present, so "tradeID" is not consulted
  EXPECT_FALSE(read_page(R"({"data":null})").has_list);
  EXPECT_ANY_THROW(read_page("<html>"));
}

TEST(PolymarketTrades, LenientFields) {
  auto p = read_page(R"([
    {"match_time":"100.25","matchTime":5,"asset":"A","tokenID":"T","price":"0.5","size":10,"fee_rate_bps":"100","side":"sell"},
    {"match_time":null,"timestamp":9,"tokenID":"T","price":"abc","fee_rate_bps":"x","fee":200,"side":7,"outcome":"No"},
    {"matchTime":"2024-01-02T03:04:05Z","fee_rate_bps":true,"fee":"300","side":"BUY","outcome":5}
  ])");
  ASSERT_EQ(p.trades.size(), 3u);
  EXPECT_EQ(p.trades[0].time, 100.25);
  EXPECT_EQ(p.trades[0].asset, "A");
  EXPECT_EQ(p.trades[0].price, 0.5);
  EXPECT_EQ(p.trades[0].fee_rate_bps, 100.0);
  EXPECT_EQ(p.trades[0].order_side, OrderSide::Sell);
  EXPECT_EQ(p.trades[1].time, 0.0);  // a present null does not fall through
  EXPECT_EQ(p.trades[1].asset, "T");
  EXPECT_EQ(p.trades[1].price, 0.0);
  EXPECT_EQ(p.trades[1].fee_rate_bps, 200.0);  // unparseable text falls through to "fee"
  EXPECT_EQ(p.trades[1].order_side, OrderSide::Buy);
  EXPECT_EQ(p.trades[1].outcome, std::optional<std::string>("No"));
  EXPECT_EQ(p.trades[2].time, 1704164645.0);  // 2024-01-02T03:04:05Z
  EXPECT_EQ(p.trades[2].fee_rate_bps, 0.0);   // a "fee" text is not read
  EXPECT_FALSE(p.trades[2].outcome);
}

TEST(PolymarketTrades, SideTextTable) {
  const std::pair<const char*, OrderSide> cases[] = {
      {R"("sell")", OrderSide::Sell}, {R"("SELL")", OrderSide::Sell}, {R"("BUY")", OrderSide::Buy},
      {R"("buy")", OrderSide::Buy},   {R"("Buy")", OrderSide::Buy},   {"3", OrderSide::Buy},
      {R"("short")", OrderSide::Sell}, {R"("")", OrderSide::Sell},    {R"("buy ")", OrderSide::Sell},
  };
  for (const auto& [side, expect] : cases) {
    auto p = read_page(std::string(R"([{"side":)") + side + "}]");
    EXPECT_EQ(p.trades[0].order_side, expect) << side;
  }
  EXPECT_EQ(read_page("[{}]").trades[0].order_side, OrderSide::Buy);
}

TEST(PolymarketFills, IdLessTradesInOneSecondOrOnOtherTokensAreDistinct) {
  Book book;
  // Same second and asset, different sizes; and two trades named only by tokenID on
  // different tokens: four trades, four fills, each named by its content.
  const std::string body = R"([
    {"match_time":100,"asset_id":"123","price":0.5,"size":10,"side":"BUY","outcome":"Yes"},
    {"match_time":100,"asset_id":"123","price":0.5,"size":4,"side":"BUY","outcome":"Yes"},
    {"match_time":101,"tokenID":"7","price":0.5,"size":1,"outcome":"Yes"},
    {"match_time":101,"tokenID":"8","price":0.5,"size":1,"outcome":"Yes"}
  ])";
  auto fills = poll(book, body, 0.0);
  ASSERT_EQ(fills.size(), 4u);
  std::set<std::string> ids;
  for (const Fill& f : fills) {
    EXPECT_EQ(f.fill_id.rfind("poly_fill_", 0), 0u) << f.fill_id;
    ids.insert(f.fill_id);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(fills[2].market_id, "7");
  EXPECT_EQ(fills[3].market_id, "8");
  // Polling the same page again reports none of them; a new connector (a restart)
  // names them the same way.
  EXPECT_TRUE(poll(book, body, 0.0).empty());
  Book restarted;
  auto again = poll(restarted, body, 0.0);
  ASSERT_EQ(again.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(again[i].fill_id, fills[i].fill_id);
}

TEST(PolymarketFills, OverlapWindowKeepsLateTrades) {
  Book book;
  double max_ts = 0;
  auto first = poll(book, R"([{"id":"t1","match_time":100.5,"asset_id":"A","price":0.4,"size":1,"outcome":"yes"}])", 0.0,
                    &max_ts);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(max_ts, 100.5);
  EXPECT_EQ(vt::polymarket_trades_after(0.0), std::nullopt);
  EXPECT_EQ(vt::polymarket_trades_after(100.5), std::optional<int64_t>(39));  // floor(100.5 - 60) - 1
  EXPECT_EQ(vt::polymarket_trades_after(30.0), std::optional<int64_t>(0));
  // The next poll starts at 100.5: the repeat of t1 is dropped, a trade reported late
  // (time 80, inside the window) becomes a fill, one older than the window does not.
  auto second = poll(book, R"([
    {"id":"t1","match_time":100.5,"asset_id":"A","price":0.4,"size":1,"outcome":"yes"},
    {"id":"late","match_time":80,"asset_id":"A","price":0.4,"size":2,"outcome":"yes"},
    {"id":"old","match_time":40,"asset_id":"A","price":0.4,"size":3,"outcome":"yes"},
    {"id":"same","match_time":100.5,"asset_id":"A","price":0.4,"size":4,"outcome":"yes"}
  ])", 100.5, &max_ts);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].fill_id, "late");
  EXPECT_EQ(second[1].fill_id, "same");
  EXPECT_EQ(max_ts, 100.5);
}

TEST(PolymarketFills, MakerAttribution) {
  Book book;
  book.orders = {{"o1", Side::No}, {"o2", Side::Yes}};
  auto fills = poll(book, R"([
    {"id":"m2","trader_side":"MAKER","maker_orders":[{"order_id":"x"},{"order_id":"o1"},{"order_id":"o2"}],"asset_id":"A","price":0.5,"size":5},
    {"id":"m1","trader_side":"maker","maker_orders":[{"order_id":"x"},{"order_id":"o2"}],"asset_id":"A","price":0.5,"size":5},
    {"id":"m0","trader_side":"maker","maker_orders":[{"order_id":"x"},{"order_id":"y"}],"asset_id":"A","price":0.5,"size":5},
    {"id":"me","trader_side":"maker","maker_orders":[],"asset_id":"A","price":0.5,"size":5},
    {"id":"mn","trader_side":"maker","maker_orders":[{"id":"q"},{"order_id":"o1"}],"asset_id":"A","price":0.5,"size":5},
    {"id":"tk","trader_side":"TAKER","taker_order_id":"t-9","maker_orders":[{"order_id":"o1"}],"asset_id":"A","price":0.5,"size":5},
    {"id":"t2","orderID":"t-10","asset_id":"A","price":0.5,"size":5}
  ])", 0.0);
  ASSERT_EQ(fills.size(), 7u);
  auto check = [&](size_t i, const char* order, bool maker, Side side) {
    SCOPED_TRACE(fills[i].fill_id);
    EXPECT_EQ(fills[i].order_id, order);
    EXPECT_EQ(fills[i].is_maker, maker);
    EXPECT_EQ(fills[i].side, side);
  };
  check(0, "o1", true, Side::No);   // two of ours: the first match, size not split
  EXPECT_EQ(fills[0].size, 5.0);
  check(1, "o2", true, Side::Yes);  // exactly one match
  check(2, "x", true, Side::Yes);   // none of ours: the first maker order
  check(3, "", true, Side::Yes);    // no maker orders at all
  check(4, "o1", true, Side::No);   // elements without an order_id text are passed over
  check(5, "t-9", false, Side::Yes);
  check(6, "t-10", false, Side::Yes);
}

TEST(PolymarketFills, OutcomeAndSideRecords) {
  Book book;
  book.orders = {{"o1", Side::No}};
  book.tokens = {{"T", Side::No}};
  auto fills = poll(book, R"([
    {"id":"1","outcome":"NO","asset_id":"A","price":0.5,"size":1},
    {"id":"2","outcome":"Up","asset_id":"A","price":0.5,"size":1},
    {"id":"3","outcome":"","asset_id":"A","price":0.5,"size":1},
    {"id":"4","taker_order_id":"o1","asset_id":"A","price":0.5,"size":1},
    {"id":"5","taker_order_id":"zz","asset_id":"T","price":0.5,"size":1},
    {"id":"6","taker_order_id":"zz","asset_id":"U","price":0.5,"size":1},
    {"id":"7","outcome":"Yes","taker_order_id":"o1","asset_id":"A","price":0.5,"size":1}
  ])", 0.0);
  ASSERT_EQ(fills.size(), 7u);
  const Side expect[] = {Side::No, Side::Yes, Side::Yes, Side::No, Side::No, Side::Yes, Side::Yes};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(fills[i].side, expect[i]) << fills[i].fill_id;
}

TEST(PolymarketFills, FeesChecksAndWhatIsRemembered) {
  Book book;
  double max_ts = 0;
  auto fills = poll(book, R"([
    {"id":"fee","match_time":10,"asset_id":"A","price":0.5,"size":10,"fee_rate_bps":100},
    {"id":"fee0","match_time":11,"asset_id":"A","price":0.5,"size":10,"fee_rate_bps":-5},
    {"id":"zero","match_time":12,"asset_id":"A","price":"abc","size":10},
    {"id":"nan","match_time":13,"asset_id":"A","price":"NaN","size":10},
    {"id":"inf","match_time":14,"asset_id":"A","price":0.5,"size":"inf"},
    {"id":"noasset","match_time":15,"price":0.5,"size":1}
  ])", 0.0, &max_ts);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_DOUBLE_EQ(fills[0].fee, 0.05);  // 0.5 * 10 * 100 / 10000
  EXPECT_EQ(fills[0].fee, 0.5 * 10.0 * 100.0 / 10000.0);
  EXPECT_EQ(fills[1].fee, 0.0);
  EXPECT_EQ(fills[0].timestamp, 10.0);
  EXPECT_EQ(fills[0].token_id, std::optional<std::string>("A"));
  EXPECT_EQ(fills[0].exchange, "polymarket");
  EXPECT_EQ(fills[0].multiplier, 1.0);
  // The mark moves for rejected trades too, but they are not remembered.
  EXPECT_EQ(max_ts, 15.0);
  EXPECT_EQ(book.reported, (std::set<std::string>{"fee", "fee0"}));
}

TEST(PolymarketFills, NanTimeIsNotFiltered) {
  Book book;
  auto fills = poll(book, R"([{"id":"n","match_time":"nan","asset_id":"A","price":0.5,"size":1}])", 500.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_TRUE(std::isnan(fills[0].timestamp));
}
