/*
 * Chooses weights that maximise worst-case return less a variance penalty, by projected gradient
 * ascent. robust_optimize and robust_efficient_frontier validate their inputs, take a risk
 * aversion from the size of the expected returns and run robust_ascent, which brings each trial
 * step back within the bounds through project_bounded_simplex. The reported returns are then
 * recomputed from the final weights without the variance penalty.
 */
#include "models/portfolio/robust_portfolio.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "util/error.h"
#include "util/interrupt.h"

namespace vt::robust_portfolio {
namespace {

double san(double x) { return std::isfinite(x) ? x : 0.0; }

void check_size(uint64_t count, size_t elem_size, const char* what) {
  check_alloc(count, elem_size, what);
  static const uint64_t phys = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  // Dividing phys instead of multiplying count avoids overflow; elem_size must not be zero.
  // Requests above half of physical memory are refused.
  if (phys != 0 && count > phys / 2 / elem_size) throw MemoryError(std::string("cannot allocate ") + what);
}

size_t validate_robust_inputs(const std::vector<double>& mu, const Matrix& cov, const std::vector<double>& u) {
  size_t n = mu.size();
  if (n < 2) throw ValueError("need at least 2 assets");
  if (cov.size() != n) throw ValueError("covariance matrix rows must match number of assets");
  for (size_t r = 0; r < n; ++r) {
    if (cov[r].size() != n) throw ValueError("covariance matrix row " + std::to_string(r) + " has wrong length");
    for (size_t c = 0; c < n; ++c)
      if (!std::isfinite(cov[r][c]))
        throw ValueError("non-finite value in covariance at (" + std::to_string(r) + ", " + std::to_string(c) + ")");
  }
  if (u.size() != n) throw ValueError("return_uncertainty must match number of assets");
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(mu[i])) throw ValueError("non-finite expected return at index " + std::to_string(i));
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(u[i]) || u[i] < 0)
      throw ValueError("return_uncertainty[" + std::to_string(i) + "] must be non-negative and finite");
  return n;
}

double wc_return(const std::vector<double>& w, const std::vector<double>& mu, const std::vector<double>& u,
                 double budget) {
  double nominal = 0.0;
  for (size_t i = 0; i < w.size(); ++i) nominal += w[i] * mu[i];
  nominal = san(nominal);
  double s = 0.0;
  size_t m = std::min(w.size(), u.size());
  for (size_t i = 0; i < m; ++i) s += (w[i] * u[i]) * (w[i] * u[i]);
  double penalty = std::isfinite(s) ? std::sqrt(s) : 0.0;
  return san(nominal - budget * penalty);
}

double nominal_return(const std::vector<double>& w, const std::vector<double>& mu) {
  double s = 0.0;
  for (size_t i = 0; i < w.size(); ++i) s += w[i] * mu[i];
  return san(s);
}

std::vector<double> sigma_w(const Matrix& cov, const std::vector<double>& w) {
  size_t n = w.size();
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (size_t j = 0; j < n; ++j) s += cov[i][j] * w[j];
    out[i] = san(s);
  }
  return out;
}

double variance_term(const Matrix& cov, const std::vector<double>& w) {
  auto sw = sigma_w(cov, w);
  double q = 0.0;
  for (size_t i = 0; i < w.size(); ++i) q += w[i] * sw[i];
  return san(q);
}

// Holds references, so it must not outlive the vectors and matrix it was built from.
struct Problem {
  const std::vector<double>& mu;
  const Matrix& cov;
  const std::vector<double>& u;
  double budget;
  double risk_aversion;
  double objective(const std::vector<double>& w) const {
    return san(wc_return(w, mu, u, budget) - risk_aversion * variance_term(cov, w));
  }
};

// Scales the variance penalty to the returns: a mean absolute return of 0.05 gives 0.5 / 0.05 =
// 10. Returns close to zero fall back to 1 instead of an enormous factor.
double risk_aversion_of(const std::vector<double>& mu) {
  double m = 0.0;
  for (double x : mu) m += std::abs(x);
  m /= double(mu.size());
  return m > 1e-10 ? 0.5 / m : 1.0;
}

// hi comes before lo here, the reverse of project_bounded_simplex, and a swap would still compile.
// The search starts from projected equal weights and accepts only improving steps, so the result
// is never worse than that start.
std::vector<double> robust_ascent(const std::vector<double>& mu, const Matrix& cov, const std::vector<double>& u,
                                  double budget, double hi, double lo, double risk_aversion) {
  const size_t n = mu.size();
  Problem pb{mu, cov, u, budget, risk_aversion};
  std::vector<double> w = project_bounded_simplex(std::vector<double>(n, 1.0 / double(n)), lo, hi);
  std::vector<double> best = w;
  double best_value = pb.objective(w);
  double eta = 0.01;
  std::vector<double> g(n), cand(n);
  interrupt::Poll poll;
  for (int k = 0; k < 2000; ++k) {
    poll(4 * n * (n + 4));
    double s2 = 0.0;
    for (size_t i = 0; i < n; ++i) s2 += (u[i] * w[i]) * (u[i] * w[i]);
    double norm = std::isfinite(s2) ? std::sqrt(s2) : 0.0;
    auto sw = sigma_w(cov, w);
    double gn = 0.0;
    for (size_t i = 0; i < n; ++i) {
      double gi = mu[i];
      // The penalty's gradient divides by the norm, so the term is dropped where the norm
      // vanishes.
      if (norm > 1e-15) gi -= budget * (u[i] * u[i]) * w[i] / norm;
      // This is the gradient of the variance term for a symmetric covariance.
      gi -= 2.0 * risk_aversion * sw[i];
      g[i] = san(gi);
      gn += g[i] * g[i];
    }
    // Handles a flat point. At an optimum held by the constraints the gradient need not vanish,
    // and the shrinking step ends the loop instead.
    if (!std::isfinite(gn) || std::sqrt(gn) < 1e-10) break;
    for (size_t i = 0; i < n; ++i) cand[i] = w[i] + san(eta * g[i]);
    cand = project_bounded_simplex(cand, lo, hi);
    double val = pb.objective(cand);
    // A tie counts as failure. w then stays put, so the next pass retries the same direction with
    // a shorter step; about 44 failures in a row from the initial step reach the 1e-15 cutoff.
    if (val > best_value) {
      best_value = val;
      w = cand;
      best = cand;
      eta = std::min(eta * 1.05, 0.1);
      if (k > 0 && k % 200 == 0) eta *= 0.5;
    } else {
      eta *= 0.5;
      if (eta < 1e-15) break;
      if (k > 0 && k % 200 == 0) eta *= 0.5;
    }
  }
  return best;
}

}  // namespace

