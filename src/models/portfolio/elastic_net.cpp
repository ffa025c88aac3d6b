#include "models/portfolio/elastic_net.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/simd.h"

namespace vt::elastic_net {
namespace {

struct Shape {
  size_t n, p;
};

Shape validate_regression_data(const FloatColumns& x, const std::vector<double>& y) {
  if (x.rows == 0 || y.empty()) throw ValueError("x and y must not be empty");
  if (x.rows != y.size()) throw ValueError("x and y must have the same number of rows");
  if (x.cols == 0) throw ValueError("x must have at least one feature");
  if (x.ragged) throw ValueError("all rows in x must have the same length");
  return {x.rows, x.cols};
}

// The rows one fit or score reads: n rows of p features, column j at x + j * n, and
// their responses. A fit on all rows reads the caller's block in place; a fold copies
// its rows out once.
struct Design {
  size_t n = 0, p = 0;
  const double* x = nullptr;
  const double* y = nullptr;
  std::vector<double> xs, ys;  // the copied rows, when not in place (x and y point into them)

  Design() = default;
  Design(Design&&) = default;  // moves keep the vectors' buffers, so x and y stay valid
  Design(const Design&) = delete;
  const double* col(size_t j) const { return x + j * n; }
};

Design all_rows(const FloatColumns& x, const std::vector<double>& y) {
  Design d;
  d.n = x.rows;
  d.p = x.cols;
  d.x = x.data.data();
  d.y = y.data();
  return d;
}

Design some_rows(const FloatColumns& x, const std::vector<double>& y, const std::vector<size_t>& rows) {
  Design d;
  d.n = rows.size();
  d.p = x.cols;
  d.xs.resize(d.n * d.p);
  d.ys.resize(d.n);
  for (size_t j = 0; j < d.p; ++j) {
    const double* src = x.col(j);
    double* dst = d.xs.data() + j * d.n;
    for (size_t i = 0; i < d.n; ++i) dst[i] = src[rows[i]];
  }
  for (size_t i = 0; i < d.n; ++i) d.ys[i] = y[rows[i]];
  d.x = d.xs.data();
  d.y = d.ys.data();
  return d;
}

// Each column's sum over the rows in order, from 0.0. Several columns are summed side
// by side, one lane each, so their running sums, each still taken row after row, overlap.
template <class V>
[[gnu::always_inline]] inline void column_sums_impl(const Design& d, double* out) {
  constexpr size_t L = simd::kLanes<V>;
  size_t j = 0;
  for (; j + L <= d.p; j += L) {
    const double* c[L];
    for (size_t k = 0; k < L; ++k) c[k] = d.col(j + k);
    V acc = {};
    for (size_t i = 0; i < d.n; ++i) {
      V v;
      for (size_t k = 0; k < L; ++k) v[k] = c[k][i];
      acc = acc + v;
    }
    simd::store(out + j, acc);
  }
  for (; j < d.p; ++j) {
    const double* c = d.col(j);
    double acc = 0.0;
    for (size_t i = 0; i < d.n; ++i) acc += c[i];
    out[j] = acc;
  }
}

VT_SIMD_DISPATCH(column_sums, (const Design& d, double* out), (d, out))

struct Solution {
  std::vector<double> coef;
  double intercept;
};

// One coordinate's pass over its column x (mean m, coefficient b), with c_i = x_i - m:
// sum[0] = the sum over i of c_i * (r_i + b c_i), and with `Norm` also sum[1] = the
// sum of c_i^2. The residual update of the coordinate changed before, r_i = r_i -
// (px_i - pm) d, is applied to each element first (`Update`), so the residual is walked
// once per coordinate. Each sum is kept in kSumLanes running sums, element i feeding
// sum i mod kSumLanes, added up in that order (simd::sum_lanes), then the elements past
// the last full group in order: the rounding differs from one long sum, and is the
// same whatever the pack width.
constexpr size_t kSumLanes = 16;

struct PendingUpdate {
  const double* x = nullptr;  // the changed column (null: none pending)
  double m = 0.0, d = 0.0;    // its mean and the change of its coefficient
};

template <class V, bool Update, bool Norm>
[[gnu::always_inline]] inline void coordinate_pass(double* __restrict r, size_t n, const double* __restrict x,
                                                   double m, double b, const PendingUpdate& u, double* sum) {
  constexpr size_t L = simd::kLanes<V>;
  constexpr size_t P = kSumLanes / L;
  const double* __restrict px = u.x;
  V mv, bv, pmv, pdv;
  simd::splat(mv, m);
  simd::splat(bv, b);
  simd::splat(pmv, u.m);
  simd::splat(pdv, u.d);
  V acc[P] = {}, sq[P] = {};
  size_t i = 0;
  for (; i + kSumLanes <= n; i += kSumLanes)
#pragma GCC unroll 8  // whole, so that the running sums stay in registers
    for (size_t q = 0; q < P; ++q) {
      const size_t k = i + q * L;
      V rv, xv;
      simd::load(rv, r + k);
      if constexpr (Update) {
        V pv;
        simd::load(pv, px + k);
        rv = rv - (pv - pmv) * pdv;
        simd::store(r + k, rv);
      }
      simd::load(xv, x + k);
      const V c = xv - mv;
      acc[q] = acc[q] + c * (rv + bv * c);
      if constexpr (Norm) sq[q] = sq[q] + c * c;
    }
  double s = simd::sum_lanes(acc), z = simd::sum_lanes(sq);
  for (; i < n; ++i) {
    if constexpr (Update) r[i] = r[i] - (px[i] - u.m) * u.d;
    const double c = x[i] - m;
    s += c * (r[i] + b * c);
    if constexpr (Norm) z += c * c;
  }
  sum[0] = s;
  if constexpr (Norm) sum[1] = z;
}

template <class V>
[[gnu::always_inline]] inline void coordinate_step_impl(double* r, size_t n, const double* x, double m, double b,
                                                        const PendingUpdate& u, bool norm, double* sum) {
  if (norm) {
    if (u.x) coordinate_pass<V, true, true>(r, n, x, m, b, u, sum);
    else coordinate_pass<V, false, true>(r, n, x, m, b, u, sum);
  } else {
    if (u.x) coordinate_pass<V, true, false>(r, n, x, m, b, u, sum);
    else coordinate_pass<V, false, false>(r, n, x, m, b, u, sum);
  }
}

VT_SIMD_DISPATCH(coordinate_step,
                 (double* r, size_t n, const double* x, double m, double b, const PendingUpdate& u, bool norm,
                  double* sum),
                 (r, n, x, m, b, u, norm, sum))

// Coordinate descent on the centred design. The centred entry c_ij = x_ij - m_j is
// formed where it is used rather than stored: the same value every time. The column
// norms z_j are taken in the first sweep's passes (a fit of no sweep never needs them);
// a constant column found there is skipped from then on.
Solution coordinate_descent(const Design& d, uint64_t max_iter, double alpha, double l1_ratio, double tol,
                            interrupt::Poll& poll) {
  const size_t n = d.n, p = d.p;
  const double nd = double(n);
  double y_mean = 0.0;
  for (size_t i = 0; i < n; ++i) y_mean += d.y[i];
  y_mean /= nd;
  std::vector<double> m(p), z(p);
  column_sums(d, m.data());
  for (size_t j = 0; j < p; ++j) m[j] /= nd;
  std::vector<double> b(p, 0.0), res(n);
  for (size_t i = 0; i < n; ++i) res[i] = d.y[i] - y_mean;
  const double t = alpha * l1_ratio;
  // A coordinate's residual update waits for the pass that sums the next rho.
  PendingUpdate pending;
  for (uint64_t it = 0; it < max_iter; ++it) {
    const bool first = it == 0;
    double max_change = 0.0;
    for (size_t j = 0; j < p; ++j) {
      poll(2 * n + 1);
      if (!first && z[j] < 1e-15) continue;
      const double* xj = d.col(j);
      const double bj = b[j];
      double sum[2];
      coordinate_step(res.data(), n, xj, m[j], bj, pending, first, sum);
      pending.x = nullptr;
      if (first) {
        z[j] = sum[1];
        if (z[j] < 1e-15) continue;
      }
      double rho = (1.0 / nd) * sum[0];
      double st = rho > t ? rho - t : (rho < -t ? rho + t : 0.0);
      double nb = st / (z[j] / nd + (1.0 - l1_ratio) * alpha);
      double dj = nb - bj;
      if (std::abs(dj) > 1e-15) {
        pending = {xj, m[j], dj};
        max_change = std::max(max_change, std::abs(dj));
      }
      b[j] = nb;
    }
    if (max_change < tol) break;
  }
  double bm = 0.0;
  for (size_t j = 0; j < p; ++j) bm += b[j] * m[j];
  double icpt = y_mean - bm;
  return {std::move(b), icpt};
}

// acc[i] = acc[i] + b[j] * x_ij for j = 0 .. p-1 in order, for every row i of the design:
// each row's sum in feature order. Four columns at a time stream past the rows' running
// sums, so the design is read once, in order, and the sums a quarter as often.
template <class V>
[[gnu::always_inline]] inline void add_row_products_impl(const Design& d, const double* b, double* acc) {
  constexpr size_t L = simd::kLanes<V>;
  size_t j = 0;
  for (; j + 4 <= d.p; j += 4) {
    const double *c0 = d.col(j), *c1 = d.col(j + 1), *c2 = d.col(j + 2), *c3 = d.col(j + 3);
    V b0, b1, b2, b3;
    simd::splat(b0, b[j]);
    simd::splat(b1, b[j + 1]);
    simd::splat(b2, b[j + 2]);
    simd::splat(b3, b[j + 3]);
    size_t i = 0;
    for (; i + L <= d.n; i += L) {
      V a;
      simd::load(a, acc + i);
      simd::add_product(a, b0, c0 + i);
      simd::add_product(a, b1, c1 + i);
      simd::add_product(a, b2, c2 + i);
      simd::add_product(a, b3, c3 + i);
      simd::store(acc + i, a);
    }
    for (; i < d.n; ++i) acc[i] = (((acc[i] + b[j] * c0[i]) + b[j + 1] * c1[i]) + b[j + 2] * c2[i]) + b[j + 3] * c3[i];
  }
  for (; j < d.p; ++j) {
    const double* c = d.col(j);
    for (size_t i = 0; i < d.n; ++i) acc[i] = acc[i] + b[j] * c[i];
  }
}

VT_SIMD_DISPATCH(add_row_products, (const Design& d, const double* b, double* acc), (d, b, acc))

double r_squared_on(const Design& d, const Solution& s) {
  const size_t n = d.n;
  double mean = 0.0;
  for (size_t i = 0; i < n; ++i) mean += d.y[i];
  mean /= double(n);
  std::vector<double> bx(n, 0.0);  // b . x_i for every row
  add_row_products(d, s.coef.data(), bx.data());
  double ss_res = 0.0, ss_tot = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double pred = s.intercept + bx[i];
    ss_res += (d.y[i] - pred) * (d.y[i] - pred);
    ss_tot += (d.y[i] - mean) * (d.y[i] - mean);
  }
  if (ss_tot < 1e-15) return 0.0;
  double r2 = 1.0 - ss_res / ss_tot;
  return std::isfinite(r2) ? r2 : 0.0;
}

ElasticNetResult fit_elastic_net_result(const FloatColumns& x, const std::vector<double>& y, uint64_t max_iter,
                                        double alpha, double l1_ratio, double tol) {
  validate_regression_data(x, y);
  if (alpha < 0) throw ValueError("alpha must be non-negative");
  if (!std::isnan(l1_ratio)) l1_ratio = std::clamp(l1_ratio, 0.0, 1.0);
  const Design d = all_rows(x, y);
  interrupt::Poll poll;
  Solution s = coordinate_descent(d, max_iter, alpha, l1_ratio, tol, poll);
  ElasticNetResult res;
  for (double b : s.coef)
    if (std::abs(b) > 1e-10) ++res.nonzero_count;
  res.r_squared = r_squared_on(d, s);
  res.intercept = std::isfinite(s.intercept) ? s.intercept : 0.0;
  res.coefficients = std::move(s.coef);
  res.alpha = alpha;
  res.l1_ratio = l1_ratio;
  return res;
}

}  // namespace

