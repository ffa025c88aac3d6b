/*
 * Does exact arithmetic on non-negative decimals held as a 128-bit integer and a power of ten.
 * Text or a double is read into that form. Rounding to a step strips trailing zeros, brings value
 * and step to the smaller of their exponents and then finds the multiple by integer division. A
 * rounded result that would not fit 128 bits comes back as nothing instead of wrapping. Writing
 * works on the digit string, so no binary rounding enters before to_double.
 */
#include "util/decimal.h"

#include <charconv>
#include <limits>
#include <string>
#include <system_error>

namespace vt::num {

namespace {

using U128 = unsigned __int128;

constexpr int kMaxDigits = 38;  // 10^38 < 2^128

// a x 10^k, or nothing past 2^128 - 1.
std::optional<U128> scaled(U128 a, int k) {
  if (a == 0) return U128(0);
  // pow10(39) would itself wrap, so such a k has to be refused before the checked multiplication.
  if (k > kMaxDigits) return std::nullopt;
  U128 r;
  if (__builtin_mul_overflow(a, pow10(k), &r)) return std::nullopt;
  return r;
}

Decimal normalized(Decimal d) {
  // Zero would keep the loop below running forever; the default result also resets its exponent to
  // 0.
  if (d.digits == 0) return {};
  while (d.digits % 10 == 0) {
    d.digits /= 10;
    ++d.exponent;
  }
  return d;
}

int digit_count(U128 v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

std::string digits_text(U128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), char('0' + int(v % 10)));
    v /= 10;
  }
  return out;
}

// value and step as whole numbers of a common unit 10^e: value = a x 10^e and step =
// s x 10^e; `s` is nothing when it lies beyond 2^128 (then above any such `a`).
struct Aligned {
  U128 a = 0;
  std::optional<U128> s;
  int e = 0;
};

std::optional<Aligned> align(const Decimal& value, const Decimal& step) {
  Aligned out;
  // The smaller exponent keeps both numbers whole: 1.25 and step 0.5 meet at e = -2 as a = 125 and
  // s = 50.
  out.e = value.exponent < step.exponent ? value.exponent : step.exponent;
  std::optional<U128> a = scaled(value.digits, value.exponent - out.e);
  if (!a) return std::nullopt;
  out.a = *a;
  out.s = scaled(step.digits, step.exponent - out.e);
  return out;
}

}  // namespace

U128 pow10(int k) {
  U128 p = 1;
  for (int i = 0; i < k; ++i) p *= 10;
  return p;
}

Decimal shortest_decimal(double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  int fraction_digits = 0;
  bool after_point = false;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    d.digits = d.digits * 10 + U128(*p - '0');
    if (after_point) ++fraction_digits;
  }
  int exp10 = 0;
  if (p < r.ptr) {
    const char* e = p + 1;
    if (e < r.ptr && *e == '+') ++e;  // from_chars takes a minus sign only
    std::from_chars(e, r.ptr, exp10);
  }
  // 123.45 arrives as 1.2345e+02: digits 12345 with four of them after the point, so the exponent
  // is 2 - 4 = -2.
  d.exponent = exp10 - fraction_digits;
  return d;
}

std::optional<Decimal> parse_decimal(std::string_view text) {
  const size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  Decimal d;
  int significant = 0;
  for (std::string_view part : {whole, fraction}) {
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      // Leading zeros do not use up the 38 digits, yet those of the fraction still count in its
      // length: "0.001" gives digits 1 and exponent -3.
      if (d.digits == 0 && c == '0') continue;
      if (++significant > kMaxDigits) return std::nullopt;
      d.digits = d.digits * 10 + U128(c - '0');
    }
  }
  d.exponent = -int(fraction.size());
  return normalized(d);
}

int compare(const Decimal& x, const Decimal& y) {
  const Decimal a = normalized(x), b = normalized(y);
  // Zero needs its own case: digit_count gives it one digit, which would rank it above 0.01 below.
  if (a.digits == 0 || b.digits == 0) return (a.digits != 0) - (b.digits != 0);
  // Digits plus exponent place the leading digit, which settles most unequal pairs without
  // scaling: 250 is 25 x 10^1, so 3, while 99.9 gives 3 - 1 = 2.
  const int ma = digit_count(a.digits) + a.exponent, mb = digit_count(b.digits) + b.exponent;
  if (ma != mb) return ma < mb ? -1 : 1;
  // Equal magnitudes: the one with more digits scaled to the other's unit.
  if (a.exponent >= b.exponent) {
    std::optional<U128> as = scaled(a.digits, a.exponent - b.exponent);
    // Past 2^128 the scaled a exceeds b.digits, which fits.
    if (!as) return 1;
    return *as < b.digits ? -1 : *as > b.digits;
  }
  std::optional<U128> bs = scaled(b.digits, b.exponent - a.exponent);
  if (!bs) return -1;
  return a.digits < *bs ? -1 : a.digits > *bs;
}

