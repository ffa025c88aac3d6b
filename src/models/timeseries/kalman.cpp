/*
 * Estimates a hidden state and its covariance from measurements, with two filters over linear
 * models: one runs the matrix equations on flat row-major arrays, the other carries sigma points
 * through the matrices. In both, predict moves state and covariance ahead and adds process noise,
 * and update corrects them from a measurement; each call works on whatever state the last call or
 * setter left. Public methods hold the object's mutex throughout. Setters check shapes before
 * storing, because the kernels index without checks. The nested-vector helpers serve the
 * sigma-point filter and both log densities.
 */
#include "models/timeseries/kalman.h"

#include <algorithm>
#include <cmath>

#include "util/error.h"
#include "util/numtext.h"
#include "util/simd.h"

namespace vt::kalman {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;

std::string str(size_t v) { return std::to_string(v); }

// Runs before anything is allocated, so the bound of 64 also limits the size of every matrix and
// of the scratch space.
void check_dims(uint64_t n, uint64_t m) {
  if (n == 0 || m == 0) throw ValueError("state_dim and obs_dim must be >= 1");
  if (n > 64 || m > 64) throw ValueError("state_dim and obs_dim must be <= 64");
}

bool all_finite(const Vec& v) {
  for (double d : v)
    if (!std::isfinite(d)) return false;
  return true;
}

// Shape check of a matrix argument; the entries of each row are tested right after
// its length when `finite` is set.
void check_matrix(const Mat& a, size_t rows, size_t cols, const char* name, bool finite) {
  if (a.size() != rows)
    throw ValueError(std::string(name) + " must have " + str(rows) + " rows, got " + str(a.size()));
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != cols)
      throw ValueError(std::string(name) + " row " + str(i) + " must have " + str(cols) + " cols, got " +
                       str(a[i].size()));
    if (finite && !all_finite(a[i])) throw ValueError(std::string(name) + " contains non-finite values");
  }
}

void check_state(const Vec& x, size_t n) {
  if (x.size() != n) throw ValueError("state must have " + str(n) + " elements, got " + str(x.size()));
  if (!all_finite(x)) throw ValueError("state contains non-finite values");
}

// Checks the length only. The update methods add a finiteness test of their own, while the
// log_likelihood methods do not, so there a NaN carries through to the result.
void check_measurement_len(const Vec& z, size_t m) {
  if (z.size() != m) throw ValueError("measurement must have " + str(m) + " elements, got " + str(z.size()));
}

Vec vec_sub(const Vec& a, const Vec& b) {
  Vec r(a.size());
  for (size_t i = 0; i < a.size(); ++i) r[i] = a[i] - b[i];
  return r;
}

Vec vec_add(const Vec& a, const Vec& b) {
  Vec r(a.size());
  for (size_t i = 0; i < a.size(); ++i) r[i] = a[i] + b[i];
  return r;
}

// When S cannot be inverted, 1e-6 times the identity stands in for its inverse, so callers get a
// finite matrix and need no failure path.
Mat inverse_or_small_identity(const Mat& s) {
  Mat inv;
  if (invert_matrix(s, inv)) return inv;
  return mat_scale(identity(s.size()), 1e-6);
}

// -0.5 * (m ln 2pi + ln det S + y' S^-1 y), with the log-determinant from robust_cholesky.
double gaussian_log_density(const Vec& y, const Mat& s) {
  const size_t m = s.size();
  Mat l = robust_cholesky(s);
  double logdet = 0.0;
  // S = L L', so ln det S is twice the sum of the logs of L's diagonal: S = [[4]] gives L = [[2]]
  // and 2 ln 2 = ln 4. The floor is needed because cholesky accepts a zero in the last diagonal
  // place.
  for (size_t i = 0; i < m; ++i) {
    double d = std::fabs(l[i][i]);
    if (std::isnan(d) || d < 1e-300) d = 1e-300;
    logdet += std::log(d);
  }
  logdet = 2.0 * logdet;
  // The inverse comes from elimination on S itself, not from the factor above. For a nearly
  // singular S the two terms may therefore rest on different fallbacks.
  Mat sinv = inverse_or_small_identity(s);
  Vec sy = mat_vec(sinv, y);
  double q = 0.0;
  for (size_t i = 0; i < m; ++i) q += y[i] * sy[i];
  return -0.5 * ((double(m) * kLn2Pi + logdet) + q);
}

}  // namespace

