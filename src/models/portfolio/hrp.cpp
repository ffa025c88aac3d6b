#include "models/portfolio/hrp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/fast_hypot.h"
#include "util/numtext.h"
#include "util/row_matrix.h"
#include "util/simd.h"

namespace vt::hrp {
namespace {

// The symmetric n x n Matrix holding entry(i, j) at (i, j) and (j, i) for j >= i,
// non-finite entries as 0.
template <class Entry>
Matrix mirrored(size_t n, const Entry& entry) {
  Matrix out(n, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i; j < n; ++j) {
      double x = entry(i, j);
      if (!std::isfinite(x)) x = 0.0;
      out[i][j] = out[j][i] = x;
    }
  return out;
}

// The variance of the cluster of the m assets order[0 .. m) under inverse-variance weights
// inside it (w: scratch space).
double cluster_variance(const Matrix& c, const uint64_t* order, size_t m, std::vector<double>& w) {
  if (m == 0) return 1e-30;
  w.assign(m, 0.0);
  if (m == 1) {
    w[0] = 1.0;
  } else {
    double total = 0.0;
    for (size_t k = 0; k < m; ++k) {
      double x = 1.0 / std::max(c[order[k]][order[k]], 1e-15);
      if (x == std::numeric_limits<double>::infinity()) x = 0.0;
      w[k] = x;
      total += x;
    }
    if (total < 1e-30) {
      for (auto& x : w) x = 1.0 / double(m);
    } else {
      for (auto& x : w) x /= total;
    }
  }
  double v = 0.0;
  for (size_t j = 0; j < m; ++j) {
    const double* row = c[order[j]].data();
    const double wj = w[j];
    for (size_t k = 0; k < m; ++k) v += wj * w[k] * row[order[k]];
  }
  double r = std::isnan(v) ? 1e-30 : std::max(v, 1e-30);
  if (r == std::numeric_limits<double>::infinity()) r = 0.0;
  return r;
}

// The correlation distances of one row: out[j] = sqrt((1 - r) / 2) with the correlation
// r = c[j] / (si * sd[j]) clamped to [-1, 1], and 0 when r is NaN (as for r = 1). Division
// and square root are correctly rounded in every lane, so each value is the scalar one.
template <class V>
[[gnu::always_inline]] inline void distance_row_impl(const double* c, const double* sd, double si, size_t m,
                                                     double* out) {
  constexpr size_t L = simd::kLanes<V>;
  V vsi, one, minus_one, half;
  simd::splat(vsi, si);
  simd::splat(one, 1.0);
  simd::splat(minus_one, -1.0);
  simd::splat(half, 0.5);
  size_t j = 0;
  for (; j + L <= m; j += L) {
    V cj, sj;
    simd::load(cj, c + j);
    simd::load(sj, sd + j);
    V r = cj / (vsi * sj);
    r = r != r ? one : r;
    r = r < minus_one ? minus_one : r;
    r = r > one ? one : r;
    V q = (one - r) * half;  // in [0, 1]: sqrt(+0) is the 0 of q = 0
    V d;
    for (size_t l = 0; l < L; ++l) d[l] = std::sqrt(q[l]);
    simd::store(out + j, d);
  }
  for (; j < m; ++j) {
    double r = c[j] / (si * sd[j]);
    if (!std::isnan(r)) r = std::clamp(r, -1.0, 1.0);
    double q = (1.0 - r) * 0.5;
    double d = q > 0 ? std::sqrt(q) : 0.0;
    if (!std::isfinite(d)) d = 0.0;
    out[j] = d;
  }
}

VT_SIMD_DISPATCH(distance_row, (const double* c, const double* sd, double si, size_t m, double* out),
                 (c, sd, si, m, out))

}  // namespace

size_t validate_square_matrix(const Matrix& m) {
  if (m.empty()) throw ValueError("matrix must not be empty");
  size_t n = m.size();
  for (size_t i = 0; i < n; ++i)
    if (m[i].size() != n)
      throw ValueError("matrix must be square: row " + std::to_string(i) + " has length " +
                       std::to_string(m[i].size()) + " but expected " + std::to_string(n));
  return n;
}

void validate_covariance_diagonal(const Matrix& m, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    double d = m[i][i];
    std::string ii = std::to_string(i);
    if (!std::isfinite(d)) throw ValueError("diagonal element [" + ii + "][" + ii + "] is not finite");
    if (d < 0)
      throw ValueError("diagonal element [" + ii + "][" + ii + "] = " + num::display(d) +
                       " is negative (not a valid covariance matrix)");
  }
}

