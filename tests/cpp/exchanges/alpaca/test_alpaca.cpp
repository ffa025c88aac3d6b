#include <gtest/gtest.h>

#include <tuple>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/alpaca/config.h"
#include "exchanges/alpaca/orders.h"
#include "exchanges/alpaca/parse.h"
#include "trading/engine_error.h"
#include "exchanges/venue_test_support.h"
#include "net/answer_json.h"

using nlohmann::ordered_json;
using vt::OrderRequest;
using vt::OrderSide;
using vt::OrderType;
using vt::TimeInForce;

using vt::test_support::exchange_error;
using vt::test_support::kNoError;
using vt::test_support::market_ids;
using vt::test_support::order_request;

TEST(AlpacaNumberText, NineDecimalsTrimmed) {
  // Expected: format(Decimal(x), '.9f') (exact value, ties to even), then trailing zeros
  // and point removed.
  struct C { double x; const char* text; };
  const C cases[] = {
      {1.0, "1"}, {0.1, "0.1"}, {150.25, "150.25"}, {65000.123456789, "65000.123456789"},
      {2.5e-10, "0"}, {5e-10, "0.000000001"}, {1e20, "100000000000000000000"},
      {123456789.123456789, "123456789.123456791"}, {10.0, "10"}, {0.0, "0"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "0"}, {std::numeric_limits<double>::infinity(), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::alpaca::format_decimal(c.x), c.text) << c.x;
}

TEST(AlpacaOrder, BodyMembersInOrder) {
  const std::string coid = "0b9f5e8a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(vt::alpaca::order_body(order_request("AAPL", 10.0, 0.0, OrderType::Market, TimeInForce::GTC), coid),
            R"({"symbol":"AAPL","qty":"10","side":"buy","type":"market","time_in_force":"gtc","client_order_id":")" +
                coid + R"("})");
  EXPECT_EQ(vt::alpaca::order_body(order_request("AAPL", 2.5, 150.25, OrderType::Limit, TimeInForce::Day, OrderSide::Sell), coid),
            R"({"symbol":"AAPL","qty":"2.5","side":"sell","type":"limit","time_in_force":"day","client_order_id":")" +
                coid + R"(","limit_price":"150.25"})");
  struct C { TimeInForce tif; const char* sent; };
  for (C c : {C{TimeInForce::GTD, "gtc"}, C{TimeInForce::FOK, "fok"}, C{TimeInForce::FAK, "ioc"}})
    EXPECT_EQ(ordered_json::parse(vt::alpaca::order_body(order_request("X", 1, 1, OrderType::Limit, c.tif), coid))["time_in_force"],
              c.sent);
  // A tiny size passes the check and is sent as "0".
  auto r = order_request("X", 1e-10, 1, OrderType::Limit, TimeInForce::GTC);
  EXPECT_NO_THROW(vt::alpaca::check_order(r));
  EXPECT_EQ(ordered_json::parse(vt::alpaca::order_body(r, coid))["qty"], "0");
}

TEST(AlpacaOrder, Checks) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct C { OrderRequest r; const char* text; };
  const C cases[] = {
      {order_request("X", 0.0, 1, OrderType::Limit, TimeInForce::GTC), "invalid size for Alpaca: 0"},
      {order_request("X", -0.0, 1, OrderType::Limit, TimeInForce::GTC), "invalid size for Alpaca: -0"},
      {order_request("X", -inf, 1, OrderType::Market, TimeInForce::GTC), "invalid size for Alpaca: -inf"},
      {order_request("X", nan, 1, OrderType::Market, TimeInForce::GTC), "invalid size for Alpaca: NaN"},
      {order_request("X", 1, 0.0, OrderType::Limit, TimeInForce::GTC), "invalid price for Alpaca limit order: 0"},
      {order_request("X", 1, 1e-7, OrderType::Limit, TimeInForce::GTC), kNoError},
      {order_request("X", 1, inf, OrderType::Limit, TimeInForce::GTC), "invalid price for Alpaca limit order: inf"},
      {order_request("X", 1, 0.0, OrderType::Market, TimeInForce::GTC), kNoError},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange_error([&] { vt::alpaca::check_order(c.r); }), c.text);
}

