#include "util/cross_products.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "util/interrupt.h"
#include "util/row_matrix.h"
#include "util/simd.h"

namespace vt::cross {
namespace {

using simd::f64x2;
using simd::f64x4;
typedef double f64x8 __attribute__((vector_size(64)));
typedef int64_t i64x2 __attribute__((vector_size(16)));
typedef uint64_t u64x2 __attribute__((vector_size(16)));

// Steps of t per pass, and the packed b of a pass (about 1 MB, held in the second-level
// cache while the a-blocks meet it): the tile's sums are read from the output and
// written back between passes, so each sum keeps its order.
constexpr size_t kSteps = 256;
constexpr size_t kPanelBytes = size_t(1) << 20;
// Series of a packed per stripe (256 series x 256 steps: 512 KB).
constexpr size_t kStripeSeries = 256;
// The largest tile (a-block height x panel width) of any build.
constexpr size_t kMaxTile = 8 * 24;

// ---------------------------------------------------------------- the fused step

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx512f")]] inline void fmadd(f64x8& r, const f64x8& a, const f64x8& b) {
  r = _mm512_fmadd_pd(a, b, r);
}
[[gnu::target("avx2,fma")]] inline void fmadd(f64x4& r, const f64x4& a, const f64x4& b) {
  r = _mm256_fmadd_pd(a, b, r);
}
// A value in every lane, loaded as such (the compiler would otherwise load the a-values
// of a step together and spread them with shuffles, which need a register more than the
// tile leaves).
[[gnu::target("avx512f")]] inline void broadcast(f64x8& r, const double* p) { r = _mm512_set1_pd(*p); }
[[gnu::target("avx2,fma")]] inline void broadcast(f64x4& r, const double* p) { r = _mm256_broadcast_sd(p); }
#endif

// x = hi + lo exactly, each half of at most 26 significant bits (Veltkamp's split).
[[gnu::always_inline]] inline void split(const f64x2& x, f64x2& hi, f64x2& lo) {
  const f64x2 c = {134217729.0, 134217729.0};  // 2^27 + 1
  const f64x2 g = c * x;
  const f64x2 d = x - g;
  hi = g + d;
  lo = x - hi;
}

// RN(x * y + s) in each lane, x and y given with their halves. The product is p + e
// exactly (Dekker), s + p is th + tl exactly and tl + e is z + w exactly (Knuth's
// two-sum); z rounded to odd (to its neighbour on w's side when w is not zero and z's
// last bit is even) keeps a trace of w below the last place of th + z, so th + z rounds
// as s + x * y does (Boldo and Melquiond's sum of three terms). The bounds on x, y and s
// (fma_exact_range) keep every step exact: no overflow, and no product whose error
// falls below the smallest double. An exact zero takes the sign that s + p gives it.
[[gnu::always_inline]] inline f64x2 fma2(const f64x2& x, const f64x2& xh, const f64x2& xl, const f64x2& y,
                                         const f64x2& yh, const f64x2& yl, const f64x2& s) {
  const f64x2 p = x * y;
  const f64x2 e = (((xh * yh - p) + xh * yl) + xl * yh) + xl * yl;
  const f64x2 th = s + p;
  const f64x2 bp = th - s;
  const f64x2 tl = (s - (th - bp)) + (p - bp);
  const f64x2 z = tl + e;
  const f64x2 bz = z - tl;
  const f64x2 w = (tl - (z - bz)) + (e - bz);
  const f64x2 zero = {0.0, 0.0};
  i64x2 zi = (i64x2)z;
  const i64x2 inexact = w != zero;
  const i64x2 even = (zi & 1) - 1;                                    // all ones when even
  const i64x2 away = 1 - (i64x2)(((u64x2)(zi ^ (i64x2)w) >> 63) << 1);  // +1: w has z's sign
  zi += away & inexact & even;
  const f64x2 r = th + (f64x2)zi;
  const i64x2 nil = r == zero;
  return (f64x2)(((i64x2)r & ~nil) | ((i64x2)(s + p) & nil));
}

bool in_range(double v) {
  const double a = std::fabs(v);
  return v == 0.0 || (a >= 0x1p-480 && a <= 0x1p480);
}

// A running sum fma2 may start from: zero, or finite of magnitude within [2^-1000,
// 2^1000] (a multiple of 2^-1052 that a pass of in-range products cannot carry past
// the largest double). Sums of in-range products stay multiples of 2^-1064, which keeps
// the step exact even where a sum cancels to a tiny value.
bool sum_in_range(double v) {
  const double a = std::fabs(v);
  return v == 0.0 || (a >= 0x1p-1000 && a <= 0x1p1000);
}

// ---------------------------------------------------------------- tiles

// A tile of RA x (K packs) sums, over `steps` steps: a-value i of step t at
// ap[t * as + i], the panel's values of step t at bp[t * P ..] (a panel of RB packs, its
// first K taken); sums at c[i * ldc + j], read first unless `fresh` (then from 0.0),
// written back at the end.
template <class V, size_t RA, size_t RB, size_t K = RB>
[[gnu::always_inline]] inline void tile_fused(const double* ap, size_t as, const double* bp, size_t steps, double* c,
                                              size_t ldc, bool fresh) {
  constexpr size_t L = simd::kLanes<V>;
  constexpr size_t P = RB * L;
  V r[RA][K];
#pragma GCC unroll 8
  for (size_t i = 0; i < RA; ++i)
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) {
      if (fresh) r[i][k] = V{};
      else simd::load(r[i][k], c + i * ldc + k * L);
    }
  // (two steps per turn of the loop: its counting and branch spread over twice the work)
#pragma GCC unroll 2
  for (size_t t = 0; t < steps; ++t) {
    V bv[K];
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) simd::load(bv[k], bp + t * P + k * L);
#pragma GCC unroll 8
    for (size_t i = 0; i < RA; ++i) {
      V s;
      broadcast(s, ap + t * as + i);
#pragma GCC unroll 4
      for (size_t k = 0; k < K; ++k) fmadd(r[i][k], s, bv[k]);
    }
  }