HRPResult hrp_weights(const Matrix& cov) {
  size_t n = validate_square_matrix(cov);
  validate_covariance_diagonal(cov, n);
  HRPResult res;
  if (n == 1) {
    res.weights = {1.0};
    res.sorted_indices = {0};
    return res;
  }
  interrupt::Poll poll;
  std::vector<double> sd(n);
  for (size_t i = 0; i < n; ++i) sd[i] = std::max(std::sqrt(std::max(cov[i][i], 0.0)), 1e-15);
  // Distances from the upper triangle of the correlation matrix, held whole (both
  // triangles, mirrored tile by tile) row after row. Every distance lies in [0, 1].
  std::vector<double, UninitAllocator<double>> D(n * n);  // every entry written below
  for (size_t i = 0; i < n; ++i) {
    poll(n - i);
    D[i * n + i] = 0.0;
    distance_row(cov[i].data() + i + 1, sd.data() + i + 1, sd[i], n - i - 1, D.data() + i * n + i + 1);
  }
  constexpr size_t kTile = 32;
  for (size_t i0 = 0; i0 < n; i0 += kTile)
    for (size_t j0 = 0; j0 <= i0; j0 += kTile) {
      poll(kTile * kTile);
      const size_t i1 = std::min(i0 + kTile, n);
      for (size_t i = i0; i < i1; ++i) {
        double* di = &D[i * n];
        for (size_t j = j0, j1 = std::min(j0 + kTile, i); j < j1; ++j) di[j] = D[j * n + i];
      }
    }

  // Single linkage over working slots. Each merge joins the closest pair of active slots,
  // the first such pair (i, j), i < j, in row-major order on ties; the merged cluster keeps
  // slot i and its distance to every other slot is the smaller of the two.
  //
  // Each active slot keeps its nearest active slot (the first one on ties) and that
  // distance. The slot with the smallest such distance (the first one on ties) and its
  // nearest slot are then that pair: a pair (a, b), a < b, ahead of it in row-major order
  // at the same distance would give a (or b, were it to come first) as the first slot at
  // that distance. A merge changes only distances to slot i, and only downwards (a
  // minimum), so one pass over the active slots updates the distances, each slot's
  // nearest slot, slot i's own, and finds the next pair: O(active slots) a merge, O(n^2)
  // the clustering.
  std::vector<uint64_t> slot_cluster(n);
  std::iota(slot_cluster.begin(), slot_cluster.end(), 0);
  std::vector<size_t> act(n);  // the active slots, ascending
  std::iota(act.begin(), act.end(), 0);
  std::vector<size_t> near(n);
  std::vector<double> near_d(n);
  size_t bi = 0;
  for (size_t i = 0; i < n; ++i) {
    poll(n);
    const double* row = &D[i * n];
    size_t a = i == 0 ? 1 : 0;
    for (size_t t = a + 1; t < n; ++t)
      if (t != i && row[t] < row[a]) a = t;
    near[i] = a;
    near_d[i] = row[a];
    if (near_d[i] < near_d[bi]) bi = i;
  }
  res.linkage.reserve(n - 1);
  for (size_t k = 0; k + 1 < n; ++k) {
    poll(4 * act.size());
    const size_t bj = near[bi];
    const double best = near_d[bi];
    double dist = std::isfinite(best) ? best : 0.0;
    res.linkage.emplace_back(slot_cluster[bi], slot_cluster[bj], dist);
    act.erase(std::lower_bound(act.begin(), act.end(), bj));
    double* row_i = &D[bi * n];
    const double* row_j = &D[bj * n];
    size_t own = n, next = n;  // slot i's nearest slot; the first slot of the next pair but i
    double own_d = 0.0, next_d = 0.0;
    for (size_t t : act) {
      if (t == bi) continue;
      double a = row_i[t], b = row_j[t];
      double m = std::isnan(a) ? b : std::min(a, b);
      row_i[t] = D[t * n + bi] = m;
      // t's nearest slot: bj gives way to bi at the same distance (bi comes first, and
      // every slot before bj was farther); otherwise bi takes over if now closer, or as
      // close and first.
      if (near[t] == bj) near[t] = bi;
      else if (near[t] != bi && (m < near_d[t] || (m == near_d[t] && bi < near[t]))) {
        near[t] = bi;
        near_d[t] = m;
      }
      if (own == n || m < own_d) { own = t; own_d = m; }
      if (next == n || near_d[t] < next_d) { next = t; next_d = near_d[t]; }
    }
    near[bi] = own;
    near_d[bi] = own_d;
    slot_cluster[bi] = n + k;
    if (own != n && (next == n || own_d < next_d || (own_d == next_d && bi < next))) next = bi;
    bi = next;
  }
  D.clear();
  D.shrink_to_fit();
  // Quasi-diagonalisation.
  std::vector<uint64_t> stack{2 * n - 2};
  while (!stack.empty()) {
    uint64_t x = stack.back();
    stack.pop_back();
    if (x < n) {
      res.sorted_indices.push_back(x);
    } else {
      auto& row = res.linkage[x - n];
      stack.push_back(std::get<1>(row));
      stack.push_back(std::get<0>(row));
    }
  }
  // Recursive bisection; every item is a run of the seriation order (from lo, m assets).
  const uint64_t* order = res.sorted_indices.data();
  std::vector<double> w(n, 1.0), scratch;
  struct Item {
    size_t lo, m;
    double f;
  };
  std::vector<Item> work{{0, n, 1.0}};
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    const size_t m = it.m;
    poll(m * m);
    if (m >= 2) {
      const size_t half = m / 2;
      double vl = cluster_variance(cov, order + it.lo, half, scratch);
      double vr = cluster_variance(cov, order + it.lo + half, m - half, scratch);
      double s = 1.0 / vl + 1.0 / vr;
      double alpha = std::isfinite(s) ? (1.0 / vl) / s : 0.5;
      if (!(s > 1e-30)) alpha = 0.5;
      work.push_back({it.lo, half, it.f * alpha});
      work.push_back({it.lo + half, m - half, it.f * (1.0 - alpha)});
    } else if (m == 1) {
      w[order[it.lo]] = it.f;
    }
  }
  double total = 0.0;
  for (double x : w) total += x;
  if (total > 1e-15 && std::isfinite(total))
    for (auto& x : w) x /= total;
  res.weights = std::move(w);
  return res;
}