// A 403 refuses the order itself when it carries one of the venue's 403 codes; any other
// 403 is about the key.
TEST(AlpacaAnswer, A403RefusingTheOrder) {
  for (const char* order : {R"({"code":40310000,"message":"insufficient buying power"})",
                            R"({"code":40310100,"message":"trade denied due to pattern day trading protection"})",
                            R"({"message":"fractional orders cannot be sold short","code":40310000})"})
    EXPECT_TRUE(vt::alpaca::says_order_forbidden(order)) << order;
  for (const char* key : {R"({"message":"forbidden."})", R"({"code":40110000,"message":"request is not authorized"})",
                          R"({"code":"40310000"})", R"({"code":40400000})", R"({"code":-40310000})", "forbidden", ""})
    EXPECT_FALSE(vt::alpaca::says_order_forbidden(key)) << key;
}

// A 404 is the venue's "not found" only with one of its 404 codes; a gateway's 404 (a page,
// an empty body, JSON without the code) says nothing of the order.
TEST(AlpacaAnswer, A404IsTheVenuesOnlyWithItsCode) {
  for (const char* venue : {R"({"code":40410000,"message":"order not found"})",
                            R"({"message":"order not found for abc","code":40410000})", R"({"code":40400000})"})
    EXPECT_TRUE(vt::alpaca::says_not_found(venue)) << venue;
  for (const char* gateway : {"", "Not Found", "<html><body>404</body></html>", R"({"message":"not found"})",
                              R"({"code":"40410000"})", R"({"code":40310000})", R"({"code":404})", "null", "[]"})
    EXPECT_FALSE(vt::alpaca::says_not_found(gateway)) << gateway;
}

TEST(AlpacaAnswer, CancelAllResults) {
  auto r = vt::alpaca::cancel_all_results(ordered_json::parse(R"([
    {"id":"A","status":200},{"id":"B","status":500},{"status":200},{"id":"C","status":"200"},
    {"id":"D","status":204,"body":{}},{"id":"","status":200},{"id":"E","status":-1}])"));
  EXPECT_EQ(r.canceled, (std::vector<std::string>{"A", "D"}));
  ASSERT_EQ(r.failed.size(), 3u);
  EXPECT_EQ(r.failed[0], (std::pair<std::string, uint64_t>{"B", 500}));
  EXPECT_EQ(r.failed[1], (std::pair<std::string, uint64_t>{"C", 0}));
  EXPECT_EQ(r.failed[2], (std::pair<std::string, uint64_t>{"E", 0}));
  EXPECT_TRUE(vt::alpaca::cancel_all_results(ordered_json::parse(R"({"id":"A","status":200})")).canceled.empty());
}

TEST(AlpacaFills, ActivityMapping) {
  std::set<std::string> seen;
  auto first_seen = [&](const std::string& id) { return seen.insert(id).second; };
  const char* answer = R"([
    {"activity_type":"FILL","id":"A","order_id":"o1","symbol":"AAPL","side":"sell","qty":"2.5","price":"150.25",
     "transaction_time":"2023-11-14T22:13:20.123456Z"},
    {"activity_type":"Fill","id":"B","symbol":"MSFT","side":"BUY","qty":1,"price":0,"transaction_time":"soon"},
    {"activity_type":"fill","id":"C","side":"","qty":"1"},
    {"activity_type":"fill","id":"D","qty":"1","transaction_time":"2023-11-15T00:13:20+02:00"},
    {"activity_type":"partial_fill","id":"E","qty":"1"},
    {"id":"F","qty":"1"},
    {"activity_type":"fill","qty":"1"},
    {"activity_type":"fill","id":"G","qty":"abc"},
    {"activity_type":"fill","id":"H","qty":-1},
    {"activity_type":"fill","id":"I","qty":"inf"},
    {"activity_type":"fill","id":"J","qty":"NaN"}
  ])";
  auto fills = vt::alpaca::parse_activities(ordered_json::parse(answer), first_seen);
  ASSERT_EQ(fills.size(), 4u);
  EXPECT_EQ(fills[0].fill_id, "A");
  EXPECT_EQ(fills[0].order_id, "o1");
  EXPECT_EQ(fills[0].market_id, "AAPL");
  EXPECT_EQ(fills[0].order_side, OrderSide::Sell);
  EXPECT_EQ(fills[0].size, 2.5);
  EXPECT_EQ(fills[0].price, 150.25);
  // calendar.timegm((2023, 11, 14, 22, 13, 20)) + .123456: the microseconds are kept.
  EXPECT_EQ(fills[0].timestamp, 1700000000.0 + 0.123456);
  EXPECT_EQ(fills[0].exchange, "alpaca");
  EXPECT_EQ(fills[0].fee, 0.0);
  EXPECT_EQ(fills[0].multiplier, 1.0);
  EXPECT_EQ(fills[1].order_side, OrderSide::Buy);
  EXPECT_EQ(fills[1].price, 0.0);      // only the size and the id are tested
  EXPECT_EQ(fills[1].timestamp, 0.0);  // unreadable time
  EXPECT_EQ(fills[2].order_side, OrderSide::Sell);  // empty side
  EXPECT_EQ(fills[2].order_id, "");
  EXPECT_EQ(fills[3].order_side, OrderSide::Buy);   // no side
  EXPECT_EQ(fills[3].timestamp, 1700000000.0);      // the +02:00 offset applied
  EXPECT_FALSE(fills[0].whole_second);  // to the microsecond
  EXPECT_TRUE(fills[3].whole_second);   // written without a fraction
  // The same answer again: nothing new.
  EXPECT_TRUE(vt::alpaca::parse_activities(ordered_json::parse(answer), first_seen).empty());
}

