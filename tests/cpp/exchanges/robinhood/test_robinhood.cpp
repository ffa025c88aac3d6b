#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/robinhood/config.h"
#include "exchanges/robinhood/orders.h"
#include "exchanges/robinhood/parse.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "net/answer_json.h"

using nlohmann::ordered_json;
using vt::OrderRequest;
using vt::OrderSide;
using vt::OrderType;

using vt::test_support::exchange_error;
using vt::test_support::kNoError;
using vt::test_support::market_ids;
using vt::test_support::order_request;

TEST(RobinhoodNumberText, PriceAndQuantity) {
  // Expected: format(Decimal(x), '.8f') for prices; the shortest round-trip text without
  // exponent for sizes (Decimal(repr(x)) written in 'f' form, without ".0").
  struct P { double x; const char* text; };
  for (P p : {P{0.1, "0.10000000"}, P{65000.123456789, "65000.12345679"}, P{65000.0, "65000.00000000"},
              P{0.125, "0.12500000"}, P{5e-9, "0.00000001"}, P{1.5e-8, "0.00000001"}})
    EXPECT_EQ(vt::robinhood::limit_price_text(p.x), p.text) << p.x;
  for (P p : {P{2.0, "2"}, P{0.0005, "0.0005"}, P{1e-7, "0.0000001"}, P{1.5, "1.5"}, P{1e21, "1000000000000000000000"}})
    EXPECT_EQ(vt::robinhood::quantity_text(p.x), p.text) << p.x;
}

TEST(RobinhoodOrder, EveryOrderIsAGtcLimitAtTheRequestPrice) {
  const std::string coid = "0b9f5e8a-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
  // The request's order type and time in force are never read.
  const OrderRequest sell = order_request("BTC-USD", 2.0, 65000.0, OrderType::Market, vt::TimeInForce::FOK, OrderSide::Sell);
  EXPECT_EQ(vt::robinhood::order_body(sell, coid),
            R"({"client_order_id":")" + coid +
                R"(","side":"sell","symbol":"BTC-USD","type":"limit","limit_price":"65000.00000000","quantity":"2","time_in_force":"gtc"})");
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct C { OrderRequest r; const char* text; };
  const C cases[] = {
      {order_request("X", 0.0, 1), "invalid size for Robinhood: 0"},
      {order_request("X", nan, 1), "invalid size for Robinhood: NaN"},
      {order_request("X", -inf, 1), "invalid size for Robinhood: -inf"},
      {order_request("X", 1, 0.0, OrderType::Market), "invalid price for Robinhood: 0"},
      {order_request("X", 1, -1.5), "invalid price for Robinhood: -1.5"},
      {order_request("X", 1e-7, 1e-9), kNoError},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange_error([&] { vt::robinhood::check_order(c.r); }), c.text);
}

