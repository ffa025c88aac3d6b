#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "exchanges/kalshi/orders.h"
#include "exchanges/live/path_id.h"
#include "exchanges/venue_test_support.h"
#include "trading/engine_error.h"

using namespace vt;
using namespace vt::kalshi;
using vt::test_support::exchange_error_text;
using vt::test_support::kNoError;
using vt::test_support::order_request;

namespace {

OrderRequest req(double price, double size, Side side = Side::Yes, OrderSide os = OrderSide::Buy,
                 OrderType type = OrderType::Limit, TimeInForce tif = TimeInForce::GTC) {
  OrderRequest r = order_request("KXBTC-24DEC31-B100", size, price, type, tif, os);
  r.side = side;
  return r;
}

std::string refusal(const OrderRequest& r) { return exchange_error_text([&] { build_order(r); }); }

}  // namespace

TEST(KalshiOrderBody, KeysInVenueOrder) {
  auto b = build_order(req(0.55, 10));
  EXPECT_EQ(b.json,
            R"({"ticker":"KXBTC-24DEC31-B100","side":"bid","count":"10.00","price":"0.5500",)"
            R"("time_in_force":"good_till_canceled","self_trade_prevention_type":"taker_at_cross","subaccount":0})");
  OrderRequest with_id = req(0.55, 10);
  with_id.client_id = "c-1";
  EXPECT_EQ(build_order(with_id).json,
            R"({"ticker":"KXBTC-24DEC31-B100","client_order_id":"c-1","side":"bid","count":"10.00","price":"0.5500",)"
            R"("time_in_force":"good_till_canceled","self_trade_prevention_type":"taker_at_cross","subaccount":0})");
}

// Every order is quoted on the YES book: a NO order is the YES order on the other side
// of it, at one less its price (hand-computed), so that the two prices add up to a dollar
// in the texts sent.
TEST(KalshiOrderBody, EachOrderIsItsYesBookEquivalent) {
  struct Case { Side side; OrderSide os; double price; const char* book_side; const char* sent; };
  for (auto c : {Case{Side::Yes, OrderSide::Buy, 0.56, "bid", "0.5600"},
                 Case{Side::Yes, OrderSide::Sell, 0.56, "ask", "0.5600"},
                 Case{Side::No, OrderSide::Buy, 0.41, "ask", "0.5900"},
                 Case{Side::No, OrderSide::Sell, 0.41, "bid", "0.5900"},
                 Case{Side::No, OrderSide::Sell, 0.123456, "bid", "0.8765"},  // 1 - 0.1235
                 Case{Side::No, OrderSide::Buy, 0.01, "ask", "0.9900"},
                 Case{Side::No, OrderSide::Buy, 0.99, "ask", "0.0100"},
                 Case{Side::Long, OrderSide::Buy, 0.3, "bid", "0.3000"},  // Long trades YES
                 Case{Side::Long, OrderSide::Sell, 0.3, "ask", "0.3000"}}) {
    auto b = build_order(req(c.price, 3, c.side, c.os));
    EXPECT_STREQ(b.book_side, c.book_side) << c.price;
    EXPECT_EQ(b.price_text, c.sent) << c.price;
    EXPECT_NE(b.json.find(std::string(R"("side":")") + c.book_side + R"(","count":"3.00","price":")" + c.sent),
              std::string::npos)
        << b.json;
  }
}

// A market order goes out fill-or-kill (a contingent order's child immediate-or-cancel:
// an exit takes what the book holds), at its own price where it carries a contract price
// (on a whole cent, rounded the way it trades), else at the worst price of its side of the
// YES book: 0.99 to bid, 0.01 to ask. Its time in force is never downgraded with a warning.
TEST(KalshiOrderBody, MarketOrdersTakeAtOnceAtTheirPriceOrTheWorst) {
  struct Case { Side side; OrderSide os; double price; const char* book_side; const char* sent; };
  for (bool triggered : {false, true}) {
    const std::string tif_sent = triggered ? "immediate_or_cancel" : "fill_or_kill";
    for (auto tif : {TimeInForce::GTC, TimeInForce::Day, TimeInForce::GTD, TimeInForce::FOK, TimeInForce::FAK}) {
      for (auto c : {Case{Side::Yes, OrderSide::Buy, 0.0, "bid", "0.9900"},
                     Case{Side::Yes, OrderSide::Sell, 0.0, "ask", "0.0100"},
                     Case{Side::No, OrderSide::Buy, 0.0, "ask", "0.0100"},   // pays up to 0.99 for NO
                     Case{Side::No, OrderSide::Sell, 0.0, "bid", "0.9900"},  // takes down to 0.01 for NO
                     Case{Side::Yes, OrderSide::Sell, 1.5, "ask", "0.0100"},
                     Case{Side::Yes, OrderSide::Sell, std::nan(""), "ask", "0.0100"},
                     Case{Side::Yes, OrderSide::Buy, 0.62, "bid", "0.6200"},
                     Case{Side::No, OrderSide::Sell, 0.30, "bid", "0.7000"},
                     // Off a whole cent, on one the way it trades: every market's levels hold it.
                     Case{Side::Yes, OrderSide::Buy, 0.672, "bid", "0.6800"},
                     Case{Side::Yes, OrderSide::Sell, 0.448, "ask", "0.4400"},
                     Case{Side::No, OrderSide::Sell, 0.448, "bid", "0.5600"},   // bids 0.552 for YES
                     Case{Side::No, OrderSide::Buy, 0.672, "ask", "0.3200"},    // asks 0.328
                     Case{Side::Yes, OrderSide::Buy, 0.985, "bid", "0.9900"},
                     Case{Side::Yes, OrderSide::Sell, 0.015, "ask", "0.0100"}}) {
        OrderRequest r = req(c.price, 2, c.side, c.os, OrderType::Market, tif);
        r.triggered = triggered;
        EXPECT_EQ(build_order(r).json, std::string(R"({"ticker":"KXBTC-24DEC31-B100","side":")") + c.book_side +
                                           R"(","count":"2.00","price":")" + c.sent + R"(","time_in_force":")" +
                                           tif_sent + R"(","self_trade_prevention_type":"taker_at_cross","subaccount":0})")
            << c.price << " " << triggered;
      }
    }
  }
  // A limit order keeps its own time in force, a contingent order's child too.
  OrderRequest limit = req(0.5, 1);
  limit.triggered = true;
  EXPECT_NE(build_order(limit).json.find(R"("time_in_force":"good_till_canceled")"), std::string::npos);
}

