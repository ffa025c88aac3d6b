#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/answer_json.h"

#include "exchanges/polymarket/fills.h"
#include "util/numtext.h"
#include "util/unicase.h"

using vt::Fill;
using vt::OrderSide;
using vt::PolymarketTrade;
using vt::Side;

namespace {

// The connector's side records and de-duplicator, kept in plain containers.
struct Book : vt::PolymarketFillBook {
  std::set<std::string> reported;
  std::map<std::string, Side, std::less<>> orders, tokens;
  std::string key = "our-key", address = "0xabcdef0000000000000000000000000000000001";

  bool already_reported(const std::string& k) override { return reported.count(k) > 0; }
  void remember(const std::string& k) override { reported.insert(k); }
  bool own_order(std::string_view id) override { return orders.find(id) != orders.end(); }
  bool own_account(std::string_view owner, std::string_view maker_address) override {
    return owner == key || (!maker_address.empty() && vt::ascii_iequals(maker_address, address));
  }
  std::optional<Side> order_side(std::string_view id) override {
    auto it = orders.find(id);
    return it == orders.end() ? std::nullopt : std::optional<Side>(it->second);
  }
  std::optional<Side> token_side(std::string_view id) override {
    auto it = tokens.find(id);
    return it == tokens.end() ? std::nullopt : std::optional<Side>(it->second);
  }
};

// A page's trades, read as one poll reads them, and its "next_cursor". The trades'
// texts are views into the listed entries, which the page keeps.
struct Page {
  bool has_list = false;
  std::deque<vt::net::AnswerJson> listed;
  std::vector<PolymarketTrade> trades;
  std::string next_cursor;
};
// The maker orders come as the page's parts, one by one before their trade, as a poll
// reads them.
Page read_page(const std::string& body) {
  vt::live::FillPoll fills("polymarket", "_vantrel::exchanges::polymarket");
  fills.next_page();
  std::string error;
  Page out;
  std::vector<vt::PolymarketMakerOrder> makers;
  const vt::live::FillParts<vt::net::AnswerJson> parts{
      [&](const vt::net::AnswerJson& m) {
        if (m.is_object()) makers.push_back(vt::polymarket_read_maker_order(m));
      },
      [&] { makers.clear(); }};
  auto page = vt::live::read_fill_page<vt::net::AnswerJson>(
      body, vt::kPolymarketTradePage, fills,
      [&](const vt::net::AnswerJson& t) {
        out.trades.push_back(vt::polymarket_read_trade(out.listed.emplace_back(t), &makers));
        makers.clear();
      },
      error, &parts);
  if (!page) throw std::runtime_error(error);
  out.has_list = page->has_list;
  if (auto c = page->members.find("next_cursor"); c != page->members.end() && c->is_string()) out.next_cursor = *c;
  return out;
}

// Reads one page and runs every trade through attribution, as one poll does: each fill
// taken is remembered as reported. `unreadable` counts the trades with a fill left out.
std::vector<Fill> poll(Book& book, const std::string& body, double start_ts, double* max_out = nullptr,
                       int* unreadable = nullptr) {
  auto page = read_page(body);
  double max_ts = start_ts;
  std::vector<Fill> out;
  const vt::PolymarketFillSink take = [&](Fill&& f) {
    book.remember(f.fill_id);
    out.push_back(std::move(f));
    return true;
  };
  for (const auto& t : page.trades)
    if (vt::polymarket_trade_fills(t, start_ts, max_ts, book, take) && unreadable) ++*unreadable;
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

TEST(PolymarketTrades, TimesInMillisecondsAreReadAsSeconds) {
  auto p = read_page(R"([{"match_time":"1700000000123"},{"match_time":1700000000},{"matchTime":99999999999}])");
  EXPECT_EQ(p.trades[0].time, 1700000000.123);
  EXPECT_EQ(p.trades[1].time, 1700000000.0);
  EXPECT_EQ(p.trades[2].time, 99999999999.0);  // below 1e11: seconds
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
  EXPECT_EQ(second[0].fill_id, "late:taker");  // a taker order the trade names no id of
  EXPECT_EQ(second[1].fill_id, "same:taker");
  EXPECT_EQ(max_ts, 100.5);
}

// Tokens of one market: YES and NO.
constexpr const char* kYes = "1111";
constexpr const char* kNo = "2222";

// What each trade, as the venue lists it, books for the account (hand computations): the
// top level is the taker's order, and the account's part may be the taker's order or any
// of the maker orders (by the account's key as their owner, its address as their maker,
// or an order id the connector placed).
struct Expected {
  const char* fill_id;
  const char* order_id;
  const char* token;
  OrderSide order_side;
  Side side;
  double price, size, fee;
  bool maker;
};
struct Case {
  const char* name;
  const char* trade;
  std::vector<Expected> fills;
};

TEST(PolymarketFills, EachOrderOfOursInATradeBooksItsOwnPart) {
  const std::vector<Case> cases = {
      {"resting buy hit by another account's sell of 20",
       R"({"id":"T1","trader_side":"MAKER","taker_order_id":"0xtheirs","asset_id":"1111","side":"SELL","size":"20",
           "price":"0.38","fee_rate_bps":"100","outcome":"Yes","status":"MATCHED","owner":"their-key",
           "maker_orders":[{"order_id":"0xo1","owner":"our-key","matched_amount":"5","price":"0.40","asset_id":"1111",
                            "side":"BUY","outcome":"Yes","fee_rate_bps":"0"},
                           {"order_id":"0xx","owner":"their-key","matched_amount":"15","price":"0.39",
                            "asset_id":"1111","side":"BUY","outcome":"Yes"}]})",
       {{"T1:0xo1", "0xo1", kYes, OrderSide::Buy, Side::Yes, 0.40, 5, 0.0, true}}},
      {"mint match: our Yes buy against another account's No buy",
       R"({"id":"T2","trader_side":"MAKER","taker_order_id":"0xtheirs","asset_id":"2222","side":"BUY","size":"8",
           "price":"0.30","outcome":"No","maker_orders":[{"order_id":"0xo2","owner":"our-key","matched_amount":"8",
           "price":"0.70","asset_id":"1111","side":"BUY","outcome":"Yes"}]})",
       {{"T2:0xo2", "0xo2", kYes, OrderSide::Buy, Side::Yes, 0.70, 8, 0.0, true}}},
      {"two of our orders in one trade: two fills",
       R"({"id":"T3","trader_side":"MAKER","asset_id":"1111","side":"BUY","size":"5","price":"0.45",
           "maker_orders":[{"order_id":"0xo3","owner":"our-key","matched_amount":"3","price":"0.41","asset_id":"1111",
                            "side":"SELL","outcome":"Yes"},
                           {"order_id":"0xo4","owner":"our-key","matched_amount":"2","price":"0.42","asset_id":"1111",
                            "side":"SELL","outcome":"Yes"}]})",
       {{"T3:0xo3", "0xo3", kYes, OrderSide::Sell, Side::Yes, 0.41, 3, 0.0, true},
        {"T3:0xo4", "0xo4", kYes, OrderSide::Sell, Side::Yes, 0.42, 2, 0.0, true}}},
      {"taker filled 4 @ 0.54 and 6 @ 0.55 under a 0.56 limit",
       R"({"id":"T4","trader_side":"TAKER","taker_order_id":"0xo5","asset_id":"1111","side":"BUY","size":"10",
           "price":"0.56","fee_rate_bps":"100","outcome":"Yes",
           "maker_orders":[{"order_id":"0xa","owner":"k1","matched_amount":"4","price":"0.54","asset_id":"1111","side":"SELL"},
                           {"order_id":"0xb","owner":"k2","matched_amount":"6","price":"0.55","asset_id":"1111","side":"SELL"}]})",
       // (4 x 0.54 + 6 x 0.55) / 10 = 0.546; fee 10 x 0.01 x 0.546 x 0.454 = 0.0247884, to 5 decimals
       {{"T4:0xo5", "0xo5", kYes, OrderSide::Buy, Side::Yes, 0.546, 10, 0.02479, false}}},
      {"taker mint match: makers buying No count 1 - price",
       R"({"id":"T5","trader_side":"TAKER","taker_order_id":"0xo6","asset_id":"1111","side":"BUY","size":"8",
           "price":"0.72","fee_rate_bps":0,"outcome":"Yes",
           "maker_orders":[{"order_id":"0xa","matched_amount":"5","price":"0.30","asset_id":"2222","side":"BUY"},
                           {"order_id":"0xb","matched_amount":"3","price":"0.46","asset_id":"1111","side":"SELL"}]})",
       // (5 x (1 - 0.30) + 3 x 0.46) / 8 = 0.61
       {{"T5:0xo6", "0xo6", kYes, OrderSide::Buy, Side::Yes, 0.61, 8, 0.0, false}}},
      {"taker merge match, a maker without a token: on our side, so the other outcome",
       R"({"id":"T6","trader_side":"TAKER","taker_order_id":"0xo7","asset_id":"1111","side":"SELL","size":"4",
           "price":"0.60","outcome":"Yes","maker_orders":[{"order_id":"0xa","matched_amount":"4","price":"0.35","side":"SELL"}]})",
       {{"T6:0xo7", "0xo7", kYes, OrderSide::Sell, Side::Yes, 0.65, 4, 0.0, false}}},
      {"our maker order known by its maker address (any case), its side and outcome by our records",
       R"({"id":"T7","trader_side":"MAKER","asset_id":"1111","side":"SELL","size":"2","price":"0.5",
           "maker_orders":[{"order_id":"0xz","maker_address":"0xABCDEF0000000000000000000000000000000001",
                            "matched_amount":"2","price":"0.5","asset_id":"1111"}]})",
       {{"T7:0xz", "0xz", kYes, OrderSide::Buy, Side::No, 0.5, 2, 0.0, true}}},
      {"our maker order known by its order id",
       R"({"id":"T8","trader_side":"MAKER","asset_id":"1111","side":"SELL","size":"2","price":"0.5",
           "maker_orders":[{"order_id":"0xx","owner":"k"},{"order_id":"0xmine","owner":"k","matched_amount":"1",
                            "price":"0.5","asset_id":"1111","side":"BUY"}]})",
       {{"T8:0xmine", "0xmine", kYes, OrderSide::Buy, Side::No, 0.5, 1, 0.0, true}}},
      {"a maker trade naming none of ours: its first maker order",
       R"({"id":"T9","trader_side":"maker","asset_id":"1111","side":"SELL","size":"9","price":"0.5",
           "maker_orders":[{"order_id":"0xq","owner":"k","matched_amount":"2","price":"0.48","asset_id":"1111",
                            "side":"BUY","outcome":"Yes"},{"order_id":"0xr","matched_amount":"7","price":"0.5"}]})",
       {{"T9:0xq", "0xq", kYes, OrderSide::Buy, Side::Yes, 0.48, 2, 0.0, true}}},
      {"no trader side and none of ours among the makers: the taker's order",
       R"({"id":"T10","orderID":"0xt","asset_id":"1111","side":"BUY","size":"3","price":"0.5","fee_rate_bps":"100",
           "outcome":"Yes"})",
       // no maker orders: the trade's own price; fee 3 x 0.01 x 0.25 = 0.0075
       {{"T10:0xt", "0xt", kYes, OrderSide::Buy, Side::Yes, 0.5, 3, 0.0075, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Book book;
    book.orders = {{"0xz", Side::No}, {"0xmine", Side::No}};
    auto fills = poll(book, std::string("[") + c.trade + "]", 0.0);
    ASSERT_EQ(fills.size(), c.fills.size());
    for (size_t i = 0; i < fills.size(); ++i) {
      const Fill& f = fills[i];
      const Expected& e = c.fills[i];
      EXPECT_EQ(f.fill_id, e.fill_id);
      EXPECT_EQ(f.order_id, e.order_id);
      EXPECT_EQ(f.market_id, e.token);
      EXPECT_EQ(f.token_id, std::optional<std::string>(e.token));
      EXPECT_EQ(f.order_side, e.order_side);
      EXPECT_EQ(f.side, e.side);
      EXPECT_NEAR(f.price, e.price, 1e-12);
      EXPECT_EQ(f.size, e.size);
      EXPECT_NEAR(f.fee, e.fee, 1e-15);
      EXPECT_EQ(f.is_maker, e.maker);
      EXPECT_EQ(f.exchange, "polymarket");
      EXPECT_EQ(f.multiplier, 1.0);
    }
    // Listed again (the next poll, the overlap): nothing new.
    EXPECT_TRUE(poll(book, std::string("[") + c.trade + "]", 0.0).empty());
  }
}

