#include <gtest/gtest.h>

#include <string>

#include "net/answer_json.h"

#include "feeds/polymarket_book.h"

using vt::feeds::kPolymarketBookLevels;
using vt::feeds::PolymarketBookState;
using Json = vt::net::AnswerJson;

namespace {

constexpr const char* kAsset = "7132";

Json change(const std::string& side, double price, double size) {
  Json e = Json::object();
  e["asset_id"] = kAsset;
  e["side"] = side;
  e["price"] = price;
  e["size"] = size;
  return e;
}

Json changes(Json entries) {
  Json m = Json::object();
  m["event_type"] = "price_change";
  m["price_changes"] = std::move(entries);
  return m;
}

Json book(Json bids, Json asks) {
  Json m = Json::object();
  m["event_type"] = "book";
  m["asset_id"] = kAsset;
  m["bids"] = std::move(bids);
  m["asks"] = std::move(asks);
  return m;
}

Json level(double price, double size) {
  Json l = Json::object();
  l["price"] = price;
  l["size"] = size;
  return l;
}

}  // namespace

// One frame of 160,000 new levels on each side (a hostile frame, about 20 MB of text):
// each side keeps its best kPolymarketBookLevels, applied one level at a time in the
// log of the side's size.
TEST(PolymarketBook, AFrameOfManyNewLevelsKeepsTheBestOfEachSide) {
  PolymarketBookState state(kAsset);
  ASSERT_TRUE(state.apply(book(Json::array({level(0.10, 1)}), Json::array({level(0.90, 1)}))).book_changed);
  constexpr int kNew = 160000;
  Json entries = Json::array();
  for (int i = 1; i <= kNew; ++i) {
    // Bids from 0.1 + 1e-6 up, asks from 0.9 - 1e-6 down: every one a new level, each
    // better than the last.
    entries.push_back(change("BUY", 0.1 + i * 1e-6, 1.0 + i));
    entries.push_back(change("SELL", 0.9 - i * 1e-6, 1.0 + i));
  }
  const PolymarketBookState::Applied applied = state.apply(changes(std::move(entries)));
  EXPECT_TRUE(applied.updated && applied.book_changed);
  const vt::OrderbookSnapshot b = state.book();
  ASSERT_EQ(b.bids.size(), kPolymarketBookLevels);
  ASSERT_EQ(b.asks.size(), kPolymarketBookLevels);
  // The best levels are the last ones sent: i = 160,000 down to 150,001.
  EXPECT_EQ(b.bids.front(), (vt::Level{0.1 + kNew * 1e-6, 1.0 + kNew}));
  EXPECT_EQ(b.bids.back(), (vt::Level{0.1 + (kNew - kPolymarketBookLevels + 1) * 1e-6,
                                      1.0 + kNew - kPolymarketBookLevels + 1}));
  EXPECT_EQ(b.asks.front(), (vt::Level{0.9 - kNew * 1e-6, 1.0 + kNew}));
  for (std::size_t i = 1; i < b.bids.size(); ++i) ASSERT_GT(b.bids[i - 1].first, b.bids[i].first);
  for (std::size_t i = 1; i < b.asks.size(); ++i) ASSERT_LT(b.asks[i - 1].first, b.asks[i].first);
  const vt::FeedSnapshot shown = state.shown();
  EXPECT_EQ(shown.bid, 0.1 + kNew * 1e-6);
  EXPECT_EQ(shown.ask, 0.9 - kNew * 1e-6);
}

TEST(PolymarketBook, ABookLongerThanTheBoundKeepsItsBestLevels) {
  PolymarketBookState state(kAsset);
  Json bids = Json::array(), asks = Json::array();
  const int n = static_cast<int>(kPolymarketBookLevels) + 500;
  // As the venue lists them: bids lowest first, asks highest first.
  for (int i = 0; i < n; ++i) {
    bids.push_back(level(0.0001 * (i + 1), 5));
    asks.push_back(level(0.99 - 0.00001 * i, 5));
  }
  state.apply(book(std::move(bids), std::move(asks)));
  const vt::OrderbookSnapshot b = state.book();
  ASSERT_EQ(b.bids.size(), kPolymarketBookLevels);
  ASSERT_EQ(b.asks.size(), kPolymarketBookLevels);
  EXPECT_EQ(b.bids.front().first, 0.0001 * n);
  EXPECT_EQ(b.bids.back().first, 0.0001 * (n - kPolymarketBookLevels + 1));
  EXPECT_EQ(b.asks.front().first, 0.99 - 0.00001 * (n - 1));
  // A level removed makes room: the side is not refilled from what was dropped (the venue
  // sends it again when it changes), and a change to a dropped level sets it anew.
  state.apply(changes(Json::array({change("BUY", 0.0001 * n, 0), change("BUY", 0.0001, 7)})));
  const vt::OrderbookSnapshot after = state.book();
  ASSERT_EQ(after.bids.size(), kPolymarketBookLevels);
  EXPECT_EQ(after.bids.front().first, 0.0001 * (n - 1));
  EXPECT_EQ(after.bids.back(), (vt::Level{0.0001, 7.0}));
}

TEST(PolymarketBook, ChangesSetEachLevelToItsNewTotal) {
  PolymarketBookState state(kAsset);
  state.apply(book(Json::array({level(0.40, 100), level(0.45, 50)}), Json::array({level(0.55, 20), level(0.52, 30)})));
  state.apply(changes(Json::array({change("BUY", 0.45, 0), change("BUY", 0.47, 10), change("SELL", 0.52, 12),
                                   change("BUY", 0.40, 80)})));
  const vt::OrderbookSnapshot b = state.book();
  EXPECT_EQ(b.bids, (std::vector<vt::Level>{{0.47, 10}, {0.40, 80}}));
  EXPECT_EQ(b.asks, (std::vector<vt::Level>{{0.52, 12}, {0.55, 20}}));
  EXPECT_EQ(state.shown().price, (0.47 + 0.52) * 0.5);
}