TEST(KalshiOrderBody, TimeInForceOfLimitOrders) {
  struct Case { TimeInForce tif; const char* sent; };
  for (auto c : {Case{TimeInForce::GTC, "good_till_canceled"}, Case{TimeInForce::GTD, "good_till_canceled"},
                 Case{TimeInForce::FOK, "fill_or_kill"}, Case{TimeInForce::FAK, "immediate_or_cancel"},
                 Case{TimeInForce::Day, "good_till_canceled"}}) {
    auto b = build_order(req(0.5, 1, Side::Yes, OrderSide::Buy, OrderType::Limit, c.tif));
    EXPECT_NE(b.json.find(std::string(R"("time_in_force":")") + c.sent + "\""), std::string::npos) << c.sent;
  }
}

TEST(KalshiOrderBody, LimitPriceBounds) {
  EXPECT_EQ(refusal(req(0.01, 1)), kNoError);
  EXPECT_EQ(refusal(req(0.99, 1)), kNoError);
  EXPECT_EQ(refusal(req(0.0099, 1)), "exchange error: invalid price for Kalshi: 0.0099");
  EXPECT_EQ(refusal(req(0.991, 1)), "exchange error: invalid price for Kalshi: 0.991");
  EXPECT_EQ(refusal(req(std::nan(""), 1)), "exchange error: invalid price for Kalshi: NaN");
  // Price is checked before size.
  EXPECT_EQ(refusal(req(2.0, -1)), "exchange error: invalid price for Kalshi: 2");
}

// A whole size is sent as it stands; the count saturates at the largest 64-bit value.
TEST(KalshiOrderBody, ContractCountOfWholeSizes) {
  struct Case { double size; int64_t count; };
  for (auto c : {Case{1.0, 1}, Case{2.0, 2}, Case{7.0, 7}, Case{9007199254740992.0, 9007199254740992},
                 Case{1e300, INT64_MAX}, Case{std::numeric_limits<double>::infinity(), INT64_MAX}}) {
    EXPECT_EQ(contract_count(c.size), c.count) << c.size;
    if (std::isfinite(c.size) && c.size < 1e18) {
      EXPECT_EQ(build_order(req(0.5, c.size)).count, c.count);
    }
  }
}

