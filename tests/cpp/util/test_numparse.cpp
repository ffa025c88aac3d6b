// The decimal reader's short path (a few digits, no exponent) against the general
// conversion: every text must read to the very same double.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <random>
#include <string>

#include "util/numparse.h"

namespace {

double by_from_chars(const std::string& text) {
  const size_t sign = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  double v = 0.0;
  std::from_chars(text.data() + sign, text.data() + text.size(), v);
  return text[0] == '-' ? -v : v;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(NumParse, ShortDecimalsReadAsTheGeneralConversionDoes) {
  std::mt19937_64 rng(20240601);
  const char* signs[] = {"", "-", "+"};
  int checked = 0;
  for (int n = 0; n < 300000; ++n) {
    // 1 to 17 digits (beyond 15 the general conversion takes over), the point
    // anywhere or absent, leading zeros now and then.
    const int count = 1 + int(rng() % 17);
    std::string digits;
    for (int k = 0; k < count; ++k) digits += char('0' + rng() % 10);
    if (rng() % 4 == 0) digits[0] = '0';
    const int point = int(rng() % (count + 2)) - 1;  // -1: no point
    std::string text = signs[rng() % 3];
    if (point < 0) text += digits;
    else text += digits.substr(0, point) + "." + digits.substr(point);
    if (text == "." || text == "-." || text == "+.") continue;
    auto v = vt::num::parse_float(text);
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_TRUE(same_bits(*v, by_from_chars(text))) << text;
    ++checked;
  }
  EXPECT_GT(checked, 250000);
  // Ties and the largest exact values of the short path.
  for (const char* t : {"999999999999999", "0.000000000000001", "9007199254740.993", "123456789012345.", "-0", "-0.0",
                        "0.1", "0.3", "2.5", "1.000000000000005"}) {
    auto v = vt::num::parse_float(t);
    ASSERT_TRUE(v.has_value()) << t;
    EXPECT_TRUE(same_bits(*v, by_from_chars(t))) << t;
  }
}