#pragma GCC unroll 8
  for (size_t i = 0; i < RA; ++i)
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) simd::store(c + i * ldc + k * L, r[i][k]);
}

// The baseline's tile: two-lane packs, each step exact through fma2 when every value
// met lies in fma_exact's range and every sum starts within sum_in_range, else through
// std::fma lane by lane.
constexpr size_t kBaseRA = 2, kBaseRB = 2;

void tile_base(const double* ap, size_t as, const double* bp, size_t steps, double* c, size_t ldc, bool fresh,
               bool exact_range, size_t) {
  constexpr size_t RA = kBaseRA, RB = kBaseRB, P = RB * 2;
  f64x2 r[RA][RB];
  for (size_t i = 0; i < RA; ++i)
    for (size_t k = 0; k < RB; ++k) {
      if (fresh) r[i][k] = f64x2{};
      else simd::load(r[i][k], c + i * ldc + k * 2);
    }
#if defined(__x86_64__) || defined(__i386__)
  for (size_t i = 0; i < RA; ++i)
    for (size_t k = 0; k < RB; ++k) exact_range = exact_range && sum_in_range(r[i][k][0]) && sum_in_range(r[i][k][1]);
  if (exact_range) {
    for (size_t t = 0; t < steps; ++t) {
      f64x2 y[RB], yh[RB], yl[RB];
      for (size_t k = 0; k < RB; ++k) {
        simd::load(y[k], bp + t * P + k * 2);
        split(y[k], yh[k], yl[k]);
      }
      for (size_t i = 0; i < RA; ++i) {
        f64x2 x, xh, xl;
        simd::splat(x, ap[t * as + i]);
        split(x, xh, xl);
        for (size_t k = 0; k < RB; ++k) r[i][k] = fma2(x, xh, xl, y[k], yh[k], yl[k], r[i][k]);
      }
    }
  } else
#endif
  {
    (void)exact_range;
    for (size_t t = 0; t < steps; ++t)
      for (size_t i = 0; i < RA; ++i)
        for (size_t k = 0; k < RB; ++k)
          for (size_t l = 0; l < 2; ++l) r[i][k][l] = std::fma(ap[t * as + i], bp[t * P + k * 2 + l], r[i][k][l]);
  }
  for (size_t i = 0; i < RA; ++i)
    for (size_t k = 0; k < RB; ++k) simd::store(c + i * ldc + k * 2, r[i][k]);
}