TEST(AlpacaPositions, Mapping) {
  std::vector<std::string> shorts;
  auto positions = vt::alpaca::parse_positions(ordered_json::parse(R"([
    {"symbol":"AAPL","qty":"-10","side":"short","avg_entry_price":"150.5","unrealized_pl":"-3.25"},
    {"symbol":"MSFT","qty":"0","side":"long"},
    {"qty":"-0"},
    {"symbol":"X","qty":"nan","side":"long"},
    {"symbol":"TSLA","qty":"inf","side":"long","avg_entry_price":1},
    {"symbol":"AMD","qty":2,"side":"LONG"},
    {"symbol":"BIG","qty":"-1e400","side":"short"},
    {"symbol":"GARB","qty":"ten","side":"long"},
    {"symbol":"AVG","qty":"1","side":"long","avg_entry_price":"?"}
  ])"), [&](const vt::Position& p) { shorts.push_back(p.market_id); });
  // A quantity or entry price that is there but no number (NaN, infinite, beyond the
  // largest double, garbage) is kept as NaN, for the engine to refuse the listing; a
  // quantity of 0 is skipped, whatever else the row lacks.
  ASSERT_EQ(market_ids(positions), (std::vector<std::string>{"AAPL", "X", "TSLA", "AMD", "BIG", "GARB", "AVG"}));
  EXPECT_EQ(market_ids(positions, true), (std::vector<std::string>{"X", "TSLA", "BIG", "GARB"}));
  EXPECT_EQ(positions[6].size, 1.0);
  EXPECT_TRUE(std::isnan(positions[6].avg_entry_price));
  for (std::size_t i : {6, 5, 4, 2, 1}) positions.erase(positions.begin() + i);
  EXPECT_EQ(positions[0].size, -10.0);
  EXPECT_EQ(positions[0].side, vt::Side::Long);
  EXPECT_EQ(positions[0].avg_entry_price, 150.5);
  EXPECT_EQ(positions[0].unrealized_pnl, -3.25);
  EXPECT_EQ(positions[0].exchange, "alpaca");
  EXPECT_EQ(positions[1].market_id, "AMD");
  EXPECT_EQ(positions[1].size, 2.0);
  EXPECT_EQ(shorts, std::vector<std::string>{"AAPL"});
  EXPECT_TRUE(vt::alpaca::parse_positions(ordered_json::parse("[]")).empty());
}

