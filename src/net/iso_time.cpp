#include "net/iso_time.h"

#include "util/float_int.h"
#include "util/numparse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vt {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
  return num::parse_i64(*p);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Leap years in 1..y for y >= 0.
__int128 leaps_through(__int128 y) { return y / 4 - y / 100 + y / 400; }

}  // namespace

std::optional<double> parse_iso_timestamp(std::string_view text) {
  if (auto seconds = num::parse_float(text, num::kPlainDecimal)) return seconds;

  std::string_view t = text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  // A trailing numeric offset ("+02:00") is applied: the local time it qualifies is that
  // much ahead of (or behind) UTC. An offset whose digits do not read is no time at all.
  int64_t offset_seconds = 0;
  if (!t.empty() && t.back() == 'Z') {
    t.remove_suffix(1);
  } else if (t.size() > 6 && (t[t.size() - 6] == '+' || t[t.size() - 6] == '-') && t[t.size() - 3] == ':') {
    std::string_view zone = t.substr(t.size() - 6);
    if (!is_digit(zone[1]) || !is_digit(zone[2]) || !is_digit(zone[4]) || !is_digit(zone[5])) return std::nullopt;
    int64_t hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    int64_t minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset_seconds = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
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
    fraction = num::parse_float(frac_text, num::kPlainDecimal).value_or(0.0);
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

  __int128 total = days * 86400 + static_cast<__int128>(hour) * 3600 + static_cast<__int128>(minute) * 60 + second -
                  offset_seconds;
  return static_cast<double>(total) + fraction;
}

bool names_whole_second(std::string_view text) { return text.find('.') == std::string_view::npos; }

namespace {

// "YYYY-MM-DDTHH:MM:SS" of whole seconds since the Unix epoch, in UTC.
std::string civil_text(int64_t s) {
  int64_t days = s / 86400, secs = s % 86400;
  if (secs < 0) secs += 86400, --days;
  // Days since 1970-01-01 to a Gregorian date (era arithmetic on 400-year cycles).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, secs / 3600, secs % 3600 / 60,
                     secs % 60);
}

}  // namespace

std::string format_iso_timestamp(double t) {
  const std::optional<int64_t> whole = num::to_integer<int64_t>(std::floor(t));
  if (!whole) return "1970-01-01T00:00:00Z";
  const int64_t s = *whole;
  double fraction = t - static_cast<double>(s);
  std::string out = civil_text(s);
  if (fraction > 0) {
    // To the nearest microsecond first, so that a time read from millisecond text keeps
    // its digits (".123" is stored as .12299990654), then down to the millisecond.
    int64_t micros = static_cast<int64_t>(std::llround(fraction * 1e6));
    int64_t ms = std::min<int64_t>(micros / 1000, 999);
    out += fmt::format(".{:03}", ms);
  }
  out += 'Z';
  return out;
}

std::optional<std::string> format_iso_instant(double t) {
  // Microseconds since the epoch, to the nearest: a time read from text of milliseconds or
  // microseconds gets its own digits back (".123" is held as .12299990654...).
  if (!std::isfinite(t) || std::fabs(t) >= 9.0e9) return std::nullopt;
  const int64_t micros = std::llround(t * 1e6);
  int64_t s = micros / 1'000'000, us = micros % 1'000'000;
  if (us < 0) us += 1'000'000, --s;
  std::string out = civil_text(s);
  if (us % 1000 == 0) out += fmt::format(".{:03}Z", us / 1000);
  else out += fmt::format(".{:06}Z", us);
  return out;
}

}  // namespace vt
