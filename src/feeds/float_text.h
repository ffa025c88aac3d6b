#pragma once
// Decimal numbers that sources send as JSON strings are read by the shared reader
// (num::parse_float) with the standard floating-point reader's rules: an optional
// sign, digits with an optional fraction and exponent (".5" and "5." included), or
// the words inf, infinity and nan in any case ("-nan" keeps its sign); a magnitude
// beyond the largest double reads as infinity. No blanks, no hexadecimal, no NaN
// payload.
#include "util/numparse.h"

namespace vt::feeds {

inline constexpr num::FloatText kFloatText{.signed_nan = true};

}  // namespace vt::feeds