// A row without its size, or with a size but without its symbol or side, refuses the
// whole listing, naming the row: skipped, it would say the position is gone.
TEST(AlpacaPositions, ARowThatCannotBeReadWholeRefusesTheListing) {
  struct C {
    const char* row;
    const char* what;
  };
  const C cases[] = {
      {R"({"symbol":"TSLA","side":"long","avg_entry_price":"200"})", "no size (qty)"},
      {R"({"symbol":"TSLA","qty":null,"side":"long"})", "no size (qty)"},
      {R"({"symbol":"TSLA","quantity":"5","side":"long"})", "no size (qty)"},
      {R"({"symbol":"TSLA","qty":{"value":"5"},"side":"long"})", "no size (qty)"},
      {R"({"symbol":"TSLA","qty":true,"side":"long"})", "no size (qty)"},
      {R"({"qty":"5","side":"long"})", "no symbol (symbol)"},
      {R"({"symbol":null,"qty":"5","side":"long"})", "no symbol (symbol)"},
      {R"({"symbol":"","qty":"5","side":"long"})", "no symbol (symbol)"},
      {R"({"ticker":"TSLA","qty":"5","side":"long"})", "no symbol (symbol)"},
      {R"({"symbol":"TSLA","qty":"5"})", "no side (side)"},
      {R"({"symbol":"TSLA","qty":"5","side":null})", "no side (side)"},
      {R"({"symbol":"TSLA","qty":"5","position_side":"short"})", "no side (side)"},
      {R"({"symbol":"TSLA","qty":"5","side":"sell"})", "side (side) is neither long nor short"},
      {R"({"symbol":"TSLA","qty":"5","side":1})", "side (side) is neither long nor short"},
  };
  for (const C& c : cases) {
    const std::string body = std::string(R"([{"symbol":"AAPL","qty":"3","side":"long"},)") + c.row + "]";
    EXPECT_EQ(exchange_error([&] { vt::alpaca::parse_positions(ordered_json::parse(body)); }),
              std::string("alpaca: position fetch failed: row 2: ") + c.what + ": " + c.row)
        << c.row;
  }
}

// A short as the venue lists it (alpaca-py's Position: "qty" negative, "side" "short"),
// or with the side alone saying so, is a negative size at its entry price; a position
// listed without an entry price has no listed cost.
TEST(AlpacaPositions, ShortsAndTheirCost) {
  auto positions = vt::alpaca::parse_positions(ordered_json::parse(R"([
    {"symbol":"TSLA","qty":"-2","side":"short","avg_entry_price":"250","cost_basis":"-500"},
    {"symbol":"AMD","qty":"3","side":"short","avg_entry_price":"120.5"},
    {"symbol":"AAPL","qty":"4","side":"long","avg_entry_price":"150.25"},
    {"symbol":"F","qty":"5","side":"long"},
    {"symbol":"GE","qty":"6","side":"long","avg_entry_price":null}
  ])"));
  ASSERT_EQ(market_ids(positions), (std::vector<std::string>{"TSLA", "AMD", "AAPL", "F", "GE"}));
  std::vector<std::tuple<double, double, bool>> got;
  for (const auto& p : positions) got.emplace_back(p.size, p.avg_entry_price, p.cost_listed);
  EXPECT_EQ(got, (std::vector<std::tuple<double, double, bool>>{
                     {-2.0, 250.0, true}, {-3.0, 120.5, true}, {4.0, 150.25, true}, {5.0, 0.0, false}, {6.0, 0.0, false}}));
}

