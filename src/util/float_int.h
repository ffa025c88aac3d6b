#pragma once
// Floating-point numbers into integer types. A cast of a double that does not fit the
// integer type (NaN, an infinity, 1e30 into 64 bits) is undefined behaviour: on x86 it
// quietly gives 0 or the type's lowest value. Venues send any number, so every
// conversion of one into an integer goes through these, which are defined for every
// input.
#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace vt::num {

// `x` rounded toward zero, when that is a value of Int; nothing for NaN, an infinity or
// a number outside Int's range.
template <std::integral Int>
std::optional<Int> to_integer(double x) {
  // Int's lowest value (0 or -2^n) and one past its highest (2^n), both exact doubles.
  constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double past_highest = static_cast<double>(std::numeric_limits<Int>::max() / 2 + 1) * 2.0;
  const double whole = std::trunc(x);
  if (!(whole >= lowest && whole < past_highest)) return std::nullopt;
  return static_cast<Int>(whole);
}

// `x` rounded toward zero and held within Int's range: a number beyond it (an infinity
// too) gives the nearer bound, NaN gives `if_nan`.
template <std::integral Int>
Int clamp_to_integer(double x, Int if_nan = 0) {
  if (std::isnan(x)) return if_nan;
  if (const std::optional<Int> v = to_integer<Int>(x)) return *v;
  return x < 0.0 ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
}

}  // namespace vt::num