TEST(PolymarketFills, TakerFeesAsTheVenueCharges) {
  // (size, price, rate in basis points) -> size x rate / 10,000 x p x (1 - p), to 5 decimals.
  const std::tuple<double, double, double, double> cases[] = {
      {10, 0.55, 100, 0.02475},  // 10 x 0.01 x 0.2475
      {10, 0.5, 100, 0.025},
      {3, 0.37, 175, 0.01224},   // 3 x 0.0175 x 0.2331 = 0.01223775
      {1, 0.99, 1000, 0.00099},  // 0.1 x 0.0099
      {10, 0.5, 0, 0.0},
      {10, 0.5, -5, 0.0},
  };
  for (const auto& [size, price, rate, fee] : cases) {
    EXPECT_NEAR(vt::polymarket_taker_fee(size, price, rate), fee, 1e-15) << size << " " << price << " " << rate;
  }
  EXPECT_EQ(vt::polymarket_taker_fee(2, 0.5, 1e308), 2 * (1e308 / 10000.0) * 0.25);  // absurd: kept for the engine to refuse
}

TEST(PolymarketFills, FailedTradesAreNotBooked) {
  Book book;
  const std::string matched = R"({"id":"F1","status":"MATCHED","trader_side":"TAKER","taker_order_id":"0xo",
      "asset_id":"1111","side":"BUY","size":"2","price":"0.5","outcome":"Yes"})";
  const std::string failed = R"({"id":"F1","status":"FAILED","trader_side":"TAKER","taker_order_id":"0xo",
      "asset_id":"1111","side":"BUY","size":"2","price":"0.5","outcome":"Yes"})";
  const std::string failed_first = R"({"id":"F2","status":"failed","trader_side":"TAKER","taker_order_id":"0xo",
      "asset_id":"1111","side":"BUY","size":"2","price":"0.5","outcome":"Yes"})";
  EXPECT_TRUE(poll(book, "[" + failed_first + "]", 0.0).empty());
  EXPECT_EQ(book.reported.count("F2"), 0u);  // never booked: a later listing as another status would book it
  ASSERT_EQ(poll(book, "[" + matched + "]", 0.0).size(), 1u);
  // Booked, then listed FAILED: nothing is booked or taken back (told once, at error level).
  EXPECT_TRUE(poll(book, "[" + failed + "]", 0.0).empty());
  EXPECT_TRUE(poll(book, "[" + failed + "]", 0.0).empty());
}

