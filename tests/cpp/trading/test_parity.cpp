// The YES/NO parity check and the four arbitrage detection rules.
// Expected figures are worked out by hand in the comments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trading/parity.h"

using namespace vt;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(CheckParity, DeviationAndStrictThreshold) {
  // 0.55 + 0.50 - 1 = 0.05, above the threshold of 0.02.
  auto r = check_parity("m1", "polymarket", 0.55, 0.50, 0.02);
  EXPECT_EQ(r.market_id, "m1");
  EXPECT_EQ(r.exchange, "polymarket");
  EXPECT_EQ(r.yes_price, 0.55);
  EXPECT_EQ(r.no_price, 0.50);
  EXPECT_NEAR(r.deviation, 0.05, 1e-12);
  EXPECT_TRUE(r.is_violation);
  EXPECT_EQ(r.repr(), "ParityResult(m1 yes=0.5500 no=0.5000 dev=0.0500 violation=true)");

  // With a threshold of zero, a deviation of zero still passes, because the comparison is strict.
  auto even = check_parity("m1", "x", 0.5, 0.5, 0.0);
  EXPECT_EQ(even.deviation, 0.0);
  EXPECT_FALSE(even.is_violation);

  // 0.75 + 0.5 - 1 = 0.25 exactly: equal to the threshold is not a violation.
  auto edge = check_parity("m1", "x", 0.75, 0.5, 0.25);
  EXPECT_EQ(edge.deviation, 0.25);
  EXPECT_FALSE(edge.is_violation);
  EXPECT_TRUE(check_parity("m1", "x", 0.75, 0.5, 0.2499).is_violation);
}

TEST(CheckParity, NonFinitePriceIsNeverAViolation) {
  for (auto [yes, no] : {std::pair{kNaN, 0.5}, std::pair{0.5, kInf}, std::pair{-kInf, 0.5}}) {
    // A threshold of -1 would flag even a deviation of zero, so the false below can only come from
    // the handling of non-finite prices.
    auto r = check_parity("m", "x", yes, no, -1.0);
    // An infinite price gives NaN as well, not an infinite deviation.
    EXPECT_TRUE(std::isnan(r.deviation));
    EXPECT_FALSE(r.is_violation);
    EXPECT_TRUE(r.repr().ends_with("dev=NaN violation=false)")) << r.repr();
  }
}

// A quote holds its name, bid, ask and fee. Buying on A at its ask of 0.42 and selling on B at its
// bid of 0.45 leaves 0.03; the other way round, 0.40 - 0.47 loses 0.07. Swapping the arguments
// must not change which side is bought.
TEST(CrossExchange, BuysCheapSellsDearInEitherOrder) {
  ArbQuote a{"A", 0.40, 0.42, 0.0};
  ArbQuote b{"B", 0.45, 0.47, 0.0};
  for (auto [first, second] : {std::pair{a, b}, std::pair{b, a}}) {
    auto o = detect_cross_exchange_arbitrage("m", first, second, 100.0);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->buy_exchange, "A");
    EXPECT_EQ(o->sell_exchange, "B");
    EXPECT_EQ(o->buy_price, 0.42);
    EXPECT_EQ(o->sell_price, 0.45);
    EXPECT_NEAR(o->raw_edge, 0.03, 1e-12);
    // Without fees nothing is subtracted, so the two edges are compared exactly and not within a
    // tolerance.
    EXPECT_EQ(o->net_edge, o->raw_edge);
    EXPECT_EQ(o->max_size, 100.0);
    EXPECT_TRUE(o->is_executable);
    EXPECT_EQ(o->repr(), "ArbitrageOpportunity(m buy@A=0.4200 sell@B=0.4500 edge=0.0300 net=0.0300 size=100.0)");
  }
  // Overlapping books cross in neither direction.
  EXPECT_FALSE(detect_cross_exchange_arbitrage("m", {"A", 0.40, 0.46, 0}, {"B", 0.44, 0.47, 0}, 100.0));
}

