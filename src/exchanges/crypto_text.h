#pragma once
// Numbers that the crypto venues send as decimal text.
#include <optional>
#include <string_view>

namespace vt::crypto {

// The whole text as a decimal float: an optional sign, digits with an optional point
// and exponent, or "inf", "infinity" and "nan" in any letter case. No blanks, no
// hexadecimal. A magnitude past the largest double reads as infinity, one below the
// smallest as zero.
std::optional<double> parse_f64(std::string_view text);

}  // namespace vt::crypto