TEST(PolymarketFills, UnreadablePartsAreLeftOutAndTold) {
  Book book;
  int unreadable = 0;
  auto fills = poll(book, R"([
    {"id":"U1","trader_side":"MAKER","asset_id":"1111","size":"5","price":"0.5","maker_orders":[]},
    {"id":"U2","trader_side":"MAKER","asset_id":"1111","side":"BUY","size":"5","price":"0.5",
     "maker_orders":[{"order_id":"0xa","owner":"our-key","matched_amount":"0","price":"0.5","asset_id":"1111","side":"SELL"},
                     {"order_id":"0xb","owner":"our-key","matched_amount":"5","price":"0.5","asset_id":"1111","side":"SELL"}]},
    {"id":"U3","trader_side":"MAKER","asset_id":"1111","side":"BUY","size":"5","price":"0.5",
     "maker_orders":[{"order_id":"0xc","owner":"our-key","matched_amount":"5","price":"0.5","side":"BUY"}]}
  ])", 0.0, nullptr, &unreadable);
  // U1 names no maker order; U2's first part of ours matched nothing (its second is
  // booked); U3's maker order on our side has no token.
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].fill_id, "U2:0xb");
  EXPECT_EQ(unreadable, 3);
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
  // Only a trade naming its outcome states it; the others' come from the records (or the
  // default), which the engine's record of the order overrides.
  using vt::FillDirection;
  const FillDirection how[] = {FillDirection::Stated,   FillDirection::Stated,   FillDirection::Stated,
                               FillDirection::Recorded, FillDirection::Recorded, FillDirection::Recorded,
                               FillDirection::Stated};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(fills[i].direction, how[i]) << fills[i].fill_id;
}

