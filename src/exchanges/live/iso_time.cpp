#include "exchanges/live/iso_time.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace vt {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal floating-point number, the whole text: an optional sign, digits with an
// optional point (at least one digit in all), an optional exponent. No white space,
// no hexadecimal, no "inf" or "nan".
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
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = i;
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

  std::string_view body = s.substr(mantissa_begin);
  double value = 0.0;
  auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Decimal position of the leading non-zero digit decides overflow or underflow.
    std::string_view mant = s.substr(mantissa_begin, mantissa_end - mantissa_begin);
    int64_t lead = 0;  // power of ten of the first non-zero digit
    bool found = false;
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
  return negative ? -value : value;
}

// A signed 64-bit decimal integer: an optional sign, then one or more digits only.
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

// The i-th piece of `s` split at `sep`, if there is one.
std::optional<std::string_view> piece(std::string_view s, char sep, int index) {
  size_t start = 0;
  for (int k = 0; k < index; ++k) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) return std::nullopt;
    start = p + 1;
  }
  size_t end = s.find(sep, start);
  return s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::optional<int64_t> field(std::string_view s, char sep, int index) {
  auto p = piece(s, sep, index);
  if (!p) return std::nullopt;
  return parse_i64(*p);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Leap years in 1..y for y >= 0.
__int128 leaps_through(__int128 y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

std::optional<double> parse_iso_timestamp(std::string_view text) {
  if (auto seconds = parse_decimal(text)) return seconds;

  std::string_view t = text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (!t.empty() && t.back() == 'Z') {
    t.remove_suffix(1);
  } else if (t.size() > 6 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':') {
    t.remove_suffix(6);
  }

  size_t tpos = t.find('T');
  if (tpos == std::string_view::npos) return std::nullopt;
  std::string_view date = t.substr(0, tpos);
  std::string_view time = t.substr(tpos + 1);

  auto year = field(date, '-', 0);
  auto month = field(date, '-', 1);
  auto day = field(date, '-', 2);
  if (!year || !month || !day) return std::nullopt;

  double fraction = 0.0;
  std::string_view clock = time;
  size_t dot = time.find('.');
  if (dot != std::string_view::npos) {
    std::string frac_text = "0.";
    frac_text.append(time.substr(dot + 1));
    fraction = parse_decimal(frac_text).value_or(0.0);
    clock = time.substr(0, dot);
  }
  int64_t hour = field(clock, ':', 0).value_or(0);
  int64_t minute = field(clock, ':', 1).value_or(0);
  int64_t second = field(clock, ':', 2).value_or(0);

  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;

  // Whole years from 1970 to the year before, counted in closed form (a year of 1970 or
  // earlier adds nothing); 128-bit arithmetic keeps any 64-bit year exact.
  __int128 days = 0;
  if (*year > 1970) {
    __int128 y = *year;
    days = 365 * (y - 1970) + leaps_through(y - 1) - leaps_through(1969);
  }
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m < *month; ++m) days += (m == 2 && is_leap(*year)) ? 29 : kMonthDays[m - 1];
  days += *day - 1;

  __int128 total = days * 86400 + static_cast<__int128>(hour) * 3600 + static_cast<__int128>(minute) * 60 + second;
  return static_cast<double>(total) + fraction;
}

}  // namespace vt
