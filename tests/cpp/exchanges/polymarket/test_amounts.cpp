// Polymarket amounts at the market's tick size, by hand computation (the Python tests
// hold the same orders against the venue's client): the cases where exact decimals and
// the client's floats part, the saturation, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "exchanges/polymarket/amounts.h"
#include "trading/engine_error.h"

using vt::EngineError;
using vt::OrderRequest;
using vt::OrderSide;
using vt::OrderType;

namespace {

OrderRequest request(OrderSide side, double price, double size, OrderType type = OrderType::Limit) {
  OrderRequest r;
  r.market_id = "7";
  r.order_side = side;
  r.order_type = type;
  r.price = price;
  r.size = size;
  return r;
}

std::pair<std::string, std::string> amounts(const OrderRequest& r, double tick) {
  vt::OrderAmounts a = vt::polymarket_venue_amounts(r, *vt::polymarket_tick(tick));
  return {vt::u256_decimal(a.maker_amount), vt::u256_decimal(a.taker_amount)};
}

std::string refusal(const OrderRequest& r, double tick) {
  try {
    vt::polymarket_venue_amounts(r, *vt::polymarket_tick(tick));
    return "";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.engine_kind(), EngineError::Kind::Order);
    return e.what();
  }
}

}  // namespace

TEST(PolymarketAmounts, ByTickSizeInExactDecimals) {
  struct C {
    double tick;
    OrderType type;
    OrderSide side;
    double price, size;
    const char* maker;
    const char* taker;
  };
  const auto Buy = OrderSide::Buy, Sell = OrderSide::Sell;
  const auto Limit = OrderType::Limit, Market = OrderType::Market;
  const C cases[] = {
      // A market buy of 33.3 shares at 0.123: 4.0959 USDC cut to 4.09; 4.09 / 0.123 =
      // 33.2520325... cut to 5 decimals.
      {0.001, Market, Buy, 0.123, 33.3, "4090000", "33252030"},
      // 10.005 shares cut to 10.00; 10 x 0.5.
      {0.01, Limit, Buy, 0.5, 10.005, "5000000", "10000000"},
      // 12.345 cut to 12.34; 12.34 x 0.9999 = 12.338766.
      {0.0001, Limit, Sell, 0.9999, 12.345, "12340000", "12338766"},
      // 8.2 stays 8.20 (the client's floor(8.2 * 100) is 819).
      {0.01, Limit, Buy, 0.5, 8.2, "4100000", "8200000"},
      // 10.1234 shares cut to 10.12; 0.456 rounded to 0.46 on a limit order.
      {0.01, Limit, Buy, 0.456, 10.1234, "4655200", "10120000"},
      // A market order's price is cut down, exactly: 0.29 stays 0.29 (the client's
      // floor(0.29 * 100) is 28).
      {0.01, Market, Sell, 0.29, 10, "10000000", "2900000"},
      {0.01, Market, Sell, 0.456, 10, "10000000", "4500000"},
      // Tick 0.1: 3.33 x 0.5 = 1.665 USDC cut to 1.66, bought as 3.32 shares.
      {0.1, Market, Buy, 0.5, 3.33, "1660000", "3320000"},
      // A tick of 0.005 rounds prices to 3 decimals, as the client's table has it.
      {0.005, Limit, Sell, 0.1234, 2, "2000000", "246000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tick << " " << c.price << " x " << c.size);
    EXPECT_EQ(amounts(request(c.side, c.price, c.size, c.type), c.tick), std::make_pair(std::string(c.maker),
                                                                                       std::string(c.taker)));
  }
}

TEST(PolymarketAmounts, TheLargestSizeTheBoundLetsThrough) {
  // 2^128 / 1e6 shares pass the overflow bound: its shortest decimal,
  // 3.4028236692093845e32, in millionths, and half of it in USDC (Python's Decimal).
  const double size = std::ldexp(1.0, 128) / 1000000.0;
  auto [maker, taker] = amounts(request(OrderSide::Sell, 0.5, size), 0.01);
  EXPECT_EQ(maker, "340282366920938450000000000000000000000");
  EXPECT_EQ(taker, "170141183460469225000000000000000000000");
}

TEST(PolymarketAmounts, RefusedWhenThePriceOrAnAmountHasNoPlaceAtTheVenue) {
  struct C {
    double tick;
    OrderRequest r;
    const char* error;
  };
  const C cases[] = {
      {0.01, request(OrderSide::Buy, 0.005, 10),
       "order error: polymarket: price 0.005 is outside the market's range 0.01 to 0.99 (tick size 0.01)"},
      {0.01, request(OrderSide::Sell, 0.995, 10),
       "order error: polymarket: price 0.995 is outside the market's range 0.01 to 0.99 (tick size 0.01)"},
      {0.001, request(OrderSide::Buy, 0.9995, 10, OrderType::Market),
       "order error: polymarket: price 0.9995 is outside the market's range 0.001 to 0.999 (tick size 0.001)"},
      {0.01, request(OrderSide::Sell, 0.5, 0.0099),
       "order error: polymarket: size 0.0099 rounds to 0 shares (the venue takes sizes in steps of 0.01)"},
      {0.01, request(OrderSide::Sell, 0.5, 0.009, OrderType::Market),
       "order error: polymarket: size 0.009 rounds to 0 shares (the venue takes sizes in steps of 0.01)"},
      {0.01, request(OrderSide::Buy, 0.01, 0.5, OrderType::Market),
       "order error: polymarket: a market buy of 0.5 at 0.01 rounds to 0 USDC (the venue takes whole cents)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.r, c.tick), c.error);
  // 0.99 and 0.01 themselves are in range; a 0.5-share market buy at 0.02 spends a cent.
  EXPECT_EQ(refusal(request(OrderSide::Buy, 0.99, 1), 0.01), "");
  EXPECT_EQ(amounts(request(OrderSide::Buy, 0.02, 0.5, OrderType::Market), 0.01),
            std::make_pair(std::string("10000"), std::string("500000")));
}

TEST(PolymarketAmounts, TheClientsTickTable) {
  for (double t : {0.1, 0.01, 0.005, 0.0025, 0.001, 0.0001}) ASSERT_TRUE(vt::polymarket_tick(t)) << t;
  EXPECT_EQ(vt::polymarket_tick(0.01)->price_decimals, 2);
  EXPECT_EQ(vt::polymarket_tick(0.0001)->amount_decimals, 6);
  for (double t : {0.0, 0.02, 0.05, 1.0, 0.00001}) EXPECT_FALSE(vt::polymarket_tick(t)) << t;
}

TEST(PolymarketAmounts, AsSentPricesOnTheTickAndSharesInCents) {
  const double tick = 0.01;
  // The request as sent, and its price and size then: sending it sends the same amounts.
  struct Case {
    OrderRequest asked;
    double price, size;
  };
  const Case cases[] = {
      {request(OrderSide::Buy, 0.505, 10.009), 0.50, 10.0},  // half to even on the tick
      {request(OrderSide::Sell, 0.515, 3.33), 0.52, 3.33},
      {request(OrderSide::Sell, 0.456, 10.0, OrderType::Market), 0.45, 10.0},  // a market order's cut down
      // A market buy's size stays the most shares it may buy (its amounts are USDC to spend).
      {request(OrderSide::Buy, 0.123, 33.3, OrderType::Market), 0.12, 33.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asked.price << " x " << c.asked.size);
    const OrderRequest sent = vt::polymarket_as_sent(c.asked, *vt::polymarket_tick(tick));
    EXPECT_EQ(sent.price, c.price);
    EXPECT_EQ(sent.size, c.size);
    EXPECT_EQ(amounts(sent, tick), amounts(c.asked, tick));
  }
  // An order the venue's terms refuse is refused as its amounts refuse it; a price that is
  // no number is left for the submission's own first check.
  EXPECT_THROW(vt::polymarket_as_sent(request(OrderSide::Buy, 0.995, 10.0), *vt::polymarket_tick(tick)),
               EngineError);
  const OrderRequest nan = request(OrderSide::Buy, std::nan(""), 10.0);
  EXPECT_TRUE(std::isnan(vt::polymarket_as_sent(nan, *vt::polymarket_tick(tick)).price));
}

TEST(PolymarketAmounts, ASizeWithinFloatNoiseOfACentIsThatCentAndARealRestIsCut) {
  // A position's size worked out in binary (5.86 + 2.9 - 2.9, 0.7 - 0.4, 5.86 - 5.85) goes
  // out as the shares it stands for; a rest of a real fraction of a cent is still cut, so
  // that a sale never sells more than its size.
  struct Case {
    double size;
    double sent;        // the shares as sent
    const char* maker;  // a limit sale's shares in millionths
  };
  const Case cases[] = {
      {5.86 + 2.9 - 2.9, 5.86, "5860000"},  // 5.859999999999999
      {0.7 - 0.4, 0.3, "300000"},           // 0.29999999999999993
      {5.86 - 5.85, 0.01, "10000"},         // 0.009999999999999787: one cent, not refused
      {5.855, 5.85, "5850000"},
      {5.8599999, 5.85, "5850000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size);
    const OrderRequest sale = request(OrderSide::Sell, 0.5, c.size);
    EXPECT_EQ(vt::polymarket_as_sent(sale, *vt::polymarket_tick(0.01)).size, c.sent);
    EXPECT_EQ(amounts(sale, 0.01).first, c.maker);
  }
  EXPECT_EQ(refusal(request(OrderSide::Sell, 0.5, 0.00999999), 0.01),
            "order error: polymarket: size 0.00999999 rounds to 0 shares (the venue takes sizes in steps of 0.01)");
}