EigenDecomposition jacobi_eigen(const Matrix& m, size_t n) {
  Matrix A = m;
  Matrix V(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) V[i][i] = 1.0;
  // The pivot is the first largest |A[i][j]| (i < j) in row-major order. Each row keeps
  // its own largest entry (first column on ties), so a rotation only rescans the rows
  // it disturbs; the pivot found is the one a full scan would find.
  std::vector<double> row_max(n, 0.0);
  std::vector<size_t> row_arg(n, 0);
  auto rescan = [&](size_t i) {
    double b = -1.0;
    size_t a = i + 1;
    for (size_t j = i + 1; j < n; ++j) {
      double x = std::abs(A[i][j]);
      if (x > b) { b = x; a = j; }
    }
    row_max[i] = b;
    row_arg[i] = a;
  };
  for (size_t i = 0; i + 1 < n; ++i) rescan(i);
  auto offer = [&](size_t k, size_t col) {  // entry (k, col) with k < col changed
    if (row_arg[k] == col) { rescan(k); return; }
    double x = std::abs(A[k][col]);
    if (x > row_max[k] || (x == row_max[k] && col < row_arg[k])) { row_max[k] = x; row_arg[k] = col; }
  };
  const uint64_t budget = 100ull * n * n;
  interrupt::Poll poll;
  for (uint64_t rot = 0; rot < budget; ++rot) {
    poll(4 * n);
    double big = 0.0;
    size_t p = 0, q = 1;
    for (size_t i = 0; i + 1 < n; ++i)
      if (row_max[i] > big) { big = row_max[i]; p = i; q = row_arg[i]; }
    if (big < 1e-12) break;
    double app = A[p][p], aqq = A[q][q], apq = A[p][q];
    double theta = std::abs(app - aqq) < 1e-30 ? 0.7853981633974483 : 0.5 * std::atan(2.0 * apq / (app - aqq));
    double c = std::cos(theta), s = std::sin(theta);
    for (size_t k = 0; k < n; ++k) {
      if (k == p || k == q) continue;
      double akp = A[k][p], akq = A[k][q];
      A[k][p] = A[p][k] = c * akp + s * akq;
      A[k][q] = A[q][k] = c * akq - s * akp;
    }
    A[p][p] = app * (c * c) + 2.0 * c * s * apq + aqq * (s * s);
    A[q][q] = app * (s * s) - 2.0 * c * s * apq + aqq * (c * c);
    A[p][q] = A[q][p] = 0.0;
    for (size_t l = 0; l < n; ++l) {
      double vp = V[l][p], vq = V[l][q];
      V[l][p] = c * vp + s * vq;
      V[l][q] = c * vq - s * vp;
    }
    rescan(p);
    rescan(q);
    for (size_t k = 0; k < q; ++k) {
      if (k == p) continue;
      if (k < p) {
        // Both (k, p) and (k, q) changed: rescan if the row's maximum sat at either.
        if (row_arg[k] == p || row_arg[k] == q) rescan(k);
        else { offer(k, p); offer(k, q); }
      } else {
        offer(k, q);
      }
    }
  }
  EigenDecomposition d;
  d.eigenvalues.resize(n);
  for (size_t k = 0; k < n; ++k) d.eigenvalues[k] = std::isfinite(A[k][k]) ? A[k][k] : 0.0;
  d.eigenvectors = std::move(V);
  return d;
}

void sort_eigenpairs(EigenDecomposition& d, size_t n) {
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(),
                   [&](size_t a, size_t b) { return d.eigenvalues[a] > d.eigenvalues[b]; });
  std::vector<double> ev(n);
  Matrix vec(n, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) {
    ev[i] = d.eigenvalues[idx[i]];
    for (size_t l = 0; l < n; ++l) vec[l][i] = d.eigenvectors[l][idx[i]];
  }
  d.eigenvalues = std::move(ev);
  d.eigenvectors = std::move(vec);
}

Matrix reconstruct_from_eigen(const std::vector<double>& ev, const Matrix& V, size_t n) {
  return mirrored(n, [&](size_t i, size_t j) {
    double s = 0.0;
    for (size_t k = 0; k < n; ++k) s += V[i][k] * ev[k] * V[j][k];
    return s;
  });
}