// The row lengths of m drive the loop, so v needs at least that many elements.
Vec mat_vec(const Mat& m, const Vec& v) {
  Vec r(m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    double s = 0.0;
    for (size_t j = 0; j < m[i].size(); ++j) s += m[i][j] * v[j];
    r[i] = s;
  }
  return r;
}

// Sizes are read from the first rows, so both arguments must be rectangular and b must have as
// many rows as a has columns. The flat kernels below rely on this order of summation to give equal
// bits.
Mat mat_mul(const Mat& a, const Mat& b) {
  const size_t rows = a.size();
  const size_t inner = rows ? a[0].size() : 0;
  const size_t cols = b.empty() ? 0 : b[0].size();
  Mat r(rows, Vec(cols, 0.0));
  for (size_t i = 0; i < rows; ++i)
    for (size_t c = 0; c < cols; ++c) {
      double s = 0.0;
      for (size_t k = 0; k < inner; ++k) s += a[i][k] * b[k][c];
      r[i][c] = s;
    }
  return r;
}

Mat transpose(const Mat& a) {
  if (a.empty()) return {};
  const size_t r = a.size(), c = a[0].size();
  Mat t(c, Vec(r));
  for (size_t i = 0; i < r; ++i)
    for (size_t j = 0; j < c; ++j) t[j][i] = a[i][j];
  return t;
}

Mat mat_add(const Mat& a, const Mat& b) {
  Mat r = a;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[i].size(); ++j) r[i][j] = a[i][j] + b[i][j];
  return r;
}

Mat mat_sub(const Mat& a, const Mat& b) {
  Mat r = a;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[i].size(); ++j) r[i][j] = a[i][j] - b[i][j];
  return r;
}

Mat mat_scale(const Mat& a, double s) {
  Mat r = a;
  for (auto& row : r)
    for (auto& v : row) v *= s;
  return r;
}

Mat identity(size_t k) {
  Mat r(k, Vec(k, 0.0));
  for (size_t i = 0; i < k; ++i) r[i][i] = 1.0;
  return r;
}

// Gauss-Jordan elimination with partial pivoting on [A | I], for a k x k row-major A;
// g is scratch of k x 2k values, the inverse goes to out (k x k).
bool invert_dense(const double* a, size_t k, double* g, double* out) {
  // g starts as A beside the identity; row operations that turn the left half into the identity
  // turn the right half into the inverse. For [[0, 2], [1, 0]] the first column forces a row swap,
  // the second pivot is 2, and the result is [[0, 1], [0.5, 0]].
  const size_t w = 2 * k;
  for (size_t i = 0; i < k; ++i) {
    double* gi = g + i * w;
    for (size_t j = 0; j < k; ++j) gi[j] = a[i * k + j];
    for (size_t j = k; j < w; ++j) gi[j] = 0.0;
    gi[k + i] = 1.0;
  }
  for (size_t c = 0; c < k; ++c) {
    size_t best = c;
    double mag = std::fabs(g[c * w + c]);
    for (size_t r = c + 1; r < k; ++r) {
      double v = std::fabs(g[r * w + c]);
      if (v > mag) {
        mag = v;
        best = r;
      }
    }
    // The limit is absolute, not relative to the size of A, so a matrix whose entries are all
    // below 1e-15 counts as singular. On failure out is untouched but g has been overwritten.
    if (mag < 1e-15) return false;
    double* gc = g + c * w;
    if (best != c) std::swap_ranges(gc, gc + w, g + best * w);
    // Copied first, since the division loop overwrites gc[c] when j reaches c. The factor f below
    // is copied for the same reason.
    const double pivot = gc[c];
    for (size_t j = 0; j < w; ++j) gc[j] /= pivot;
    for (size_t l = 0; l < k; ++l) {
      if (l == c) continue;
      double* gl = g + l * w;
      const double f = gl[c];
      for (size_t j = 0; j < w; ++j) gl[j] -= f * gc[j];
    }
  }
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < k; ++j) out[i * k + j] = g[i * w + k + j];
  return true;
}

