#pragma once
// Hexadecimal text to bytes, with the decoder's own descriptions of a fault.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Decodes pairs of hexadecimal digits (either case), the first digit high. On a fault
// returns its description and leaves `out` empty: "Odd number of digits" (checked
// first), or "Invalid character 'c' at position n" for the first non-digit, counted
// from 0 (a byte of 0x80 or above shown as the character with that code point).
std::optional<std::string> hex_decode(std::string_view text, std::vector<uint8_t>& out);

// A byte as the character with that code point, UTF-8 encoded (one byte below 0x80).
std::string byte_as_char(unsigned char c);

}  // namespace vt