// The tiles of the wide builds, over the first `packs` packs of their panel (a tile on
// the diagonal of a symmetric result needs no more than reach it).
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx512f"), gnu::flatten]] void tile_avx512(const double* ap, size_t as, const double* bp,
                                                          size_t steps, double* c, size_t ldc, bool fresh, bool,
                                                          size_t packs) {
  if (packs == 1) tile_fused<f64x8, 8, 3, 1>(ap, as, bp, steps, c, ldc, fresh);
  else if (packs == 2) tile_fused<f64x8, 8, 3, 2>(ap, as, bp, steps, c, ldc, fresh);
  else tile_fused<f64x8, 8, 3>(ap, as, bp, steps, c, ldc, fresh);
}
[[gnu::target("avx2,fma"), gnu::flatten]] void tile_avx2(const double* ap, size_t as, const double* bp,
                                                         size_t steps, double* c, size_t ldc, bool fresh, bool,
                                                         size_t packs) {
  if (packs == 1) tile_fused<f64x4, 4, 3, 1>(ap, as, bp, steps, c, ldc, fresh);
  else if (packs == 2) tile_fused<f64x4, 4, 3, 2>(ap, as, bp, steps, c, ldc, fresh);
  else tile_fused<f64x4, 4, 3>(ap, as, bp, steps, c, ldc, fresh);
}
#endif

using TileFn = void (*)(const double*, size_t, const double*, size_t, double*, size_t, bool, bool, size_t);

struct Tier {
  TileFn tile;
  size_t ra, p, lanes;  // a-block height, panel width, pack width
  bool checks;          // the tile wants to know whether its values lie in fma_exact's range
};

std::atomic<size_t> g_lane_cap{0};

Tier pick() {
  const size_t cap = g_lane_cap.load(std::memory_order_relaxed);
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  static const bool fma = __builtin_cpu_supports("fma");
  if ((cap == 0 || cap >= 8) && avx512 && !simd::baseline_forced()) return {tile_avx512, 8, 24, 8, false};
  if ((cap == 0 || cap >= 4) && simd::has_avx2() && fma) return {tile_avx2, 4, 12, 4, false};
  return {tile_base, kBaseRA, kBaseRB * 2, 2, true};
#else
  (void)cap;
  return {tile_base, kBaseRA, kBaseRB * 2, 2, false};
#endif
}

// ---------------------------------------------------------------- packing