// Returns false and leaves out as it was when a is singular; an empty matrix inverts to an empty
// one. a is copied to a flat array before out is written, so both may be the same object.
bool invert_matrix(const Mat& a, Mat& out) {
  const size_t k = a.size();
  if (k == 0) {
    out.clear();
    return true;
  }
  std::vector<double> flat(k * k), g(2 * k * k), inv(k * k);
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < k; ++j) flat[i * k + j] = a[i][j];
  if (!invert_dense(flat.data(), k, g.data(), inv.data())) return false;
  out.assign(k, Vec(k));
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < k; ++j) out[i][j] = inv[i * k + j];
  return true;
}

// Builds the lower factor row by row from the lower triangle of a; the upper one is not read. [[4,
// 2], [2, 5]] gives rows (2, 0) and (1, 2), the last from sqrt(5 - 1). out is set only on success.
bool cholesky(const Mat& a, Mat& out) {
  const size_t k = a.size();
  Mat l(k, Vec(k, 0.0));
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = 0; j < i; ++j) {
      // A zero on the diagonal passes the d < 0 test of its own row, but a later row would divide
      // by it, so the factorisation stops here.
      if (std::fabs(l[j][j]) < 1e-15) return false;
      double s = 0.0;
      for (size_t t = 0; t < j; ++t) s += l[i][t] * l[j][t];
      l[i][j] = (a[i][j] - s) / l[j][j];
    }
    double s = 0.0;
    for (size_t t = 0; t < i; ++t) s += l[i][t] * l[i][t];
    const double d = a[i][i] - s;
    if (d < 0.0) return false;
    l[i][i] = std::sqrt(d);
  }
  out = std::move(l);
  return true;
}

// Returns a usable factor for any square input. After the plain attempt it adds a growing amount
// to the diagonal, from 1e-10 up to 0.1 over ten tries, and at last falls back to a diagonal
// matrix.
Mat robust_cholesky(const Mat& a) {
  Mat l;
  if (cholesky(a, l)) return l;
  const size_t k = a.size();
  double jitter = 1e-10;
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Each try starts again from a, so the added amounts do not pile up.
    Mat b = a;
    for (size_t i = 0; i < k; ++i) b[i][i] = a[i][i] + jitter;
    if (cholesky(b, l)) return l;
    jitter *= 10.0;
  }
  // The last resort drops the off-diagonal entries and uses the root of the mean absolute
  // diagonal: diag(1, -7) gives (1 + 7) / 2 = 4 and so 2 in each place.
  double s = 0.0;
  for (size_t i = 0; i < k; ++i) s += std::fabs(a[i][i]);
  double d = std::sqrt(s / double(k));
  if (std::isnan(d) || d < 1e-6) d = 1e-6;
  Mat r(k, Vec(k, 0.0));
  for (size_t i = 0; i < k; ++i) r[i][i] = d;
  return r;
}

Model::Model(size_t n_, size_t m_) : n(n_), m(m_) {
  x.assign(n, 0.0);
  P = identity(n);
  F = identity(n);
  H.assign(m, Vec(n, 0.0));
  // By default measurement i observes state i directly. With n = 2 and m = 1, H is (1, 0); if m
  // exceeds n, the extra rows stay zero.
  for (size_t i = 0; i < std::min(m, n); ++i) H[i][i] = 1.0;
  Q = mat_scale(identity(n), 0.01);
  R = identity(m);
}

// ---------------------------------------------------------------------------
// Linear filter

