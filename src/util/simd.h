#pragma once
// Eight doubles as one value of GCC's vector extension. Arithmetic on it is IEEE
// arithmetic lane by lane, with no reassociation and (the project compiles with
// -ffp-contract=off) no fused multiply-add, so a loop that keeps one result per lane
// gives each lane exactly what the scalar loop gives: code can run many independent
// sums side by side without changing a bit of any of them.
//
// A function using it is marked VT_SIMD_CLONES: GCC builds it for AVX-512, AVX2 and the
// baseline instruction set and picks the build the processor supports when the module
// loads. The helpers pass vectors by reference, because a vector returned by value
// would be passed differently by the different builds.
#include <cstring>

namespace vt::simd {

typedef double f64x8 __attribute__((vector_size(64)));

#define VT_SIMD_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

inline void load(f64x8& v, const double* p) { std::memcpy(&v, p, sizeof v); }
inline void store(double* p, const f64x8& v) { std::memcpy(p, &v, sizeof v); }
inline void splat(f64x8& v, double c) { v = f64x8{c, c, c, c, c, c, c, c}; }
// acc = acc + w * x[0..8)
inline void add_product(f64x8& acc, const f64x8& w, const double* x) {
  f64x8 v;
  load(v, x);
  acc = acc + w * v;
}

}  // namespace vt::simd
