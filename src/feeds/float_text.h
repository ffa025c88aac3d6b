#pragma once
// Decimal numbers that sources send as JSON strings.
#include <optional>
#include <string_view>

namespace vt::feeds {

// The standard floating-point text reader: an optional sign, digits with an
// optional fraction and exponent (".5" and "5." included), or the words inf,
// infinity and nan in any case. No blanks, no hexadecimal, no NaN payload.
std::optional<double> parse_float_text(std::string_view text);

}  // namespace vt::feeds
