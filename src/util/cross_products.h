#pragma once
// Sums of products of series taken two at a time: the matrix products behind
// covariance, correlation and Gram matrices.
//
// Each entry is one sum over t in increasing order, starting from 0.0: exactly what the
// plain loop `s = 0.0; for t: s += a[t] * b[t]` gives, to the bit, on every processor
// (util/simd.h: lanes are independent and nothing is fused). The work is laid out as
// in a matrix-product kernel (series packed into panels, a tile of sums held in
// registers while the terms stream past), with packs of 8, 4 or 2 lanes as the
// processor offers AVX-512, AVX2 or only the x86-64 baseline.
#include <cstddef>

namespace vt::cross {

// Series i of a set is a[i][0 .. len), less shift[i] when a shift is given (nullptr:
// none): a term of a sum is then (a[i][t] - sa[i]) * (b[j][t] - sb[j]), the two
// differences taken first, as a loop over centred values takes them.

// out[i * ld + j] = sum over t < len of a_i[t] * b_j[t], for i < na and j < nb.
void products(const double* const* a, const double* sa, size_t na, const double* const* b, const double* sb,
              size_t nb, size_t len, double* out, size_t ld);

// out[i * ld + j] = out[j * ld + i] = sum over t < len of a_i[t] * b_j[t], for j <= i < n:
// the lower triangle, mirrored.
void lower(const double* const* a, const double* sa, const double* const* b, const double* sb, size_t n,
           size_t len, double* out, size_t ld);

// lower() with b = a: out is the exactly symmetric matrix of the sums a_i . a_j.
void gram(const double* const* a, const double* sa, size_t n, size_t len, double* out, size_t ld);

// For tests: the widest pack the kernels may use (8, 4 or 2 lanes; 0, the default: the
// widest the processor has). util/simd.h's baseline switch also holds them to 2 lanes.
void cap_lanes(size_t lanes);

}  // namespace vt::cross