namespace {

// Row-major products on flat arrays. Every entry is a sum from 0.0 over k rising, each
// product rounded before it is added (the build contracts nothing into a fused
// multiply-add): the order of mat_mul, so the results are those of the nested-vector
// routines to the bit. The lanes of a pack (util/simd.h) carry the sums of neighbouring
// columns side by side, each built exactly as the scalar loop builds it, so both builds
// of a step give the same bits.

// One row block of r = a b: rows i0 .. i0+R-1 (R is 1 or 2), columns c0 .. c0+P L-1
// (P is 1 or 2), every sum held in a register of its own.
template <class V, size_t R, size_t P>
[[gnu::always_inline]] inline void mul_block(const double* a, const double* b, size_t inner, size_t cols, size_t i0,
                                             size_t c0, double* r) {
  static_assert((R == 1 || R == 2) && (P == 1 || P == 2));
  constexpr size_t L = simd::kLanes<V>;
  const double* a0 = a + i0 * inner;
  const double* a1 = a0 + inner;  // read only when R == 2
  V s00 = {}, s01 = {}, s10 = {}, s11 = {};
  // bk walks down b one row per k while the block's columns stay fixed. The sums are stored only
  // after the last k, and r must not overlap a or b, as later blocks read those again.
  const double* bk = b + c0;
  for (size_t k = 0; k < inner; ++k, bk += cols) {
    V b0, b1, w0, w1;
    simd::load(b0, bk);
    if constexpr (P == 2) simd::load(b1, bk + L);
    simd::splat(w0, a0[k]);
    s00 = s00 + w0 * b0;
    if constexpr (P == 2) s01 = s01 + w0 * b1;
    if constexpr (R == 2) {
      simd::splat(w1, a1[k]);
      s10 = s10 + w1 * b0;
      if constexpr (P == 2) s11 = s11 + w1 * b1;
    }
  }
  double* r0 = r + i0 * cols + c0;
  simd::store(r0, s00);
  if constexpr (P == 2) simd::store(r0 + L, s01);
  if constexpr (R == 2) {
    simd::store(r0 + cols, s10);
    if constexpr (P == 2) simd::store(r0 + cols + L, s11);
  }
}

// The columns c0 .. c0+P L-1 of every row, two rows at a time (two independent sums
// per column in flight).
template <class V, size_t P>
[[gnu::always_inline]] inline void mul_columns(const double* a, const double* b, size_t rows, size_t inner,
                                               size_t cols, size_t c0, double* r) {
  // Rows go in pairs; with an odd count the last one is done alone.
  size_t i = 0;
  for (; i + 2 <= rows; i += 2) mul_block<V, 2, P>(a, b, inner, cols, i, c0, r);
  if (i < rows) mul_block<V, 1, P>(a, b, inner, cols, i, c0, r);
}

// r (rows x cols) = a (rows x inner) b (inner x cols).
template <class V>
[[gnu::always_inline]] inline void mul(const double* a, const double* b, size_t rows, size_t inner, size_t cols,
                                       double* r) {
  constexpr size_t L = simd::kLanes<V>;
  size_t c0 = 0;
  // Columns are taken in blocks of two packs, then one pack, then singly. With 4 lanes and 7
  // columns, the first loop does nothing, one pack covers columns 0 to 3, and the scalar loop does
  // 4 to 6.
  for (; c0 + 2 * L <= cols; c0 += 2 * L) mul_columns<V, 2>(a, b, rows, inner, cols, c0, r);
  if (c0 + L <= cols) {
    mul_columns<V, 1>(a, b, rows, inner, cols, c0, r);
    c0 += L;
  }
  for (; c0 < cols; ++c0)
    for (size_t i = 0; i < rows; ++i) {
      const double* ai = a + i * inner;
      double s = 0.0;
      for (size_t k = 0; k < inner; ++k) s = s + ai[k] * b[k * cols + c0];
      r[i * cols + c0] = s;
    }
}

// r = M v for M (rows x cols).
void mul_vec(const double* m, const double* v, size_t rows, size_t cols, double* r) {
  for (size_t i = 0; i < rows; ++i) {
    double s = 0.0;
    for (size_t j = 0; j < cols; ++j) s += m[i * cols + j] * v[j];
    r[i] = s;
  }
}

// out (cols x rows) = aᵀ for a (rows x cols).
void transpose_flat(const double* a, size_t rows, size_t cols, double* out) {
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) out[j * rows + i] = a[i * cols + j];
}

}  // namespace

// One step's view of a filter: its state and matrices (row-major), the transposes of F
// and H it keeps beside them, and scratch for the step's temporaries.
struct StepData {
  // x has n values, p, f and q are n x n, h is m x n and r is m x m. The pointers borrow the
  // filter's vectors, so a view is built for one step under the lock and not kept. A step writes
  // only through x, p and ws.
  size_t n, m;
  double* x;
  double* p;
  const double *f, *ft, *h, *ht, *q, *r;
  double* ws;
};

