/*
 * Reweights scenario probabilities so that linear views hold, by solving for one multiplier per
 * view instead of one unknown per scenario. The entry point checks its input, turns the views into
 * a views-by-scenarios matrix, and runs an active-set loop around a damped Newton solver. That
 * solver repeatedly turns multipliers into probabilities, then probabilities into a gradient and
 * Hessian. The final multipliers give the posterior and its summary figures. The mean and
 * covariance functions are separate steps that a caller can run on the resulting probabilities.
 */
#include "models/portfolio/entropy_pool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "util/cross_products.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::entropy_pool {
namespace {

// A zero prior becomes -30 instead of minus infinity, a weight of about 9.4e-14 before tilting.
// The logs stay finite, so the multipliers can still act on that scenario.
std::vector<double> log_probabilities(const std::vector<double>& q) {
  std::vector<double> l(q.size());
  for (size_t s = 0; s < q.size(); ++s) l[s] = q[s] > 1e-30 ? std::log(q[s]) : -30.0;
  return l;
}

// Computes p[s] proportional to exp(l[s] + sum of lambda[v] * A[v][s]). A positive multiplier
// therefore raises the expected value of its view and a negative one lowers it, a sign convention
// that entropy_pool relies on when it drops views.
std::vector<double> tilted_probabilities(const std::vector<double>& l, const Matrix& A,
                                         const std::vector<double>& lambda) {
  size_t S = l.size();
  std::vector<double> x(S);
  for (size_t s = 0; s < S; ++s) {
    double tilt = 0.0;
    for (size_t v = 0; v < A.size(); ++v) tilt += lambda[v] * A[v][s];
    x[s] = l[s] + tilt;
  }
  // Taking out the largest exponent first avoids overflow: for x = {1000, 1000}, m is 1000, the
  // sum is 2 and shift is about 1000.69, giving 0.5 each, where exp(1000) alone would be infinite.
  double m = -std::numeric_limits<double>::infinity();
  for (double xs : x)
    if (!std::isnan(xs) && xs > m) m = xs;
  double shift;
  if (std::isfinite(m)) {
    double sum = 0.0;
    for (double xs : x) sum += std::exp(xs - m);
    shift = m + std::log(sum);
    if (!std::isfinite(shift)) shift = 0.0;
  } else {
    // With no finite maximum, each exponential below comes out as zero or NaN and takes the floor,
    // so the result is uniform.
    shift = m;
  }
  std::vector<double> p(S);
  double total = 0.0;
  for (size_t s = 0; s < S; ++s) {
    double ps = std::exp(x[s] - shift);
    // The floor keeps each probability positive and finite before the division by total.
    if (!std::isfinite(ps) || !(ps > 1e-30)) ps = 1e-30;
    p[s] = ps;
    total += ps;
  }
  if (total > 0 && std::isfinite(total))
    for (auto& ps : p) ps /= total;
  return p;
}

// Gradient and Hessian of the dual objective: the gradient is each view's expected value minus its
// bound, and the Hessian is the covariance of the views under p. A zero gradient means that every
// view passed in is met exactly.
void dual_gradient_hessian(const std::vector<double>& p, const Matrix& A, const std::vector<double>& b,
                           std::vector<double>& g, Matrix& H) {
  size_t K = A.size(), S = p.size();
  std::vector<double> mean(K, 0.0);
  g.assign(K, 0.0);
  for (size_t v = 0; v < K; ++v) {
    double mv = 0.0;
    for (size_t s = 0; s < S; ++s) mv += p[s] * A[v][s];
    mean[v] = mv;
    double gv = mv - b[v];
    g[v] = std::isfinite(gv) ? gv : 0.0;
  }
  H.assign(K, std::vector<double>(K, 0.0));
  for (size_t v = 0; v < K; ++v)
    for (size_t w = 0; w <= v; ++w) {
      double sum = 0.0;
      for (size_t s = 0; s < S; ++s) sum += p[s] * A[v][s] * A[w][s];
      double h = sum - mean[v] * mean[w];
      if (!std::isfinite(h)) h = 0.0;
      H[v][w] = H[w][v] = h;
    }
  // Duplicate or constant views make the covariance singular; this small ridge keeps the diagonal
  // positive so that it can still be factored.
  for (size_t v = 0; v < K; ++v) H[v][v] += 1e-10;
}

double norm2(const std::vector<double>& g) {
  double s = 0.0;
  for (double x : g) s += x * x;
  return std::sqrt(s);
}

// Newton's method with step halving, starting from zero multipliers, which is the prior itself. It
// treats every row of A as an equality, so the caller must pass only the views it wants enforced.
std::vector<double> solve_dual(const std::vector<double>& l, const Matrix& A, const std::vector<double>& b) {
  size_t K = A.size();
  std::vector<double> lambda(K, 0.0), g, gt;
  Matrix H, Ht;
  interrupt::Poll poll;
  const size_t S = l.size();
  for (int step = 0;;) {
    poll((K + 1) * (K + 1) * (S + 1) * 4);
    auto p = tilted_probabilities(l, A, lambda);
    dual_gradient_hessian(p, A, b, g, H);
    double gnorm = norm2(g);
    if (gnorm < 1e-10) return lambda;
    // Cholesky factor of H, then H d = g.
    Matrix L(K, std::vector<double>(K, 0.0));
    for (size_t i = 0; i < K; ++i)
      for (size_t k = 0; k <= i; ++k) {
        double t = 0.0;
        for (size_t j = 0; j < k; ++j) t += L[i][j] * L[k][j];
        if (k == i) {
          // Rounding can leave a pivot at or below zero when views are nearly dependent. The 1e-10
          // substitute avoids the square root of a negative number and still passes the 1e-20 test
          // used before dividing.
          double diff = H[i][i] - t;
          L[i][i] = diff > 0 ? std::sqrt(diff) : 1e-10;
        } else {
          L[i][k] = std::abs(L[k][k]) > 1e-20 ? (H[i][k] - t) / L[k][k] : 0.0;
        }
      }
    // Forward substitution solves L y = g. The loop after it reads L[j][ii], the transpose, from
    // the last row up to get d.
    std::vector<double> y(K), d(K);
    for (size_t i = 0; i < K; ++i) {
      double s = 0.0;
      for (size_t j = 0; j < i; ++j) s += L[i][j] * y[j];
      y[i] = std::abs(L[i][i]) > 1e-20 ? (g[i] - s) / L[i][i] : 0.0;
    }
    for (size_t ii = K; ii-- > 0;) {
      double s = 0.0;
      for (size_t j = ii + 1; j < K; ++j) s += L[j][ii] * d[j];
      double di = std::abs(L[ii][ii]) > 1e-20 ? (y[ii] - s) / L[ii][ii] : 0.0;
      d[ii] = std::isfinite(di) ? di : 0.0;
    }
    ++step;
    double t = 1.0;
    std::vector<double> trial(K);
    // Tries the full step, then a half, a quarter and so on, and accepts the first that lowers the
    // gradient norm. The norm thus falls with each accepted step; if none of the 30 lengths helps,
    // lambda stays as it is.
    for (int tr = 0; tr < 30; ++tr) {
      for (size_t v = 0; v < K; ++v) trial[v] = lambda[v] - t * d[v];
      auto pt = tilted_probabilities(l, A, trial);
      dual_gradient_hessian(pt, A, b, gt, Ht);
      if (norm2(gt) < gnorm) {
        lambda = trial;
        break;
      }
      t *= 0.5;
    }
    // Views that cannot be met, such as a bound above every scenario's value, never reach the
    // tolerance, so the step limit ends the loop and returns the current lambda without an error.
    if (step >= 500) return lambda;
  }
}

// Sums p * log(p / q), leaving out scenarios where either side is at or below 1e-30, so a zero
// prior never causes a division by zero.
double compute_relative_entropy(const std::vector<double>& p, const std::vector<double>& q) {
  double sum = 0.0;
  for (size_t s = 0; s < p.size(); ++s)
    if (p[s] > 1e-30 && q[s] > 1e-30) sum += p[s] * std::log(p[s] / q[s]);
  // The sum can dip below zero because the prior may total slightly more than 1: with a prior
  // summing to 1.01 and no tilt, it is log(1 / 1.01), about -0.00995, and is reported as 0.
  double r = std::isnan(sum) ? 0.0 : std::max(sum, 0.0);
  return std::isfinite(r) ? r : 0.0;
}

// Returns the variable count taken from the first scenario, or 0 when there are none. Later rows
// may be longer, and their extra values are ignored, but a shorter row throws because the callers
// index up to V.
size_t check_summary_inputs(const std::vector<double>& probs, const Matrix& scenarios) {
  if (probs.size() != scenarios.size()) throw ValueError("probs and scenarios must have same length");
  if (scenarios.empty()) return 0;
  size_t V = scenarios[0].size();
  for (size_t k = 0; k < scenarios.size(); ++k)
    if (scenarios[k].size() < V)
      throw ValueError("scenario " + std::to_string(k) + " has " + std::to_string(scenarios[k].size()) +
                       " variables, expected " + std::to_string(V));
  return V;
}

}  // namespace