TEST(PolymarketFills, ChecksAndWhatIsRemembered) {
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
  EXPECT_EQ(fills[0].fee, 0.025);  // 10 x 0.01 x 0.5 x 0.5
  EXPECT_EQ(fills[1].fee, 0.0);
  EXPECT_EQ(fills[0].timestamp, 10.0);
  EXPECT_TRUE(fills[0].whole_second);  // match_time: whole seconds
  EXPECT_EQ(fills[0].token_id, std::optional<std::string>("A"));
  EXPECT_EQ(fills[0].exchange, "polymarket");
  EXPECT_EQ(fills[0].multiplier, 1.0);
  // The mark moves for rejected trades too, but they are not remembered.
  EXPECT_EQ(max_ts, 15.0);
  EXPECT_EQ(book.reported, (std::set<std::string>{"fee:taker", "fee0:taker"}));
}

TEST(PolymarketFills, NanTimeIsNotFiltered) {
  Book book;
  auto fills = poll(book, R"([{"id":"n","match_time":"nan","asset_id":"A","price":0.5,"size":1}])", 500.0);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_TRUE(std::isnan(fills[0].timestamp));
}

namespace {

// One maker order as the venue lists it.
std::string maker_entry(const std::string& id, const std::string& owner, double shares, double price,
                        const std::string& token = "2222", const std::string& side = "SELL") {
  return R"({"order_id":")" + id + R"(","owner":")" + owner + R"(","maker_address":"0x5c5c","matched_amount":")" +
         vt::num::display(shares) + R"(","price":")" + vt::num::display(price) + R"(","asset_id":")" + token +
         R"(","side":")" + side + R"(","outcome":"No","fee_rate_bps":"0"})";
}