namespace {

void copy_in(const Mat& a, std::vector<double>& flat) {
  // Clearing keeps the capacity, so replacing a matrix by one of the same shape needs no new
  // memory.
  flat.clear();
  for (const auto& row : a) flat.insert(flat.end(), row.begin(), row.end());
}

void transposed(const Vec& a, size_t rows, size_t cols, Vec& out) {
  out.resize(rows * cols);
  transpose_flat(a.data(), rows, cols, out.data());
}

Mat to_mat(const std::vector<double>& flat, size_t rows, size_t cols) {
  Mat a(rows, Vec(cols));
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) a[i][j] = flat[i * cols + j];
  return a;
}

// Scratch a step needs, in doubles.
size_t step_scratch(size_t n, size_t m) { return 4 * n * n + 5 * n * m + 4 * m * m + 2 * m + n; }

// x := F x; P := ((F P) Fᵀ) + Q.
template <class V>
[[gnu::always_inline]] inline void predict_step_impl(const StepData& d) {
  const size_t n = d.n;
  double* fp = d.ws;
  double* fpf = fp + n * n;
  double* x = fpf + n * n;
  // Goes to scratch first: each row of the product reads all of the old x, so writing in place
  // would mix old and new values.
  mul_vec(d.f, d.x, n, n, x);
  std::copy(x, x + n, d.x);
  mul<V>(d.f, d.p, n, n, n, fp);
  mul<V>(fp, d.ft, n, n, n, fpf);
  for (size_t i = 0; i < n * n; ++i) d.p[i] = fpf[i] + d.q[i];
}
VT_SIMD_DISPATCH(predict_step, (const StepData& d), (d))

// y = z - H x and S = ((H P) Hᵀ) + R; hp is m x n scratch.
template <class V>
[[gnu::always_inline]] inline void innovation_step_impl(const StepData& d, const double* z, double* y, double* hp,
                                                   double* s) {
  const size_t n = d.n, m = d.m;
  // y first holds H x and is then turned into the residual z - H x. This step writes nothing to
  // the filter's own state, which lets log_likelihood share it with the update.
  mul_vec(d.h, d.x, m, n, y);
  for (size_t i = 0; i < m; ++i) y[i] = z[i] - y[i];
  mul<V>(d.h, d.p, m, n, n, hp);
  mul<V>(hp, d.ht, m, n, m, s);
  for (size_t i = 0; i < m * m; ++i) s[i] = s[i] + d.r[i];
}
VT_SIMD_DISPATCH(innovation_step, (const StepData& d, const double* z, double* y, double* hp, double* s),
                 (d, z, y, hp, s))

template <class V>
[[gnu::always_inline]] inline void update_step_impl(const StepData& d, const double* z) {
  const size_t n = d.n, m = d.m, nn = n * n, nm = n * m, mm = m * m;
  // The slices must fit in what step_scratch reserves: with n = 2 and m = 1 they take 33 of its 34
  // doubles. A new temporary here needs room added there.
  double* a = d.ws;            // n x n
  double* b = a + nn;          // n x n
  double* ikh = b + nn;        // n x n
  double* ikht = ikh + nn;     // n x n
  double* pht = ikht + nn;     // n x m
  double* k = pht + nm;        // n x m
  double* kt = k + nm;         // m x n
  double* kr = kt + nm;        // n x m
  double* hp = kr + nm;        // m x n
  double* s = hp + nm;         // m x m
  double* sinv = s + mm;       // m x m
  double* g = sinv + mm;       // m x 2m
  double* y = g + 2 * mm;      // m
  double* ky = y + m;          // n
  // Scalar example with x = 0 and P = H = R = 1, measuring z = 2: y = 2, S = 2, the gain is 0.5, x
  // becomes 1 and P becomes 0.25 + 0.25 = 0.5.
  innovation_step_impl<V>(d, z, y, hp, s);
  if (!invert_dense(s, m, g, sinv))
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < m; ++j) sinv[i * m + j] = (i == j ? 1.0 : 0.0) * 1e-6;
  mul<V>(d.p, d.ht, n, n, m, pht);  // P Hᵀ
  mul<V>(pht, sinv, n, m, m, k);
  mul_vec(k, y, n, m, ky);
  // I - K H, entry by entry from the identity's 1.0 and 0.0, and its transpose
  mul<V>(k, d.h, n, m, n, a);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      const double v = (i == j ? 1.0 : 0.0) - a[i * n + j];
      ikh[i * n + j] = v;
      ikht[j * n + i] = v;
    }
  // Joseph form: ((I - K H) P) (I - K H)ᵀ + (K R) Kᵀ, all from the P before this step
  mul<V>(ikh, d.p, n, n, n, a);
  // The first term must be in b before a is used again below for the second one; a has already
  // held K H and then (I - K H) P.
  mul<V>(a, ikht, n, n, n, b);
  mul<V>(k, d.r, n, m, m, kr);
  transpose_flat(k, n, m, kt);
  mul<V>(kr, kt, n, m, n, a);
  // P and x are overwritten last, because the products above still read the old P and y was taken
  // against the old x.
  for (size_t i = 0; i < nn; ++i) d.p[i] = b[i] + a[i];
  for (size_t i = 0; i < n; ++i) d.x[i] = d.x[i] + ky[i];
}
VT_SIMD_DISPATCH(update_step, (const StepData& d, const double* z), (d, z))

}  // namespace

