/*
 * Checks exact decimal arithmetic from end to end: reading text, turning a double into its
 * shortest decimal, rounding to a multiple of a step, comparing, and writing with a fixed number
 * of places. Values go in and come out as text, so a failure shows the digits themselves.
 * Operations that may have no answer return an empty optional.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/decimal.h"

using vt::num::Decimal;

namespace {

// GoogleTest's fatal assertions work only in functions returning void, so unreadable text is
// recorded as a failure and a default Decimal lets the test go on.
Decimal dec(const char* text) {
  std::optional<Decimal> d = vt::num::parse_decimal(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal{});
}

// An absent result becomes a word that no expected number can equal, so it shows up as an ordinary
// mismatch.
std::string text(const std::optional<Decimal>& d) { return d ? vt::num::decimal_text(*d) : std::string("none"); }

}  // namespace

TEST(Decimal, ReadsPlainDecimalTextExactly) {
  struct C { const char* in; const char* out; };
  // Zeros that carry no value are dropped on both sides, and the longest whole number here has 38
  // digits.
  for (C c : {C{"0.010000000000000000", "0.01"}, C{"20.000000000000000000", "20"}, C{"0", "0"}, C{"000.000", "0"},
              C{".5", "0.5"}, C{"5.", "5"}, C{"123456.123456789", "123456.123456789"},
              C{"0.00000000000000000000000000000000000001", "0.00000000000000000000000000000000000001"},
              C{"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"}})
    EXPECT_EQ(text(vt::num::parse_decimal(c.in)), c.out) << c.in;
  // Signs, exponents and surrounding spaces are refused rather than skipped. The last entry has 39
  // digits, one more than the longest accepted above.
  for (const char* bad : {"", ".", "-1", "+1", "1e-8", " 1", "1 ", "1.2.3", "0x10", "NaN", "inf",
                          "123456789012345678901234567890123456789"})
    EXPECT_FALSE(vt::num::parse_decimal(bad).has_value()) << bad;
}

TEST(Decimal, ShortestTextOfADouble) {
  // What repr() writes in Python, as an exact decimal.
  struct C { double x; const char* out; };
  // The noise in 0.1 + 0.2 is kept as digits, and 1e21 is written out without an exponent.
  for (C c : {C{0.1, "0.1"}, C{0.1 + 0.2, "0.30000000000000004"}, C{123456.123456789, "123456.123456789"},
              C{1e-9, "0.000000001"}, C{2.0, "2"}, C{1e21, "1000000000000000000000"}})
    EXPECT_EQ(vt::num::decimal_text(vt::num::shortest_decimal(c.x)), c.out) << c.x;
}

TEST(Decimal, MultiplesOfAStep) {
  // Expected: Decimal(value).quantize-free floor and ceiling to a multiple of the step,
  // as (value // step) * step and -((-value) // step) * step in Python's decimal module.
  struct C { const char* value; const char* step; const char* floor; const char* ceil; };
  // 7.3 is 29.2 steps of 0.25, so the floor is 29 steps, 7.25, and the ceiling 30 steps, 7.5. A
  // value already on the step, such as 7, is its own floor and ceiling.
  for (C c : {C{"123456.123456789", "0.01", "123456.12", "123456.13"},
              C{"0.30000000000000004", "0.00000001", "0.3", "0.30000001"},
              C{"0.000000001", "0.00000001", "0", "0.00000001"},
              C{"7", "0.25", "7", "7"},
              C{"7.3", "0.25", "7.25", "7.5"},
              C{"0.3", "5", "0", "5"},
              C{"1", "0.00000000000000000000000000000000000001", "1", "1"},
              C{"0", "0.01", "0", "0"}}) {
    EXPECT_EQ(text(vt::num::floor_to(dec(c.value), dec(c.step))), c.floor) << c.value << " / " << c.step;
    EXPECT_EQ(text(vt::num::ceil_to(dec(c.value), dec(c.step))), c.ceil) << c.value << " / " << c.step;
  }
  // A value of more than 10^38 steps has no multiple within reach.
  EXPECT_FALSE(vt::num::floor_to(vt::num::shortest_decimal(1e300), dec("0.01")).has_value());
  // At this same step the value 1 still had an answer in the table above; ten times as many steps
  // do not.
  EXPECT_FALSE(vt::num::ceil_to(dec("10"), dec("0.00000000000000000000000000000000000001")).has_value());
}

// The plain ceil_to turns 0.30000000000000004 into 0.30000001 at a step of 0.00000001, a whole
// step too much for what is only float noise; the tolerant pair answers 0.3.
TEST(Decimal, MultiplesOfAStepPastFloatNoise) {
  // A value within 10^-12 of its size of a multiple is that multiple; any farther keeps
  // floor_to's and ceil_to's answer. By hand: 0.29999999999999993 lies 7e-17 below 0.3,
  // 0.30000000000000004 4e-17 above it, both well within 0.3e-12.
  struct C { double value; const char* step; const char* floor; const char* ceil; };
  // The tolerance scales with the value, so 1e-20 is not taken for zero: its allowance is about
  // 1e-32, and its ceiling is a full step.
  for (C c : {C{0.7 - 0.4, "0.00000001", "0.3", "0.3"},
              C{0.1 + 0.2, "0.01", "0.3", "0.3"},
              C{0.1 + 0.2, "0.00000001", "0.3", "0.3"},
              C{1.0 - 0.9, "0.01", "0.1", "0.1"},  // 0.09999999999999998
              C{0.29999999, "0.00000001", "0.29999999", "0.29999999"},  // on the step as written
              C{0.299999999, "0.00000001", "0.29999999", "0.3"},  // 1e-9 short: a real amount
              C{0.3000000000001, "0.01", "0.3", "0.3"},   // 1e-13 off 0.3: within 0.3e-12
              C{0.2999999999999, "0.01", "0.3", "0.3"},
              C{0.300000000001, "0.01", "0.3", "0.31"},  // 1e-12 off 0.3: beyond 0.3e-12
              C{0.299999999999, "0.01", "0.29", "0.3"},
              C{1e-20, "0.00000001", "0", "0.00000001"},
              C{7.3, "0.25", "7.25", "7.5"},
              C{0.3, "5", "0", "5"}}) {
    const Decimal v = vt::num::shortest_decimal(c.value);
    EXPECT_EQ(text(vt::num::floor_to_tolerant(v, dec(c.step))), c.floor) << c.value << " / " << c.step;
    EXPECT_EQ(text(vt::num::ceil_to_tolerant(v, dec(c.step))), c.ceil) << c.value << " / " << c.step;
  }
  // Tolerance does not widen the reach: the pairs refused by the plain functions are refused here
  // too.
  EXPECT_FALSE(vt::num::floor_to_tolerant(vt::num::shortest_decimal(1e300), dec("0.01")).has_value());
  EXPECT_FALSE(vt::num::ceil_to_tolerant(dec("10"), dec("0.00000000000000000000000000000000000001")).has_value());
}

TEST(Decimal, ComparesExactly) {
  struct C { const char* a; const char* b; int order; };
  // Operands may have different numbers of decimals: 0.000001 against 0.00000099 is 100 against 99
  // units of 1e-8. Writing the last pair with one decimal each would take 39 digits for the first
  // number, more than parse_decimal accepts, yet the order must still be right.
  for (C c : {C{"0.000001", "0.00000099", 1}, C{"20", "20.000000000000000000", 0}, C{"19.99999999", "20", -1},
              C{"0", "0.00000001", -1}, C{"0", "0", 0}, C{"100", "99.99999999999999999999999999999999999", 1},
              C{"12345678901234567890123456789012345678", "1234567890123456789012345678901234567.9", 1}})
    EXPECT_EQ(vt::num::compare(dec(c.a), dec(c.b)), c.order) << c.a << " vs " << c.b;
  // A double can be far larger than any text read above; it must compare properly on either side.
  EXPECT_EQ(vt::num::compare(vt::num::shortest_decimal(1e300), dec("20")), 1);
  EXPECT_EQ(vt::num::compare(dec("20"), vt::num::shortest_decimal(1e300)), -1);
}

TEST(Decimal, FixedText) {
  EXPECT_EQ(vt::num::fixed_text(dec("5"), 2), "5.00");
  EXPECT_EQ(vt::num::fixed_text(dec("0.00000001"), 8), "0.00000001");
  EXPECT_EQ(vt::num::fixed_text(dec("0.3"), 8), "0.30000000");
  EXPECT_EQ(vt::num::fixed_text(dec("0"), 4), "0.0000");
  EXPECT_EQ(vt::num::fixed_text(dec("65000"), 0), "65000");
  EXPECT_EQ(vt::num::fixed_text(dec("1.239"), 2), "1.23");  // cut, never rounded up
  EXPECT_EQ(vt::num::fixed_text(dec("0.009"), 2), "0.00");
  // Trailing zeros do not count: 0.010000 is 0.01, which has two decimals.
  EXPECT_EQ(vt::num::decimals_of(dec("0.010000")), 2);
  EXPECT_EQ(vt::num::decimals_of(dec("20")), 0);
}
