// A request as its venue is sent it (Exchange::as_sent): sending the result sends the very
// same order (the same amounts, the same body), so the engine can check and list an order
// as it goes out; and its price and size are what the body carries, by hand. Polymarket's
// are beside its amounts (polymarket/test_amounts.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "exchanges/alpaca/orders.h"
#include "exchanges/hyperliquid/orders.h"
#include "exchanges/kalshi/orders.h"
#include "exchanges/limitless/signing.h"
#include "trading/engine_error.h"
#include "exchanges/venue_test_support.h"

using vt::OrderRequest;
using vt::OrderSide;
using vt::OrderType;
using vt::Side;

namespace {

// test_support::order_request, by side first and on `outcome`.
OrderRequest request(const char* market, OrderSide side, double price, double size, OrderType type = OrderType::Limit,
                     Side outcome = Side::Yes) {
  OrderRequest r = vt::test_support::order_request(market, size, price, type, vt::TimeInForce::GTC, side);
  r.side = outcome;
  return r;
}

struct Case {
  OrderRequest asked;
  double price, size;  // as sent
};

}  // namespace

TEST(AsSent, KalshiTickersUpperCaseAndFourDecimalDollars) {
  const Case cases[] = {
      {request("kxrain-26dec16", OrderSide::Buy, 0.12345, 3.0), 0.1235, 3.0},
      {request("KxRain-26Dec16", OrderSide::Buy, 0.41, 2.0, OrderType::Limit, Side::No), 0.41, 2.0},
      // A fraction of a contract on an order that lowers a position: on its 0.01 step.
      {request("kxrain-26dec16", OrderSide::Sell, 0.5, 2.4999999999, OrderType::Limit), 0.5, 2.5},
      // A market order's price on a whole cent, a buy's up and a sale's down, on either outcome.
      {request("kxrain-26dec16", OrderSide::Buy, 0.672, 1.0, OrderType::Market), 0.68, 1.0},
      {request("kxrain-26dec16", OrderSide::Sell, 0.448, 1.0, OrderType::Market, Side::No), 0.44, 1.0},
      {request("kxrain-26dec16", OrderSide::Buy, 0.3201, 1.0, OrderType::Market, Side::No), 0.33, 1.0},
  };
  for (const Case& c : cases) {
    OrderRequest asked = c.asked;
    asked.lowers_only = true;
    const OrderRequest sent = vt::kalshi::as_sent(asked);
    EXPECT_EQ(sent.market_id, "KXRAIN-26DEC16");
    EXPECT_EQ(sent.price, c.price);
    EXPECT_EQ(sent.size, c.size);
    EXPECT_EQ(vt::kalshi::build_order(sent).json, vt::kalshi::build_order(asked).json);
  }
  // A price off the venue's range is left for build_order to refuse.
  EXPECT_EQ(vt::kalshi::as_sent(request("KX", OrderSide::Buy, 0.995, 1.0)).price, 0.995);
}

TEST(AsSent, LimitlessTickAndThousandthsOfAShare) {
  const OrderRequest asked = request("1001", OrderSide::Buy, 0.5554, 1.2345);
  const OrderRequest sent = vt::limitless::as_sent(asked);
  EXPECT_EQ(sent.price, 0.555);
  EXPECT_EQ(sent.size, 1.234);
  const vt::Address signer{};
  const vt::PolymarketOrder a = vt::limitless::build_order(asked, signer, 1, 0);
  const vt::PolymarketOrder b = vt::limitless::build_order(sent, signer, 1, 0);
  EXPECT_EQ(a.maker_amount, b.maker_amount);
  EXPECT_EQ(a.taker_amount, b.taker_amount);
  EXPECT_EQ(vt::limitless::as_sent(request("1001", OrderSide::Buy, 0.0004, 1.0)).price, 0.0004);  // refused later
}

TEST(AsSent, WireTextOfHyperliquidAndAlpaca) {
  const OrderRequest hl = vt::hyperliquid::as_sent(request("ETH", OrderSide::Buy, 3000.0, 0.1 + 0.2));
  EXPECT_EQ(hl.size, 0.3);
  EXPECT_EQ(vt::hyperliquid::order_wire(hl.size, "size"), vt::hyperliquid::order_wire(0.1 + 0.2, "size"));
  // A market order's price is the mid's, set as it is sent: left as it stands.
  EXPECT_EQ(vt::hyperliquid::as_sent(request("ETH", OrderSide::Buy, 0.0, 0.3, OrderType::Market)).price, 0.0);
  const OrderRequest alpaca = vt::alpaca::as_sent(request("AAPL", OrderSide::Buy, 150.2500000001, 1.0000000001));
  EXPECT_EQ(alpaca.price, 150.25);
  EXPECT_EQ(alpaca.size, 1.0);
  // A size its nine decimals write as 0 is left as it stands.
  EXPECT_EQ(vt::alpaca::as_sent(request("AAPL", OrderSide::Buy, 1.0, 1e-10)).size, 1e-10);
}