namespace {

// Above this size the decomposition leaves classical Jacobi: its pivot sequence
// costs O(n^2) rotations of O(n) work each, where a Householder reduction to
// tridiagonal form and implicit QL need O(n^3) in all. Up to it Jacobi is as
// fast and gives the rounding of the rotations themselves.
constexpr size_t kJacobiMaxN = 10;

// Kernels of the Householder reduction on a symmetric block B (m x m, row stride ld)
// of which only the lower triangle (B[r][c], c <= r) is kept.

// sum over c < len of x[c] * y[c]: eight running sums, one per residue of c modulo 8
// (whatever the pack width), added up in that order, then the entries past the last
// full group of eight in order.
template <class V>
[[gnu::always_inline]] inline double lane_dot(const double* x, const double* y, size_t len) {
  constexpr size_t L = simd::kLanes<V>;
  constexpr size_t P = 8 / L;  // packs per group of eight
  V acc[P] = {};
  size_t c = 0;
  for (; c + 8 <= len; c += 8)
    for (size_t q = 0; q < P; ++q) {
      V a, b;
      simd::load(a, x + c + q * L);
      simd::load(b, y + c + q * L);
      acc[q] = acc[q] + a * b;
    }
  double s = simd::sum_lanes(acc);
  for (; c < len; ++c) s += x[c] * y[c];
  return s;
}

// p = B v. Row r of the lower triangle serves twice in one pass: its dot with v gives
// row r's own part of p[r] (columns c <= r), and, by symmetry, it adds B[r][c] v[r]
// to every p[c] with c < r.
template <class V>
[[gnu::always_inline]] inline void symmetric_times_impl(const double* b, size_t ld, size_t m, const double* v,
                                                        double* p) {
  constexpr size_t L = simd::kLanes<V>;
  for (size_t c = 0; c < m; ++c) p[c] = 0.0;
  for (size_t r = 0; r < m; ++r) {
    const double* row = b + r * ld;
    const double vr = v[r];
    const double own = lane_dot<V>(row, v, r) + row[r] * vr;
    V vv;
    simd::splat(vv, vr);
    size_t c = 0;
    for (; c + L <= r; c += L) {
      V pc;
      simd::load(pc, p + c);
      simd::add_product(pc, vv, row + c);
      simd::store(p + c, pc);
    }
    for (; c < r; ++c) p[c] = p[c] + vr * row[c];
    p[r] = p[r] + own;
  }
}

VT_SIMD_DISPATCH(symmetric_times, (const double* b, size_t ld, size_t m, const double* v, double* p),
                 (b, ld, m, v, p))

// B[r][c] = B[r][c] - (v[r] w[c] + w[r] v[c]) over the lower triangle.
template <class V>
[[gnu::always_inline]] inline void symmetric_rank2_update_impl(double* b, size_t ld, size_t m, const double* v,
                                                               const double* w) {
  constexpr size_t L = simd::kLanes<V>;
  for (size_t r = 0; r < m; ++r) {
    double* row = b + r * ld;
    const double vr = v[r], wr = w[r];
    V vv, ww;
    simd::splat(vv, vr);
    simd::splat(ww, wr);
    size_t c = 0;
    for (; c + L <= r + 1; c += L) {
      V x, wc, vc;
      simd::load(x, row + c);
      simd::load(wc, w + c);
      simd::load(vc, v + c);
      x = x - (vv * wc + ww * vc);
      simd::store(row + c, x);
    }
    for (; c <= r; ++c) row[c] = row[c] - (vr * w[c] + wr * v[c]);
  }
}

VT_SIMD_DISPATCH(symmetric_rank2_update, (double* b, size_t ld, size_t m, const double* v, const double* w),
                 (b, ld, m, v, w))

// y = H y for the k columns of y (m rows, row-major, stride k), H = I - tau v v^T:
// s = v^T y, each column's sum in row order, then y[j] -= (tau s) v[j].
void reflect_columns(double* y, size_t k, size_t m, const double* v, double tau, double* s) {
  for (size_t c = 0; c < k; ++c) s[c] = 0.0;
  for (size_t j = 0; j < m; ++j) {
    const double vj = v[j];
    const double* yj = y + j * k;
    for (size_t c = 0; c < k; ++c) s[c] = s[c] + vj * yj[c];
  }
  for (size_t c = 0; c < k; ++c) s[c] = tau * s[c];
  for (size_t j = 0; j < m; ++j) {
    const double vj = v[j];
    double* yj = y + j * k;
    for (size_t c = 0; c < k; ++c) yj[c] = yj[c] - s[c] * vj;
  }
}

// Eigenvalues of a symmetric matrix through a tridiagonal form T = Q^T A Q and
// implicit QL with Wilkinson shifts. The plane rotations of QL are recorded
// rather than accumulated into an n x n matrix, so that only the eigenvectors a
// caller asks for are formed: eigenvector j of T is R_1 R_2 ... R_m e_j.
//
// The reduction to T is Householder's, column after column on the full symmetric
// matrix (LAPACK's unblocked dsytd2, lower variant): reflector i = I - tau_i v_i v_i^T
// acts on rows and columns i+1 .. n-1 and Q = H_0 H_1 ... H_{n-2}.
class Spectrum {
 public:
  // Reads the upper triangle of `m`. False when QL does not converge.
  bool compute(const Matrix& m, size_t n) {
    reduce(m, n);
    return ql(false);
  }

  // Every eigenvalue of the reduced form, by QL. False when QL does not converge.
  bool all_eigenvalues() { return ql(false); }

