/*
 * Estimates how each market's signed volume moves every market's return, using least squares
 * without an intercept. The coefficients are made symmetric, split into eigenpairs and rebuilt
 * without the negative ones. Both entry points end in core(), which relies on them for equal
 * series lengths and more observations than markets. estimate_cross_impact() takes whole series
 * and rejects non-finite values, while CrossImpactEstimator stores them as 0 in a rolling window
 * that estimate() turns into series per market.
 */
#include "models/execution/cross_impact.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "util/cross_products.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::cross_impact {
namespace {

using Mat = std::vector<std::vector<double>>;

double clean(double x) { return std::isfinite(x) ? x : 0.0; }

// r[i] and v[i] are market i's series, all of length T > N.
CrossImpactMatrix core(const Mat& r, const Mat& v, std::vector<std::string> names) {
  const size_t n = r.size(), t_len = r[0].size();
  // The sums of products over time, in time order: the Gram matrix of the volumes, and
  // each market's volumes against each market's returns (vr[k * n + i]: volume k, return i).
  std::vector<const double*> vp(n), rp(n);
  for (size_t i = 0; i < n; ++i) {
    vp[i] = v[i].data();
    rp[i] = r[i].data();
  }
  std::vector<double> gram(n * n), vr(n * n);
  cross::gram(vp.data(), nullptr, n, t_len, gram.data(), n);
  cross::products(vp.data(), nullptr, n, rp.data(), nullptr, n, t_len, vr.data(), n);
  Mat g(n, std::vector<double>(n, 0.0));
  for (size_t a = 0; a < n; ++a)
    for (size_t b = 0; b < n; ++b) g[a][b] = clean(gram[a * n + b]);
  // The ridge keeps the system solvable when a market has no volume: its diagonal becomes 1e-8 and
  // its pivot 1e-4 instead of 0.
  for (size_t a = 0; a < n; ++a) g[a][a] += 1e-8;
  interrupt::Poll poll;

  // Cholesky factor of the ridge-stabilised Gram matrix, with fallbacks for bad pivots.
  Mat l(n, std::vector<double>(n, 0.0));
  // Rows are filled top down, as each entry needs the finished pivots of earlier rows. For [[4,
  // 2], [2, 5]] the factor is [[2, 0], [1, 2]].
  for (size_t s = 0; s < n; ++s)
    for (size_t u = 0; u <= s; ++u) {
      poll(u + 1);
      double sum = 0.0;
      for (size_t k = 0; k < u; ++k) sum += l[s][k] * l[u][k];
      if (s == u) {
        double d = g[s][s] - sum;
        // Rounding can push a pivot to zero or below, where the root would fail. The substitute is
        // still above the 1e-20 limit, so later divisions by it go ahead.
        l[s][s] = d > 0.0 ? std::sqrt(d) : 1e-10;
      } else {
        l[s][u] = std::fabs(l[u][u]) > 1e-20 ? (g[s][u] - sum) / l[u][u] : 0.0;
      }
    }

  Mat beta(n, std::vector<double>(n, 0.0));
  std::vector<double> rhs(n), z(n);
  // One regression per market i, its returns against all volumes. They share the same Gram matrix,
  // so a single factor serves every right-hand side.
  for (size_t i = 0; i < n; ++i) {
    poll(n * n);
    for (size_t k = 0; k < n; ++k) rhs[k] = clean(vr[k * n + i]);
    // Forward substitution; z is reused between markets because each entry reads only those
    // already written in this pass. With the factor [[2, 0], [1, 2]] and right-hand side (8, 8), z
    // is (4, 2).
    for (size_t s = 0; s < n; ++s) {
      double sum = 0.0;
      for (size_t k = 0; k < s; ++k) sum += l[s][k] * z[k];
      z[s] = std::fabs(l[s][s]) > 1e-20 ? (rhs[s] - sum) / l[s][s] : 0.0;
    }
    auto& b = beta[i];
    // Back substitution through the transposed factor, last entry first; z = (4, 2) gives b =
    // (1.5, 1). The decrement inside the test lets the unsigned index reach 0 without wrapping.
    for (size_t s = n; s-- > 0;) {
      double sum = 0.0;
      for (size_t k = s + 1; k < n; ++k) sum += l[k][s] * b[k];
      b[s] = clean(std::fabs(l[s][s]) > 1e-20 ? (z[s] - sum) / l[s][s] : 0.0);
    }
  }

  Mat a(n, std::vector<double>(n, 0.0));
  // Averaging mirrored entries, such as 0.2 and 0.4 into 0.3, gives the symmetric matrix that the
  // deflation and the rebuild from outer products depend on.
  for (size_t i = 0; i < n; ++i)
    for (size_t k = 0; k < n; ++k) a[i][k] = clean((beta[i][k] + beta[k][i]) * 0.5);

  // Eigenpairs by power iteration with deflation.
  std::vector<double> lams;
  Mat vecs;
  std::vector<double> w(n), u(n), au(n);
  auto mul = [&](const std::vector<double>& x, std::vector<double>& out) {
    for (size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (size_t k = 0; k < n; ++k) s += a[j][k] * x[k];
      out[j] = clean(s);
    }
  };
  for (size_t e = 0; e < n; ++e) {
    std::vector<double> vec(n, 1.0 / std::sqrt(double(n)));
    double lam = 0.0;
    for (int it = 0; it < 300; ++it) {
      poll(2 * n * (n + 2));
      mul(vec, w);
      double s2 = 0.0;
      for (double x : w) s2 += x * x;
      // The matrix sends this vector to almost nothing. On the first pass lam is still 0, so the
      // deflation below then leaves the matrix unchanged.
      if (!std::isfinite(s2) || std::sqrt(s2) < 1e-20) break;
      double norm = std::sqrt(s2);
      for (size_t j = 0; j < n; ++j) u[j] = clean(w[j] / norm);
      mul(u, au);
      // The quotient u'Au keeps the eigenvalue's sign, which the norm loses; without it negative
      // eigenvalues could not be clipped later.
      double q = 0.0;
      for (size_t j = 0; j < n; ++j) q += u[j] * au[j];
      lam = clean(q);
      double diff = 0.0;
      for (size_t j = 0; j < n; ++j) diff += std::fabs(u[j] - vec[j]);
      vec = u;
      // With a negative eigenvalue u flips sign on each pass, so this test does not fire and the
      // loop runs to its limit. The quotient is the same for u and -u.
      if (diff < 1e-10) break;
    }
    lam = clean(lam);
    lams.push_back(lam);
    vecs.push_back(vec);
    // Removing the pair just found lets the next round turn to what remains; otherwise it would
    // find the same pair again.
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < n; ++k) a[j][k] = clean(a[j][k] - vec[j] * lam * vec[k]);
  }

  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return std::fabs(lams[x]) > std::fabs(lams[y]); });
  CrossImpactMatrix out;
  out.is_psd = true;
  // Judged on the eigenvalues before clipping, so the flag describes the symmetric estimate and
  // not the rebuilt matrix. The small tolerance absorbs rounding.
  for (size_t idx : order)
    if (!(lams[idx] >= -1e-10)) out.is_psd = false;
  out.matrix.assign(n, std::vector<double>(n, 0.0));
  for (size_t idx : order) {
    // The order comes from magnitudes before clipping, so eigenvalues 3, -2, 1 are reported as 3,
    // 0, 1, and just the pairs for 3 and 1 enter the matrix.
    double c = std::max(lams[idx], 0.0);
    out.eigenvalues.push_back(c);
    if (!(c >= 1e-20)) continue;
    const auto& vec = vecs[idx];
    for (size_t j = 0; j < n; ++j)
      for (size_t k = 0; k < n; ++k) out.matrix[j][k] += c * vec[j] * vec[k];
  }
  for (auto& row : out.matrix)
    for (double& x : row) x = clean(x);
  out.market_names = std::move(names);
  return out;
}