// Only a finite size with a fraction is refused here; the others are whole, or are
// refused elsewhere (size not above 0, NaN, risk limits).
TEST(KalshiOrderBody, FractionalSizesAreRefusedNotRounded) {
  for (double whole : {1.0, 3.0, 0.0, -2.0, 1e300, std::numeric_limits<double>::infinity(), std::nan("")})
    for (bool lowers : {false, true}) EXPECT_EQ(size_problem(whole, lowers), std::nullopt) << whole;
  struct Case { double size; const char* text; };
  for (auto c : {Case{1.5, "1.5"}, Case{0.5, "0.5"}, Case{2.999, "2.999"}, Case{1e-9, "0.000000001"},
                 Case{-0.25, "-0.25"}, Case{4503599627370495.5, "4503599627370495.5"}}) {
    std::string want = std::string("kalshi trades whole contracts: size ") + c.text + " is not a whole number";
    EXPECT_EQ(size_problem(c.size, false), want) << c.size;
    if (c.size > 0) {
      EXPECT_EQ(refusal(req(0.5, c.size)), "exchange error: " + want);
    }
  }
}

// An order that only lowers a position may carry a fraction, in the venue's steps of
// 0.01 contracts: the count text gives it (hand-written), a binary sum of fills off a
// step by a rounding counts as that step, and a size between steps is refused unsent.
TEST(KalshiOrderBody, AnOrderThatOnlyLowersAPositionCarriesHundredths) {
  struct Case { double size; const char* count; };
  for (auto c : {Case{2.5, "2.50"}, Case{0.01, "0.01"}, Case{0.29, "0.29"}, Case{0.1 + 0.2, "0.30"},
                 Case{7.0 - 1e-12, "7.00"}, Case{1234.56, "1234.56"}, Case{3.0, "3.00"}}) {
    OrderRequest r = req(0.5, c.size, Side::Yes, OrderSide::Sell);
    r.lowers_only = true;
    EXPECT_EQ(size_problem(c.size, true), std::nullopt) << c.size;
    const OrderBody b = build_order(r);
    EXPECT_EQ(b.count_text, c.count) << c.size;
    EXPECT_NE(b.json.find(std::string(R"("count":")") + c.count + "\""), std::string::npos) << b.json;
    EXPECT_EQ(b.contracts, std::stod(c.count)) << c.size;
  }
  struct Refused { double size; const char* text; };
  for (auto c : {Refused{2.505, "2.505"}, Refused{0.001, "0.001"}, Refused{1.999, "1.999"}}) {
    OrderRequest r = req(0.5, c.size, Side::Yes, OrderSide::Sell);
    r.lowers_only = true;
    const std::string want =
        std::string("kalshi trades contracts in steps of 0.01: size ") + c.text + " is not a multiple of 0.01";
    EXPECT_EQ(size_problem(c.size, true), want) << c.size;
    EXPECT_EQ(refusal(r), "exchange error: " + want);
  }
}

TEST(KalshiOrderBody, SizeRefusals) {
  EXPECT_EQ(refusal(req(0.5, 0)), "exchange error: invalid size for Kalshi: 0");
  EXPECT_EQ(refusal(req(0.5, -1)), "exchange error: invalid size for Kalshi: -1");
  EXPECT_EQ(refusal(req(0.5, std::nan(""))), "exchange error: invalid size for Kalshi: NaN");
}

TEST(KalshiOrderBody, PriceTextHasFourDecimals) {
  struct Case { double price; const char* text; };
  for (auto c : {Case{0.55, "0.5500"}, Case{0.123456, "0.1235"}, Case{0.01, "0.0100"}, Case{0.99, "0.9900"},
                 Case{0.12344999, "0.1234"}}) {
    EXPECT_EQ(build_order(req(c.price, 1)).price_text, c.text);
  }
}

TEST(KalshiCancelId, Characters) {
  // The rule the connector applies to a cancel id before it goes into the path.
  auto err = [](const std::string& id) {
    return exchange_error_text([&] { vt::live::check_path_id("kalshi", "order_id", id); });
  };
  EXPECT_EQ(err("ab-CD_09"), kNoError);
  EXPECT_EQ(err(""), "exchange error: kalshi: order_id is empty");
  for (const char* bad : {"a b", "a.b", "a/b", "caf\xC3\xA9", "a?x=1", "..", "a%2F"})
    EXPECT_EQ(err(bad), "exchange error: kalshi: invalid characters in order_id") << bad;
}