// Each leg's fee is a fraction of that leg's own price, charged at the rate of the exchange where
// the leg trades. An opportunity is reported once the raw edge is there; is_executable then tells
// whether the net edge and the size make it worth acting on.
TEST(CrossExchange, FeesPerLegAndExecutability) {
  // Buy on A at 0.42 (fee 1 %), sell on B at 0.45 (fee 2 %):
  // net = 0.03 - (0.45*0.02 + 0.42*0.01) = 0.03 - 0.009 - 0.0042 = 0.0168.
  auto o = detect_cross_exchange_arbitrage("m", {"A", 0.40, 0.42, 0.01}, {"B", 0.45, 0.47, 0.02}, 10.0);
  ASSERT_TRUE(o);
  EXPECT_NEAR(o->net_edge, 0.0168, 1e-12);
  EXPECT_TRUE(o->is_executable);

  // Fees larger than the edge: still reported, not executable.
  auto eaten = detect_cross_exchange_arbitrage("m", {"A", 0.40, 0.42, 0.1}, {"B", 0.45, 0.47, 0.1}, 10.0);
  ASSERT_TRUE(eaten);
  // The fees are 0.045 + 0.042 = 0.087 against a raw edge of 0.03, so the net edge is -0.057.
  EXPECT_LT(eaten->net_edge, 0.0);
  EXPECT_FALSE(eaten->is_executable);

  // No size on offer: not executable.
  auto empty = detect_cross_exchange_arbitrage("m", {"A", 0.40, 0.42, 0}, {"B", 0.45, 0.47, 0}, 0.0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->is_executable);
}

TEST(CrossExchange, TieBuysOnTheLaterQuote) {
  // up = 0.5 - 0.4 = down: the second rule applies, buying on B.
  auto o = detect_cross_exchange_arbitrage("m", {"A", 0.5, 0.4, 0}, {"B", 0.5, 0.4, 0}, 1.0);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->buy_exchange, "B");
  EXPECT_EQ(o->sell_exchange, "A");
}

// The fee here is a flat amount for each outcome, not a fraction of its price as in the
// cross-exchange rule. The sign of the overround picks the direction: below zero all outcomes are
// bought, above zero all are sold, and the net edge is its absolute value less the fees.
TEST(EventArbitrage, BuyAllAndSellAll) {
  // 0.9 - 1 = -0.1; fees 3 * 0.002 = 0.006; net 0.094.
  auto o = detect_event_arbitrage("e1", "poly", {0.30, 0.30, 0.30}, 0.002);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->event_id, "e1");
  EXPECT_EQ(o->exchange, "poly");
  EXPECT_EQ(o->direction, "buy_all");
  EXPECT_NEAR(o->price_sum, 0.9, 1e-12);
  EXPECT_NEAR(o->overround, -0.1, 1e-12);
  EXPECT_NEAR(o->net_edge, 0.094, 1e-12);
  EXPECT_TRUE(o->is_executable);
  EXPECT_EQ(o->repr(), "EventArbitrageOpportunity(event='e1' sum=0.9000 overround=-0.1000 dir=buy_all edge=0.0940)");

  // 1.1 - 1 = 0.1; fees 0.02; net 0.08.
  auto s = detect_event_arbitrage("e2", "poly", {0.6, 0.5}, 0.01);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->direction, "sell_all");
  EXPECT_NEAR(s->net_edge, 0.08, 1e-12);
}

TEST(EventArbitrage, NothingWhenFeesCoverTheOverround) {
  EXPECT_FALSE(detect_event_arbitrage("e", "x", {0.5, 0.5}, 0.002));      // overround 0
  EXPECT_FALSE(detect_event_arbitrage("e", "x", {0.5, 0.503}, 0.002));    // 0.004 >= 0.003
  // 0.25 + 0.25 - 1 = -0.5, and these numbers are exact in binary, so this tests true equality: a
  // net edge of exactly zero is no opportunity.
  EXPECT_FALSE(detect_event_arbitrage("e", "x", {0.25, 0.25}, 0.25));     // fees 0.5 == |overround|
}

