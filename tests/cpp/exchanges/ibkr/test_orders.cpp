#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "exchanges/ibkr/config.h"
#include "exchanges/ibkr/orders.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"
#include "net/answer_json.h"

using nlohmann::ordered_json;
using vt::OrderRequest;
using vt::OrderSide;
using vt::OrderType;
using vt::TimeInForce;

using vt::test_support::exchange_error;
using vt::test_support::kNoError;
using vt::test_support::order_request;

TEST(IbkrOrder, BodyKeysInOrderNumbersAsFloats) {
  auto plan = vt::ibkr::plan_order(order_request("265598", 1.5, 150.25), "DU123");
  EXPECT_EQ(plan.body,
            R"({"orders":[{"acctId":"DU123","conid":265598,"side":"BUY","orderType":"LMT","quantity":1.5,"tif":"GTC","price":150.25}]})");
  // A whole size stays a float (10.0, never 10); a market order sends no price; a leading
  // plus sign is read away.
  plan = vt::ibkr::plan_order(order_request("+8314", 10.0, 0.0, OrderType::Market, TimeInForce::Day, OrderSide::Sell), "U9");
  EXPECT_EQ(plan.conid, 8314);
  EXPECT_STREQ(plan.side, "SELL");
  EXPECT_EQ(plan.body,
            R"({"orders":[{"acctId":"U9","conid":8314,"side":"SELL","orderType":"MKT","quantity":10.0,"tif":"DAY"}]})");
}

TEST(IbkrOrder, TimeInForceMapping) {
  struct C { TimeInForce tif; const char* sent; };
  for (C c : {C{TimeInForce::GTC, "GTC"}, C{TimeInForce::GTD, "GTC"}, C{TimeInForce::FOK, "IOC"},
              C{TimeInForce::FAK, "IOC"}, C{TimeInForce::Day, "DAY"}}) {
    auto plan = vt::ibkr::plan_order(order_request("1", 1.0, 1.0, OrderType::Limit, c.tif), "A");
    EXPECT_STREQ(plan.tif, c.sent);
    EXPECT_EQ(ordered_json::parse(plan.body)["orders"][0]["tif"], c.sent);
  }
}