ElasticNetResult elastic_net_fit(const FloatColumns& x, const std::vector<double>& y, double alpha, double l1_ratio,
                                 uint64_t max_iter, double tol) {
  return fit_elastic_net_result(x, y, max_iter, alpha, l1_ratio, tol);
}

ElasticNetResult lasso_fit(const FloatColumns& x, const std::vector<double>& y, double alpha) {
  return fit_elastic_net_result(x, y, 1000, alpha, 1.0, 1e-6);
}

ElasticNetResult ridge_fit(const FloatColumns& x, const std::vector<double>& y, double alpha) {
  return fit_elastic_net_result(x, y, 1000, alpha, 0.0, 1e-6);
}

std::vector<double> elastic_net_predict(const Matrix& x, const ElasticNetResult& res) {
  std::vector<double> out;
  out.reserve(x.size());
  for (const auto& row : x) {
    if (row.size() != res.coefficients.size()) throw ValueError("feature dimension mismatch");
    double xb = 0.0;
    for (size_t j = 0; j < row.size(); ++j) xb += row[j] * res.coefficients[j];
    double p = res.intercept + xb;
    out.push_back(std::isfinite(p) ? p : 0.0);
  }
  return out;
}

ElasticNetResult elastic_net_cv(const FloatColumns& x, const std::vector<double>& y,
                                std::optional<std::vector<double>> alphas_opt,
                                std::optional<std::vector<double>> l1_opt, uint64_t n_folds) {
  Shape sh = validate_regression_data(x, y);
  std::vector<double> alphas = alphas_opt ? *alphas_opt : std::vector<double>{0.001, 0.01, 0.1, 1.0, 10.0};
  std::vector<double> l1s = l1_opt ? *l1_opt : std::vector<double>{0.1, 0.5, 0.7, 0.9, 1.0};
  if (alphas.empty()) throw ValueError("alphas must not be empty");
  if (l1s.empty()) throw ValueError("l1_ratios must not be empty");
  const size_t n = sh.n;
  const size_t k = std::min<uint64_t>(n, std::max<uint64_t>(n_folds, 2));
  const size_t fold_size = n / k;
  // Each fold's training and test rows, copied out once for the whole grid.
  std::vector<std::pair<Design, Design>> folds;
  folds.reserve(k);
  for (size_t f = 0; f < k; ++f) {
    size_t lo = f * fold_size, hi = (f + 1 == k) ? n : (f + 1) * fold_size;
    std::vector<size_t> train, test;
    for (size_t i = 0; i < n; ++i) (i >= lo && i < hi ? test : train).push_back(i);
    if (train.size() < 2 || test.empty()) continue;
    folds.emplace_back(some_rows(x, y, train), some_rows(x, y, test));
  }
  double best_a = alphas[0], best_l = l1s[0];
  double best_score = -std::numeric_limits<double>::infinity();
  interrupt::Poll poll;
  if (!folds.empty())
    for (double a : alphas) {
      for (double l : l1s) {
        double sum = 0.0;
        for (const auto& [train, test] : folds) {
          Solution s = coordinate_descent(train, 500, a, l, 1e-5, poll);
          sum += r_squared_on(test, s);
        }
        double mean = sum / double(folds.size());
        if (mean > best_score) {
          best_score = mean;
          best_a = a;
          best_l = l;
        }
      }
    }
  return fit_elastic_net_result(x, y, 1000, best_a, best_l, 1e-6);
}

}  // namespace vt::elastic_net
