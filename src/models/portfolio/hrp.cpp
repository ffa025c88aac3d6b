#include "models/portfolio/hrp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "util/error.h"
#include "util/fast_hypot.h"
#include "util/numtext.h"

namespace vt::hrp {
namespace {

double cluster_variance(const Matrix& c, const std::vector<size_t>& members) {
  size_t m = members.size();
  if (m == 0) return 1e-30;
  std::vector<double> w(m);
  if (m == 1) {
    w[0] = 1.0;
  } else {
    double total = 0.0;
    for (size_t k = 0; k < m; ++k) {
      double x = 1.0 / std::max(c[members[k]][members[k]], 1e-15);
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
  for (size_t j = 0; j < m; ++j)
    for (size_t k = 0; k < m; ++k) v += w[j] * w[k] * c[members[j]][members[k]];
  double r = std::isnan(v) ? 1e-30 : std::max(v, 1e-30);
  if (r == std::numeric_limits<double>::infinity()) r = 0.0;
  return r;
}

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
  std::vector<double> sd(n);
  for (size_t i = 0; i < n; ++i) sd[i] = std::max(std::sqrt(std::max(cov[i][i], 0.0)), 1e-15);
  // Distances from the upper triangle of the correlation matrix.
  Matrix D(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      double r = cov[i][j] / (sd[i] * sd[j]);
      if (!std::isnan(r)) r = std::clamp(r, -1.0, 1.0);
      double q = (1.0 - r) * 0.5;
      double d = q > 0 ? std::sqrt(q) : 0.0;
      if (!std::isfinite(d)) d = 0.0;
      D[i][j] = D[j][i] = d;
    }
  // Single linkage over working slots.
  std::vector<uint64_t> slot_cluster(n);
  std::iota(slot_cluster.begin(), slot_cluster.end(), 0);
  std::vector<char> active(n, 1);
  res.linkage.reserve(n - 1);
  for (size_t k = 0; k + 1 < n; ++k) {
    double best = std::numeric_limits<double>::infinity();
    size_t bi = 0, bj = 0;
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
      if (!active[i]) continue;
      for (size_t j = i + 1; j < n; ++j) {
        if (!active[j]) continue;
        if (!found) { bi = i; bj = j; found = true; }  // fallback if no distance beats +inf
        if (D[i][j] < best) { best = D[i][j]; bi = i; bj = j; }
      }
    }
    double dist = std::isfinite(best) ? best : 0.0;
    res.linkage.emplace_back(slot_cluster[bi], slot_cluster[bj], dist);
    for (size_t t = 0; t < n; ++t) {
      if (!active[t] || t == bi || t == bj) continue;
      double a = D[bi][t], b = D[bj][t];
      double m = std::isnan(a) ? b : std::min(a, b);
      D[bi][t] = D[t][bi] = m;
    }
    active[bj] = 0;
    slot_cluster[bi] = n + k;
  }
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
  // Recursive bisection.
  std::vector<double> w(n, 1.0);
  std::vector<std::pair<std::vector<size_t>, double>> work;
  work.emplace_back(std::vector<size_t>(res.sorted_indices.begin(), res.sorted_indices.end()), 1.0);
  while (!work.empty()) {
    auto [L, f] = std::move(work.back());
    work.pop_back();
    size_t m = L.size();
    if (m >= 2) {
      std::vector<size_t> left(L.begin(), L.begin() + m / 2), right(L.begin() + m / 2, L.end());
      double vl = cluster_variance(cov, left), vr = cluster_variance(cov, right);
      double s = 1.0 / vl + 1.0 / vr;
      double alpha = std::isfinite(s) ? (1.0 / vl) / s : 0.5;
      if (!(s > 1e-30)) alpha = 0.5;
      work.emplace_back(std::move(left), f * alpha);
      work.emplace_back(std::move(right), f * (1.0 - alpha));
    } else if (m == 1) {
      w[L[0]] = f;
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
  for (uint64_t rot = 0; rot < budget; ++rot) {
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
  Matrix R(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i; j < n; ++j) {
      double s = 0.0;
      for (size_t k = 0; k < n; ++k) s += V[i][k] * ev[k] * V[j][k];
      if (!std::isfinite(s)) s = 0.0;
      R[i][j] = R[j][i] = s;
    }
  return R;
}

namespace {

// Above this size the decomposition leaves classical Jacobi: its pivot sequence
// costs O(n^2) rotations of O(n) work each, where a Householder reduction to
// tridiagonal form and implicit QL need O(n^3) in all. Up to it Jacobi is as
// fast and gives the rounding of the rotations themselves.
constexpr size_t kJacobiMaxN = 10;

// Eigenvalues of a symmetric matrix through a tridiagonal form T = Q^T A Q and
// implicit QL with Wilkinson shifts. The plane rotations of QL are recorded
// rather than accumulated into an n x n matrix, so that only the eigenvectors a
// caller asks for are formed: eigenvector j of T is R_1 R_2 ... R_m e_j.
class Spectrum {
 public:
  // Reads the upper triangle of `m`. False when QL does not converge.
  bool compute(const Matrix& m, size_t n) {
    n_ = n;
    a_.resize(Eigen::Index(n), Eigen::Index(n));
    // Column-major a_(i, j) = m[j][i]: its lower triangle, which the reduction
    // reads, is the upper triangle of m.
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j) a_(Eigen::Index(j), Eigen::Index(i)) = m[i][j];
    tri_.compute(a_);
    Eigen::VectorXd diag = tri_.diagonal(), sub = tri_.subDiagonal();
    d_.assign(n, 0.0);
    e_.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) d_[i] = diag(Eigen::Index(i));
    for (size_t i = 0; i + 1 < n; ++i) e_[i] = sub(Eigen::Index(i));
    return ql();
  }

  const std::vector<double>& values() const { return d_; }

  // Eigenvectors (in the original basis) of the eigenvalues at positions `idx`
  // of values(), one per column.
  Eigen::MatrixXd vectors(const std::vector<size_t>& idx) const {
    // Row-major n x k: one pass over the rotations updates all k vectors.
    const size_t k = idx.size();
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> y =
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::Zero(Eigen::Index(n_),
                                                                                     Eigen::Index(k));
    for (size_t c = 0; c < k; ++c) y(Eigen::Index(idx[c]), Eigen::Index(c)) = 1.0;
    double* base = y.data();
    for (size_t r = rot_.size(); r-- > 0;) {
      const Rot& g = rot_[r];
      double* a = base + g.i * k;
      double* b = a + k;
      for (size_t c = 0; c < k; ++c) {
        double x0 = a[c], x1 = b[c];
        a[c] = g.c * x0 + g.s * x1;
        b[c] = g.c * x1 - g.s * x0;
      }
    }
    Eigen::MatrixXd yc = y;
    return tri_.matrixQ() * yc;
  }

  // The symmetric matrix that was decomposed (its lower triangle mirrored).
  Eigen::MatrixXd matrix() const {
    Eigen::MatrixXd s = a_.selfadjointView<Eigen::Lower>();
    return s;
  }

 private:
  struct Rot {
    size_t i;
    double c, s;
  };

  bool ql() {
    const double eps = std::numeric_limits<double>::epsilon();
    size_t n = n_;
    for (size_t l = 0; l < n; ++l) {
      int iter = 0;
      while (true) {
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
          rot_.push_back({i, c, s});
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
  Eigen::MatrixXd a_;
  Eigen::Tridiagonalization<Eigen::MatrixXd> tri_;
  std::vector<double> d_, e_;
  std::vector<Rot> rot_;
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

// The upper triangle of `r` mirrored into a Matrix, non-finite entries as 0.
Matrix symmetric_rows(const Eigen::MatrixXd& r, size_t n) {
  Matrix out(n, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i; j < n; ++j) {
      double x = r(Eigen::Index(i), Eigen::Index(j));
      if (!std::isfinite(x)) x = 0.0;
      out[i][j] = out[j][i] = x;
    }
  return out;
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
      Eigen::MatrixXd v = sp.vectors(pick);
      Eigen::Map<const Eigen::VectorXd> w(weight.data(), Eigen::Index(weight.size()));
      base.noalias() += v * w.asDiagonal() * v.transpose();
    }
    r.covariance = symmetric_rows(base, N);
  }
  r.eigenvalues = std::move(d.eigenvalues);
  return r;
}

Matrix detone_covariance(const Matrix& cov) {
  size_t N = validate_square_matrix(cov);
  validate_covariance_diagonal(cov, N);
  if (N == 1) return {{0.0}};
  Spectrum sp;
  if (use_jacobi(cov, N) || !sp.compute(cov, N)) {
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
  Eigen::MatrixXd r = sp.matrix();
  r.noalias() -= top * v * v.transpose();
  return symmetric_rows(r, N);
}

}  // namespace vt::hrp