// n + 1 in decimal, also for the largest 64-bit count.
std::string plus_one(uint64_t n) {
  if (n == UINT64_MAX) return "18446744073709551616";
  return std::to_string(n + 1);
}

}  // namespace

CrossImpactMatrix estimate_cross_impact(Mat returns_matrix, Mat volume_matrix, std::vector<std::string> names) {
  size_t n = returns_matrix.size();
  if (n < 2) throw vt::ValueError("need at least 2 markets");
  if (volume_matrix.size() != n)
    throw vt::ValueError("returns_matrix and volume_matrix must have same number of markets");
  if (names.size() != n) throw vt::ValueError("names must match number of markets");
  // Reading the first row is valid because fewer than two markets were rejected above.
  size_t t_len = returns_matrix[0].size();
  if (t_len <= n) throw vt::ValueError("need more observations than number of markets");
  for (size_t i = 0; i < n; ++i) {
    // Lengths are compared before any element of the row is read, so the scan below stays in
    // bounds.
    if (returns_matrix[i].size() != t_len || volume_matrix[i].size() != t_len)
      throw vt::ValueError("inconsistent length at market " + std::to_string(i));
    for (size_t j = 0; j < t_len; ++j)
      if (!std::isfinite(returns_matrix[i][j]) || !std::isfinite(volume_matrix[i][j]))
        throw vt::ValueError("non-finite value at market " + std::to_string(i) + ", index " + std::to_string(j));
  }
  return core(returns_matrix, volume_matrix, std::move(names));
}