KalmanFilter::KalmanFilter(uint64_t n, uint64_t m) {
  check_dims(n, m);
  const Model init{size_t(n), size_t(m)};
  n_ = init.n;
  m_ = init.m;
  x_ = init.x;
  copy_in(init.P, P_);
  copy_in(init.F, F_);
  copy_in(init.H, H_);
  copy_in(init.Q, Q_);
  copy_in(init.R, R_);
  // Ft_ and Ht_ are derived copies: whatever replaces F_ or H_ must rebuild them, or the steps
  // would mix an old transpose with a new matrix.
  transposed(F_, n_, n_, Ft_);
  transposed(H_, m_, n_, Ht_);
  // Sized once, since the setters keep n_ and m_ fixed. The steps write each slice before reading
  // it, so the contents need no clearing between calls.
  ws_.assign(step_scratch(n_, m_), 0.0);
}

void KalmanFilter::set_transition(const Mat& f) {
  std::lock_guard lk(*mu_);
  // The check throws before anything is stored, so a rejected matrix leaves the old one and its
  // transpose in force.
  check_matrix(f, n_, n_, "F", true);
  copy_in(f, F_);
  transposed(F_, n_, n_, Ft_);
}
void KalmanFilter::set_observation(const Mat& h) {
  std::lock_guard lk(*mu_);
  check_matrix(h, m_, n_, "H", true);
  copy_in(h, H_);
  transposed(H_, m_, n_, Ht_);
}
void KalmanFilter::set_process_noise(const Mat& q) {
  std::lock_guard lk(*mu_);
  check_matrix(q, n_, n_, "Q", true);
  copy_in(q, Q_);
}
void KalmanFilter::set_measurement_noise(const Mat& r) {
  std::lock_guard lk(*mu_);
  check_matrix(r, m_, m_, "R", true);
  copy_in(r, R_);
}
void KalmanFilter::set_state(const Vec& x) {
  std::lock_guard lk(*mu_);
  check_state(x, n_);
  x_ = x;
}
void KalmanFilter::set_covariance(const Mat& p) {
  std::lock_guard lk(*mu_);
  // Passes false, unlike the other matrix setters of this class, so only the shape is checked.
  check_matrix(p, n_, n_, "covariance", false);
  copy_in(p, P_);
}

StepData KalmanFilter::step_data() {
  return StepData{n_, m_, x_.data(), P_.data(), F_.data(), Ft_.data(), H_.data(), Ht_.data(), Q_.data(), R_.data(),
                  ws_.data()};
}

Vec KalmanFilter::predict() {
  std::lock_guard lk(*mu_);
  predict_step(step_data());
  return x_;
}

Vec KalmanFilter::update(const Vec& z) {
  std::lock_guard lk(*mu_);
  check_measurement_len(z, m_);
  if (!all_finite(z)) throw ValueError("measurement contains non-finite values");
  update_step(step_data(), z.data());
  return x_;
}

Vec KalmanFilter::state() {
  std::lock_guard lk(*mu_);
  return x_;
}

Mat KalmanFilter::covariance() {
  std::lock_guard lk(*mu_);
  return to_mat(P_, n_, n_);
}

double KalmanFilter::log_likelihood(const Vec& z) {
  std::lock_guard lk(*mu_);
  check_measurement_len(z, m_);
  const size_t m = m_;
  // Uses buffers of its own and leaves the state as it is. The density is that of z under the
  // current x and P, so calling it after predict and before update scores the prediction.
  std::vector<double> y(m), hp(m * n_), s(m * m);
  innovation_step(step_data(), z.data(), y.data(), hp.data(), s.data());
  return gaussian_log_density(y, to_mat(s, m, m));
}

