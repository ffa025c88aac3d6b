#pragma once
// Reading numbers that venues send as text. One reader for decimal floats, whose
// variants (the venues differ in what they accept) are options, and one for integers.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vt::num {

// What parse_float accepts besides a plain decimal number.
struct FloatText {
  // The words "inf", "infinity" and "nan" in any letter case, after the optional sign.
  bool words = true;
  // A magnitude beyond the largest double reads as infinity; when false it does not read.
  bool overflow_to_infinity = true;
  // "-nan" reads as a NaN with its sign bit set; when false the sign of a NaN is dropped.
  bool signed_nan = false;
  // White space (space, tab, newline, carriage return, vertical tab, form feed) around
  // the number is removed first; when false a blank anywhere refuses the text.
  bool trim = false;
};

// Digits, point and exponent only: no words, and a magnitude beyond the largest double
// does not read.
inline constexpr FloatText kPlainDecimal{.words = false, .overflow_to_infinity = false};

// A decimal floating-point text, the whole of it, to the nearest double: an optional
// sign, then digits with an optional decimal point (at least one digit) and an
// optional exponent (at least one digit), or one of the words when `how` takes them.
// Empty text, blanks (unless trimmed), a second sign, hexadecimal and NaN payloads
// ("nan(1)") do not read. A magnitude below the smallest double reads as zero of the
// text's sign; one beyond the largest as `how` says.
std::optional<double> parse_float(std::string_view text, FloatText how = {});

// An optional "+" or "-", then one or more ASCII digits only, within the signed 64-bit
// range; nothing else reads.
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace vt::num
