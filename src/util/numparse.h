#pragma once
// Reading numbers that venues send as decimal text.
#include <optional>
#include <string_view>

namespace vt::num {

// A decimal floating-point text, the whole of it, to the nearest double: an optional
// sign, then digits with an optional decimal point (at least one digit) and an
// optional exponent, or one of the words "inf", "infinity" and "nan" in any letter
// case. Empty text, white space and hexadecimal notation do not read. A magnitude
// beyond the largest double reads as infinity, one below the smallest as zero.
std::optional<double> parse_float(std::string_view text);

}  // namespace vt::num