std::string KalmanFilter::repr() {
  std::lock_guard lk(*mu_);
  return "KalmanFilter(state_dim=" + str(n_) + ", obs_dim=" + str(m_) + ")";
}

// ---------------------------------------------------------------------------
// Unscented filter

namespace {

std::vector<Vec> propagate_points(const Mat& m, const std::vector<Vec>& pts) {
  std::vector<Vec> out;
  out.reserve(pts.size());
  for (auto& p : pts) out.push_back(mat_vec(m, p));
  return out;
}

// Needs at least one point, as the result's length comes from the first, and one weight per point.
Vec weighted_mean(const Vec& w, const std::vector<Vec>& pts) {
  Vec u(pts[0].size(), 0.0);
  for (size_t i = 0; i < pts.size(); ++i)
    for (size_t j = 0; j < u.size(); ++j) u[j] += w[i] * pts[i][j];
  return u;
}

Mat weighted_covariance(const Vec& w, const std::vector<Vec>& pts, const Vec& u, const Mat& noise) {
  const size_t k = u.size();
  Mat c(k, Vec(k, 0.0));
  for (size_t i = 0; i < pts.size(); ++i) {
    const Vec d = vec_sub(pts[i], u);
    // Multiplying d[a] * d[b] before the weight makes the (a, b) and (b, a) entries identical to
    // the bit until the noise is added.
    for (size_t a = 0; a < k; ++a)
      for (size_t b = 0; b < k; ++b) c[a][b] = c[a][b] + w[i] * (d[a] * d[b]);
  }
  return mat_add(c, noise);
}

}  // namespace

UnscentedKF::UnscentedKF(uint64_t n, uint64_t m, double alpha, double beta, double kappa) {
  check_dims(n, m);
  if (!(alpha > 0.0) || !std::isfinite(alpha)) throw ValueError("alpha must be > 0 and finite");
  s_ = Model(size_t(n), size_t(m));
  alpha_ = alpha;
  beta_ = beta;
  kappa_ = kappa;
  const double nf = double(n);
  // Example with n = 2, alpha = 1, kappa = 1, beta = 2: lambda_ is 3 - 2 = 1, the centre weight is
  // 1/3 and the four others are 1/6 each, which sums to 1. The centre's covariance weight is 0 + 2
  // + 1/3.
  lambda_ = alpha * alpha * (nf + kappa) - nf;
  const size_t np = 2 * size_t(n) + 1;
  wm_.assign(np, 0.0);
  wc_.assign(np, 0.0);
  wm_[0] = lambda_ / (nf + lambda_);
  const double wi = 1.0 / ((nf + lambda_) + (nf + lambda_));
  for (size_t i = 1; i < np; ++i) {
    wm_[i] = wi;
    wc_[i] = wi;
  }
  wc_[0] = ((1.0 - alpha * alpha) + beta) + wm_[0];
}

std::vector<Vec> UnscentedKF::sigma_points() const {
  const size_t n = s_.n;
  double scale = double(n) + lambda_;
  // With scale 0 the matrix to factor is all zero, and the points then fall on the mean or,
  // through the jitter in robust_cholesky, very close to it.
  if (!(scale > 0.0)) scale = 0.0;  // negative or NaN
  const Mat l = robust_cholesky(mat_scale(s_.P, scale));
  std::vector<Vec> pts(2 * n + 1, s_.x);
  // Point 0 is the mean; column i - 1 of the factor is added for point i and subtracted for point
  // n + i. With n = 1, x = 10, P = 4 and scale 3, the offset is sqrt(12), giving about 13.46 and
  // 6.54; weights of 1/6 then restore the variance 2 * 12 / 6 = 4.
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 0; j < n; ++j) {
      pts[i][j] = s_.x[j] + l[j][i - 1];
      pts[n + i][j] = s_.x[j] - l[j][i - 1];
    }
  return pts;
}