std::set<std::string> ids_of(const std::vector<Fill>& fills) {
  std::set<std::string> ids;
  for (const Fill& f : fills) ids.insert(f.fill_id);
  return ids;
}

}  // namespace

// Two resting sells of ours (8 and 4 No) met by one buy: one trade, listed once with its
// maker orders in one order and once in the other.
TEST(PolymarketFills, AFillIsNamedByItsTradeAndItsOrderWhateverOrderTheMakersAreListedIn) {
  const std::string a = maker_entry("0xa", "our-key", 8, 0.6), b = maker_entry("0xb", "our-key", 4, 0.61);
  auto listed = [](const std::string& makers) {
    return R"([{"id":"T","trader_side":"MAKER","taker_order_id":"0xt","asset_id":"2222","side":"BUY","size":"12",
                "price":"0.61","outcome":"No","maker_orders":[)" +
           makers + "]}]";
  };
  Book book;
  const auto first = poll(book, listed(a + "," + b), 0.0);
  ASSERT_EQ(ids_of(first), (std::set<std::string>{"T:0xa", "T:0xb"}));
  double held = 0;
  for (const Fill& f : first) held += f.size;
  EXPECT_EQ(held, 12.0);
  EXPECT_TRUE(poll(book, listed(b + "," + a), 0.0).empty());
  // A new connector reading the other order names each fill the same, and gives each the
  // trade's id as the id the earlier naming gave the first fill of ours it listed.
  Book restarted;
  const auto swapped = poll(restarted, listed(b + "," + a), 0.0);
  ASSERT_EQ(ids_of(swapped), ids_of(first));
  for (const Fill& f : swapped) {
    EXPECT_EQ(f.former_id, "T");
    EXPECT_EQ(f.fill_id, "T:" + f.order_id);
  }
}

