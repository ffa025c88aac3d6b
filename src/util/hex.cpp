#include "util/hex.h"

namespace vt {

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string byte_as_char(unsigned char c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2 != 0) return std::string("Odd number of digits");
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_value(static_cast<unsigned char>(text[i])) < 0)
      return "Invalid character '" + byte_as_char(static_cast<unsigned char>(text[i])) + "' at position " +
             std::to_string(i);
  }
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(hex_value(static_cast<unsigned char>(text[i])) << 4 |
                                       hex_value(static_cast<unsigned char>(text[i + 1]))));
  return std::nullopt;
}

}  // namespace vt