TEST(AlpacaTimeInForce, CryptoTakesGtcAndIocOnly) {
  struct C {
    const char* symbol;
    OrderType type;
    vt::TimeInForce tif;
    const char* sent;  // nullptr: refused
  };
  using TIF = vt::TimeInForce;
  const C cases[] = {
      {"BTC/USD", OrderType::Market, TIF::FOK, "ioc"}, {"BTC/USD", OrderType::Market, TIF::Day, "ioc"},
      {"BTC/USD", OrderType::Limit, TIF::GTC, "gtc"},  {"BTC/USD", OrderType::Limit, TIF::FAK, "ioc"},
      {"BTC/USD", OrderType::Limit, TIF::FOK, nullptr}, {"BTC/USD", OrderType::Limit, TIF::Day, nullptr},
      {"AAPL", OrderType::Market, TIF::FOK, "fok"},    {"AAPL", OrderType::Limit, TIF::Day, "day"},
  };
  for (const C& c : cases) {
    OrderRequest r = request(c.symbol, OrderSide::Buy, 100.0, 1.0, c.type);
    r.time_in_force = c.tif;
    SCOPED_TRACE(testing::Message() << c.symbol << " " << vt::name(c.tif));
    if (c.sent) {
      EXPECT_NO_THROW(vt::alpaca::check_order(r));
      EXPECT_STREQ(vt::alpaca::tif_text(r), c.sent);
    } else {
      EXPECT_THROW(vt::alpaca::check_order(r), vt::EngineError);
      EXPECT_EQ(*vt::alpaca::crypto_tif_refusal(r),
                std::string("alpaca: crypto orders take time in force gtc or ioc (GTC, GTD, FAK): ") +
                    vt::name(c.tif) + " is not taken for BTC/USD");
    }
  }
}

TEST(AlpacaTimeInForce, FractionalSharesGoAsDayOrdersOnly) {
  struct C {
    const char* symbol;
    double size;
    OrderType type;
    vt::TimeInForce tif;
    const char* refusal;  // nullptr: sent
  };
  using TIF = vt::TimeInForce;
  const C cases[] = {
      {"AAPL", 0.5, OrderType::Limit, TIF::Day, nullptr},
      {"AAPL", 0.5, OrderType::Market, TIF::Day, nullptr},
      {"AAPL", 2.0, OrderType::Limit, TIF::GTC, nullptr},
      {"AAPL", 1.0000000001, OrderType::Limit, TIF::GTC, nullptr},  // sent as 1
      {"BTC/USD", 0.5, OrderType::Limit, TIF::GTC, nullptr},       // a coin, not a share
      {"AAPL", 0.5, OrderType::Limit, TIF::GTC,
       "alpaca: fractional share orders are day orders only (time in force Day): 0.5 AAPL in GTC is not taken"},
      {"AAPL", 2.25, OrderType::Market, TIF::FOK,
       "alpaca: fractional share orders are day orders only (time in force Day): 2.25 AAPL in FOK is not taken"},
      {"SPY", 0.001, OrderType::Limit, TIF::FAK,
       "alpaca: fractional share orders are day orders only (time in force Day): 0.001 SPY in FAK is not taken"},
  };
  for (const C& c : cases) {
    OrderRequest r = request(c.symbol, OrderSide::Buy, 100.0, c.size, c.type);
    r.time_in_force = c.tif;
    SCOPED_TRACE(testing::Message() << c.symbol << " " << c.size << " " << vt::name(c.tif));
    if (!c.refusal) {
      EXPECT_NO_THROW(vt::alpaca::check_order(r));
      EXPECT_FALSE(vt::alpaca::fractional_tif_refusal(r));
      continue;
    }
    EXPECT_EQ(*vt::alpaca::fractional_tif_refusal(r), c.refusal);
    try {
      vt::alpaca::check_order(r);
      ADD_FAILURE() << "not refused";
    } catch (const vt::EngineError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}
