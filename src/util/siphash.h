#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vt {
// SipHash-1-3 with both keys zero (the fingerprint hash of the books).
uint64_t siphash13_zero(const void* data, std::size_t len);
inline uint64_t siphash13_zero(std::string_view s) { return siphash13_zero(s.data(), s.size()); }

// SipHash-1-3 under a key drawn once per process from the OS CSPRNG: a hash of text
// from peers for hash tables, which a peer cannot steer into collisions as it never
// learns the key. Its values differ from process to process; never store or send them.
uint64_t siphash13_process_keyed(const void* data, std::size_t len);
inline uint64_t siphash13_process_keyed(std::string_view s) { return siphash13_process_keyed(s.data(), s.size()); }

// The hash of hash tables keyed by text that peers choose (siphash13_process_keyed):
// std::hash is keyless, and names made to collide under it would turn each insert
// into a walk of all the others.
struct PeerTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(siphash13_process_keyed(s)); }
};
}  // namespace vt