  // The tridiagonal form alone. Then either ql() (every eigenvalue, and eigenvectors
  // through vectors()) or eigenvalue() and vector_of() for single eigenpairs.
  void reduce(const Matrix& m, size_t n) {
    n_ = n;
    sym_.resize(Eigen::Index(n), Eigen::Index(n));
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i; j < n; ++j) sym_(Eigen::Index(i), Eigen::Index(j)) = sym_(Eigen::Index(j), Eigen::Index(i)) = m[i][j];
    tridiagonalize();
  }

  // Eigenvalue k of T counted from the smallest (k = 0), by bisection on Sturm counts
  // down to the last bit.
  double eigenvalue(size_t k) const {
    double lo = INFINITY, hi = -INFINITY, emax2 = 0.0;
    for (size_t i = 0; i < n_; ++i) {
      double r = (i ? std::fabs(te_[i - 1]) : 0.0) + (i + 1 < n_ ? std::fabs(te_[i]) : 0.0);
      lo = std::min(lo, td_[i] - r);
      hi = std::max(hi, td_[i] + r);
      if (i + 1 < n_) emax2 = std::max(emax2, te_[i] * te_[i]);
    }
    const double pivmin = std::numeric_limits<double>::min() * std::max(1.0, emax2);
    const double pad = 4.0 * std::numeric_limits<double>::epsilon() * std::max(std::fabs(lo), std::fabs(hi)) + pivmin;
    lo -= pad;
    hi += pad;
    // count of eigenvalues below lo <= k < count below hi
    for (int it = 0; it < 2200; ++it) {
      double mid = 0.5 * (lo + hi);
      if (!(mid > lo && mid < hi)) break;
      if (count_below(mid, pivmin) <= k) lo = mid;
      else hi = mid;
    }
    return 0.5 * (lo + hi);
  }

