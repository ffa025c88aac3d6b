/*
 * Turns decimal text into a double under a strict grammar. The sign is taken off first, then the
 * special words are tried, then the shape of the number is checked by hand before std::from_chars
 * converts it. Only when the conversion reports a value out of range is the decimal exponent
 * worked out, to tell too large from too small; that helper relies on the shape check having
 * passed.
 */
#include "feeds/float_text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vt::feeds {

namespace {
// Only a is folded, and only in ASCII, so b must be given in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}
// The power of ten of the first significant digit of a well-formed decimal text.
long long decimal_exponent(std::string_view t) {
  long long exp = 0;
  size_t e = t.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view x = t.substr(e + 1);
    bool neg = !x.empty() && x[0] == '-';
    if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
    for (char c : x) {
      exp = exp * 10 + (c - '0');
      // Stops before a very long exponent can overflow the integer; by then its size is beyond
      // doubt.
      if (exp > 1000000000LL) break;
    }
    if (neg) exp = -exp;
    t = t.substr(0, e);
  }
  size_t point = t.find('.');
  std::string_view ip = t.substr(0, point);
  std::string_view fp = point == std::string_view::npos ? std::string_view() : t.substr(point + 1);
  size_t lead = ip.find_first_not_of('0');
  // "123.4e400" gives 400 + 3 - 0 - 1 = 402.
  if (lead != std::string_view::npos) return exp + (long long)(ip.size() - lead) - 1;
  size_t fz = fp.find_first_not_of('0');
  // Zero stays zero whatever its exponent, so a negative answer is returned.
  if (fz == std::string_view::npos) return -1;  // zero
  // "0.001e-400" has two zeros after the point and gives -400 - 2 - 1 = -403.
  return exp - (long long)fz - 1;
}

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double v;
  if (iequals(text, "inf") || iequals(text, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (iequals(text, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Digits, an optional point and fraction, an optional exponent: nothing else.
    size_t i = 0, digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point count together, so ".5" and "5." pass while "." and an
    // empty text do not.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
      size_t exp_digits = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // from_chars leaves v unset here and reports overflow and underflow alike, so the exponent's
    // sign decides: "1e400" becomes infinity, "1e-400" becomes 0.
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the range of a double: the reader rounds to infinity or to zero.
      v = decimal_exponent(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  // The sign goes on last, so it also reaches infinity, NaN and zero.
  return negative ? -v : v;
}

}  // namespace vt::feeds