// Our buy of 30 (0xt) met our own resting sells 0xa (20) and 0xb (10): the listing gives
// the trade in its makers' view (our taker order not known to this connector: placed
// elsewhere) and in its taker's view, under one id.
TEST(PolymarketFills, ATradeListedInItsMakersViewThenItsTakersViewBooksEachPartOnce) {
  const std::string makers =
      maker_entry("0xa", "our-key", 20, 0.5, "1111") + "," + maker_entry("0xb", "our-key", 10, 0.5, "1111");
  const std::string makers_view =
      R"([{"id":"S","trader_side":"MAKER","taker_order_id":"0xt","asset_id":"1111","side":"BUY","size":"30",
           "price":"0.5","outcome":"Yes","maker_orders":[)" + makers + "]}]";
  const std::string takers_view =
      R"([{"id":"S","trader_side":"TAKER","taker_order_id":"0xt","asset_id":"1111","side":"BUY","size":"30",
           "price":"0.5","outcome":"Yes","maker_orders":[)" + makers + "]}]";
  for (bool makers_first : {true, false}) {
    SCOPED_TRACE(makers_first ? "makers' view first" : "takers' view first");
    Book book;
    auto one = poll(book, makers_first ? makers_view : takers_view, 0.0);
    auto two = poll(book, makers_first ? takers_view : makers_view, 0.0);
    std::map<std::string, double> booked;  // fill id -> size
    for (const auto* batch : {&one, &two})
      for (const Fill& f : *batch) {
        EXPECT_TRUE(booked.emplace(f.fill_id, f.size).second) << f.fill_id;
        EXPECT_EQ(f.former_id, "S");
      }
    EXPECT_EQ(booked, (std::map<std::string, double>{{"S:0xt", 30.0}, {"S:0xa", 20.0}, {"S:0xb", 10.0}}));
  }
}

TEST(PolymarketFills, ATradeWithoutIdKeepsItsNamesWhateverTheMakersOrder) {
  const std::string a = maker_entry("0xa", "our-key", 8, 0.6), b = maker_entry("0xb", "our-key", 4, 0.61);
  auto listed = [](const std::string& makers) {
    return R"([{"match_time":50,"trader_side":"MAKER","asset_id":"2222","side":"BUY","size":"12","price":"0.61",
                "maker_orders":[)" + makers + "]}]";
  };
  Book book;
  const auto first = poll(book, listed(a + "," + b), 0.0);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(poll(book, listed(b + "," + a), 0.0).empty());
  Book other;
  EXPECT_EQ(ids_of(poll(other, listed(b + "," + a), 0.0)), ids_of(first));
  const std::string base = first[0].fill_id.substr(0, first[0].fill_id.find(':'));
  EXPECT_EQ(base.rfind("poly_fill_", 0), 0u);
  for (const Fill& f : first) EXPECT_EQ(f.fill_id, base + ":" + f.order_id);
}

// A taker trade lists every resting order it met, about 405 bytes each as the venue writes
// them: past 650 of them the trade is longer than one entry's bound, and is read whole
// all the same.
TEST(PolymarketFills, ATakerTradeOfThousandsOfMakerOrdersIsBooked) {
  for (int n : {650, 900, 5000}) {
    SCOPED_TRACE(n);
    std::string makers;
    for (int i = 0; i < n; ++i) {
      char id[67];
      std::snprintf(id, sizeof id, "0x%064x", i + 1);
      // Prices 0.40, 0.41, ... 0.49 in turn, one share each.
      makers += std::string(i ? "," : "") + R"({"order_id":")" + std::string(id) +
                R"(","owner":"9e1a2b3c-4d5e-4f60-8172-8394a5b6c7d8","maker_address":"0x5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c",)"
                R"("matched_amount":"1.000000","price":"0.)" + std::to_string(40 + i % 10) +
                R"(0000","asset_id":"71321045679252212594626385532706912750332728571942532289631379312455583992563",)"
                R"("side":"SELL","outcome":"Yes","outcome_index":0,"fee_rate_bps":"0","status":"MATCHED"})";
    }
    const std::string body =
        R"([{"id":"big","trader_side":"TAKER","taker_order_id":"0xt","asset_id":"71321045679252212594626385532706912750332728571942532289631379312455583992563",)"
        R"("side":"BUY","size":")" + std::to_string(n) + R"(","price":"0.5","outcome":"Yes","maker_orders":[)" + makers +
        "]}]";
    ASSERT_GT(body.size(), vt::live::kFillEntryBytes);
    Book book;
    const auto fills = poll(book, body, 0.0);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].fill_id, "big:0xt");
    EXPECT_EQ(fills[0].size, n);
    // n is a multiple of 10: the mean of 0.40 ... 0.49 is 0.445.
    EXPECT_NEAR(fills[0].price, 0.445, 1e-12);
  }
}