  // The unit eigenvector (of T, not yet in the original basis) of the eigenvalue `lambda`, by inverse
  // iteration on T - lambda I, for an eigenvalue well apart from the others (a gap
  // above 1e-6 of the spectrum's scale: three steps then leave nothing of the other
  // eigenvectors). False when the iteration does not settle.
  bool vector_of(double lambda, Eigen::VectorXd& out) const {
    const size_t n = n_;
    double norm_t = 0.0;
    for (size_t i = 0; i < n; ++i)
      norm_t = std::max(norm_t, std::fabs(td_[i]) + (i ? std::fabs(te_[i - 1]) : 0.0) + (i + 1 < n ? std::fabs(te_[i]) : 0.0));
    const double tiny = std::numeric_limits<double>::epsilon() * std::max(norm_t, std::numeric_limits<double>::min());
    // LU of T - lambda I with partial pivoting: L unit lower (multipliers l), U with
    // diagonal u and two superdiagonals u1, u2.
    std::vector<double> u(n), u1(n, 0.0), u2(n, 0.0), l(n, 0.0);
    std::vector<char> swapped(n, 0);
    for (size_t i = 0; i < n; ++i) u[i] = td_[i] - lambda;
    for (size_t i = 0; i + 1 < n; ++i) u1[i] = te_[i];
    for (size_t i = 0; i + 1 < n; ++i) {
      const double sub = te_[i];
      if (std::fabs(u[i]) >= std::fabs(sub)) {
        if (u[i] == 0.0) u[i] = tiny;
        l[i] = sub / u[i];
        u[i + 1] -= l[i] * u1[i];
      } else {
        swapped[i] = 1;
        const double f = u[i] / sub;
        u[i] = sub;
        l[i] = f;
        const double t = u1[i];
        u1[i] = u[i + 1];
        u[i + 1] = t - f * u[i + 1];
        if (i + 2 < n) {
          u2[i] = u1[i + 1];
          u1[i + 1] = -f * u1[i + 1];
        }
      }
    }
    if (u[n - 1] == 0.0) u[n - 1] = tiny;
    // a start with every component present, the same on every call
    std::vector<double> y(n);
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      y[i] = 0.5 + double(state >> 11) * 0x1.0p-53;
    }
    auto normalise = [&]() {
      double s = 0.0;
      for (double x : y) s += x * x;
      s = std::sqrt(s);
      if (!(s > 0.0) || !std::isfinite(s)) return false;
      for (double& x : y) x /= s;
      return true;
    };
    if (!normalise()) return false;
    for (int it = 0; it < 3; ++it) {
      for (size_t i = 0; i + 1 < n; ++i) {
        if (swapped[i]) std::swap(y[i], y[i + 1]);
        y[i + 1] -= l[i] * y[i];
      }
      y[n - 1] /= u[n - 1];
      if (n >= 2) y[n - 2] = (y[n - 2] - u1[n - 2] * y[n - 1]) / u[n - 2];
      for (size_t i = n - 2; i-- > 0;) y[i] = (y[i] - u1[i] * y[i + 1] - u2[i] * y[i + 2]) / u[i];
      if (!normalise()) return false;
    }
    // residual |T y - lambda y| against the size of T
    double res = 0.0;
    for (size_t i = 0; i < n; ++i) {
      double t = (td_[i] - lambda) * y[i];
      if (i) t += te_[i - 1] * y[i - 1];
      if (i + 1 < n) t += te_[i] * y[i + 1];
      res = std::max(res, std::fabs(t));
    }
    if (!(res <= 64.0 * double(n) * std::numeric_limits<double>::epsilon() * norm_t)) return false;
    out = Eigen::Map<const Eigen::VectorXd>(y.data(), Eigen::Index(n));
    return true;
  }

  // Eigenvectors of T (columns of `t`) taken to the original basis: Q t.
  Eigen::MatrixXd to_original(const Eigen::MatrixXd& t) const {
    const size_t k = size_t(t.cols());
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> y = t;
    apply_q(y.data(), k);
    return y;
  }

  const std::vector<double>& values() const { return d_; }

  // Eigenvectors (in the original basis) of the eigenvalues at positions `idx`
  // of values(), one per column. The first call runs QL again, recording its rotations
  // (the same arithmetic, so the same eigenvalues).
  Eigen::MatrixXd vectors(const std::vector<size_t>& idx) {
    if (!recorded_) {
      d_ = td_;
      e_ = te_;
      ql(true);
    }
    // Row-major n x k: one pass over the rotations updates all k vectors.
    const size_t k = idx.size();
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> y =
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::Zero(Eigen::Index(n_),
                                                                                     Eigen::Index(k));
    for (size_t c = 0; c < k; ++c) y(Eigen::Index(idx[c]), Eigen::Index(c)) = 1.0;
    double* base = y.data();
    for (size_t r = rot_.size(); r-- > 0;) {
      poll_(k + 1);
      const Rot& g = rot_[r];
      double* a = base + g.i * k;
      double* b = a + k;
      for (size_t c = 0; c < k; ++c) {
        double x0 = a[c], x1 = b[c];
        a[c] = g.c * x0 + g.s * x1;
        b[c] = g.c * x1 - g.s * x0;
      }
    }
    apply_q(base, k);
    return y;
  }

  // y = Q y for the k columns of y (n x k, row-major): the reflectors from the last to the first.
  void apply_q(double* y, size_t k) const {
    std::vector<double> s(k);
    for (size_t i = n_ - 1; i-- > 0;)
      if (tau_[i] != 0.0) reflect_columns(y + (i + 1) * k, k, n_ - i - 1, work_.data() + i * n_ + (i + 1), tau_[i], s.data());
  }

  // The symmetric matrix that was decomposed.
  const Eigen::MatrixXd& matrix() const { return sym_; }

 private:
  struct Rot {
    size_t i;
    double c, s;
  };

  // Number of eigenvalues of T below x: the negative pivots of T - x I (Sturm).
  size_t count_below(double x, double pivmin) const {
    size_t count = 0;
    double q = 1.0;
    for (size_t i = 0; i < n_; ++i) {
      q = (td_[i] - x) - (i ? te_[i - 1] * te_[i - 1] / q : 0.0);
      if (std::fabs(q) < pivmin) q = -pivmin;
      if (q < 0.0) ++count;
    }
    return count;
  }

  // Householder reduction of sym_ to d_ (diagonal) and e_ (subdiagonal), worked on
  // the lower triangle of a copy. Reflector i is kept as tau_[i] and, in the copy's
  // row i right of the diagonal (a part the reduction does not use), v_i with its
  // first entry 1.
  void tridiagonalize() {
    const size_t n = n_;
    work_.assign(sym_.data(), sym_.data() + n * n);  // symmetric: either layout
    double* a = work_.data();
    d_.assign(n, 0.0);
    e_.assign(n, 0.0);
    tau_.assign(n, 0.0);
    std::vector<double> p(n), w(n);
    for (size_t i = 0; i + 1 < n; ++i) {
      const size_t m = n - i - 1;
      poll_(2 * m * m + 8 * m);
      double* v = a + i * n + (i + 1);
      // column i below the diagonal
      for (size_t j = 0; j < m; ++j) v[j] = a[(i + 1 + j) * n + i];
      double tail = 0.0;
      for (size_t j = 1; j < m; ++j) tail += v[j] * v[j];
      const double c0 = v[0];
      double beta, tau;
      if (tail <= std::numeric_limits<double>::min()) {
        beta = c0;
        tau = 0.0;
        for (size_t j = 1; j < m; ++j) v[j] = 0.0;
      } else {
        beta = std::sqrt(c0 * c0 + tail);
        if (c0 >= 0.0) beta = -beta;
        const double den = c0 - beta;
        for (size_t j = 1; j < m; ++j) v[j] = v[j] / den;
        tau = (beta - c0) / beta;
      }
      v[0] = 1.0;
      d_[i] = a[i * n + i];
      e_[i] = beta;
      tau_[i] = tau;
      if (tau == 0.0) continue;
      // p = tau B v, w = p - (tau / 2)(p . v) v, B -= v w^T + w v^T on the trailing block.
      double* blk = a + (i + 1) * n + (i + 1);
      symmetric_times(blk, n, m, v, p.data());
      for (size_t j = 0; j < m; ++j) p[j] = tau * p[j];
      double pv = 0.0;
      for (size_t j = 0; j < m; ++j) pv += p[j] * v[j];
      const double alpha = -0.5 * tau * pv;
      for (size_t j = 0; j < m; ++j) w[j] = p[j] + alpha * v[j];
      symmetric_rank2_update(blk, n, m, v, w.data());
    }
    d_[n - 1] = a[(n - 1) * n + (n - 1)];
    td_ = d_;
    te_ = e_;
  }

  // QL on d_ and e_; with `record`, the rotations are kept for vectors().
  bool ql(bool record) {
    const double eps = std::numeric_limits<double>::epsilon();
    size_t n = n_;
    recorded_ = record;
    rot_.clear();
    // About n^2 / 2 to n^2 rotations in practice: room for them up front (up to a
    // bound), rather than copying the record each time it grows.
    if (record) rot_.reserve(std::min(n * n, size_t(1) << 20));
    for (size_t l = 0; l < n; ++l) {
      int iter = 0;
      while (true) {
        poll_(4 * (n - l));
        size_t m = l;
        for (; m + 1 < n; ++m) {
          double dd = std::abs(d_[m]) + std::abs(d_[m + 1]);
          if (std::abs(e_[m]) <= eps * dd) break;
        }
        if (m == l) break;
        if (++iter > 60) return false;
        double g = (d_[l + 1] - d_[l]) / (2.0 * e_[l]);
        double r = fast_hypot(g, 1.0);
        g = d_[m] - d_[l] + e_[l] / (g + std::copysign(r, g));
        double s = 1.0, c = 1.0, p = 0.0;
        bool underflow = false;
        for (size_t i = m; i-- > l;) {
          double f = s * e_[i], b = c * e_[i];
          r = fast_hypot(f, g);
          e_[i + 1] = r;
          if (r == 0.0) {  // the split sits above m: restart with it
            d_[i + 1] -= p;
            e_[m] = 0.0;
            underflow = true;
            break;
          }
          s = f / r;
          c = g / r;
          g = d_[i + 1] - p;
          r = (d_[i] - g) * s + 2.0 * c * b;
          p = s * r;
          d_[i + 1] = g + p;
          g = c * r - b;
          if (record) rot_.push_back({i, c, s});
        }
        if (underflow) continue;
        d_[l] -= p;
        e_[l] = g;
        e_[m] = 0.0;
      }
    }
    for (double x : d_)
      if (!std::isfinite(x)) return false;
    return true;
  }

  size_t n_ = 0;
  Eigen::MatrixXd sym_;
  std::vector<double> work_, d_, e_, tau_;
  std::vector<double> td_, te_;  // the tridiagonal form, kept when QL works on d_ and e_
  bool recorded_ = false;
  std::vector<Rot> rot_;
  interrupt::Poll poll_;  // a decomposition is one call's work: a signal may end it
};

