#include "util/cross_products.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "util/interrupt.h"
#include "util/simd.h"

namespace vt::cross {
namespace {

typedef double f64x8 __attribute__((vector_size(64)));

// Steps of t per pass: a block of RA packed series (8 x 256 doubles, 16 KB) stays in
// the first-level cache while the panels it meets stream through.
constexpr size_t kSteps = 256;

// A tile of RA x (RB packs) sums. The packed a-block holds RA values per step
// (ap[t * RA + i]), a packed panel RB * lanes values per step (bp[t * P + j]); the
// tile's running sums are read from acc and written back, so splitting t into passes
// keeps each sum's order.
template <class V, size_t RA, size_t RB>
[[gnu::always_inline]] inline void tile(const double* ap, const double* bp, size_t steps, double* acc) {
  constexpr size_t L = simd::kLanes<V>;
  constexpr size_t P = RB * L;
  V r[RA][RB];
#pragma GCC unroll 8
  for (size_t i = 0; i < RA; ++i)
#pragma GCC unroll 4
    for (size_t k = 0; k < RB; ++k) simd::load(r[i][k], acc + i * P + k * L);
  for (size_t t = 0; t < steps; ++t) {
    V bv[RB];
#pragma GCC unroll 4
    for (size_t k = 0; k < RB; ++k) simd::load(bv[k], bp + t * P + k * L);
#pragma GCC unroll 8
    for (size_t i = 0; i < RA; ++i) {
      V s;
      simd::splat(s, ap[t * RA + i]);
#pragma GCC unroll 4
      for (size_t k = 0; k < RB; ++k) r[i][k] = r[i][k] + s * bv[k];
    }
  }
#pragma GCC unroll 8
  for (size_t i = 0; i < RA; ++i)
#pragma GCC unroll 4
    for (size_t k = 0; k < RB; ++k) simd::store(acc + i * P + k * L, r[i][k]);
}

// One a-block against the first `panels` panels (panel p at bp + p * pstride), over
// `steps` steps.
template <class V, size_t RA, size_t RB>
[[gnu::always_inline]] inline void block_impl(const double* ap, const double* bp, size_t pstride, size_t panels,
                                              size_t steps, double* acc) {
  constexpr size_t P = RB * simd::kLanes<V>;
  for (size_t p = 0; p < panels; ++p) tile<V, RA, RB>(ap, bp + p * pstride, steps, acc + p * RA * P);
}

// Tile shapes per pack width: RA x RB packs of sums plus RB packs of b and one of a
// fill the registers (16 for SSE2 and AVX2, 32 for AVX-512).
template <class V>
struct Shape;
template <>
struct Shape<simd::f64x2> {
  static constexpr size_t RA = 4, RB = 3;
};
template <>
struct Shape<simd::f64x4> {
  static constexpr size_t RA = 4, RB = 3;
};
template <>
struct Shape<f64x8> {
  static constexpr size_t RA = 8, RB = 3;
};

static_assert(Shape<f64x8>::RB * simd::kLanes<f64x8> <= 32 && Shape<f64x8>::RA <= 32, "pack() takes 32 series");

#define VT_CROSS_BLOCK(name, V, attr)                                                                     \
  attr void name(const double* ap, const double* bp, size_t pstride, size_t panels, size_t steps,         \
                 double* acc) {                                                                           \
    block_impl<V, Shape<V>::RA, Shape<V>::RB>(ap, bp, pstride, panels, steps, acc);                       \
  }
#if defined(__x86_64__) || defined(__i386__)
VT_CROSS_BLOCK(block_avx512, f64x8, [[gnu::target("avx512f")]])
VT_CROSS_BLOCK(block_avx2, simd::f64x4, [[gnu::target("avx2")]])
#endif
VT_CROSS_BLOCK(block_base, simd::f64x2, )
#undef VT_CROSS_BLOCK

using BlockFn = void (*)(const double*, const double*, size_t, size_t, size_t, double*);

struct Tier {
  BlockFn block;
  size_t ra, p;  // a-block height, panel width
};

std::atomic<size_t> g_lane_cap{0};

Tier pick() {
  const size_t cap = g_lane_cap.load(std::memory_order_relaxed);
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  if ((cap == 0 || cap >= 8) && avx512 && !simd::baseline_forced())
    return {block_avx512, Shape<f64x8>::RA, Shape<f64x8>::RB * 8};
  if ((cap == 0 || cap >= 4) && simd::has_avx2())
    return {block_avx2, Shape<simd::f64x4>::RA, Shape<simd::f64x4>::RB * 4};
#endif
  return {block_base, Shape<simd::f64x2>::RA, Shape<simd::f64x2>::RB * 2};
}

// Series [0, rows) of `src` (less their shifts), steps [t0, t0 + steps), packed `width`
// series per group: dst[g * steps * width + t * width + i] = src[g * width + i][t0 + t]
// - shift[g * width + i], 0.0 past the last series.
void pack(const double* const* src, const double* shift, size_t rows, size_t groups, size_t width, size_t t0,
          size_t steps, double* dst) {
  constexpr size_t kMaxWidth = 32;
  const double* from[kMaxWidth];
  double less[kMaxWidth];
  for (size_t g = 0; g < groups; ++g) {
    double* d = dst + g * steps * width;
    const size_t have = std::min(width, rows - g * width);
    for (size_t i = 0; i < have; ++i) {
      from[i] = src[g * width + i] + t0;
      less[i] = shift ? shift[g * width + i] : 0.0;
    }
    for (size_t t = 0; t < steps; ++t, d += width) {
      if (shift)
        for (size_t i = 0; i < have; ++i) d[i] = from[i][t] - less[i];
      else
        for (size_t i = 0; i < have; ++i) d[i] = from[i][t];
      for (size_t i = have; i < width; ++i) d[i] = 0.0;
    }
  }
}

// Blocks of a handled per stripe: the sums of one stripe are held at a time.
constexpr size_t kStripeRows = 256;

// With `sym` (na == nb), only the entries j <= i, each also written at (j, i).
void run(const double* const* a, const double* sa, size_t na, const double* const* b, const double* sb, size_t nb,
         size_t len, bool sym, double* out, size_t ld) {
  if (na == 0 || nb == 0) return;
  const Tier tier = pick();
  const size_t ra = tier.ra, p = tier.p;
  const size_t blocks = (na + ra - 1) / ra, panels = (nb + p - 1) / p;
  // Every panel of b packed once, over all steps: panel q, step t at bpack[q * len * p + t * p].
  std::vector<double> bpack(panels * len * p);
  pack(b, sb, nb, panels, p, 0, len, bpack.data());
  const size_t stripe = std::max<size_t>(kStripeRows / ra, 1);  // blocks per stripe
  const size_t span = std::min(len, kSteps);
  std::vector<double> apack(stripe * span * ra), acc;
  interrupt::Poll poll;
  for (size_t s0 = 0; s0 < blocks; s0 += stripe) {
    const size_t s1 = std::min(blocks, s0 + stripe);
    // With sym, only the panels that reach the diagonal of the stripe's last block.
    const size_t np = sym ? std::min(panels, (s1 * ra - 1) / p + 1) : panels;
    acc.assign((s1 - s0) * np * ra * p, 0.0);
    for (size_t t0 = 0; t0 < len; t0 += kSteps) {
      const size_t steps = std::min(kSteps, len - t0);
      pack(a + s0 * ra, sa ? sa + s0 * ra : nullptr, std::min(na - s0 * ra, (s1 - s0) * ra), s1 - s0, ra, t0, steps,
           apack.data());
      for (size_t ib = s0; ib < s1; ++ib) {
        const size_t nbp = sym ? std::min(np, (ib * ra + ra - 1) / p + 1) : np;
        poll(nbp * steps * ra * p / 4 + 1);
        tier.block(apack.data() + (ib - s0) * steps * ra, bpack.data() + t0 * p, len * p, nbp, steps,
                   acc.data() + (ib - s0) * np * ra * p);
      }
    }
    for (size_t ib = s0; ib < s1; ++ib)
      for (size_t i = 0; i < ra && ib * ra + i < na; ++i) {
        const size_t row = ib * ra + i;
        const double* src = acc.data() + (ib - s0) * np * ra * p;
        for (size_t col = 0; col < nb && (!sym || col <= row); ++col) {
          const double v = src[(col / p) * ra * p + i * p + col % p];
          out[row * ld + col] = v;
          if (sym) out[col * ld + row] = v;
        }
      }
  }
}

}  // namespace

void products(const double* const* a, const double* sa, size_t na, const double* const* b, const double* sb,
              size_t nb, size_t len, double* out, size_t ld) {
  run(a, sa, na, b, sb, nb, len, false, out, ld);
}

void lower(const double* const* a, const double* sa, const double* const* b, const double* sb, size_t n,
           size_t len, double* out, size_t ld) {
  run(a, sa, n, b, sb, n, len, true, out, ld);
}

void gram(const double* const* a, const double* sa, size_t n, size_t len, double* out, size_t ld) {
  lower(a, sa, a, sa, n, len, out, ld);
}

void cap_lanes(size_t lanes) { g_lane_cap.store(lanes, std::memory_order_relaxed); }

}  // namespace vt::cross