// An order the venue matched at once is sought among the account's trades by its id: each
// trade naming it (as the taker's order, or among the maker orders, in any letter case)
// counts once whatever page lists it again, with the shares it matched there; a trade the
// venue gave up names it but fills nothing; a trade naming it with shares that are no
// number above 0 says nothing certain.
TEST(PolymarketOrderTrades, WhatTheTradesSayOfOneOrder) {
  const std::string h = "0xaBc1";
  struct Case {
    std::vector<std::string> pages;
    std::optional<std::string> named;
    double matched;
    const char* uncertain;
  };
  const std::vector<Case> cases = {
      {{R"({"data":[{"id":"t1","taker_order_id":"0xabc1","size":"2","maker_orders":[]}]})"}, "0xabc1", 2.0, nullptr},
      {{R"([{"id":"t1","taker_order_id":"0xo","size":"9","maker_orders":[{"order_id":"0xo2","matched_amount":"3"},
                                                                           {"order_id":"0xABC1","matched_amount":"0.5"}]}])"},
       "0xABC1", 0.5, nullptr},
      // Listed on two pages: counted once; a trade without id by its content.
      {{R"({"trades":[{"id":"t1","taker_order_id":"0xabc1","size":"1"}]})",
        R"({"data":[{"id":"t1","taker_order_id":"0xabc1","size":"1"},{"taker_order_id":"0xabc1","size":"1.5"}]})"},
       "0xabc1", 2.5, nullptr},
      {{R"({"data":[{"id":"t1","taker_order_id":"0xabc1","size":"2","status":"FAILED"}]})"}, "0xabc1", 0.0, nullptr},
      {{R"({"data":[{"id":"t1","taker_order_id":"0xother","size":"2"},"not a trade",7]})"}, std::nullopt, 0.0, nullptr},
      {{R"({"data":[{"id":"t1","taker_order_id":"0xabc1","size":"lots"},{"id":"t2","taker_order_id":"0xabc1","size":1}]})"},
       "0xabc1", 1.0, "a trade naming it matched no number of shares above 0"},
      {{R"({"data":[{"id":"t1","taker_order_id":"0xabc1","size":"-1"}]})"}, "0xabc1", 0.0,
       "a trade naming it matched no number of shares above 0"},
  };
  for (const Case& c : cases) {
    vt::PolymarketOrderTrades out;
    const char* uncertain = nullptr;
    for (const std::string& page : c.pages) {
      const auto answer = vt::net::AnswerJson::parse(page);
      const vt::net::AnswerJson* list = vt::polymarket_trade_list(answer);
      ASSERT_NE(list, nullptr) << page;
      if (const char* why = vt::polymarket_add_order_trades(*list, h, out); why && !uncertain) uncertain = why;
    }
    EXPECT_EQ(out.order_id, c.named) << c.pages[0];
    EXPECT_DOUBLE_EQ(out.matched, c.matched) << c.pages[0];
    EXPECT_STREQ(uncertain, c.uncertain) << c.pages[0];
  }
  EXPECT_EQ(vt::polymarket_trade_list(vt::net::AnswerJson::parse(R"({"data":null})")), nullptr);
  EXPECT_EQ(vt::polymarket_trade_list(vt::net::AnswerJson::parse(R"({"error":"busy"})")), nullptr);
}