TEST(EventArbitrage, NoPricesOrNaNEdgeIsNoOpportunity) {
  // An event without prices would otherwise read as "buy_all" with a full edge of 1.
  EXPECT_FALSE(detect_event_arbitrage("e", "x", {}, 0.002));
  EXPECT_FALSE(detect_event_arbitrage("e", "x", {0.3, kNaN}, 0.002));
  // NaN compares false with every number, so a rule that only turned away a net edge at or below
  // zero would let this one through.
  EXPECT_FALSE(detect_event_arbitrage("e", "x", {0.3, 0.3}, kNaN));
}

// Both asks are paid for a pair that is worth 1 whichever side wins. The fee is a flat amount
// taken once for each of the two legs.
TEST(ParityArbitrage, BothLegsBelowOne) {
  // 0.45 + 0.42 = 0.87; raw 0.13; net 0.13 - 2*0.002 = 0.126.
  auto o = detect_parity_arbitrage("m", "poly", 0.45, 0.42, 0.002, 50.0);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->yes_ask, 0.45);
  EXPECT_EQ(o->no_ask, 0.42);
  EXPECT_NEAR(o->total_cost, 0.87, 1e-12);
  EXPECT_NEAR(o->raw_edge, 0.13, 1e-12);
  EXPECT_NEAR(o->net_edge, 0.126, 1e-12);
  EXPECT_EQ(o->max_size, 50.0);
  EXPECT_TRUE(o->is_executable);
  EXPECT_EQ(o->repr(), "ParityArbitrageOpportunity(m yes_ask=0.4500 no_ask=0.4200 cost=0.8700 edge=0.1260)");

  // 0.45 + 0.48 = 0.93 leaves 0.07, less 0.004 in fees. A size of zero does not suppress the
  // result; it only makes it not executable.
  auto zero = detect_parity_arbitrage("m", "poly", 0.45, 0.48, 0.002, 0.0);
  ASSERT_TRUE(zero);
  EXPECT_NEAR(zero->net_edge, 0.066, 1e-12);
  EXPECT_FALSE(zero->is_executable);

  // The pair costs 1.05, more than it pays.
  EXPECT_FALSE(detect_parity_arbitrage("m", "poly", 0.55, 0.50, 0.002, 50.0));
  // 0.5 + 0.25 leaves 0.25 (exact in binary), which two fees of 0.125 take entirely.
  EXPECT_FALSE(detect_parity_arbitrage("m", "poly", 0.5, 0.25, 0.125, 50.0));
  // Fees of 0.248 leave 0.002 of the 0.25, enough to be reported.
  EXPECT_TRUE(detect_parity_arbitrage("m", "poly", 0.5, 0.25, 0.124, 50.0));
}

TEST(ParityArbitrage, AsksMustBeFiniteAndPositive) {
  for (auto [yes, no] : {std::pair{0.0, 0.5}, std::pair{-0.1, 0.5}, std::pair{0.5, 0.0}, std::pair{0.5, -0.2},
                         std::pair{kNaN, 0.5}, std::pair{0.5, kNaN}, std::pair{-kInf, 0.5}, std::pair{0.5, -kInf}}) {
    EXPECT_FALSE(detect_parity_arbitrage("m", "x", yes, no, 0.0, 10.0)) << yes << " " << no;
  }
  // Both asks are good here; the NaN fee alone makes the net edge NaN.
  EXPECT_FALSE(detect_parity_arbitrage("m", "x", 0.4, 0.4, kNaN, 10.0));
}

