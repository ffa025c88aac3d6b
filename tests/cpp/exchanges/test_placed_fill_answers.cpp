// What an order's answer says it matched as it was placed, in the forms the venues' clients
// model: Polymarket's "matched" status with its making and taking amounts, Limitless's
// execution totals (raw millionths) and maker matches. A count written in millionths of a
// share (a raw token amount) is read as such once it is beyond the order's size.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "exchanges/limitless/requests.h"
#include "exchanges/live/order_values.h"
#include "exchanges/polymarket/parse.h"

using namespace vt;

TEST(PlacedFillAnswers, ACountInSharesOrInMillionthsOfThem) {
  struct Case {
    double count, size;
    std::optional<double> shares;
  };
  const Case cases[] = {{4.0, 10.0, 4.0},          {10.0, 10.0, 10.0},     {4000000.0, 10.0, 4.0},
                        {10000000.0, 10.0, 10.0}, {12.0, 10.0, 12.0},     {0.0, 10.0, 0.0},
                        {-1.0, 10.0, std::nullopt}, {1e300, 10.0, 1e300}, {std::nan(""), 10.0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(live::stated_shares(c.count, c.size), c.shares);
  }
}

TEST(PlacedFillAnswers, PolymarketReadsTheSharesOfAMatchedAnswer) {
  struct Case {
    const char* body;
    OrderSide side;
    std::optional<double> shares;
  };
  const Case cases[] = {
      // A sale gives its shares (makingAmount) for collateral (takingAmount); a buy the other way.
      {R"({"success":true,"orderID":"0x1","status":"matched","makingAmount":"4","takingAmount":"1.8"})",
       OrderSide::Sell, 4.0},
      {R"({"success":true,"orderID":"0x1","status":"matched","makingAmount":"2.25","takingAmount":"4.5"})",
       OrderSide::Buy, 4.5},
      {R"({"success":true,"orderID":"0x1","status":"MATCHED","makingAmount":10,"takingAmount":5})", OrderSide::Sell,
       10.0},
      {R"({"success":true,"orderID":"0x1","status":"matched","makingAmount":"4000000","takingAmount":"1800000"})",
       OrderSide::Sell, 4.0},
      // Resting, or not matched: nothing said; amounts that do not read say nothing either.
      {R"({"success":true,"orderID":"0x1","status":"live","makingAmount":"4","takingAmount":"1.8"})",
       OrderSide::Sell, std::nullopt},
      {R"({"success":true,"orderID":"0x1","status":"delayed"})", OrderSide::Sell, std::nullopt},
      {R"({"success":true,"orderID":"0x1","status":"matched"})", OrderSide::Sell, std::nullopt},
      {R"({"success":true,"orderID":"0x1","status":"matched","makingAmount":"","takingAmount":"x"})",
       OrderSide::Sell, std::nullopt},
      {R"({"success":true,"orderID":"0x1","status":"matched","makingAmount":"0","takingAmount":"0"})",
       OrderSide::Sell, std::nullopt},
      {"not json", OrderSide::Sell, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(polymarket_read_placed(c.body, c.side, 10.0, true).filled, c.shares);
  }
}

TEST(PlacedFillAnswers, LimitlessReadsItsExecutionTotalsElseItsMakerMatches) {
  struct Case {
    const char* body;
    std::optional<double> shares;
  };
  const Case cases[] = {
      {R"({"order":{"id":"o"},"makerMatches":[{"id":"m","matchedSize":"10000000"}],
           "execution":{"matched":true,"totalsRaw":{"contractsGross":"10000000","usdGross":"5000000"}}})",
       10.0},
      // The totals win over the matches; without totals, the matches add up.
      {R"({"order":{"id":"o"},"makerMatches":[{"id":"m","matchedSize":"9"}],
           "execution":{"matched":true,"totalsRaw":{"contractsGross":"4000000"}}})",
       4.0},
      {R"({"order":{"id":"o"},"makerMatches":[{"id":"a","matchedSize":"1.5"},{"id":"b","matchedSize":"2.5"}]})", 4.0},
      {R"({"order":{"id":"o"},"makerMatches":[{"id":"a","matchedSize":"1500000"},{"id":"b","matchedSize":"2500000"}]})",
       4.0},
      {R"({"order":{"id":"o"},"makerMatches":[],"execution":{"matched":false,"totalsRaw":{"contractsGross":"0"}}})",
       std::nullopt},
      {R"({"order":{"id":"o"},"makerMatches":[{"id":"a","matchedSize":"x"}]})", std::nullopt},
      {R"({"order":{"id":"o"}})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(limitless::placed_fill(c.body, 10.0), c.shares);
  }
}