TEST(AlpacaCrypto, PairsOfSymbolsListedWithoutTheSlash) {
  using vt::alpaca::crypto_pair;
  const std::pair<const char*, std::optional<std::string>> pairs[] = {
      {"BTCUSD", "BTC/USD"},   {"SOLUSDT", "SOL/USDT"}, {"ETHUSDC", "ETH/USDC"}, {"ETHBTC", "ETH/BTC"},
      {"USDCUSD", "USDC/USD"}, {"USDTUSDC", "USDT/USDC"}, {"BTC/USD", std::nullopt}, {"USD", std::nullopt},
      {"AAPL", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [symbol, pair] : pairs) EXPECT_EQ(crypto_pair(symbol), pair) << symbol;
}

TEST(AlpacaCrypto, SymbolsOnlyAPairCanBe) {
  using vt::alpaca::unslashed_pair;
  const std::pair<const char*, std::optional<std::string>> pairs[] = {
      {"BTCUSD", "BTC/USD"}, {"DOGEUSD", "DOGE/USD"}, {"ETHBTC", "ETH/BTC"}, {"ABTC", std::nullopt},
      {"XUSD", std::nullopt}, {"BTC/USD", std::nullopt}, {"BRK.BUSD", std::nullopt}, {"ETHEUR", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [symbol, pair] : pairs) EXPECT_EQ(unslashed_pair(symbol), pair) << symbol;
  // Orders of a pair, named either way, are crypto orders; a share's are not.
  EXPECT_TRUE(vt::alpaca::crypto_symbol("BTC/USD"));
  EXPECT_TRUE(vt::alpaca::crypto_symbol("BTCUSD"));
  EXPECT_FALSE(vt::alpaca::crypto_symbol("GBTC"));
}

TEST(AlpacaCrypto, ListingsBookUnderTheMarketTheOrdersUse) {
  vt::alpaca::KnownMarkets known;
  auto find = [&](const std::string& s) { return known.find(s); };
  auto market = [&](const char* element) { return vt::alpaca::listed_market(ordered_json::parse(element), find); };
  // By the element's own class.
  EXPECT_EQ(market(R"({"symbol":"BTCUSD","asset_class":"crypto"})"), "BTC/USD");
  EXPECT_EQ(market(R"({"symbol":"GBTC","asset_class":"us_equity"})"), "GBTC");
  EXPECT_EQ(market(R"({"symbol":"BTC/USD","asset_class":"crypto"})"), "BTC/USD");
  EXPECT_EQ(market(R"({"symbol":"ETHEUR","asset_class":"crypto"})"), "ETHEUR");  // no quote the venue lists
  // Without a class: a symbol only a pair can be is that pair; a share's stays itself.
  EXPECT_EQ(market(R"({"symbol":"ETHUSD"})"), "ETH/USD");
  EXPECT_EQ(market(R"({"symbol":"SOLUSDT"})"), "SOL/USDT");
  EXPECT_EQ(market(R"({"symbol":"ABTC"})"), "ABTC");
  EXPECT_EQ(market(R"({"symbol":"ETHEUR"})"), "ETHEUR");
  known.remember_order("ETH/USD");
  known.remember_order("AAPL");
  known.remember_order("DOGEUSD");  // an order of the pair written without the slash keeps its form
  EXPECT_EQ(market(R"({"symbol":"ETHUSD"})"), "ETH/USD");
  EXPECT_EQ(market(R"({"symbol":"DOGEUSD","asset_class":"crypto"})"), "DOGEUSD");
  EXPECT_EQ(market(R"({"symbol":"AAPL"})"), "AAPL");
  EXPECT_FALSE(known.find("AAPL").has_value());
  // A listing of class crypto teaches its pairs to later listings without one.
  known.remember_listing(ordered_json::parse(
      R"([{"symbol":"SOLUSD","asset_class":"crypto"},{"symbol":"DOGEUSD","asset_class":"crypto"},{"symbol":"GBTC"}])"));
  EXPECT_EQ(market(R"({"symbol":"SOLUSD"})"), "SOL/USD");
  EXPECT_EQ(market(R"({"symbol":"DOGEUSD"})"), "DOGEUSD");
  EXPECT_EQ(market(R"({"symbol":"GBTC"})"), "GBTC");
}

TEST(AlpacaConfig, PaperRuleAndBases) {
  using vt::alpaca::base_url_for;
  using vt::alpaca::is_paper_api_url;
  EXPECT_EQ(base_url_for(std::nullopt, true), "https://paper-api.alpaca.markets");
  EXPECT_EQ(base_url_for(std::nullopt, false), "https://api.alpaca.markets");
  EXPECT_EQ(base_url_for(std::string(""), true), "");
  EXPECT_TRUE(is_paper_api_url(std::nullopt));
  EXPECT_TRUE(is_paper_api_url(std::string("https://paper-api.alpaca.markets")));
  EXPECT_TRUE(is_paper_api_url(std::string("https://paper-api.alpaca.markets/v2")));
  EXPECT_FALSE(is_paper_api_url(std::string("https://paper-api.alpaca.markets.evil.example")));
  EXPECT_FALSE(is_paper_api_url(std::string("https://api.alpaca.markets")));
  EXPECT_FALSE(is_paper_api_url(std::string("HTTPS://PAPER-API.ALPACA.MARKETS")));
}
