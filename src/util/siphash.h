#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vt {
// SipHash-1-3 with both keys zero (the fingerprint hash of the books).
uint64_t siphash13_zero(const void* data, std::size_t len);
inline uint64_t siphash13_zero(std::string_view s) { return siphash13_zero(s.data(), s.size()); }
}  // namespace vt
