/*
 * Checks the whole text against a strict grammar by hand, then leaves the conversion to
 * std::from_chars, which by itself would stop at the first character it can't use and would accept
 * words such as "inf". The word-accepting parser tries the strict one first, and the integer
 * parser follows the same check-then-convert pattern. Bad input comes back as an empty optional.
 */
#include "exchanges/live/decimal.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace vt {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII letters of `a` are folded, whatever the locale; `lower` must already be lower-case.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t mantissa_begin = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // "5." and ".5" pass; a lone "." or sign, or the empty text, stops here.
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = i;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == s.size() || !is_digit(s[i])) return std::nullopt;
    // Stops accumulating once the exponent has ten digits, so it stays below 10^10 and can't
    // overflow however long the text; the remaining digits are still consumed and checked.
    for (; i < s.size() && is_digit(s[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars takes no leading "+", so the sign is left out here and applied at the end.
  std::string_view body = s.substr(mantissa_begin);
  double value = 0.0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Decimal position of the leading non-zero digit decides overflow or underflow.
    std::string_view mant = s.substr(mantissa_begin, mantissa_end - mantissa_begin);
    int64_t lead = 0;  // power of ten of the first non-zero digit
    bool found = false;
    // from_chars reports too large and too small with the same error, so the magnitude is worked
    // out here. "12e400" has its leading digit at 1, and 1 + 400 > 0 gives nothing; "0.001e-400"
    // has it at -3, and -403 gives zero.
    int64_t pos = static_cast<int64_t>(int_digits) - 1;
    for (char c : mant) {
      if (c == '.') continue;
      if (c != '0') { lead = pos; found = true; break; }
      --pos;
    }
    if (found && lead + exponent > 0) return std::nullopt;  // beyond the largest double
    value = 0.0;                                             // below the smallest double
  } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  // The sign survives a zero: "-0" and "-1e-400" both give -0.0.
  return negative ? -value : value;
}

std::optional<double> parse_decimal_or_word(std::string_view s) {
  if (auto v = parse_decimal(s)) return v;
  bool negative = false;
  std::string_view w = s;
  if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
    negative = w[0] == '-';
    w.remove_prefix(1);
  }
  if (equals_ignore_case(w, "inf") || equals_ignore_case(w, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ignore_case(w, "nan"))
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  size_t digits_at = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Ends the empty text and a lone sign, so s[0] exists below.
  if (digits_at == s.size()) return std::nullopt;
  for (size_t i = digits_at; i < s.size(); ++i)
    if (!is_digit(s[i])) return std::nullopt;
  // from_chars reads "-" itself but refuses "+".
  if (s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;  // out of range
  return v;
}

}  // namespace vt