std::string matrix_repr(const CrossImpactMatrix& m) {
  std::string ev;
  for (size_t i = 0; i < m.eigenvalues.size() && i < 3; ++i) {
    if (i) ev += ", ";
    ev += num::fixed(m.eigenvalues[i], 4);
  }
  // The dots mark that more than the three printed eigenvalues exist.
  if (m.eigenvalues.size() > 3) ev += ", ...";
  return "CrossImpactMatrix(n_markets=" + std::to_string(m.matrix.size()) + ", eigenvalues=[" + ev +
         "], psd=" + num::boolean(m.is_psd) + ")";
}

CrossImpactEstimator::CrossImpactEstimator(uint64_t n_markets, uint64_t lookback)
    : n_markets_(n_markets), lookback_(lookback) {
  if (n_markets < 2) throw vt::ValueError("need at least 2 markets");
  if (lookback < 10) throw vt::ValueError("lookback must be at least 10");
}

// A mutex cannot be moved, so the new object starts with its own. The lock of o is not taken, so
// no other thread may use o meanwhile.
CrossImpactEstimator::CrossImpactEstimator(CrossImpactEstimator&& o) noexcept
    : n_markets_(o.n_markets_), lookback_(o.lookback_), returns_(std::move(o.returns_)), volumes_(std::move(o.volumes_)) {}

void CrossImpactEstimator::add_observation(const std::vector<double>& returns,
                                           const std::vector<double>& signed_volumes) {
  std::lock_guard<std::mutex> g(mu_);
  if (returns.size() != n_markets_)
    throw vt::ValueError("expected " + std::to_string(n_markets_) + " returns, got " + std::to_string(returns.size()));
  if (signed_volumes.size() != n_markets_)
    throw vt::ValueError("expected " + std::to_string(n_markets_) + " volumes, got " +
                         std::to_string(signed_volumes.size()));
  std::vector<double> r(returns.size()), v(signed_volumes.size());
  for (size_t i = 0; i < r.size(); ++i) {
    // A non-finite entry becomes 0 rather than dropping the row, so the other markets keep their
    // observation.
    r[i] = clean(returns[i]);
    v[i] = clean(signed_volumes[i]);
  }
  returns_.push_back(std::move(r));
  volumes_.push_back(std::move(v));
  // Both queues grow and shrink together, so index t means the same observation in each. At most
  // lookback_ rows remain, so estimate() can succeed only if lookback_ exceeds n_markets_.
  if (returns_.size() > lookback_) {
    returns_.pop_front();
    volumes_.pop_front();
  }
}

CrossImpactMatrix CrossImpactEstimator::estimate() {
  // Held through the whole computation, so add_observation() waits until the estimate is done.
  std::lock_guard<std::mutex> g(mu_);
  uint64_t t_len = returns_.size();
  if (t_len <= n_markets_)
    throw vt::ValueError("need at least " + plus_one(n_markets_) + " observations (got " + std::to_string(t_len) + ")");
  size_t n = size_t(n_markets_);
  Mat r(n, std::vector<double>(size_t(t_len))), v(n, std::vector<double>(size_t(t_len)));
  // Observations are stored by time, while core() wants one series per market, hence the swapped
  // indices.
  for (size_t t = 0; t < t_len; ++t)
    for (size_t i = 0; i < n; ++i) {
      r[i][t] = returns_[t][i];
      v[i][t] = volumes_[t][i];
    }
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("market_" + std::to_string(i));
  return core(r, v, std::move(names));
}

}  // namespace vt::cross_impact
