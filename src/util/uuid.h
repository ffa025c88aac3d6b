#pragma once
#include <array>
#include <cstdint>
#include <string>
namespace vt {
// A random (version 4) UUID in its canonical lower-case text form, from the OS CSPRNG.
std::string uuid_v4();
// The sixteen bytes of such a UUID (version and variant bits set), in text order.
std::array<uint8_t, 16> uuid_v4_bytes();
// The canonical lower-case text of sixteen UUID bytes (8-4-4-4-12 hexadecimal digits).
std::string uuid_text(const std::array<uint8_t, 16>& bytes);
}