// Rejects non-finite numbers at construction; entropy_pool itself checks only the number of
// coefficients in a view.
ViewConstraint make_view_constraint(std::vector<double> coefficients, double bound, bool is_equality) {
  if (coefficients.empty()) throw ValueError("coefficients must not be empty");
  if (!std::isfinite(bound)) throw ValueError("bound must be finite");
  for (size_t i = 0; i < coefficients.size(); ++i)
    if (!std::isfinite(coefficients[i])) throw ValueError("non-finite coefficient at index " + std::to_string(i));
  return ViewConstraint{std::move(coefficients), bound, is_equality};
}

EntropyPoolResult entropy_pool(const std::vector<double>& prior, const Matrix& scenarios,
                               const std::vector<ViewConstraint>& views) {
  size_t S = prior.size();
  if (S < 2) throw ValueError("need at least 2 scenarios");
  if (scenarios.size() != S) throw ValueError("scenarios length must match prior_probs length");
  if (views.empty()) throw ValueError("need at least one view constraint");
  size_t V = scenarios[0].size();
  for (size_t s = 0; s < S; ++s) {
    if (scenarios[s].size() != V)
      throw ValueError("scenario " + std::to_string(s) + " has " + std::to_string(scenarios[s].size()) +
                       " variables, expected " + std::to_string(V));
    for (size_t d = 0; d < V; ++d)
      if (!std::isfinite(scenarios[s][d]))
        throw ValueError("non-finite value in scenario " + std::to_string(s) + ", variable " + std::to_string(d));
  }
  for (size_t s = 0; s < S; ++s)
    if (!std::isfinite(prior[s]) || prior[s] < 0)
      throw ValueError("prior_probs[" + std::to_string(s) + "] must be non-negative and finite");
  double sum = 0.0;
  for (double q : prior) sum += q;
  // A prior summing to 0.995 is accepted unscaled. The posterior still sums to 1 up to rounding,
  // because tilted_probabilities divides by its total.
  if (!(std::abs(sum - 1.0) <= 0.01)) throw ValueError("prior_probs must sum to ~1 (got " + num::display(sum) + ")");
  for (size_t v = 0; v < views.size(); ++v)
    if (views[v].coefficients.size() != V)
      throw ValueError("view " + std::to_string(v) + " has " + std::to_string(views[v].coefficients.size()) +
                       " coefficients, expected " + std::to_string(V) + " (one per variable)");

  const size_t K = views.size();
  // A[v][s] is the value of view v in scenario s, so its expectation is the sum of p[s] * A[v][s].
  // Coefficients {1, -1} on a scenario {0.03, 0.01} give 0.02.
  Matrix A(K, std::vector<double>(S));
  std::vector<double> b(K);
  for (size_t v = 0; v < K; ++v) {
    for (size_t s = 0; s < S; ++s) {
      double a = 0.0;
      for (size_t d = 0; d < V; ++d) a += views[v].coefficients[d] * scenarios[s][d];
      A[v][s] = std::isfinite(a) ? a : 0.0;
    }
    b[v] = views[v].bound;
  }
  auto l = log_probabilities(prior);

  // Equality views are always enforced. An inequality view (expectation at most its
  // bound) is enforced only while the posterior would otherwise exceed the bound:
  // an active-set loop adds violated inequality views and drops those whose
  // multiplier pushes the expectation up (which the bound never asks for).
  std::vector<char> active(K, 0);
  bool any_inequality = false;
  for (size_t v = 0; v < K; ++v) {
    active[v] = views[v].is_equality ? 1 : 0;
    any_inequality |= !views[v].is_equality;
  }
  std::vector<double> lambda_full(K, 0.0);
  // The round limit stops views from switching on and off for ever: with K = 3 there are at most 8
  // solves. When all views are equalities, the first solve is final.
  for (size_t round = 0; round <= 2 * K + 1; ++round) {
    Matrix As;
    std::vector<double> bs;
    std::vector<size_t> idx;
    for (size_t v = 0; v < K; ++v)
      if (active[v]) { As.push_back(A[v]); bs.push_back(b[v]); idx.push_back(v); }
    std::vector<double> lam = As.empty() ? std::vector<double>{} : solve_dual(l, As, bs);
    // Inactive views must go back to zero, since the tilt below runs over all K rows and a
    // multiplier left from an earlier round would still act.
    std::fill(lambda_full.begin(), lambda_full.end(), 0.0);
    for (size_t i = 0; i < idx.size(); ++i) lambda_full[idx[i]] = lam[i];
    if (!any_inequality) break;
    auto p = tilted_probabilities(l, A, lambda_full);
    bool changed = false;
    for (size_t v = 0; v < K; ++v) {
      if (views[v].is_equality) continue;
      // A view dropped here is not tested for violation until the next round, because p still
      // reflects its old multiplier.
      if (active[v] && lambda_full[v] > 0) { active[v] = 0; changed = true; }
      else if (!active[v]) {
        double mean = 0.0;
        for (size_t s = 0; s < S; ++s) mean += p[s] * A[v][s];
        // The slack matches the solver's 1e-10 tolerance, so rounding at the bound does not
        // activate a view.
        if (mean > b[v] + 1e-10) { active[v] = 1; changed = true; }
      }
    }
    if (!changed) break;
  }

  EntropyPoolResult r;
  r.posterior_probs = tilted_probabilities(l, A, lambda_full);
  r.prior_probs = prior;
  double re = compute_relative_entropy(r.posterior_probs, prior);
  // H is the negative of the entropy, so exp(-H) counts equally weighted scenarios: four at 0.25
  // give 4, while nearly all weight on one gives about 1.
  double H = 0.0;
  for (double p : r.posterior_probs)
    if (p > 1e-30) H += p * std::log(p);
  double eff = std::exp(-H);
  r.relative_entropy = std::isfinite(re) ? re : 0.0;
  r.effective_scenarios = std::isfinite(eff) ? eff : 0.0;
  return r;
}

