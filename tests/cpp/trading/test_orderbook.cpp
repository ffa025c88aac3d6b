/*
 * Pins the figures an order book snapshot derives from its levels, first on a normal book, then on
 * one-sided, crossed and zero-size ones.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "trading/orderbook.h"

using vt::OrderbookSnapshot;

TEST(Orderbook, TwoLevelBook) {
  OrderbookSnapshot b;
  b.bids = {{0.50, 100}, {0.49, 200}};
  b.asks = {{0.52, 150}, {0.53, 50}};
  EXPECT_DOUBLE_EQ(b.mid(), 0.51);
  EXPECT_EQ(b.spread(), 0.52 - 0.50);
  EXPECT_EQ(b.vwap_mid(5), 0.5079166666666667);  // (148/300 + 104.5/200) / 2
  // Bid size over total size: 300 / (300 + 200).
  EXPECT_EQ(b.imbalance(5), 0.6);
  EXPECT_EQ(b.bid_depth(std::nullopt), 300);
  EXPECT_EQ(b.ask_depth(1), 150);
  // Around the mid of 0.51 this reaches from 0.495 to 0.525, so 0.49 and 0.53 fall outside.
  auto [bd, ad] = b.depth_within(0.015);
  EXPECT_EQ(bd, 100);
  EXPECT_EQ(ad, 150);
}

TEST(Orderbook, OneSidedAndDegenerate) {
  OrderbookSnapshot b;
  b.bids = {{0.4, 10}, {0.3, 30}};
  EXPECT_EQ(b.mid(), 0.0);
  EXPECT_EQ(b.vwap_mid(5), (0.4 * 10 + 0.3 * 30) / 40);
  EXPECT_EQ(b.imbalance(5), 1.0);
  EXPECT_EQ(b.depth_within(1.0), std::make_pair(0.0, 0.0));
  EXPECT_EQ(b.vwap_mid(0), 0.0);
  EXPECT_EQ(b.imbalance(0), 0.5);
  // A sum over no levels is negative zero, which EXPECT_EQ could not tell from 0.0.
  EXPECT_TRUE(std::signbit(b.bid_depth(0)));
  b.asks = {{0.2, 5}};  // crossed
  EXPECT_LT(b.spread(), 0.0);
  auto w = b.depth_within(-1.0);
  EXPECT_TRUE(std::signbit(w.first) && std::signbit(w.second));
  OrderbookSnapshot z;
  z.bids = {{0.5, 0}};
  z.asks = {{0.6, 0}};
  EXPECT_EQ(z.imbalance(5), 0.5);
  EXPECT_EQ(z.vwap_mid(5), 0.0);
}
