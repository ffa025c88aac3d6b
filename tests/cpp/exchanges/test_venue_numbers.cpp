// The number reader the connectors share, under each rule a venue reads its numbers
// with. Expected values are the decimal values of the texts (hand-checked), IEEE
// infinities, and the text's sign on zero and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "exchanges/polymarket/config.h"
#include "util/numparse.h"

using vt::num::FloatText;
using vt::num::parse_float;
using vt::num::parse_i64;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Alpaca's rule: words read, a magnitude past the largest double does not, "-nan" keeps its sign.
const FloatText kDecimalOrWord{.overflow_to_infinity = false, .signed_nan = true};

}  // namespace

TEST(VenueNumbers, PolymarketRuleAcceptedAndRefusedTexts) {
  const std::pair<const char*, double> ok[] = {
      {"1", 1.0},     {"-2.5", -2.5}, {"+7", 7.0},      {".5", 0.5},   {"1.", 1.0},    {"1e3", 1000.0},
      {"2E-2", 0.02}, {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {"1e-400", 0.0}, {"INF", HUGE_VAL},
      {"-Infinity", -HUGE_VAL}, {"0.1", 0.1},
  };
  for (const auto& [t, v] : ok) {
    auto r = parse_float(t, vt::kPolymarketNumberText);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(*r, v) << t;
  }
  EXPECT_TRUE(std::isnan(*parse_float("nan", vt::kPolymarketNumberText)));
  EXPECT_TRUE(std::isnan(*parse_float("NaN", vt::kPolymarketNumberText)));
  for (const char* t : {"", " 1", "1 ", "0x10", "--1", "+-1", "1e", "abc", "nan(1)", "1,5", "+"})
    EXPECT_FALSE(parse_float(t, vt::kPolymarketNumberText)) << t;
}

TEST(VenueNumbers, PlainDecimalWholeTextOnly) {
  EXPECT_EQ(parse_float("2.5", vt::num::kPlainDecimal), 2.5);
  EXPECT_EQ(parse_float("-1e3", vt::num::kPlainDecimal), -1000.0);
  EXPECT_EQ(parse_float(".5", vt::num::kPlainDecimal), 0.5);
  for (const char* bad : {"", " 2.5", "2.5 ", "abc", "inf", "nan", "0x1p3", "1,5", "1e", "+", "1e400"})
    EXPECT_FALSE(parse_float(bad, vt::num::kPlainDecimal).has_value()) << bad;
  EXPECT_EQ(parse_float("-Infinity", kDecimalOrWord), -kInf);
  EXPECT_EQ(parse_float("INF", kDecimalOrWord), kInf);
  EXPECT_TRUE(std::isnan(*parse_float("NaN", kDecimalOrWord)));
  EXPECT_FALSE(parse_float("infinit", kDecimalOrWord).has_value());
}

TEST(VenueNumbers, OptionsChangeOnlyWhatTheySay) {
  // Overflow: infinity of the text's sign by default, nothing when refused; underflow
  // is a zero of the text's sign either way.
  EXPECT_EQ(parse_float("-1e309"), -kInf);
  EXPECT_EQ(parse_float("1.8e308"), kInf);
  EXPECT_FALSE(parse_float("1.8e308", kDecimalOrWord).has_value());
  EXPECT_EQ(parse_float("1.7976931348623157e308", kDecimalOrWord), std::numeric_limits<double>::max());
  for (FloatText how : {FloatText{}, vt::num::kPlainDecimal}) {
    auto z = parse_float("-1e-400", how);
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, 0.0);
    EXPECT_TRUE(std::signbit(*z));
  }
  // The smallest subnormal (2^-1074 = 4.94e-324) still reads as itself.
  EXPECT_EQ(parse_float("5e-324"), std::numeric_limits<double>::denorm_min());
  // The sign of a NaN: dropped by default, kept when asked.
  EXPECT_FALSE(std::signbit(*parse_float("-nan")));
  EXPECT_TRUE(std::signbit(*parse_float("-NaN", vt::kPolymarketNumberText)));
  EXPECT_FALSE(std::signbit(*parse_float("+nan", vt::kPolymarketNumberText)));
  // Blanks around the number: refused unless trimmed; never inside it.
  FloatText trimmed = vt::num::kPlainDecimal;
  trimmed.trim = true;
  EXPECT_EQ(parse_float(" \t-1.25\r\n", trimmed), -1.25);
  EXPECT_FALSE(parse_float(" -1.25", vt::num::kPlainDecimal).has_value());
  for (const char* bad : {"- 1", "1 .5", "1e 3", " ", ""}) EXPECT_FALSE(parse_float(bad, trimmed).has_value()) << bad;
  // Words only where taken.
  EXPECT_FALSE(parse_float("inf", vt::num::kPlainDecimal).has_value());
  EXPECT_EQ(parse_float("-INFINITY"), -kInf);
}

TEST(VenueNumbers, SignedIntegers) {
  EXPECT_EQ(parse_i64("+265598"), 265598);
  EXPECT_EQ(parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_i64("007"), 7);
  for (const char* bad : {"", "+", "-", "1.0", "1e3", " 1", "9223372036854775808", "12a", "+-1"})
    EXPECT_FALSE(parse_i64(bad).has_value()) << bad;
}
