#pragma once
// Numbers that venues send as text: decimal floats and signed 64-bit integers, read
// whole (no blanks, no hexadecimal, nothing left over).
#include <cstdint>
#include <optional>
#include <string_view>

namespace vt {

// An optional sign, digits with an optional point (at least one digit in all), an
// optional exponent. A value below the smallest double reads as zero; one beyond the
// largest double reads as nothing. No "inf" or "nan".
std::optional<double> parse_decimal(std::string_view text);

// parse_decimal, or one of the words "inf", "infinity" and "nan" in any letter case
// with an optional sign.
std::optional<double> parse_decimal_or_word(std::string_view text);

// An optional "+" or "-", then one or more digits only, within the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace vt
