#pragma once
// The project's two seeded generators. Each model module keeps its own instance.
#include <cstdint>

namespace vt::rng {

inline uint64_t splitmix64_next(uint64_t& s) {
  s += 0x9E3779B97F4A7C15ULL;
  uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// xoshiro256++ seeded through SplitMix64.
struct Xoshiro256pp {
  uint64_t s[4];
  explicit Xoshiro256pp(uint64_t seed) {
    uint64_t sm = seed;
    for (auto& w : s) w = splitmix64_next(sm);
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next_u64() {
    const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
  // Uniform in [0, 1): the top 53 bits.
  double next_f64() { return double(next_u64() >> 11) * 0x1.0p-53; }
};

// The 64-bit linear congruential generator: s = s*6364136223846793005 + 1442695040888963407.
struct Lcg64 {
  uint64_t state;
  explicit Lcg64(uint64_t seed) : state(seed) {}
  uint64_t next_u64() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
  }
  // u = (s >> 11) * 2^-53 of the advanced state.
  double next_f64() { return double(next_u64() >> 11) * 0x1.0p-53; }
};

}  // namespace vt::rng
