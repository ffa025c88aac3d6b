#pragma once
// Packs of doubles in GCC's vector extension. Arithmetic on a pack is IEEE arithmetic
// lane by lane, with no reassociation and (the project compiles with
// -ffp-contract=off) no fused multiply-add, so a loop that keeps one result per lane
// gives each lane exactly what the scalar loop gives: code can run many independent
// sums side by side without changing a bit of any of them.
//
// A kernel is written once as a template on the pack type and built twice: with
// four-lane packs for processors with AVX2 and with two-lane packs (SSE2, the x86-64
// baseline) otherwise; VT_SIMD_DISPATCH picks one when called. Packs wider than the
// registers of the instruction set they are built for would be split badly by the
// compiler, hence one pack type per build. Results do not depend on the build: lanes
// are independent, and a kernel that adds lanes together does so in an order fixed
// independently of the pack width.
#include <cstddef>
#include <cstring>

namespace vt::simd {

typedef double f64x4 __attribute__((vector_size(32)));
typedef double f64x2 __attribute__((vector_size(16)));

template <class V>
constexpr size_t kLanes = sizeof(V) / sizeof(double);

// (by reference: a pack returned by value is passed differently by the two builds)
template <class V>
[[gnu::always_inline]] inline void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}
template <class V>
[[gnu::always_inline]] inline void splat(V& v, double c) {
  for (size_t i = 0; i < kLanes<V>; ++i) v[i] = c;
}
// acc = acc + w * x[0 .. lanes)
template <class V>
[[gnu::always_inline]] inline void add_product(V& acc, const V& w, const double* x) {
  V v;
  load(v, x);
  acc = acc + w * v;
}

// start + the lanes of acc[0 .. P), added one after another in element order (pack 0's
// lanes first): the order of a sum kept in P L lanes does not depend on L.
template <class V, size_t P>
[[gnu::always_inline]] inline double sum_lanes(const V (&acc)[P], double start = 0.0) {
  double s = start;
  for (size_t q = 0; q < P; ++q)
    for (size_t l = 0; l < kLanes<V>; ++l) s += acc[q][l];
  return s;
}

// out[0 .. 8 L) = the sum from 0.0 over k = 0 .. count-1, in that order, of
// c[k] * (src + k * stride)[0 .. 8 L), for packs of L lanes: 8 L sequential sums side
// by side, held in registers while the terms stream past.
template <class V>
[[gnu::always_inline]] inline void weighted_sum_block(const double* c, size_t count, const double* src,
                                                      ptrdiff_t stride, double* out) {
  constexpr size_t L = kLanes<V>;
  V a0 = {}, a1 = {}, a2 = {}, a3 = {}, a4 = {}, a5 = {}, a6 = {}, a7 = {};
  for (size_t k = 0; k < count; ++k) {
    const double* p = src + ptrdiff_t(k) * stride;
    V ck;
    splat(ck, c[k]);
    add_product(a0, ck, p);
    add_product(a1, ck, p + L);
    add_product(a2, ck, p + 2 * L);
    add_product(a3, ck, p + 3 * L);
    add_product(a4, ck, p + 4 * L);
    add_product(a5, ck, p + 5 * L);
    add_product(a6, ck, p + 6 * L);
    add_product(a7, ck, p + 7 * L);
  }
  store(out, a0);
  store(out + L, a1);
  store(out + 2 * L, a2);
  store(out + 3 * L, a3);
  store(out + 4 * L, a4);
  store(out + 5 * L, a5);
  store(out + 6 * L, a6);
  store(out + 7 * L, a7);
}

// Set by tests to run the baseline build on a processor that has AVX2 as well (one
// flag for the process, in simd.cpp).
bool baseline_forced();
void set_baseline_forced(bool on);

#if defined(__x86_64__) || defined(__i386__)
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && !baseline_forced();
}
#endif

}  // namespace vt::simd

// Defines `void name params` running `name##_impl<pack>(args)`, a template declared
// [[gnu::always_inline]], built for AVX2 and for the baseline (elsewhere than on x86,
// with two-lane packs only).
#if defined(__x86_64__) || defined(__i386__)
#define VT_SIMD_DISPATCH(name, params, args)                                               \
  [[gnu::target("avx2")]] void name##_avx2 params { name##_impl<::vt::simd::f64x4> args; } \
  void name##_base params { name##_impl<::vt::simd::f64x2> args; }                        \
  void name params {                                                                       \
    if (::vt::simd::has_avx2()) name##_avx2 args;                                          \
    else name##_base args;                                                                 \
  }
#else
#define VT_SIMD_DISPATCH(name, params, args) \
  void name params { name##_impl<::vt::simd::f64x2> args; }
#endif