// Work space for the packs: this thread's, kept between calls (a product called in a
// loop finds its memory mapped and in cache), or a call's own when that one is taken or
// the need is out of the ordinary.
class Room {
 public:
  explicit Room(size_t n) {
    static thread_local Kept kept;
    if (!kept.busy && n <= kKeep) {
      if (kept.v.size() < n) kept.v.resize(n);
      kept_ = &kept;
      kept.busy = true;
      data_ = kept.v.data();
    } else {
      own_.resize(n);
      data_ = own_.data();
    }
  }
  ~Room() {
    if (kept_) kept_->busy = false;
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  double* data() { return data_; }

 private:
  static constexpr size_t kKeep = (size_t(4) << 20) / sizeof(double);  // 4 MB
  struct Kept {
    std::vector<double, UninitAllocator<double>> v;
    bool busy = false;
  };
  Kept* kept_ = nullptr;
  std::vector<double, UninitAllocator<double>> own_;
  double* data_ = nullptr;
};

// Series [first, first + groups * width) of `s` (less their shifts), steps [t0, t0 +
// steps), packed `width` series per group: dst[g * steps * width + t * width + i] is
// series first + g * width + i at step t0 + t, 0.0 past the last series. With `ok`, ok[g]
// tells whether every value of group g lies in fma_exact's range.
void pack(const Series& s, size_t first, size_t groups, size_t width, size_t t0, size_t steps, double* dst,
          char* ok) {
  const size_t have_all = first < s.count ? std::min(groups * width, s.count - first) : 0;
  // The series are neighbouring columns of rows (a row-major block): each row is read
  // once along memory and spread over the groups.
  bool rows = s.step > 1 && have_all > 0;
  for (size_t i = 1; rows && i < have_all; ++i) rows = s.series[first + i] == s.series[first + i - 1] + 1;
  if (rows) {
    std::vector<double> shift(groups * width, 0.0);
    if (s.shift) std::copy(s.shift + first, s.shift + first + have_all, shift.begin());
    const double* row = s.series[first] + t0 * s.step;
    for (size_t t = 0; t < steps; ++t, row += s.step)
      for (size_t g = 0; g < groups; ++g) {
        double* d = dst + g * steps * width + t * width;
        const size_t lo = g * width, have = std::min(width, have_all - std::min(have_all, lo));
        size_t i = 0;
        for (; i + 2 <= have; i += 2) {
          f64x2 v, m;
          simd::load(v, row + lo + i);
          simd::load(m, shift.data() + lo + i);
          simd::store(d + i, v - m);
        }
        for (; i < have; ++i) d[i] = row[lo + i] - shift[lo + i];
        for (; i < width; ++i) d[i] = 0.0;
      }
  } else {
    constexpr size_t kMaxWidth = 32;
    const double* from[kMaxWidth];
    double less[kMaxWidth];
    for (size_t g = 0; g < groups; ++g) {
      double* d = dst + g * steps * width;
      const size_t base = first + g * width;
      const size_t have = base < s.count ? std::min(width, s.count - base) : 0;
      for (size_t i = 0; i < have; ++i) {
        from[i] = s.series[base + i] + t0 * s.step;
        less[i] = s.shift ? s.shift[base + i] : 0.0;
      }
      if (s.step == 1) {
        // Series side by side: two steps of two series at a time, each pair of loads
        // turned into a pair of stores.
        size_t t = 0;
        for (; t + 2 <= steps; t += 2, d += 2 * width) {
          size_t i = 0;
          for (; i + 2 <= have; i += 2) {
            f64x2 a, b, m;
            simd::load(a, from[i] + t);
            simd::load(b, from[i + 1] + t);
            simd::load(m, less + i);
            const f64x2 lo = __builtin_shuffle(a, b, i64x2{0, 2}), hi = __builtin_shuffle(a, b, i64x2{1, 3});
            simd::store(d + i, lo - m);
            simd::store(d + width + i, hi - m);
          }
          for (; i < have; ++i) {
            d[i] = from[i][t] - less[i];
            d[width + i] = from[i][t + 1] - less[i];
          }
          for (; i < width; ++i) d[i] = d[width + i] = 0.0;
        }
        for (; t < steps; ++t, d += width) {
          for (size_t i = 0; i < have; ++i) d[i] = from[i][t] - less[i];
          for (size_t i = have; i < width; ++i) d[i] = 0.0;
        }
      } else {
        const size_t step = s.step;
        for (size_t t = 0; t < steps; ++t, d += width) {
          for (size_t i = 0; i < have; ++i) d[i] = from[i][t * step] - less[i];
          for (size_t i = have; i < width; ++i) d[i] = 0.0;
        }
      }
    }
  }
  if (ok)
    for (size_t g = 0; g < groups; ++g) {
      const double* v = dst + g * steps * width;
      bool all = true;
      for (size_t k = 0; k < steps * width; ++k) all &= in_range(v[k]);
      ok[g] = all;
    }
}

// out[j * ld + i] = out[i * ld + j] for j < i < n, in square blocks that stay in cache.
void mirror(double* out, size_t ld, size_t n) {
  constexpr size_t B = 32;
  for (size_t i0 = 0; i0 < n; i0 += B)
    for (size_t j0 = 0; j0 <= i0; j0 += B)
      for (size_t i = i0; i < std::min(n, i0 + B); ++i)
        for (size_t j = j0; j < std::min(i, j0 + B); ++j) out[j * ld + i] = out[i * ld + j];
}

// With `sym` (a and b of the same count), only the tiles that reach the lower triangle,
// which is then mirrored; `same`: a and b are the same series (a gram).
void run(const Series& a, const Series& b, size_t len, bool sym, bool same, double* out, size_t ld) {
  const size_t na = a.count, nb = b.count;
  if (na == 0 || nb == 0) return;
  if (len == 0) {
    for (size_t i = 0; i < na; ++i) std::fill(out + i * ld, out + i * ld + nb, 0.0);
    return;
  }
  const Tier tier = pick();
  const size_t ra = tier.ra, p = tier.p;
  const size_t blocks = (na + ra - 1) / ra, panels = (nb + p - 1) / p;
  const size_t span = std::min(len, kSteps);
  const size_t group = std::max<size_t>(1, kPanelBytes / (span * p * sizeof(double)));  // panels per pass
  const size_t stripe = std::max<size_t>(1, kStripeSeries / ra);                        // a-blocks per stripe
  // A gram whose panels are packed in one group reads its a-blocks from them.
  const size_t bsize = std::min(panels, group) * span * p;
  const size_t asize = same && panels <= group ? 0 : std::min(blocks, stripe) * span * ra;
  Room room(bsize + asize);
  double* const bpack = room.data();
  double* const apack = bpack + bsize;
  std::vector<char> bok(tier.checks ? std::min(panels, group) : 0), aok(tier.checks ? std::min(blocks, stripe) : 0);
  double scratch[kMaxTile];
  interrupt::Poll poll;
  for (size_t g0 = 0; g0 < panels; g0 += group) {
    const size_t g1 = std::min(panels, g0 + group);
    // With sym, the a-blocks whose last row reaches the group's first column.
    const size_t first_block = sym ? (g0 * p) / ra : 0;
    for (size_t t0 = 0; t0 < len; t0 += kSteps) {
      const size_t steps = std::min(kSteps, len - t0);
      const bool fresh = t0 == 0;
      pack(b, g0 * p, g1 - g0, p, t0, steps, bpack, tier.checks ? bok.data() : nullptr);
      for (size_t s0 = first_block; s0 < blocks; s0 += stripe) {
        const size_t s1 = std::min(blocks, s0 + stripe);
        // A stripe of a gram's rows within the packed panels is read from them (a
        // panel's width is a whole number of a-blocks).
        const bool in_panels = same && s1 * ra <= g1 * p;
        if (!in_panels) pack(a, s0 * ra, s1 - s0, ra, t0, steps, apack, tier.checks ? aok.data() : nullptr);
        for (size_t ib = s0; ib < s1; ++ib) {
          const size_t i0 = ib * ra, rows = std::min(ra, na - i0);
          const double* ap = in_panels ? bpack + (i0 / p - g0) * steps * p + i0 % p : apack + (ib - s0) * steps * ra;
          const size_t as = in_panels ? p : ra;
          const bool a_exact = tier.checks && (in_panels ? bok[i0 / p - g0] : aok[ib - s0]);
          const size_t q1 = sym ? std::min(g1, (i0 + ra - 1) / p + 1) : g1;
          for (size_t q = g0; q < q1; ++q) {
            poll(steps * ra * p / 4 + 1);
            const size_t j0 = q * p, cols = std::min(p, nb - j0);
            const double* bp = bpack + (q - g0) * steps * p;
            const bool exact = a_exact && bok[q - g0];
            if (rows == ra && cols == p) {
              // With sym, the columns up to the block's last row.
              const size_t packs = sym ? std::min(p, i0 + ra - j0 + tier.lanes - 1) / tier.lanes : p / tier.lanes;
              tier.tile(ap, as, bp, steps, out + i0 * ld + j0, ld, fresh, exact, packs);
              continue;
            }
            // An edge tile: its sums pass through a whole tile's room.
            if (!fresh)
              for (size_t i = 0; i < rows; ++i) std::copy(out + (i0 + i) * ld + j0, out + (i0 + i) * ld + j0 + cols,
                                                         scratch + i * p);
            tier.tile(ap, as, bp, steps, scratch, p, fresh, exact, p / tier.lanes);
            for (size_t i = 0; i < rows; ++i)
              std::copy(scratch + i * p, scratch + i * p + cols, out + (i0 + i) * ld + j0);
          }
        }
      }
    }
  }
  if (sym) mirror(out, ld, na);
}

}  // namespace

void products(const Series& a, const Series& b, size_t len, double* out, size_t ld) {
  run(a, b, len, false, false, out, ld);
}

void lower(const Series& a, const Series& b, size_t len, double* out, size_t ld) {
  run(a, b, len, true, false, out, ld);
}

void gram(const Series& a, size_t len, double* out, size_t ld) { run(a, a, len, true, true, out, ld); }

double dot(const double* a, double sa, const double* b, double sb, size_t len) {
  double s = 0.0;
  for (size_t t = 0; t < len; ++t) s = std::fma(a[t] - sa, b[t] - sb, s);
  return s;
}

double fma_exact(double x, double y, double s) {
  f64x2 xv = {x, x}, yv = {y, y}, sv = {s, s}, xh, xl, yh, yl;
  split(xv, xh, xl);
  split(yv, yh, yl);
  return fma2(xv, xh, xl, yv, yh, yl, sv)[0];
}

bool fma_exact_range(double v) { return in_range(v); }

bool fma_exact_sum_range(double s) { return sum_in_range(s); }

void cap_lanes(size_t lanes) { g_lane_cap.store(lanes, std::memory_order_relaxed); }

}  // namespace vt::cross