std::optional<Decimal> floor_to(const Decimal& value, const Decimal& step) {
  std::optional<Aligned> x = align(normalized(value), normalized(step));
  if (!x) return std::nullopt;
  if (!x->s) return Decimal{};  // a step larger than the value
  // Division truncates, so 125 / 50 * 50 = 100 and 1.25 floors to 1; the product cannot exceed a,
  // so it needs no overflow check.
  return normalized(Decimal{x->a / *x->s * *x->s, x->e});
}

std::optional<Decimal> ceil_to(const Decimal& value, const Decimal& step) {
  std::optional<Aligned> x = align(normalized(value), normalized(step));
  if (!x) return std::nullopt;
  if (!x->s) return x->a == 0 ? Decimal{} : normalized(step);  // one step covers the value
  const U128 s = *x->s;
  const U128 k = x->a / s + (x->a % s != 0);
  U128 r;
  // Rounding up can pass 2^128 even though a and s both fit.
  if (__builtin_mul_overflow(k, s, &r)) return std::nullopt;
  return normalized(Decimal{r, x->e});
}

namespace {

// Float noise: a gap to a multiple at most 10^-kNoiseDigits of the value.
constexpr int kNoiseDigits = 12;

// Whether `gap` units lie within the noise of a value of `a` units.
bool within_noise(U128 gap, U128 a) {
  U128 scaled_gap;
  // Compares gap x 10^12 with a in integers; a product that overflows is above any a, so it is not
  // noise.
  return !__builtin_mul_overflow(gap, pow10(kNoiseDigits), &scaled_gap) && scaled_gap <= a;
}

}  // namespace

std::optional<Decimal> floor_to_tolerant(const Decimal& value, const Decimal& step) {
  std::optional<Aligned> x = align(normalized(value), normalized(step));
  if (!x) return std::nullopt;
  if (!x->s) return Decimal{};  // a step larger than the value, far beyond its noise
  const U128 s = *x->s;
  U128 k = x->a / s;
  const U128 rest = x->a % s;
  // For 0.29999999999999993 in steps of 0.00000001, s is 10^9 and the gap s - rest is 7; 7 x 10^12
  // is below a, so k goes from 29999999 to 30000000.
  if (rest != 0 && within_noise(s - rest, x->a)) ++k;
  U128 r;
  if (__builtin_mul_overflow(k, s, &r)) return std::nullopt;
  return normalized(Decimal{r, x->e});
}

std::optional<Decimal> ceil_to_tolerant(const Decimal& value, const Decimal& step) {
  std::optional<Aligned> x = align(normalized(value), normalized(step));
  if (!x) return std::nullopt;
  if (!x->s) return x->a == 0 ? Decimal{} : normalized(step);  // one step covers the value
  const U128 s = *x->s;
  const U128 rest = x->a % s;
  // A positive value below one step still rounds up to it: there rest equals a, which is never
  // within its own noise.
  const U128 k = x->a / s + (rest != 0 && !within_noise(rest, x->a));
  U128 r;
  if (__builtin_mul_overflow(k, s, &r)) return std::nullopt;
  return normalized(Decimal{r, x->e});
}

int decimals_of(const Decimal& d) {
  const Decimal n = normalized(d);
  return n.exponent < 0 ? -n.exponent : 0;
}

std::string fixed_text(const Decimal& d, int decimals) {
  std::string units = digits_text(d.digits);  // d in units of 10^-decimals, as text
  const int shift = d.exponent + decimals;
  if (d.digits == 0) {
    units = "0";
  } else if (shift >= 0) {
    units.append(size_t(shift), '0');
  } else if (size_t(-shift) >= units.size()) {
    // All digits lie beyond the decimals kept: 1 x 10^-8 at 2 has shift -6 and ends as "0.00".
    units = "0";
  } else {
    units.resize(units.size() - size_t(-shift));
  }
  if (decimals <= 0) return units;
  // Pads so that a digit stands before the point: "5" at 3 decimals becomes "0005", then "0.005".
  if (units.size() <= size_t(decimals)) units.insert(0, size_t(decimals) + 1 - units.size(), '0');
  units.insert(units.size() - size_t(decimals), 1, '.');
  return units;
}

std::string decimal_text(const Decimal& d) { return fixed_text(d, decimals_of(d)); }

double to_double(const Decimal& d) {
  const std::string text = digits_text(d.digits) + "e" + std::to_string(d.exponent);
  double v = 0.0;
  const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars leaves v unchanged here, so the exponent tells the two cases apart: digits stay
  // below 2^128, so only a positive exponent can pass the largest double.
  if (read.ec == std::errc::result_out_of_range) return d.exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return v;
}

}  // namespace vt::num
