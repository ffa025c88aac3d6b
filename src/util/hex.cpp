/*
 * Converts bytes to and from hexadecimal text, with hex_value deciding what counts as a digit.
 * Decoding checks the whole text before it writes a byte, so a fault never leaves a partial
 * result.
 */
#include "util/hex.h"

namespace vt {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_0x_hex(std::string_view text, std::size_t bytes) {
  // The size test comes first because substr(2) throws on text shorter than two characters. With
  // `bytes` 0, only a bare "0x" passes.
  if (text.size() != 2 + 2 * bytes || text.substr(0, 2) != "0x") return false;
  for (char c : text.substr(2))
    if (hex_value(static_cast<unsigned char>(c)) < 0) return false;
  return true;
}

std::string byte_as_char(unsigned char c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // The top two bits go in the lead byte and the low six in the next: 0xE9 becomes 0xC3 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text, std::vector<uint8_t>& out, HexFaultChar shown) {
  out.clear();
  if (text.size() % 2 != 0) return std::string("Odd number of digits");
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (hex_value(c) >= 0) continue;
    if (shown == HexFaultChar::Hidden) return "Invalid character at position " + std::to_string(i);
    std::string what;
    if (shown == HexFaultChar::CodePoint || (c >= 0x20 && c < 0x7f)) {
      what = byte_as_char(c);
    } else {
      static const char* digits = "0123456789abcdef";
      what = {'\\', 'x', digits[c >> 4], digits[c & 15]};
    }
    return "Invalid character '" + what + "' at position " + std::to_string(i);
  }
  out.reserve(text.size() / 2);
  // Every character passed the loop above, so hex_value cannot give -1 here, and the even length
  // keeps i + 1 in range. "4f" gives 4 << 4 | 15, which is 0x4f.
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(hex_value(static_cast<unsigned char>(text[i])) << 4 |
                                       hex_value(static_cast<unsigned char>(text[i + 1]))));
  return std::nullopt;
}

void append_hex_lower(std::string& out, std::span<const uint8_t> bytes) {
  static const char* kDigits = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + bytes.size() * 2);
  // Taken after the resize, which may move the buffer.
  char* p = out.data() + at;
  for (uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0xF];
  }
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

}  // namespace vt
