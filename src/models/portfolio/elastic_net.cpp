#include "models/portfolio/elastic_net.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "util/error.h"

namespace vt::elastic_net {
namespace {

struct Shape {
  size_t n, p;
};

Shape validate_regression_data(const Matrix& x, const std::vector<double>& y) {
  if (x.empty() || y.empty()) throw ValueError("x and y must not be empty");
  if (x.size() != y.size()) throw ValueError("x and y must have the same number of rows");
  if (x[0].empty()) throw ValueError("x must have at least one feature");
  size_t p = x[0].size();
  for (const auto& row : x)
    if (row.size() != p) throw ValueError("all rows in x must have the same length");
  return {x.size(), p};
}

struct Solution {
  std::vector<double> coef;
  double intercept;
};

// Coordinate descent over the rows listed in `rows` (all rows when empty-handed by the caller).
Solution coordinate_descent(const Matrix& x, const std::vector<double>& y, const std::vector<size_t>& rows,
                            uint64_t max_iter, double alpha, double l1_ratio, double tol) {
  const size_t n = rows.size();
  const size_t p = x[rows[0]].size();
  const double nd = double(n);
  double y_mean = 0.0;
  for (size_t r : rows) y_mean += y[r];
  y_mean /= nd;
  // Means and centred columns, reading the rows in order: each column's sums
  // still run over the rows first to last.
  std::vector<double> m(p, 0.0);
  for (size_t r : rows) {
    const double* xr = x[r].data();
    for (size_t j = 0; j < p; ++j) m[j] += xr[j];
  }
  for (size_t j = 0; j < p; ++j) m[j] /= nd;
  std::vector<std::vector<double>> c(p, std::vector<double>(n));
  for (size_t i = 0; i < n; ++i) {
    const double* xr = x[rows[i]].data();
    for (size_t j = 0; j < p; ++j) c[j][i] = xr[j] - m[j];
  }
  std::vector<double> z(p, 0.0);
  for (size_t j = 0; j < p; ++j) {
    double s = 0.0;
    for (double v : c[j]) s += v * v;
    z[j] = s;
  }
  std::vector<double> b(p, 0.0), res(n);
  for (size_t i = 0; i < n; ++i) res[i] = y[rows[i]] - y_mean;
  double* __restrict r = res.data();
  const double t = alpha * l1_ratio;
  // The residual update of one coordinate is applied in the same pass that sums
  // the next coordinate's rho (element i is updated before it is read), so the
  // residual is walked once per coordinate instead of twice.
  const double* pend_c = nullptr;
  double pend_d = 0.0;
  for (uint64_t it = 0; it < max_iter; ++it) {
    double max_change = 0.0;
    for (size_t j = 0; j < p; ++j) {
      if (z[j] < 1e-15) continue;
      const double* __restrict cj = c[j].data();
      const double bj = b[j];
      double s = 0.0;
      if (pend_c) {
        const double* __restrict pc = pend_c;
        for (size_t i = 0; i < n; ++i) {
          r[i] -= pc[i] * pend_d;
          s += cj[i] * (r[i] + bj * cj[i]);
        }
        pend_c = nullptr;
      } else {
        for (size_t i = 0; i < n; ++i) s += cj[i] * (r[i] + bj * cj[i]);
      }
      double rho = (1.0 / nd) * s;
      double st = rho > t ? rho - t : (rho < -t ? rho + t : 0.0);
      double nb = st / (z[j] / nd + (1.0 - l1_ratio) * alpha);
      double d = nb - bj;
      if (std::abs(d) > 1e-15) {
        pend_c = cj;
        pend_d = d;
        max_change = std::max(max_change, std::abs(d));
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

double r_squared_on(const Matrix& x, const std::vector<double>& y, const std::vector<size_t>& rows,
                    const Solution& s) {
  double mean = 0.0;
  for (size_t r : rows) mean += y[r];
  mean /= double(rows.size());
  double ss_res = 0.0, ss_tot = 0.0;
  for (size_t r : rows) {
    double bx = 0.0;
    for (size_t j = 0; j < s.coef.size(); ++j) bx += s.coef[j] * x[r][j];
    double pred = s.intercept + bx;
    ss_res += (y[r] - pred) * (y[r] - pred);
    ss_tot += (y[r] - mean) * (y[r] - mean);
  }
  if (ss_tot < 1e-15) return 0.0;
  double r2 = 1.0 - ss_res / ss_tot;
  return std::isfinite(r2) ? r2 : 0.0;
}

std::vector<size_t> all_rows(size_t n) {
  std::vector<size_t> rows(n);
  for (size_t i = 0; i < n; ++i) rows[i] = i;
  return rows;
}

ElasticNetResult fit_elastic_net_result(const Matrix& x, const std::vector<double>& y, uint64_t max_iter,
                                        double alpha, double l1_ratio, double tol) {
  Shape sh = validate_regression_data(x, y);
  if (alpha < 0) throw ValueError("alpha must be non-negative");
  if (!std::isnan(l1_ratio)) l1_ratio = std::clamp(l1_ratio, 0.0, 1.0);
  auto rows = all_rows(sh.n);
  Solution s = coordinate_descent(x, y, rows, max_iter, alpha, l1_ratio, tol);
  ElasticNetResult res;
  for (double b : s.coef)
    if (std::abs(b) > 1e-10) ++res.nonzero_count;
  res.r_squared = r_squared_on(x, y, rows, s);
  res.intercept = std::isfinite(s.intercept) ? s.intercept : 0.0;
  res.coefficients = std::move(s.coef);
  res.alpha = alpha;
  res.l1_ratio = l1_ratio;
  return res;
}

}  // namespace

ElasticNetResult elastic_net_fit(const Matrix& x, const std::vector<double>& y, double alpha, double l1_ratio,
                                 uint64_t max_iter, double tol) {
  return fit_elastic_net_result(x, y, max_iter, alpha, l1_ratio, tol);
}

ElasticNetResult lasso_fit(const Matrix& x, const std::vector<double>& y, double alpha) {
  return fit_elastic_net_result(x, y, 1000, alpha, 1.0, 1e-6);
}

ElasticNetResult ridge_fit(const Matrix& x, const std::vector<double>& y, double alpha) {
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

ElasticNetResult elastic_net_cv(const Matrix& x, const std::vector<double>& y,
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
  double best_a = alphas[0], best_l = l1s[0];
  double best_score = -std::numeric_limits<double>::infinity();
  for (double a : alphas) {
    for (double l : l1s) {
      double sum = 0.0;
      size_t scored = 0;
      for (size_t f = 0; f < k; ++f) {
        size_t lo = f * fold_size, hi = (f + 1 == k) ? n : (f + 1) * fold_size;
        std::vector<size_t> train, test;
        for (size_t i = 0; i < n; ++i) (i >= lo && i < hi ? test : train).push_back(i);
        if (train.size() < 2 || test.empty()) continue;
        Solution s = coordinate_descent(x, y, train, 500, a, l, 1e-5);
        sum += r_squared_on(x, y, test, s);
        ++scored;
      }
      if (scored > 0) {
        double mean = sum / double(scored);
        if (mean > best_score) {
          best_score = mean;
          best_a = a;
          best_l = l;
        }
      }
    }
  }
  return fit_elastic_net_result(x, y, 1000, best_a, best_l, 1e-6);
}

}  // namespace vt::elastic_net
