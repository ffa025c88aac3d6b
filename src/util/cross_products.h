#pragma once
// Sums of products of series taken two at a time: the matrix products behind
// covariance, correlation and Gram matrices.
//
// Each entry is one fused sum over t in increasing order, starting from 0.0:
//
//   s = 0.0;  for t: s = fma(a[t], b[t], s)
//
// (each step rounds a[t] * b[t] + s once), to the bit, on every processor. The work is
// laid out as in a matrix-product kernel: series packed into panels, a tile of sums held
// in registers while the terms stream past, the steps taken in passes whose panels stay
// in cache. Processors with AVX-512 or AVX2 and FMA run packs of 8 or 4 lanes with the
// fused instruction; the x86-64 baseline (no FMA) runs packs of 2 lanes with the fused
// step computed exactly from plain operations (fma_exact below), so its sums carry the
// same bits.
#include <cstddef>

namespace vt::cross {

// A set of series: series i is the values series[i][t * step] for t < len (step 1:
// values side by side; the columns of a row-major block: series[i] = block + i, step =
// the row length), less shift[i] when shift is given. A term of a sum is then
// (a_i[t] - sa_i) * (b_j[t] - sb_j), the two differences taken first, as a loop over
// centred values takes them.
struct Series {
  const double* const* series = nullptr;
  const double* shift = nullptr;  // nullptr: none
  size_t count = 0;
  size_t step = 1;
};

// out[i * ld + j] = sum over t < len of a_i[t] * b_j[t], for i < a.count and j < b.count.
void products(const Series& a, const Series& b, size_t len, double* out, size_t ld);

// out[i * ld + j] = out[j * ld + i] = sum over t < len of a_i[t] * b_j[t], for
// j <= i < n (a and b of n series): the lower triangle, mirrored.
void lower(const Series& a, const Series& b, size_t len, double* out, size_t ld);

// lower() with b = a: out is the exactly symmetric matrix of the sums a_i . a_j.
void gram(const Series& a, size_t len, double* out, size_t ld);

// One entry on its own: the fused sum over t < len of (a[t] - sa) * (b[t] - sb), the
// same bits as the entry of the kernels.
double dot(const double* a, double sa, const double* b, double sb, size_t len);

// fma(x, y, s) from plain operations (the product split exactly into two doubles, the
// sum of three rounded once through a rounding to odd), for x and y within
// fma_exact_range and s within fma_exact_sum_range, or s a sum of such products taken
// from such a start (as the kernels' running sums are). For tests, which hold it to
// std::fma.
double fma_exact(double x, double y, double s);
// Zero, or finite with magnitude in [2^-480, 2^480].
bool fma_exact_range(double v);
// Zero, or finite with magnitude in [2^-1000, 2^1000].
bool fma_exact_sum_range(double s);

// For tests: the widest pack the kernels may use (8, 4 or 2 lanes; 0, the default: the
// widest the processor has). util/simd.h's baseline switch also holds them to 2 lanes.
void cap_lanes(size_t lanes);

}  // namespace vt::cross