// The weights are used as given, without normalising: probabilities summing to 0.5 would halve the
// mean.
std::vector<double> posterior_mean(const std::vector<double>& probs, const Matrix& scenarios) {
  size_t V = check_summary_inputs(probs, scenarios);
  if (scenarios.empty()) return {};
  std::vector<double> mean(V, 0.0);
  for (size_t d = 0; d < V; ++d) {
    double s = 0.0;
    for (size_t k = 0; k < scenarios.size(); ++k) s += probs[k] * scenarios[k][d];
    mean[d] = std::isfinite(s) ? s : 0.0;
  }
  return mean;
}

// Probability-weighted covariance around the weighted mean, with no small-sample correction. An
// empty scenario list gives an empty matrix.
Matrix posterior_covariance(const std::vector<double>& probs, const Matrix& scenarios) {
  size_t V = check_summary_inputs(probs, scenarios);
  if (scenarios.empty()) return {};
  const size_t K = scenarios.size();
  std::vector<double> mu(V, 0.0);
  for (size_t d = 0; d < V; ++d)
    for (size_t k = 0; k < K; ++k) mu[d] += probs[k] * scenarios[k][d];
  // Per variable over the scenarios: the deviations from the mean, and the same weighted
  // by the probabilities. C[d][e] (e <= d) is the sum over scenarios, in scenario order,
  // of (p * deviation of d) * deviation of e, mirrored; the matrix-product kernel takes
  // the sums.
  std::vector<double> dev(V * K), weighted(V * K);
  // These pointers reach into dev and weighted, one run of K values per variable, so neither
  // vector may be resized before the kernel call.
  std::vector<const double*> pd(V), pw(V);
  for (size_t d = 0; d < V; ++d) {
    double* x = dev.data() + d * K;
    double* y = weighted.data() + d * K;
    for (size_t k = 0; k < K; ++k) {
      x[k] = scenarios[k][d] - mu[d];
      y[k] = probs[k] * x[k];
    }
    pd[d] = x;
    pw[d] = y;
  }
  std::vector<double> sums(V * V);
  cross::lower(pw.data(), nullptr, pd.data(), nullptr, V, K, sums.data(), V);
  // The whole square is copied, so this relies on the kernel filling the mirrored upper half as
  // well as the lower.
  Matrix C(V, std::vector<double>(V, 0.0));
  for (size_t d = 0; d < V; ++d)
    for (size_t e = 0; e < V; ++e) C[d][e] = sums[d * V + e];
  for (auto& row : C)
    for (auto& x : row)
      if (!std::isfinite(x)) x = 0.0;
  return C;
}

}  // namespace vt::entropy_pool