// Clamps to the bounds, then spreads the excess over a sum of 1 equally among entries that can
// still move. For (0.9, 0.5, 0.1) with bounds 0 and 0.6, clamping gives a sum of 1.2, and taking
// 0.0667 from each leaves about (0.533, 0.433, 0.033). Requires lo <= hi.
std::vector<double> project_bounded_simplex(const std::vector<double>& v, double lo, double hi) {
  size_t n = v.size();
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = std::clamp(v[i], lo, hi);
  std::vector<size_t> free_set;
  for (int pass = 0; pass < 100; ++pass) {
    double sum = 0.0;
    for (double xi : x) sum += xi;
    double e = sum - 1.0;
    if (std::abs(e) < 1e-12) break;
    free_set.clear();
    // Entries already at the bound they would be pushed towards are left out, since their share
    // would be lost to the clamp.
    for (size_t i = 0; i < n; ++i)
      if (e > 0 ? x[i] > lo + 1e-15 : x[i] < hi - 1e-15) free_set.push_back(i);
    if (free_set.empty()) break;
    double share = e / double(free_set.size());
    for (size_t i : free_set) x[i] = std::clamp(x[i] - share, lo, hi);
  }
  double s = 0.0;
  for (double xi : x) s += xi;
  // Rescaling removes what the passes left over. The clamp comes last, so the bounds hold even if
  // the sum then misses 1 slightly.
  if (s > 0 && std::isfinite(s))
    for (auto& xi : x) xi = std::clamp(xi / s, lo, hi);
  return x;
}

RobustPortfolioResult robust_optimize(const std::vector<double>& mu, const Matrix& cov, const std::vector<double>& u,
                                      double budget, double max_weight, double min_weight) {
  size_t n = validate_robust_inputs(mu, cov, u);
  if (!std::isfinite(budget) || budget < 0) throw ValueError("uncertainty_budget must be non-negative and finite");
  // Must precede the comparisons below, which NaN would slip through.
  if (!std::isfinite(max_weight) || !std::isfinite(min_weight)) throw ValueError("weight bounds must be finite");
  if (min_weight > max_weight) throw ValueError("min_weight must be <= max_weight");
  // The slack here and below accepts bounds that meet a sum of 1 up to rounding.
  if (min_weight * double(n) > 1.0000000001) throw ValueError("min_weight * n_assets > 1: infeasible");
  if (max_weight * double(n) < 0.9999999999) throw ValueError("max_weight * n_assets < 1: infeasible");
  double ra = risk_aversion_of(mu);
  RobustPortfolioResult r;
  r.weights = robust_ascent(mu, cov, u, budget, max_weight, min_weight, ra);
  r.worst_case_return = wc_return(r.weights, mu, u, budget);
  r.nominal_return = nominal_return(r.weights, mu);
  r.uncertainty_budget = budget;
  return r;
}

double worst_case_return(const std::vector<double>& weights, const std::vector<double>& mu,
                         const std::vector<double>& u, double budget) {
  if (weights.size() != mu.size() || weights.size() != u.size())
    throw ValueError("all vectors must have the same length");
  return wc_return(weights, mu, u, budget);
}

std::vector<std::pair<double, double>> robust_efficient_frontier(const std::vector<double>& mu, const Matrix& cov,
                                                                 const std::vector<double>& u, uint64_t n_points) {
  validate_robust_inputs(mu, cov, u);
  if (n_points < 2) throw ValueError("n_points must be at least 2");
  check_size(n_points, sizeof(std::pair<double, double>) + 128, "frontier points");
  double umax = 0.0;
  for (double x : u) umax = std::max(umax, x);
  // The sweep ends at three times the largest uncertainty but at least 0.5: a maximum of 0.3 gives
  // 0.9, while 0.1 gives 0.5.
  double budget_max = std::max(3.0 * umax, 0.5);
  double ra = risk_aversion_of(mu);
  std::vector<std::pair<double, double>> out;
  out.reserve(n_points);
  for (uint64_t i = 0; i < n_points; ++i) {
    // The first point has budget 0 and so no uncertainty penalty. The n_points check above keeps
    // the divisor from being zero.
    double b = double(i) * budget_max / double(n_points - 1);
    auto w = robust_ascent(mu, cov, u, b, 1.0, 0.0, ra);
    double q = variance_term(cov, w);
    // A covariance that is not positive semidefinite can make q negative; the square root is then
    // NaN, which san turns into 0.
    double risk = std::isfinite(q) ? std::sqrt(q) : 0.0;
    out.emplace_back(san(wc_return(w, mu, u, b)), san(risk));
  }
  return out;
}

}  // namespace vt::robust_portfolio
