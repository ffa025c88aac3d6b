#pragma once
// Full Unicode case mapping of UTF-8 text (the special cases included: "ß"
// upper-cases to "SS", a final capital sigma lower-cases to "ς"), independent of
// any language. Invalid UTF-8 sequences come out as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

std::string unicode_lower(std::string_view text);
// The ASCII letters A to Z lower-cased; every other byte as it is.
std::string ascii_lower(std::string_view text);
// The ASCII letters a to z upper-cased; every other byte as it is.
std::string ascii_upper(std::string_view text);
// `a` equals `lower` (lower-case ASCII) in any letter case of A to Z.
bool ascii_iequals(std::string_view a, std::string_view lower);
std::string unicode_upper(std::string_view text);
// The longest prefix of `text` of at most `max_bytes` bytes that ends on a UTF-8
// character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace vt