bool use_jacobi(const Matrix& m, size_t n) {
  if (n <= kJacobiMaxN) return true;
  for (const auto& row : m)
    for (double x : row)
      if (!std::isfinite(x)) return true;  // the rotations' own handling of NaN and inf
  return false;
}

// Positions of `values` sorted largest first.
std::vector<size_t> descending(const std::vector<double>& values) {
  std::vector<size_t> idx(values.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return values[a] > values[b]; });
  return idx;
}

// The eigenvectors of the eigenvalues at positions `pick` of the spectrum, by inverse
// iteration when each of them is well apart from its neighbours in `sorted` (the
// eigenvalues largest first, sorted[i] at position order[i]), from QL's rotations
// otherwise.
Eigen::MatrixXd isolated_vectors(Spectrum& sp, const std::vector<double>& sorted,
                                 const std::vector<size_t>& order, const std::vector<size_t>& pick) {
  const size_t n = sorted.size();
  const double scale = std::max(std::abs(sorted.front()), std::abs(sorted.back()));
  std::vector<size_t> rank(n);
  for (size_t i = 0; i < n; ++i) rank[order[i]] = i;
  Eigen::MatrixXd v(Eigen::Index(n), Eigen::Index(pick.size()));
  for (size_t c = 0; c < pick.size(); ++c) {
    const size_t i = rank[pick[c]];
    const double lam = sorted[i];
    const double gap = std::min(i > 0 ? sorted[i - 1] - lam : INFINITY, i + 1 < n ? lam - sorted[i + 1] : INFINITY);
    Eigen::VectorXd x;
    if (!(gap > 1e-6 * scale) || !sp.vector_of(lam, x)) return sp.vectors(pick);
    v.col(Eigen::Index(c)) = x;
  }
  return sp.to_original(v);
}

// The upper triangle of `r` mirrored into a Matrix, non-finite entries as 0.
Matrix symmetric_rows(const Eigen::MatrixXd& r, size_t n) {
  return mirrored(n, [&](size_t i, size_t j) { return r(Eigen::Index(i), Eigen::Index(j)); });
}

}  // namespace

