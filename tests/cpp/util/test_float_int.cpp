// Checked conversions of doubles into integer types, at and around each type's bounds:
// the bounds are powers of two, so the doubles next to them are exact and the cases
// below are the first ones a plain cast gets wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "util/float_int.h"

using vt::num::clamp_to_integer;
using vt::num::to_integer;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwo63 = 9223372036854775808.0;   // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64
constexpr double kTwo31 = 2147483648.0;            // 2^31
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

}  // namespace

TEST(FloatInt, NothingForNumbersNoIntegerHolds) {
  for (double x : {std::nan(""), -std::nan(""), kInf, -kInf, 1e19 * 1e11, -1e30}) {
    EXPECT_EQ(to_integer<int64_t>(x), std::nullopt) << x;
    EXPECT_EQ(to_integer<uint64_t>(x), std::nullopt) << x;
    EXPECT_EQ(to_integer<int32_t>(x), std::nullopt) << x;
  }
  // Just past each bound.
  EXPECT_EQ(to_integer<int64_t>(kTwo63), std::nullopt);
  EXPECT_EQ(to_integer<int64_t>(std::nextafter(-kTwo63, -kInf)), std::nullopt);
  EXPECT_EQ(to_integer<uint64_t>(kTwo64), std::nullopt);
  EXPECT_EQ(to_integer<uint64_t>(1e19 * 2), std::nullopt);
  EXPECT_EQ(to_integer<uint64_t>(-1.0), std::nullopt);
  EXPECT_EQ(to_integer<int32_t>(kTwo31), std::nullopt);
  EXPECT_EQ(to_integer<int32_t>(-kTwo31 - 1.0), std::nullopt);
  EXPECT_EQ(to_integer<uint8_t>(256.0), std::nullopt);
}

TEST(FloatInt, NumbersWithinRangeRoundTowardZero) {
  // The last doubles within each range, and fractions that truncate into it.
  EXPECT_EQ(to_integer<int64_t>(std::nextafter(kTwo63, 0.0)), int64_t(9223372036854774784));
  EXPECT_EQ(to_integer<int64_t>(-kTwo63), kI64Min);
  EXPECT_EQ(to_integer<uint64_t>(std::nextafter(kTwo64, 0.0)), uint64_t(18446744073709549568u));
  EXPECT_EQ(to_integer<uint64_t>(1e19), uint64_t(10000000000000000000u));
  EXPECT_EQ(to_integer<uint64_t>(-0.9), uint64_t(0));
  EXPECT_EQ(to_integer<uint64_t>(-0.0), uint64_t(0));
  EXPECT_EQ(to_integer<int32_t>(-kTwo31 - 0.5), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(to_integer<int32_t>(kTwo31 - 0.5), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(to_integer<int64_t>(-2.7), int64_t(-2));
  EXPECT_EQ(to_integer<int64_t>(1717171717171.9), int64_t(1717171717171));
  EXPECT_EQ(to_integer<uint8_t>(255.99), uint8_t(255));
}

TEST(FloatInt, ClampHoldsEveryInputWithinRange) {
  struct Case {
    double x;
    int64_t as_i64;
    uint64_t as_u64;
  };
  const Case cases[] = {
      {std::nan(""), 7, 7},       // NaN: the value given for it
      {kInf, kI64Max, kU64Max},   {-kInf, kI64Min, 0},  {1e30, kI64Max, kU64Max},
      {-1e30, kI64Min, 0},        {1e19, kI64Max, 10000000000000000000u},
      {-5.5, -5, 0},              {-0.5, 0, 0},         {3.99, 3, 3},
      {kTwo63, kI64Max, 9223372036854775808u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clamp_to_integer<int64_t>(c.x, 7), c.as_i64) << c.x;
    EXPECT_EQ(clamp_to_integer<uint64_t>(c.x, 7), c.as_u64) << c.x;
  }
  EXPECT_EQ(clamp_to_integer<uint64_t>(std::nan("")), uint64_t(0));
}
