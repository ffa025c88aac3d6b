#include "util/numparse.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "util/unicase.h"

namespace vt::num {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<double> parse_float(std::string_view s, FloatText how) {
  if (how.trim) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  }
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t begin = i;
  if (how.words && begin < s.size() && !is_digit(s[begin]) && s[begin] != '.') {  // a word, if anything
    std::string_view rest = s.substr(begin);
    if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity"))
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (ascii_iequals(rest, "nan"))
      return negative && how.signed_nan ? -std::numeric_limits<double>::quiet_NaN()
                                        : std::numeric_limits<double>::quiet_NaN();
  }

  // The grammar is checked here; from_chars then does the correctly rounded conversion.
  size_t int_digits = 0, frac_digits = 0;
  uint64_t digits = 0;  // all of them as one integer (meaningful up to 19 of them)
  while (i < s.size() && is_digit(s[i])) digits = digits * 10 + uint64_t(s[i++] - '0'), ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) digits = digits * 10 + uint64_t(s[i++] - '0'), ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == s.size() || !is_digit(s[i])) return std::nullopt;
    for (; i < s.size() && is_digit(s[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  if (int_digits + frac_digits <= 15 && mantissa_end == s.size()) {
    // At most 15 digits and no exponent (most prices and sizes): the digits and the
    // power of ten are both exact doubles, so one division rounds correctly, to the
    // value from_chars gives.
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const double value = double(digits) / kPow10[frac_digits];
    return negative ? -value : value;
  }

  double value = 0.0;
  auto res = std::from_chars(s.data() + begin, s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow or underflow, told apart by the decimal position of the first
    // non-zero digit of the mantissa.
    int64_t pos = static_cast<int64_t>(int_digits) - 1;
    bool overflow = false;
    for (size_t k = begin; k < mantissa_end; ++k) {
      if (s[k] == '.') continue;
      if (s[k] != '0') {
        overflow = pos + exponent > 0;
        break;
      }
      --pos;
    }
    if (overflow && !how.overflow_to_infinity) return std::nullopt;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  size_t digits_at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (digits_at == s.size()) return std::nullopt;
  for (size_t i = digits_at; i < s.size(); ++i)
    if (!is_digit(s[i])) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;  // out of range
  return v;
}

}  // namespace vt::num