void UnscentedKF::set_transition(const Mat& f) {
  std::lock_guard lk(*mu_);
  check_matrix(f, s_.n, s_.n, "F", false);
  s_.F = f;
}
void UnscentedKF::set_observation(const Mat& h) {
  std::lock_guard lk(*mu_);
  check_matrix(h, s_.m, s_.n, "H", false);
  s_.H = h;
}
void UnscentedKF::set_process_noise(const Mat& q) {
  std::lock_guard lk(*mu_);
  check_matrix(q, s_.n, s_.n, "Q", true);
  s_.Q = q;
}
void UnscentedKF::set_measurement_noise(const Mat& r) {
  std::lock_guard lk(*mu_);
  check_matrix(r, s_.m, s_.m, "R", true);
  s_.R = r;
}
void UnscentedKF::set_state(const Vec& x) {
  std::lock_guard lk(*mu_);
  check_state(x, s_.n);
  s_.x = x;
}
void UnscentedKF::set_covariance(const Mat& p) {
  std::lock_guard lk(*mu_);
  check_matrix(p, s_.n, s_.n, "covariance", false);
  s_.P = p;
}

Vec UnscentedKF::predict() {
  std::lock_guard lk(*mu_);
  // The points come from the old state and covariance, so both results are completed in locals
  // before either member is replaced.
  const auto pts = propagate_points(s_.F, sigma_points());
  Vec x = weighted_mean(wm_, pts);
  Mat p = weighted_covariance(wc_, pts, x, s_.Q);
  s_.x = std::move(x);
  s_.P = std::move(p);
  return s_.x;
}

Vec UnscentedKF::update(const Vec& z) {
  std::lock_guard lk(*mu_);
  check_measurement_len(z, s_.m);
  if (!all_finite(z)) throw ValueError("measurement contains non-finite values");
  const size_t n = s_.n, m = s_.m;
  // Points are drawn afresh rather than kept from predict, so they include the process noise and
  // any state or covariance set since.
  const auto xs = sigma_points();
  const auto zs = propagate_points(s_.H, xs);
  const Vec zhat = weighted_mean(wm_, zs);
  const Mat s = weighted_covariance(wc_, zs, zhat, s_.R);
  // Cross covariance of state and measurement, n x m. It has to use the same points and weights as
  // s, since the gain is the ratio of the two.
  Mat c(n, Vec(m, 0.0));
  for (size_t i = 0; i < xs.size(); ++i) {
    const Vec dx = vec_sub(xs[i], s_.x);
    const Vec dz = vec_sub(zs[i], zhat);
    for (size_t a = 0; a < n; ++a)
      for (size_t b = 0; b < m; ++b) c[a][b] += (wc_[i] * dx[a]) * dz[b];
  }
  const Mat sinv = inverse_or_small_identity(s);
  const Mat k = mat_mul(c, sinv);
  Vec x = vec_add(s_.x, mat_vec(k, vec_sub(z, zhat)));
  // Subtracts K S K' from P. In the scalar case P = H = R = 1, c is 1, s is 2 and k is 0.5, so P
  // becomes 1 - 0.5 * 2 * 0.5 = 0.5, as in the linear filter.
  Mat p = mat_sub(s_.P, mat_mul(mat_mul(k, s), transpose(k)));
  s_.x = std::move(x);
  s_.P = std::move(p);
  return s_.x;
}

Vec UnscentedKF::state() {
  std::lock_guard lk(*mu_);
  return s_.x;
}

Mat UnscentedKF::covariance() {
  std::lock_guard lk(*mu_);
  return s_.P;
}

double UnscentedKF::log_likelihood(const Vec& z) {
  std::lock_guard lk(*mu_);
  check_measurement_len(z, s_.m);
  // Repeats the first half of update to get the predicted measurement and its covariance, noise
  // included, but changes nothing in s_.
  const auto zs = propagate_points(s_.H, sigma_points());
  const Vec zhat = weighted_mean(wm_, zs);
  const Mat s = weighted_covariance(wc_, zs, zhat, s_.R);
  return gaussian_log_density(vec_sub(z, zhat), s);
}

std::string UnscentedKF::repr() {
  std::lock_guard lk(*mu_);
  return "UnscentedKF(state_dim=" + str(s_.n) + ", obs_dim=" + str(s_.m) + ", alpha=" + num::fixed(alpha_, 4) +
         ", beta=" + num::fixed(beta_, 1) + ", kappa=" + num::fixed(kappa_, 1) + ")";
}

}  // namespace vt::kalman