DenoisedCov denoise_covariance(const Matrix& cov, uint64_t n_observations) {
  size_t N = validate_square_matrix(cov);
  validate_covariance_diagonal(cov, N);
  if (n_observations < 2) throw ValueError("n_observations must be at least 2");
  DenoisedCov r;
  if (N == 1) {
    r.covariance = cov;
    r.eigenvalues = {cov[0][0]};
    r.n_signals = 1;
    r.n_noise = 0;
    return r;
  }
  Spectrum sp;
  bool jacobi = use_jacobi(cov, N) || !sp.compute(cov, N);
  EigenDecomposition d;
  std::vector<size_t> order;
  if (jacobi) {
    d = jacobi_eigen(cov, N);
    sort_eigenpairs(d, N);
  } else {
    order = descending(sp.values());
    d.eigenvalues.resize(N);
    for (size_t i = 0; i < N; ++i) d.eigenvalues[i] = sp.values()[order[i]];
  }
  double sum = 0.0;
  for (double e : d.eigenvalues) sum += e;
  double sigma2 = std::max(sum / double(N), 1e-15);
  double root = 1.0 + std::sqrt(double(N) / double(n_observations));
  double lambda_plus = root * root * sigma2;
  double noise_sum = 0.0;
  for (double e : d.eigenvalues) {
    if (e > lambda_plus) ++r.n_signals;
    else { ++r.n_noise; noise_sum += e; }
  }
  double repl = r.n_noise > 0 ? std::max(noise_sum / double(r.n_noise), 1e-15) : 1e-15;
  if (jacobi) {
    std::vector<double> clipped = d.eigenvalues;
    for (auto& e : clipped)
      if (e <= lambda_plus) e = repl;
    r.covariance = reconstruct_from_eigen(clipped, d.eigenvectors, N);
  } else {
    // V diag(clipped) V^T, formed from the smaller of the two groups: with the
    // signals as repl I + sum (l - repl) v v^T, with the noise as
    // A - sum (l - repl) v v^T (V is orthogonal and A = V diag(l) V^T).
    bool from_signals = r.n_signals <= r.n_noise;
    std::vector<size_t> pick;
    std::vector<double> weight;
    for (size_t i = 0; i < N; ++i) {
      double e = d.eigenvalues[i];
      bool signal = e > lambda_plus;
      if (signal != from_signals) continue;
      pick.push_back(order[i]);
      weight.push_back(from_signals ? e - repl : -(e - repl));
    }
    Eigen::MatrixXd base = from_signals ? Eigen::MatrixXd(repl * Eigen::MatrixXd::Identity(Eigen::Index(N), Eigen::Index(N)))
                                        : sp.matrix();
    if (!pick.empty()) {
      Eigen::MatrixXd v = isolated_vectors(sp, d.eigenvalues, order, pick);
      Eigen::Map<const Eigen::VectorXd> w(weight.data(), Eigen::Index(weight.size()));
      base.noalias() += v * w.asDiagonal() * v.transpose();
    }
    r.covariance = symmetric_rows(base, N);
  }
  r.eigenvalues = std::move(d.eigenvalues);
  return r;
}

namespace {

// A - (top v) v^T from the upper triangle, mirrored; non-finite entries as 0.
Matrix without_component(const Eigen::MatrixXd& a, double top, const Eigen::VectorXd& v, size_t n) {
  return mirrored(n, [&](size_t i, size_t j) {
    return a(Eigen::Index(i), Eigen::Index(j)) - (top * v(Eigen::Index(i))) * v(Eigen::Index(j));
  });
}

}  // namespace

Matrix detone_covariance(const Matrix& cov) {
  size_t N = validate_square_matrix(cov);
  validate_covariance_diagonal(cov, N);
  if (N == 1) return {{0.0}};
  Spectrum sp;
  bool jacobi = use_jacobi(cov, N);
  if (!jacobi) {
    sp.reduce(cov, N);
    // A largest eigenvalue well apart from the next needs that eigenpair alone: by
    // bisection and inverse iteration, without solving for the whole spectrum.
    double top = sp.eigenvalue(N - 1), next = sp.eigenvalue(N - 2), low = sp.eigenvalue(0);
    double scale = std::max(std::abs(top), std::abs(low));
    Eigen::VectorXd v;
    if (top - next > 1e-6 * scale && sp.vector_of(top, v))
      return without_component(sp.matrix(), top, sp.to_original(v), N);
    jacobi = !sp.all_eigenvalues();
  }
  if (jacobi) {
    EigenDecomposition d = jacobi_eigen(cov, N);
    sort_eigenpairs(d, N);
    d.eigenvalues[0] = 0.0;
    return reconstruct_from_eigen(d.eigenvalues, d.eigenvectors, N);
  }
  // A - l1 v1 v1^T. When the largest eigenvalue is repeated (to rounding), the
  // component removed is the one Jacobi leaves at the lowest diagonal position:
  // the projection onto that eigenspace of the first coordinate axis it holds.
  const std::vector<double>& ev = sp.values();
  std::vector<size_t> order = descending(ev);
  double top = ev[order[0]];
  double scale = std::max(std::abs(top), std::abs(ev[order[N - 1]]));
  double tie = 64.0 * double(N) * std::numeric_limits<double>::epsilon() * scale;
  std::vector<size_t> cluster;
  for (size_t i = 0; i < N && top - ev[order[i]] <= tie; ++i) cluster.push_back(order[i]);
  Eigen::MatrixXd x = sp.vectors(cluster);
  Eigen::VectorXd v = x.col(0);
  if (cluster.size() > 1) {
    for (Eigen::Index i = 0; i < Eigen::Index(N); ++i) {
      Eigen::VectorXd p = x * x.row(i).transpose();
      double nrm = p.norm();
      if (nrm > 1e-6) {
        v = p / nrm;
        break;
      }
    }
  }
  return without_component(sp.matrix(), top, v, N);
}

}  // namespace vt::hrp