// The arguments are the reference price now and before, the bid and ask, the quote's age in ms,
// the sensitivity, the minimum age, the minimum edge and the fee. The expected price is the mid
// plus the sensitivity times the reference's change. It must pass the ask, or fall below the bid,
// by more than the minimum edge and the fee together.
TEST(LatencyArbitrage, BuyAndSell) {
  // expected = 0.51 + 0.01*0.5 = 0.515: not above 0.002+0.52+0.02 = 0.542, not below 0.5-0.002-0.02 = 0.478.
  EXPECT_FALSE(detect_latency_arbitrage(100.5, 100.0, 0.50, 0.52, 800, 0.01, 500, 0.02, 0.002));

  // expected = 0.51 + 0.1*0.5 = 0.56 > 0.542: buy at 0.52, edge 0.56 - 0.52 - 0.002 = 0.038.
  auto b = detect_latency_arbitrage(100.5, 100.0, 0.50, 0.52, 800, 0.1, 500, 0.02, 0.002);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->direction, "buy");
  EXPECT_NEAR(b->expected_price, 0.56, 1e-12);
  EXPECT_EQ(b->market_price, 0.52);
  EXPECT_NEAR(b->edge, 0.038, 1e-12);
  EXPECT_EQ(b->staleness_ms, 800.0);
  EXPECT_EQ(b->ref_price_change, 0.5);
  EXPECT_EQ(b->repr(), "LatencyArbOpportunity(dir=buy expected=0.5600 market=0.5200 edge=0.0380 stale=800ms)");

  // expected = 0.51 - 0.05 = 0.46 < 0.478: sell at 0.50, edge 0.5 - 0.46 - 0.002 = 0.038.
  auto s = detect_latency_arbitrage(99.5, 100.0, 0.50, 0.52, 800, 0.1, 500, 0.02, 0.002);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->direction, "sell");
  // A sale is made at the bid, a purchase at the ask.
  EXPECT_EQ(s->market_price, 0.50);
  EXPECT_NEAR(s->edge, 0.038, 1e-12);
  EXPECT_EQ(s->ref_price_change, -0.5);
}

TEST(LatencyArbitrage, ClampAndStaleness) {
  // The expected price would be 0.51 + 1.0 * 10 = 10.51, and is held at 0.99. The fall of 10 below
  // gives -9.49, held at 0.01.
  auto hi = detect_latency_arbitrage(110, 100, 0.50, 0.52, 800, 1.0, 500, 0.02, 0.002);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->expected_price, 0.99);
  auto lo = detect_latency_arbitrage(90, 100, 0.50, 0.52, 800, 1.0, 500, 0.02, 0.002);
  ASSERT_TRUE(lo);
  EXPECT_EQ(lo->expected_price, 0.01);
  EXPECT_EQ(lo->direction, "sell");

  // The minimum age is inclusive: 499.9 ms is too fresh, 500 ms is old enough.
  EXPECT_FALSE(detect_latency_arbitrage(110, 100, 0.50, 0.52, 499.9, 1.0, 500, 0.02, 0.002));
  EXPECT_TRUE(detect_latency_arbitrage(110, 100, 0.50, 0.52, 500, 1.0, 500, 0.02, 0.002));
  // A NaN minimum age never refuses.
  EXPECT_TRUE(detect_latency_arbitrage(110, 100, 0.50, 0.52, 0, 1.0, kNaN, 0.02, 0.002));
}

TEST(LatencyArbitrage, NonFiniteInputsGiveNothing) {
  EXPECT_FALSE(detect_latency_arbitrage(kNaN, 100, 0.5, 0.52, 800, 1, 500, 0.02, 0.002));
  // The change would be minus infinity. Clamped to 0.01, the expected price would look like a
  // strong sell, so the input has to be refused before that.
  EXPECT_FALSE(detect_latency_arbitrage(110, kInf, 0.5, 0.52, 800, 1, 500, 0.02, 0.002));
  EXPECT_FALSE(detect_latency_arbitrage(110, 100, kNaN, 0.52, 800, 1, 500, 0.02, 0.002));
  EXPECT_FALSE(detect_latency_arbitrage(110, 100, 0.5, kInf, 800, 1, 500, 0.02, 0.002));
  // A NaN expectation is not clamped into range: it matches neither rule.
  EXPECT_FALSE(detect_latency_arbitrage(110, 100, 0.5, 0.52, 800, kNaN, 500, 0.02, 0.002));
  // The reference did not move, and zero times infinity is NaN, so two inputs that look harmless
  // apart still give a NaN expectation.
  EXPECT_FALSE(detect_latency_arbitrage(100, 100, 0.5, 0.52, 800, kInf, 500, 0.02, 0.002));
}