TEST(RobinhoodAnswer, OrderIdAndOpenOrders) {
  EXPECT_EQ(vt::robinhood::answer_order_id(ordered_json::parse(R"({"id":"abc-1","state":"open"})")), "abc-1");
  for (const char* bad : {R"({"id":""})", R"({"id":42})", R"({})", R"(["abc"])"})
    EXPECT_EQ(exchange_error([&] { vt::robinhood::answer_order_id(ordered_json::parse(bad)); }),
              std::string("robinhood: response missing order id: ") + bad);
  EXPECT_EQ(vt::robinhood::open_order_ids(ordered_json::parse(
                R"({"results":[{"id":"a"},{"id":5},{"state":"open"},{"id":""},"b"],"next":"x"})")),
            (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(vt::robinhood::open_order_ids(ordered_json::parse(R"({"results":{"id":"a"}})")).empty());
  EXPECT_TRUE(vt::robinhood::open_order_ids(ordered_json::parse(R"([{"id":"a"}])")).empty());
}

TEST(RobinhoodFills, FilledOrders) {
  std::set<std::string> seen;
  auto first_seen = [&](const std::string& id) { return seen.insert(id).second; };
  const double mark = 1700000000.0;  // calendar.timegm((2023, 11, 14, 22, 13, 20))
  const char* answer = R"({"results":[
    {"id":"A","symbol":"BTC-USD","side":"SELL","filled_quantity":"0.5","filled_avg_price":"65000.1",
     "created_at":"2023-11-14T22:13:20Z","client_order_id":"c"},
    {"id":"B","symbol":"ETH-USD","side":"Buy","filled_quantity":1,"filled_avg_price":2000,
     "created_at":"2023-11-14T22:13:25.5+00:00"},
    {"symbol":"DOGE-USD","filled_quantity":"10","filled_avg_price":"0.1","created_at":"no T here"},
    {"id":"old","symbol":"BTC-USD","filled_quantity":"1","filled_avg_price":"1","created_at":"2023-11-14T22:13:19Z"},
    {"id":"old-by-offset","symbol":"BTC-USD","filled_quantity":"1","filled_avg_price":"1",
     "created_at":"2023-11-14T23:13:20+02:00"},
    {"id":"no-size","filled_quantity":"abc","filled_avg_price":"1"},
    {"id":"no-price","filled_quantity":"1","filled_avg_price":null},
    {"id":"blank-size","filled_quantity":" 1","filled_avg_price":"1"},
    {"id":"word-size","filled_quantity":"inf","filled_avg_price":"1"}
  ]})";
  auto fills = vt::robinhood::parse_filled_orders(ordered_json::parse(answer), mark, first_seen);
  ASSERT_EQ(fills.size(), 3u);
  // An order created exactly at the mark is kept.
  EXPECT_EQ(fills[0].fill_id, "A");
  EXPECT_EQ(fills[0].order_id, "A");
  EXPECT_EQ(fills[0].market_id, "BTC-USD");
  EXPECT_EQ(fills[0].order_side, OrderSide::Sell);
  EXPECT_EQ(fills[0].size, 0.5);
  EXPECT_EQ(fills[0].price, 65000.1);
  EXPECT_EQ(fills[0].timestamp, mark);
  EXPECT_EQ(fills[0].exchange, "robinhood");
  EXPECT_EQ(fills[1].order_side, OrderSide::Buy);
  EXPECT_EQ(fills[1].timestamp, mark + 5.5);
  // Without an id: an id from its content, an empty order id, and no time to hold it back.
  EXPECT_EQ(fills[2].fill_id.rfind("robinhood_fill_", 0), 0u);
  EXPECT_EQ(fills[2].order_id, "");
  EXPECT_EQ(fills[2].timestamp, 0.0);
  EXPECT_EQ(fills[2].order_side, OrderSide::Buy);
  // Listed again on the next poll: nothing new, the id-less order included.
  EXPECT_TRUE(vt::robinhood::parse_filled_orders(ordered_json::parse(answer), mark, first_seen).empty());
  EXPECT_TRUE(vt::robinhood::parse_filled_orders(ordered_json::parse(R"({"results":{}})"), 0.0, first_seen).empty());
}

TEST(RobinhoodFills, AnOlderOrderFilledLaterIsStillReported) {
  // Order A was created before order B but filled after it; B has been reported. A's
  // creation time is earlier than B's, and it is reported all the same.
  std::set<std::string> seen{"B"};
  auto fills = vt::robinhood::parse_filled_orders(ordered_json::parse(R"({"results":[
      {"id":"B","filled_quantity":"1","filled_avg_price":"1","created_at":"2023-11-14T22:20:00Z"},
      {"id":"A","filled_quantity":"1","filled_avg_price":"1","created_at":"2023-11-14T22:15:00Z"}]})"),
      1700000000.0, [&](const std::string& id) { return seen.insert(id).second; });
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].fill_id, "A");
}

TEST(RobinhoodHoldings, Mapping) {
  auto positions = vt::robinhood::parse_holdings(ordered_json::parse(R"({"results":[
    {"asset_code":"BTC","total_quantity":"0.5","average_cost":"60000"},
    {"asset_code":"ETH","total_quantity":"0"},
    {"asset_code":"SOL","total_quantity":"0.0"},
    {"asset_code":"DOGE","total_quantity":-2.5},
    {"total_quantity":"3"},
    {"asset_code":"X","total_quantity":"Infinity"},
    {"asset_code":"Y","total_quantity":"NaN"},
    {"asset_code":"Z","total_quantity":"1","average_cost":"n/a"},
    {"asset_code":"N","total_quantity":null}
  ]})"));
  // A quantity or cost that is there but no number is kept as NaN, for the engine to
  // refuse the listing; a quantity of 0, or none, is skipped.
  ASSERT_EQ(market_ids(positions), (std::vector<std::string>{"BTC", "DOGE", "", "X", "Y", "Z"}));
  EXPECT_EQ(market_ids(positions, true), (std::vector<std::string>{"X", "Y"}));
  EXPECT_EQ(positions[5].size, 1.0);
  EXPECT_TRUE(std::isnan(positions[5].avg_entry_price));
  EXPECT_EQ(positions[0].market_id, "BTC");
  EXPECT_EQ(positions[0].size, 0.5);
  EXPECT_EQ(positions[0].avg_entry_price, 60000.0);
  EXPECT_EQ(positions[0].exchange, "robinhood");
  EXPECT_EQ(positions[1].size, -2.5);
  EXPECT_EQ(positions[2].market_id, "");
  EXPECT_TRUE(vt::robinhood::parse_holdings(ordered_json::parse(R"({"results":[]})")).empty());
  EXPECT_EQ(vt::robinhood::base_url_for(std::nullopt), "https://trading.robinhood.com/api/v1");
}
