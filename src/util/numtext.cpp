/*
 * Turns doubles into text with std::to_chars, which ignores the locale. Each style first passes
 * NaN and the infinities to one shared helper, so only finite values reach the digit code.
 */
#include "util/numtext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vt::num {

static bool special(double v, std::string& out) {
  if (std::isnan(v)) { out = "NaN"; return true; }
  if (std::isinf(v)) { out = v > 0 ? "inf" : "-inf"; return true; }
  return false;
}

std::string display(double v) {
  std::string s;
  if (special(v, s)) return s;
  // Small magnitudes run long in fixed form: -5e-324 takes 327 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string debug(double v) {
  std::string s;
  if (special(v, s)) return s;
  double a = std::fabs(v);
  char buf[400];
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string t(buf, r.ptr);
    auto e = t.find('e');
    std::string mant = t.substr(0, e);
    // Reading the exponent as an int drops its plus sign and zero padding: "1e+16" becomes "1e16",
    // "1e-05" becomes "1e-5".
    int ex = std::atoi(t.c_str() + e + 1);
    return mant + "e" + std::to_string(ex);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string t(buf, r.ptr);
  // Whole numbers come out without a point, so 3 becomes "3.0" and negative zero "-0.0".
  if (t.find('.') == std::string::npos) t += ".0";
  return t;
}

std::string fixed(double v, int decimals) {
  std::string s;
  if (special(v, s)) return s;
  if (decimals < 0) decimals = 0;
  // Up to 309 integer digits, a sign, the point and the decimals.
  s.resize(size_t(decimals) + 320);
  auto r = std::to_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed, decimals);
  s.resize(size_t(r.ptr - s.data()));
  return s;
}

}  // namespace vt::num
