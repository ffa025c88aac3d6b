#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "exchanges/coinbase/orders.h"
#include "exchanges/coinbase/parse.h"
#include "exchanges/live/path_id.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "net/answer_json.h"

using namespace vt;
using namespace vt::coinbase;
using nlohmann::ordered_json;
using vt::test_support::exchange_error;
using vt::test_support::order_request;
using vt::test_support::kNoError;
using vt::test_support::market_ids;
using vt::test_support::Seen;

namespace {

OrderRequest request(OrderType type, OrderSide side, double size, double price, TimeInForce tif = TimeInForce::GTC) {
  return order_request("BTC-USD", size, price, type, tif, side);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

namespace {

num::Decimal dec(const char* text) { return num::parse_decimal(text).value(); }

ProductSteps steps(const char* base, const char* price) { return ProductSteps{dec(base), dec(price), true}; }

// The amounts of a request on `s`, or the refusal's text.
std::pair<std::string, std::string> amounts(const OrderRequest& r, const ProductSteps& s) {
  std::pair<std::string, std::string> out;
  const std::string error = exchange_error([&] {
    const OrderAmounts a = order_amounts(r, s);
    out = {a.base_size, a.limit_price};
    EXPECT_EQ(a.sent_size, std::strtod(a.base_size.c_str(), nullptr));
  });
  if (error != kNoError) out = {"refused", error};
  return out;
}

}  // namespace

TEST(CoinbaseOrder, AmountsOnTheProductsSteps) {
  // Expected by hand, as Python's decimal module cuts the written number down (a size, a
  // buy's price) or up (a sell's price) to the step. Float noise (0.1 + 0.2 is
  // 0.30000000000000004, 0.7 - 0.4 is 0.29999999999999993) is no amount: it goes.
  const ProductSteps btc = steps("0.00000001", "0.01"), doge = steps("0.1", "0.00001");
  const OrderSide B = OrderSide::Buy, S = OrderSide::Sell;
  struct Case { ProductSteps s; OrderSide side; double size, price; const char* base_size; const char* limit_price; };
  for (const Case& c : {
           Case{btc, B, 0.05, 65000.0, "0.05", "65000"},
           Case{btc, B, 0.1 + 0.2, 65000.255, "0.3", "65000.25"},
           Case{btc, S, 0.1 + 0.2, 65000.255, "0.3", "65000.26"},
           Case{btc, S, 0.7 - 0.4, 0.1 + 0.2, "0.3", "0.3"},  // not 0.29999999, not 0.31
           Case{btc, B, 0.123456789, 0.7 - 0.4, "0.12345678", "0.3"},  // not 0.29
           Case{btc, B, 0.29999999, 19.999, "0.29999999", "19.99"},
           Case{btc, S, 1e-8, 19.991, "0.00000001", "20"},
           Case{btc, S, 3.0, 0.001, "3", "0.01"},  // a sell rounds up to one step
           Case{doge, B, 150.25, 0.123456, "150.2", "0.12345"},
           Case{doge, S, 150.0, 0.123456, "150", "0.12346"},
           Case{doge, S, 0.1 * 3, 0.1, "0.3", "0.1"},
           // A price_increment coarser than the quote_increment is the price's step.
           Case{steps("0.001", "0.01"), S, 2.5, 1.234, "2.5", "1.24"},
           // The product's steps unknown: 8 decimals.
           Case{fallback_steps(), B, 0.1 + 0.2, 19.999, "0.3", "19.999"},
           Case{fallback_steps(), B, 0.123456789, 0.123456789, "0.12345678", "0.12345678"},
           Case{fallback_steps(), S, 1e-7, 0.123456789, "0.0000001", "0.12345679"},
           Case{fallback_steps(), S, 123456789.0, 1e21, "123456789", "1000000000000000000000"},
       }) {
    const OrderRequest r = request(OrderType::Limit, c.side, c.size, c.price);
    EXPECT_EQ(amounts(r, c.s), std::make_pair(std::string(c.base_size), std::string(c.limit_price)))
        << c.size << " @ " << c.price;
    // A market order sends the same size and no price, whatever its price says.
    EXPECT_EQ(amounts(request(OrderType::Market, c.side, c.size, 0.0), c.s),
              std::make_pair(std::string(c.base_size), std::string()));
  }
}

TEST(CoinbaseOrder, AmountsOffTheProductsStepsAreRefusedUnsent) {
  const ProductSteps btc = steps("0.00000001", "0.01"), doge = steps("0.1", "0.00001");
  struct Case { ProductSteps s; OrderType type; OrderSide side; double size, price; const char* error; };
  for (const Case& c : {
           Case{doge, OrderType::Limit, OrderSide::Buy, 0.05, 0.1,
                "coinbase: size 0.05 of BTC-USD is 0 once cut down to the product's base_increment 0.1: not sent"},
           Case{doge, OrderType::Market, OrderSide::Sell, 0.09999, 0.0,
                "coinbase: size 0.09999 of BTC-USD is 0 once cut down to the product's base_increment 0.1: not sent"},
           Case{btc, OrderType::Limit, OrderSide::Buy, 1.0, 0.009,
                "coinbase: price 0.009 of BTC-USD is 0 once rounded down to the product's price increment 0.01: "
                "not sent"},
           Case{fallback_steps(), OrderType::Limit, OrderSide::Sell, 1e-9, 1.0,
                "coinbase: size 0.000000001 of BTC-USD is 0 once cut down to 8 decimals (the product's increments "
                "were not read): not sent"},
           // 2^104 and 2^123, exact in a double: 40 digits in steps of 10^-8 and 10^-2.
           Case{btc, OrderType::Limit, OrderSide::Sell, 0x1p104, 1.0,
                "coinbase: size 20282409603651670423947251286016 of BTC-USD takes more than 38 digits in steps of "
                "the product's base_increment 0.00000001: not sent"},
           Case{btc, OrderType::Limit, OrderSide::Sell, 1.0, 0x1p123,
                "coinbase: price 10633823966279326983230456482242756608 of BTC-USD takes more than 38 digits in "
                "steps of the product's price increment 0.01: not sent"},
       })
    EXPECT_EQ(exchange_error([&] { order_amounts(request(c.type, c.side, c.size, c.price), c.s); }), c.error);
}

TEST(CoinbaseOrder, ProductSteps) {
  struct Case { const char* answer; const char* base; const char* price; const char* error; };
  for (const Case& c : {
           Case{R"({"product_id":"BTC-USD","base_increment":"0.00000001","quote_increment":"0.01"})", "0.00000001",
                "0.01", ""},
           Case{R"({"base_increment":"0.10000000","quote_increment":"0.00001000","price_increment":"0.00001"})", "0.1",
                "0.00001", ""},
           Case{R"({"base_increment":0.001,"quote_increment":0.01})", "0.001", "0.01", ""},
           // A price_increment coarser than the quote_increment and a multiple of it steps the price.
           Case{R"({"base_increment":"1","quote_increment":"0.000001","price_increment":"0.01"})", "1", "0.01", ""},
           // One finer, no multiple of it, or no decimal is passed over.
           Case{R"({"base_increment":"1","quote_increment":"0.01","price_increment":"0.001"})", "1", "0.01", ""},
           Case{R"({"base_increment":"1","quote_increment":"0.02","price_increment":"0.05"})", "1", "0.02", ""},
           Case{R"({"base_increment":"1","quote_increment":"0.01","price_increment":"n/a"})", "1", "0.01", ""},
           Case{R"({"quote_increment":"0.01"})", "", "", "the product's base_increment is missing or not a decimal above 0"},
           Case{R"({"base_increment":"0","quote_increment":"0.01"})", "", "",
                "the product's base_increment is missing or not a decimal above 0"},
           Case{R"({"base_increment":"1e-8","quote_increment":"0.01"})", "", "",
                "the product's base_increment is missing or not a decimal above 0"},
           Case{R"({"base_increment":"0.1","quote_increment":-0.01})", "", "",
                "the product's quote_increment is missing or not a decimal above 0"},
           Case{R"({"base_increment":"0.1","quote_increment":null})", "", "",
                "the product's quote_increment is missing or not a decimal above 0"},
           Case{R"(["0.1"])", "", "", "the product's base_increment is missing or not a decimal above 0"},
       }) {
    std::string error;
    const std::optional<ProductSteps> s = read_product_steps(ordered_json::parse(c.answer), error);
    EXPECT_EQ(error, c.error) << c.answer;
    EXPECT_EQ(s.has_value(), *c.error == '\0') << c.answer;
    if (!s) continue;
    EXPECT_TRUE(s->listed);
    EXPECT_EQ(num::decimal_text(s->base_increment), c.base) << c.answer;
    EXPECT_EQ(num::decimal_text(s->price_increment), c.price) << c.answer;
  }
  EXPECT_FALSE(fallback_steps().listed);
  EXPECT_EQ(product_suffix("BTC-USD"), "/products/BTC-USD");
  EXPECT_EQ(product_suffix("A/B?c"), "/products/A%2FB%3Fc");  // never another path or a query
}

TEST(CoinbaseOrder, RefusalsForPrecision) {
  // The venue's failure shape (error_response as the official client's CreateOrderError
  // models it), and its older top-level failure_reason.
  struct Case { const char* answer; bool precision; };
  for (const Case& c : {
           Case{R"({"success":false,"error_response":{"error":"INVALID_SIZE_PRECISION"}})", true},
           Case{R"({"success":false,"error_response":{"error":"UNKNOWN_FAILURE_REASON",)"
                R"("preview_failure_reason":"PREVIEW_INVALID_PRICE_PRECISION"}})", true},
           Case{R"({"success":false,"error_response":{"new_order_failure_reason":"INVALID_PRICE_PRECISION"}})", true},
           Case{R"({"success":false,"failure_reason":"INVALID_SIZE_PRECISION"})", true},
           Case{R"({"success":false,"error_response":{"error":"INSUFFICIENT_FUND",)"
                R"("preview_failure_reason":"PREVIEW_INSUFFICIENT_FUND"}})", false},
           Case{R"({"success":false,"error_response":{"error":"INVALID_ORDER_SIZE",)"
                R"("message":"INVALID_SIZE_PRECISION is not why"}})", false},
           Case{R"({"success":false,"error_response":"INVALID_SIZE_PRECISION"})", false},
       })
    EXPECT_EQ(refused_for_precision(ordered_json::parse(c.answer)), c.precision) << c.answer;
}

TEST(CoinbaseOrder, Bodies) {
  const ProductSteps btc = steps("0.00000001", "0.01");
  auto body = [&](const OrderRequest& r, const char* id) { return order_body(r, order_amounts(r, btc), id); };
  EXPECT_EQ(body(request(OrderType::Market, OrderSide::Buy, 0.05, 0.0), "id-1"),
            R"({"client_order_id":"id-1","product_id":"BTC-USD","side":"BUY",)"
            R"("order_configuration":{"market_market_ioc":{"base_size":"0.05"}}})");
  EXPECT_EQ(body(request(OrderType::Limit, OrderSide::Sell, 1.0, 19.999, TimeInForce::FOK), "id-2"),
            R"({"client_order_id":"id-2","product_id":"BTC-USD","side":"SELL",)"
            R"("order_configuration":{"limit_limit_fok":{"base_size":"1","limit_price":"20"}}})");
  // FAK goes to the venue's immediate-or-cancel configuration, as the venue's client sends it.
  EXPECT_EQ(body(request(OrderType::Limit, OrderSide::Buy, 0.1 + 0.2, 0.12345, TimeInForce::FAK), "id-3"),
            R"({"client_order_id":"id-3","product_id":"BTC-USD","side":"BUY",)"
            R"("order_configuration":{"sor_limit_ioc":{"base_size":"0.3","limit_price":"0.12"}}})");
  for (auto tif : {TimeInForce::GTC, TimeInForce::GTD, TimeInForce::Day}) {
    auto r = request(OrderType::Limit, OrderSide::Buy, 2.0, 0.5, tif);
    r.post_only = !r.post_only;  // changes nothing
    EXPECT_EQ(body(r, "x"), R"({"client_order_id":"x","product_id":"BTC-USD","side":"BUY",)"
                            R"("order_configuration":{"limit_limit_gtc":{"base_size":"2","limit_price":"0.5"}}})");
  }
}

TEST(CoinbaseOrder, Checks) {
  struct Case { OrderRequest r; const char* error; };
  for (const auto& c : {
           Case{request(OrderType::Limit, OrderSide::Buy, 0.0, 1.0), "invalid size for Coinbase: 0"},
           Case{request(OrderType::Limit, OrderSide::Buy, -1.0, 1.0), "invalid size for Coinbase: -1"},
           Case{request(OrderType::Market, OrderSide::Buy, kNaN, 1.0), "invalid size for Coinbase: NaN"},
           Case{request(OrderType::Market, OrderSide::Buy, -kInf, 1.0), "invalid size for Coinbase: -inf"},
           Case{request(OrderType::Limit, OrderSide::Buy, 1.0, 0.0), "invalid price for Coinbase limit order: 0"},
           Case{request(OrderType::Limit, OrderSide::Buy, 1.0, kInf), "invalid price for Coinbase limit order: inf"},
           Case{request(OrderType::Market, OrderSide::Buy, 1.0, 0.0), kNoError},
           Case{request(OrderType::Market, OrderSide::Buy, 1.0, kNaN), kNoError},
       })
    EXPECT_EQ(exchange_error([&] { check_order(c.r); }), c.error);
}

TEST(CoinbaseOrder, OrderIdFromAnswer) {
  auto id = [](const char* text) { return order_id_in_answer(ordered_json::parse(text)); };
  EXPECT_EQ(id(R"({"success":true,"success_response":{"order_id":"abc"}})"), "abc");
  EXPECT_EQ(id(R"({"order_id":"top","success_response":{"order_id":"inner"}})"), "top");
  EXPECT_EQ(id(R"({"order_id":"","success_response":{"order_id":"inner"}})"), "inner");
  EXPECT_FALSE(id(R"({"success":false,"error_response":{"error":"INSUFFICIENT_FUND"}})"));
  EXPECT_FALSE(id(R"({"order_id":5})"));
  EXPECT_FALSE(id(R"({"success_response":{}})"));
}

TEST(CoinbaseOrder, OrderIdsAndCancels) {
  // The rule the connector applies to an order id before it goes into a cancel.
  auto check_order_id = [](std::string_view id) { vt::live::check_path_id("coinbase", "order_id", id); };
  EXPECT_EQ(exchange_error([&] { check_order_id(""); }), "coinbase: order_id is empty");
  for (const char* bad : {"a/b", "a b", "..", "a?x=1", "\xc3\xa9"})
    EXPECT_EQ(exchange_error([&] { check_order_id(bad); }), "coinbase: invalid characters in order_id") << bad;
  EXPECT_NO_THROW(check_order_id("0a1B-2c_3"));
  EXPECT_EQ(batch_cancel_body({"a", "b"}), R"({"order_ids":["a","b"]})");
  const auto page = open_order_page(ordered_json::parse(
      R"({"orders":[{"order_id":"a","product_id":"BTC-USD"},{"order_id":""},{"order_id":3},{}],"has_next":true,"cursor":"n"})"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->orders.size(), 2u);
  EXPECT_EQ(page->orders[0].id, "a");
  EXPECT_EQ(page->orders[0].market, "BTC-USD");
  EXPECT_EQ(page->orders[1].id, "");
  EXPECT_EQ(page->orders[1].market, "");  // a row naming no product
  EXPECT_EQ(page->cursor, std::optional<std::string>("n"));
  EXPECT_FALSE(open_order_page(ordered_json::parse(R"({"orders":{}})")));
  // "has_next" without a cursor: no page to go on to.
  EXPECT_EQ(open_order_page(ordered_json::parse(R"({"orders":[],"has_next":true,"cursor":""})"))->cursor, std::nullopt);

  const auto results = cancel_results(ordered_json::parse(R"({"results":[
    {"success":true,"failure_reason":"UNKNOWN_CANCEL_FAILURE_REASON","order_id":"a"},
    {"success":false,"failure_reason":"UNKNOWN_CANCEL_ORDER","order_id":"b"},
    {"order_id":"c"},
    {"success":false}
  ]})"));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].success);
  EXPECT_EQ(results[0].failure_reason, "");
  EXPECT_FALSE(results[1].success);
  EXPECT_EQ(results[1].failure_reason, "UNKNOWN_CANCEL_ORDER");
  EXPECT_TRUE(results[2].success);
}

TEST(CoinbaseFills, Mapping) {
  const Fill f = fill_from_object(ordered_json::parse(
      R"({"entry_id":"e","trade_id":"t-1","order_id":"o-1","trade_time":"2024-01-01T00:00:00.5Z","trade_type":"FILL",)"
      R"("price":"42000.5","size":0.25,"commission":"1.25","product_id":"BTC-USD","side":"SELL"})"));
  EXPECT_EQ(f.fill_id, "e");  // its entry id, not the trade id an adjustment may repeat
  EXPECT_EQ(f.order_id, "o-1");
  EXPECT_EQ(f.market_id, "BTC-USD");
  EXPECT_EQ(f.side, Side::Long);
  EXPECT_EQ(f.order_side, OrderSide::Sell);
  EXPECT_EQ(f.price, 42000.5);
  EXPECT_EQ(f.size, 0.25);
  EXPECT_EQ(f.fee, 1.25);
  EXPECT_EQ(f.timestamp, 1704067200.5);  // 19723 days * 86400 + 0.5, by hand
  EXPECT_EQ(f.exchange, "coinbase");
  EXPECT_FALSE(f.is_maker);
  EXPECT_FALSE(f.token_id);

  struct Case { const char* json; OrderSide side; };
  for (auto c : {Case{R"({"side":"SELL"})", OrderSide::Sell}, Case{R"({"side":"Sell"})", OrderSide::Sell},
                 Case{R"({"side":"bUy"})", OrderSide::Buy}, Case{R"({})", OrderSide::Buy},
                 Case{R"({"side":5})", OrderSide::Buy}, Case{R"({"side":"buyer"})", OrderSide::Sell}})
    EXPECT_EQ(fill_from_object(ordered_json::parse(c.json)).order_side, c.side) << c.json;
  EXPECT_EQ(fill_from_object(ordered_json::parse(R"({"trade_time":"2024-13-01T00:00:00Z"})")).timestamp, 0.0);
  // To the millisecond on a second's start is no whole second; without a fraction it is one.
  EXPECT_FALSE(f.whole_second);
  EXPECT_FALSE(fill_from_object(ordered_json::parse(R"({"trade_time":"2024-01-01T00:00:00.000Z"})")).whole_second);
  EXPECT_TRUE(fill_from_object(ordered_json::parse(R"({"trade_time":"2024-01-01T00:00:00Z"})")).whole_second);
  EXPECT_EQ(fill_from_object(ordered_json::parse(R"({"price":" 1"})")).price, 0.0);
}

// Each listed entry as the venue documents it (the official client's Fill model:
// entry_id, trade_id, trade_type, size_in_quote, liquidity_indicator), and what it books.
TEST(CoinbaseFills, EntriesAsTheVenueListsThem) {
  struct Case {
    const char* json;
    const char* booked;  // the fill id booked; "" none (passed over); "bad": unreadable
    OrderSide side = OrderSide::Buy;
    double size = 0.0;
    bool maker = false;
    const char* order_id = "o";
    const char* former = "";  // the id earlier versions booked it under, when another
  };
  const Case cases[] = {
      {R"({"entry_id":"e1","trade_id":"t","order_id":"o","trade_type":"FILL","side":"BUY","price":"2000","size":"0.5"})",
       "e1", OrderSide::Buy, 0.5, false, "o", "t"},
      {R"({"entry_id":"t","trade_id":"t","order_id":"o","side":"BUY","price":"2000","size":"0.5"})", "t",
       OrderSide::Buy, 0.5},
      {R"({"trade_id":"t2","order_id":"o","side":"SELL","price":"2000","size":"0.5","liquidity_indicator":"MAKER"})",
       "t2", OrderSide::Sell, 0.5, true},
      {R"({"entry_id":"e3","order_id":"o","side":"BUY","price":"2000","size":"0.5","liquidity_indicator":"TAKER"})",
       "e3", OrderSide::Buy, 0.5, false},
      // A size in the quote currency: 100 dollars at 2,000 a coin buy 100 / 2000 = 0.05.
      {R"({"entry_id":"e4","order_id":"o","side":"BUY","price":"2000","size":"100","size_in_quote":true})", "e4",
       OrderSide::Buy, 0.05},
      {R"({"entry_id":"e5","order_id":"o","side":"BUY","price":"2000","size":"100","size_in_quote":"true"})", "e5",
       OrderSide::Buy, 0.05},
      {R"({"entry_id":"e6","order_id":"o","side":"BUY","price":"2000","size":"0.5","size_in_quote":false})", "e6",
       OrderSide::Buy, 0.5},
      // A reversal of a 2 SOL buy repeating its trade id: a sale of 2 at its price, under no
      // order, known by the trade and order it takes back (earlier versions: its entry id).
      {R"({"entry_id":"r1","trade_id":"t","order_id":"o","trade_type":"REVERSAL","side":"BUY","price":"150","size":"2"})",
       "reversal:t:o", OrderSide::Sell, 2.0, false, "", "r1"},
      {R"({"entry_id":"r2","order_id":"o","trade_type":"REVERSAL","side":"SELL","price":"150","size":"2"})", "r2",
       OrderSide::Buy, 2.0, false, ""},
      // Written with a negative size: the same reversal (the sign says it takes back).
      {R"({"entry_id":"r3","trade_id":"t","order_id":"o","trade_type":"REVERSAL","side":"BUY","price":"150","size":"-2"})",
       "reversal:t:o", OrderSide::Sell, 2.0, false, "", "r3"},
      {R"({"entry_id":"r4","trade_id":"t4","order_id":"o","trade_type":"REVERSAL","side":"SELL","price":"150","size":"-0.1"})",
       "reversal:t4:o", OrderSide::Buy, 0.1, false, "", "r4"},
      // Quote-sized and negative: 300 dollars at 150 is 2.
      {R"({"entry_id":"r5","trade_id":"t5","order_id":"o","trade_type":"REVERSAL","side":"BUY","price":"150","size":"-300","size_in_quote":true})",
       "reversal:t5:o", OrderSide::Sell, 2.0, false, "", "r5"},
      // Without an entry id, a reversal is never known by the trade id its fill may carry.
      {R"({"trade_id":"t6","order_id":"o","trade_type":"REVERSAL","side":"BUY","price":"150","size":"1"})",
       "reversal:t6:o", OrderSide::Sell, 1.0, false, "", ""},
      // Corrections and synthetic entries are not booked.
      {R"({"entry_id":"c1","trade_id":"t","order_id":"o","trade_type":"CORRECTION","side":"BUY","price":"150","size":"1"})", ""},
      {R"({"entry_id":"s1","order_id":"o","trade_type":"SYNTHETIC","side":"BUY","price":"150","size":"1"})", ""},
      {R"({"entry_id":"u1","order_id":"o","trade_type":"SOMETHING_NEW","side":"BUY","price":"150","size":"1"})", ""},
      {R"({"entry_id":"b1","price":"0","size":"1"})", "bad"},
      {R"({"entry_id":"b2","price":"10"})", "bad"},
      // Only a reversal may be written negative.
      {R"({"entry_id":"b3","trade_type":"FILL","side":"BUY","price":"10","size":"-1"})", "bad"},
      {R"({"entry_id":"b4","trade_type":"REVERSAL","side":"BUY","price":"-10","size":"-1"})", "bad"},
      {R"({"entry_id":"b5","trade_type":"REVERSAL","side":"BUY","price":"10","size":"-0"})", "bad"},
  };
  for (const Case& c : cases) {
    Seen seen;
    const live::EntryFill e = fill_entry(ordered_json::parse(c.json), std::ref(seen));
    if (std::string(c.booked) == "bad") {
      EXPECT_TRUE(e.unreadable && !e.fill) << c.json;
      EXPECT_TRUE(seen.ids.empty()) << c.json;  // an unreadable entry offers no id
      continue;
    }
    EXPECT_FALSE(e.unreadable) << c.json;
    if (!*c.booked) {
      EXPECT_FALSE(e.fill) << c.json;
      EXPECT_EQ(seen.ids.size(), 1u) << c.json;  // known from now on: logged once
      continue;
    }
    ASSERT_TRUE(e.fill) << c.json;
    EXPECT_EQ(e.fill->fill_id, c.booked);
    EXPECT_EQ(e.fill->order_side, c.side) << c.json;
    EXPECT_DOUBLE_EQ(e.fill->size, c.size) << c.json;
    EXPECT_EQ(e.fill->is_maker, c.maker) << c.json;
    EXPECT_EQ(e.fill->order_id, c.order_id) << c.json;
    // A reversal repeating the trade id of the fill it takes back is never taken for that fill.
    EXPECT_EQ(e.fill->former_id, c.former) << c.json;
    // Listed again: passed over, booked once.
    EXPECT_FALSE(fill_entry(ordered_json::parse(c.json), std::ref(seen)).fill) << c.json;
  }
}

// One trade taken back twice in the listing (two REVERSAL entries, each with its own entry
// id, in either form) is taken back once; the reversals of two trades, or of the two
// orders of one trade between two orders of the account, are each booked.
TEST(CoinbaseFills, AReversalOfATradeIsBookedOnce) {
  auto reversal = [](const char* entry, const char* trade, const char* order, const char* side, const char* size) {
    return ordered_json::parse(std::string(R"({"entry_id":")") + entry + R"(","trade_id":")" + trade +
                               R"(","order_id":")" + order + R"(","trade_type":"REVERSAL","side":")" + side +
                               R"(","price":"3000","size":")" + size + R"(","product_id":"ETH-USD"})");
  };
  Seen seen;
  std::vector<std::string> booked;
  for (const auto& entry : {reversal("r1", "t", "o1", "BUY", "0.1"), reversal("r2", "t", "o1", "BUY", "0.1"),
                            reversal("r3", "t", "o1", "BUY", "-0.1"), reversal("r4", "t", "o2", "SELL", "0.1"),
                            reversal("r5", "u", "o1", "BUY", "0.1")})
    if (auto f = fill_entry(entry, std::ref(seen)).fill) booked.push_back(f->fill_id);
  EXPECT_EQ(booked, (std::vector<std::string>{"reversal:t:o1", "reversal:t:o2", "reversal:u:o1"}));
}

TEST(CoinbaseFills, IdsAndListingTimes) {
  Seen seen;
  const auto entry = [](const char* text) { return ordered_json::parse(text); };
  // Without an entry or trade id, the content makes the id: the same entry read again
  // has the same one, another entry another.
  const std::string a = fill_id(entry(R"({"order_id":"o","price":"11","size":"2"})"));
  EXPECT_EQ(a.rfind("coinbase_fill_", 0), 0u);
  EXPECT_EQ(a, fill_id(entry(R"({"size":"2","price":"11","order_id":"o"})")));
  EXPECT_NE(a, fill_id(entry(R"({"order_id":"o","price":"11","size":"3"})")));
  EXPECT_EQ(fill_id(entry(R"({"entry_id":"","trade_id":"t"})")), "t");
  // The listing's time is the one its filters read.
  EXPECT_EQ(listing_time(entry(R"({"sequence_timestamp":"2024-01-01T00:00:01Z","trade_time":"2024-01-01T00:00:00Z"})")),
            1704067201.0);
  EXPECT_EQ(listing_time(entry(R"({"trade_time":"2024-01-01T00:00:00Z"})")), 1704067200.0);
  EXPECT_FALSE(listing_time(entry(R"({"sequence_timestamp":"soon"})")));
  EXPECT_EQ(page_cursor(entry(R"({"cursor":"abc"})")), "abc");
  EXPECT_FALSE(page_cursor(entry(R"({"cursor":""})")));
  EXPECT_FALSE(page_cursor(entry(R"({"cursor":5})")));
}

namespace {
// The positions of a listing whose pages are `pages`, each currency under "<currency>-USD".
std::vector<Position> accounts_of(std::initializer_list<std::string> pages) {
  AccountListing listing;
  int page_no = 0;
  for (const std::string& page : pages)
    listing.add_page(ordered_json::parse(page), [](const std::string& c) { return c + "-USD"; }, ++page_no);
  return listing.positions();
}
std::vector<Position> accounts_of(const std::string& page) { return accounts_of({page}); }
// An account as the venue lists it: its currency, its available and held balances (each
// {"value": ...}, the value as given: JSON text), and its uuid when given.
std::string account(const char* currency, const char* available, const char* hold = R"("0")", const char* uuid = nullptr) {
  std::string a = "{";
  if (uuid) a += R"("uuid":")" + std::string(uuid) + R"(",)";
  return a + R"("currency":")" + currency + R"(","available_balance":{"value":)" + available + R"(},"hold":{"value":)" +
         hold + "}}";
}
std::string page_of(std::initializer_list<std::string> accounts) {
  std::string rows;
  for (const std::string& a : accounts) rows += (rows.empty() ? "" : ",") + a;
  return R"({"accounts":[)" + rows + "]}";
}
}  // namespace

TEST(CoinbaseAccounts, Mapping) {
  const auto got = accounts_of(page_of({
      R"({"currency":"BTC","available_balance":{"value":"0.5","currency":"BTC"},"hold":{"value":"0.25","currency":"BTC"}})",
      account("USD", R"("100")"),
      account("ETH", R"("1")", R"("-1")"),
      account("USDC", "2"),
      account("usd", R"("0")", R"("3")"),
      account("SOL", R"("nan")"),
      account("ADA", R"("1")", R"("some")"),
      account("XRP", R"("Infinity")"),
      account("USD", R"("NaN")"),
  }));
  // A balance that is there but no number makes a NaN size (the engine refuses the
  // listing); cash in "USD", and a balance of 0, are left out as before.
  ASSERT_EQ(market_ids(got), (std::vector<std::string>{"BTC-USD", "USDC-USD", "usd-USD", "SOL-USD", "ADA-USD", "XRP-USD"}));
  EXPECT_EQ(market_ids(got, true), (std::vector<std::string>{"SOL-USD", "ADA-USD", "XRP-USD"}));
  EXPECT_EQ(got[0].market_id, "BTC-USD");
  EXPECT_EQ(got[0].size, 0.75);
  EXPECT_EQ(got[0].side, Side::Long);
  EXPECT_EQ(got[0].avg_entry_price, 0.0);
  EXPECT_EQ(got[0].exchange, "coinbase");
  EXPECT_EQ(got[1].market_id, "USDC-USD");
  EXPECT_EQ(got[1].size, 2.0);
  EXPECT_EQ(got[2].market_id, "usd-USD");  // only "USD" exactly is cash left out
  EXPECT_TRUE(accounts_of(R"({"accounts":null})").empty());
  // A currency in two accounts is one position.
  const std::vector<Position> two =
      accounts_of(page_of({account("BTC", R"("1")"), account("ETH", R"("2")"), account("BTC", R"("0")", R"("0.5")")}));
  ASSERT_EQ(market_ids(two), (std::vector<std::string>{"BTC-USD", "ETH-USD"}));
  EXPECT_EQ(two[0].size, 1.5);
  // The venue lists what an account holds, never what it cost.
  for (const Position& p : got) EXPECT_FALSE(p.cost_listed) << p.market_id;
  EXPECT_EQ(base_currency("BTC-USDC"), "BTC");
  EXPECT_EQ(base_currency("BTC"), "BTC");
}

// An account whose balance (available or held) or currency is not there refuses the
// whole listing, naming the page and row: read as 0, it would say the coins are gone. An
// account of nothing that names no currency says nothing of a holding.
TEST(CoinbaseAccounts, AnAccountThatCannotBeReadWholeRefusesTheListing) {
  struct C {
    std::string row;
    const char* what;  // nullptr: read
  };
  const C cases[] = {
      {R"({"currency":"BTC","hold":{"value":"0"}})", "no size (available_balance.value)"},
      {R"({"currency":"BTC","available_balance":null,"hold":{"value":"0"}})", "no size (available_balance.value)"},
      {R"({"currency":"BTC","available_balance":{"amount":"2"},"hold":{"value":"0"}})", "no size (available_balance.value)"},
      {R"({"currency":"BTC","available_balance":{"value":null},"hold":{"value":"0"}})", "no size (available_balance.value)"},
      {R"({"currency":"BTC","available_balance":{"value":true},"hold":{"value":"0"}})", "no size (available_balance.value)"},
      {R"({"currency":"BTC","available_balance":"2","hold":{"value":"0"}})", "no size (available_balance.value)"},
      {R"({"currency":"BTC","balance":{"value":"2"},"hold":{"value":"0"}})", "no size (available_balance.value)"},
      {R"({"currency":"BTC","available_balance":{"value":"2"}})", "no size (hold.value)"},
      {R"({"currency":"BTC","available_balance":{"value":"2"},"hold":null})", "no size (hold.value)"},
      {R"({"currency":"BTC","available_balance":{"value":"2"},"holds":{"value":"1"}})", "no size (hold.value)"},
      {R"({"available_balance":{"value":"2"},"hold":{"value":"0"}})", "no currency (currency)"},
      {R"({"currency":null,"available_balance":{"value":"2"},"hold":{"value":"0"}})", "no currency (currency)"},
      {R"({"asset":"BTC","available_balance":{"value":"2"},"hold":{"value":"0"}})", "no currency (currency)"},
      {R"({"currency":"","available_balance":{"value":"0"},"hold":{"value":"1"}})", "no currency (currency)"},
      {R"({"available_balance":{"value":"0"},"hold":{"value":"0"}})", nullptr},
  };
  for (const C& c : cases) {
    const std::string page2 = page_of({account("ETH", R"("1")"), c.row});
    const std::string error = exchange_error([&] { accounts_of({page_of({account("BTC", R"("3")")}), page2}); });
    if (!c.what) {
      EXPECT_EQ(error, kNoError) << c.row;
      continue;
    }
    EXPECT_EQ(error, std::string("coinbase: position fetch failed on page 2: row 2: ") + c.what + ": " + c.row)
        << c.row;
  }
}

TEST(CoinbaseAccounts, AnAccountListedTwiceIsOne) {
  const std::string first = page_of({account("BTC", R"("1.5")", R"("0")", "u-btc"), account("ETH", R"("2")", R"("0")", "u-eth")});
  const std::string second =
      page_of({account("BTC", R"("1.5")", R"("0")", "u-btc"), account("ETH", R"("0")", R"("0")", "u-eth"),
               account("BTC", R"("0.25")", R"("0")", "u-btc-vault"), account("SOL", R"("1")"), account("SOL", R"("1")")});
  const auto got = accounts_of({first, second});
  ASSERT_EQ(market_ids(got), (std::vector<std::string>{"BTC-USD", "SOL-USD"}));
  EXPECT_EQ(got[0].size, 1.75);  // 1.5 once, and the other account's 0.25
  EXPECT_EQ(got[1].size, 2.0);   // no uuid: two accounts
  // Listed on one page twice: one.
  EXPECT_EQ(accounts_of(page_of({account("BTC", R"("1.5")", R"("0")", "u"), account("BTC", R"("1.5")", R"("0")", "u")}))[0]
                .size,
            1.5);
}

// A spot account holds what it holds: an account below 0 is listed on its own, never netted
// against the others of its currency, so that the engine refuses the listing holding it.
TEST(CoinbaseAccounts, AHoldingBelowZeroIsListedAsItIs) {
  struct Case {
    std::string page;
    std::vector<std::pair<std::string, double>> listed;
  };
  const std::vector<Case> cases = {
      {page_of({account("BTC", R"("-1e15")")}), {{"BTC-USD", -1e15}}},
      {page_of({account("BTC", R"("1")"), account("BTC", R"("-0.5")"), account("BTC", R"("0")", R"("0.25")")}),
       {{"BTC-USD", 1.25}, {"BTC-USD", -0.5}}},
      {page_of({account("BTC", R"("0")", R"("-2")")}), {{"BTC-USD", -2.0}}},
      // Cash below 0 is no position either way.
      {page_of({account("USD", R"("-5")")}), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, double>> got;
    for (const Position& p : accounts_of(c.page)) got.emplace_back(p.market_id, p.size);
    EXPECT_EQ(got, c.listed) << c.page;
  }
  // A listing that repeats an account below 0 with what it holds now takes the later.
  EXPECT_EQ(accounts_of({page_of({account("BTC", R"("-1")", R"("0")", "u")}), page_of({account("BTC", R"("1")", R"("0")", "u")})})[0]
                .size,
            1.0);
}