TEST(IbkrOrder, ChecksComeInOrderAndShowTheValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct C { OrderRequest r; std::string account; std::string text; };
  const C cases[] = {
      {order_request("x", -1.0, -1.0), "", "ibkr: account_id is empty"},
      {order_request("x", 1.0, 1.0), "DU 1", "ibkr: invalid characters in account_id"},
      {order_request("x", 1.0, 1.0), "DU.1", "ibkr: invalid characters in account_id"},
      {order_request("x", 0.0, -1.0), "A", "invalid size for IBKR: 0"},
      {order_request("x", -1.0, 1.0), "A", "invalid size for IBKR: -1"},
      {order_request("x", nan, 1.0), "A", "invalid size for IBKR: NaN"},
      {order_request("x", inf, 1.0), "A", "invalid size for IBKR: inf"},
      {order_request("x", 1.0, 0.0), "A", "invalid price for IBKR limit order: 0"},
      {order_request("x", 1.0, -2.5), "A", "invalid price for IBKR limit order: -2.5"},
      {order_request("x", 1.0, nan), "A", "invalid price for IBKR limit order: NaN"},
      {order_request("12.5", 1.0, 1.0), "A", "ibkr: market_id must be a valid integer conid, got '12.5'"},
      {order_request("AAPL", 1.0, 1.0), "A", "ibkr: market_id must be a valid integer conid, got 'AAPL'"},
      {order_request("", 1.0, 1.0), "A", "ibkr: market_id must be a valid integer conid, got ''"},
      {order_request("9223372036854775808", 1.0, 1.0), "A",
       "ibkr: market_id must be a valid integer conid, got '9223372036854775808'"},
      {order_request(" 1", 1.0, 1.0), "A", "ibkr: market_id must be a valid integer conid, got ' 1'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exchange_error([&] { vt::ibkr::plan_order(c.r, c.account); }), c.text) << c.text;
  // A market order's price is neither checked nor sent.
  EXPECT_NO_THROW(vt::ibkr::plan_order(order_request("1", 1.0, nan, OrderType::Market), "A"));
}

TEST(IbkrAnswer, PromptOrOrder) {
  struct C { const char* answer; bool prompt; };
  const C cases[] = {
      {R"([{"id":"r1","message":["Are you sure?"]}])", true},
      {R"([{"id":"r1","messageIds":["o163"]}])", true},
      {R"([{"id":"r1","message":["x"],"order_id":"77"}])", false},
      {R"([{"id":"r1","message":["x"],"orderId":77}])", false},
      {R"([{"order_id":"77"}])", false},
      {R"([])", false},
      {R"({"message":"x"})", false},
      {R"(["message"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::ibkr::is_confirmation_prompt(ordered_json::parse(c.answer)), c.prompt) << c.answer;
}

TEST(IbkrAnswer, ReplyIdAndOrderId) {
  EXPECT_EQ(vt::ibkr::prompt_reply_id(ordered_json::parse(R"([{"id":"a1-b2","message":["m"]}])")), "a1-b2");
  EXPECT_EQ(vt::ibkr::prompt_reply_id(ordered_json::parse(R"([{"id":42,"message":["m"]}])")), "42");
  for (const char* bad : {R"([{"message":["m"]}])", R"([{"id":"","message":["m"]}])", R"([{"id":1.5,"message":["m"]}])",
                          R"([{"id":null,"message":["m"]}])"})
    EXPECT_FALSE(vt::ibkr::prompt_reply_id(ordered_json::parse(bad))) << bad;

  EXPECT_EQ(vt::ibkr::answer_order_id(ordered_json::parse(R"([{"order_id":"1234567","order_status":"Submitted"}])")),
            "1234567");
  // "order_id" wins when present, even when it gives no id; "orderId" is read only in its absence.
  EXPECT_EQ(vt::ibkr::answer_order_id(ordered_json::parse(R"([{"orderId":987}])")), "987");
  EXPECT_EQ(vt::ibkr::answer_order_id(ordered_json::parse(R"([{"orderId":-5}])")), "-5");
  EXPECT_EQ(vt::ibkr::answer_order_id(ordered_json::parse(R"([{"orderId":18446744073709551615}])")),
            "18446744073709551615");
  EXPECT_EQ(vt::ibkr::answer_order_id(ordered_json::parse(R"([{"order_id":"9"},{"order_id":"10"}])")), "9");
  for (const char* bad : {R"({"error":"no trading permissions"})", R"([])", R"([{"order_id":""}])",
                          R"([{"order_id":1.5}])", R"([{"order_id":null,"orderId":"5"}])", R"([{"status":"ok"}])",
                          R"([true])"})
    EXPECT_FALSE(vt::ibkr::answer_order_id(ordered_json::parse(bad))) << bad;
}

// The gateway's refusal, and among refusals its answer for a client order id used already.
TEST(IbkrAnswer, Refusals) {
  EXPECT_EQ(vt::ibkr::answer_error(ordered_json::parse(R"({"error":"bad conid"})")), "bad conid");
  for (const char* none : {R"({"error":5})", R"([{"error":"x"}])", R"({"order_id":"1"})"})
    EXPECT_FALSE(vt::ibkr::answer_error(ordered_json::parse(none))) << none;
  EXPECT_TRUE(vt::ibkr::says_client_id_registered(
      "Order couldn't be submitted: Local order ID=6b1f0c35-0dd1-4e0f-a3d2-6a4bdb3f8f7e is already registered."));
  EXPECT_TRUE(vt::ibkr::says_client_id_registered("Local order ID is already registered"));
  EXPECT_FALSE(vt::ibkr::says_client_id_registered("Order couldn't be submitted: insufficient funds"));
  EXPECT_FALSE(vt::ibkr::says_client_id_registered("Local order ID is missing"));
}

TEST(IbkrConfig, PaperFlagChoosesTheDefaultBase) {
  using vt::ibkr::base_url_for;
  using vt::ibkr::is_paper_api_url;
  // Without a base URL a paper connector talks to the paper gateway, never the live API.
  EXPECT_EQ(base_url_for(std::nullopt, true), "https://localhost:5000/v1/api");
  EXPECT_EQ(base_url_for(std::nullopt, false), "https://api.ibkr.com/v1/api");
  // A given base URL is used as it is, trailing slash included.
  EXPECT_EQ(base_url_for(std::string("http://127.0.0.1:9/v1/api/"), false), "http://127.0.0.1:9/v1/api/");
  EXPECT_TRUE(is_paper_api_url(std::nullopt));
  EXPECT_TRUE(is_paper_api_url(std::string("https://localhost:5000/v1/api")));
  EXPECT_TRUE(is_paper_api_url(std::string("https://localhost:5000/other")));
  EXPECT_FALSE(is_paper_api_url(std::string("https://localhost:5000")));
  EXPECT_FALSE(is_paper_api_url(std::string("HTTPS://LOCALHOST:5000/v1/api")));
  EXPECT_FALSE(is_paper_api_url(std::string("https://api.ibkr.com/v1/api")));
}
