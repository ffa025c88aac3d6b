#pragma once
// Hexadecimal text to bytes, with the decoder's own descriptions of a fault, and bytes
// to lower-case hexadecimal text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// How a fault shows the character it stopped at.
enum class HexFaultChar {
  CodePoint,  // the byte as the character with that code point (UTF-8 from 0x80 on)
  Escaped,    // visible ASCII (0x20 to 0x7e) as itself, any other byte as "\xNN" (lower-case)
  Hidden,     // not at all: "Invalid character at position n" (the text is a secret)
};

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_value(unsigned char c);

// Decodes pairs of hexadecimal digits (either case), the first digit high. On a fault
// returns its description and leaves `out` empty: "Odd number of digits" (checked
// first), or "Invalid character 'c' at position n" for the first non-digit, counted
// from 0, the character shown as `shown` says ("Invalid character at position n"
// when hidden).
std::optional<std::string> hex_decode(std::string_view text, std::vector<uint8_t>& out,
                                      HexFaultChar shown = HexFaultChar::CodePoint);

// Whether `text` is "0x" followed by the digits of exactly `bytes` bytes (either case).
bool is_0x_hex(std::string_view text, std::size_t bytes);

// Lower-case hexadecimal digits of the bytes, no prefix.
std::string hex_lower(std::span<const uint8_t> bytes);
void append_hex_lower(std::string& out, std::span<const uint8_t> bytes);

// A byte as the character with that code point, UTF-8 encoded (one byte below 0x80).
std::string byte_as_char(unsigned char c);

}  // namespace vt
