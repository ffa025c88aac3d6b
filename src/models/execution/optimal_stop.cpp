/*
 * Simulates price paths and learns from paths when to stop, for a payoff of strike minus price
 * floored at 0. longstaff_schwartz works backwards in time, regressing later cash on the current
 * price to estimate the value of waiting, and stops a path where the immediate payoff is higher.
 * The result is one boundary price per time step, which should_exit compares with a live price.
 * Cash flows are not discounted. Simulated prices are kept positive and finite, as the regression
 * requires of its input.
 */
#include "models/execution/optimal_stop.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"
#include "util/rng.h"

namespace vt::optimal_stop {
namespace {

constexpr uint64_t kMaxPaths = 1000000;
constexpr uint64_t kMaxSteps = 100000;
// Bytes a path value costs once handed to Python: the double, its float object and list slot.
constexpr uint64_t kBytesPerValue = 8 + 24 + 8;

bool pos_fin(double x) { return x > 0.0 && std::isfinite(x); }
double clean(double x) { return std::isfinite(x) ? x : 0.0; }

// Half the physical memory: paths beyond it could only end with the process killed.
uint64_t memory_budget() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return UINT64_MAX;
  return uint64_t(pages) / 2 * uint64_t(size);
}

// Least-squares basis: weighted Laguerre polynomials of degree 0..2, then weighted powers.
void basis(double x, size_t nb, std::vector<double>& phi) {
  // The weight shrinks the basis for large x. At x = 1 it is about 0.607, so the entries are
  // 0.607, 0 and -0.303. The caller supplies phi with nb entries, at least two.
  double w = std::exp(-x / 2.0);
  phi[0] = clean(w);
  phi[1] = clean((1.0 - x) * w);
  if (nb >= 3) phi[2] = clean((1.0 - 2.0 * x + x * x / 2.0) * w);
  for (size_t k = 3; k < nb; ++k) phi[k] = clean(clean(std::pow(x, double(k))) * w);
}

// Solves A beta = rhs by a Cholesky factorisation with fallbacks for bad pivots.
std::vector<double> cholesky_solve_pivot_1e10(const std::vector<std::vector<double>>& a,
                                              const std::vector<double>& rhs) {
  size_t n = rhs.size();
  std::vector<std::vector<double>> l(n, std::vector<double>(n, 0.0));
  for (size_t s = 0; s < n; ++s)
    for (size_t u = 0; u <= s; ++u) {
      double sum = 0.0;
      for (size_t k = 0; k < u; ++k) sum += l[s][k] * l[u][k];
      if (s == u) {
        double d = a[s][s] - sum;
        // A pivot that is not positive means the matrix is numerically singular; a tiny substitute
        // lets the factorisation continue.
        l[s][s] = d > 0.0 ? std::sqrt(d) : 1e-10;
      } else {
        l[s][u] = std::fabs(l[u][u]) > 1e-20 ? (a[s][u] - sum) / l[u][u] : 0.0;
      }
    }
  std::vector<double> z(n, 0.0), beta(n, 0.0);
  // Forward pass solves L z = rhs; the backward pass then solves with the transpose, which is why
  // it reads l[k][s].
  for (size_t s = 0; s < n; ++s) {
    double sum = 0.0;
    for (size_t k = 0; k < s; ++k) sum += l[s][k] * z[k];
    z[s] = std::fabs(l[s][s]) > 1e-20 ? (rhs[s] - sum) / l[s][s] : 0.0;
  }
  for (size_t s = n; s-- > 0;) {
    double sum = 0.0;
    for (size_t k = s + 1; k < n; ++k) sum += l[k][s] * beta[k];
    beta[s] = clean(std::fabs(l[s][s]) > 1e-20 ? (z[s] - sum) / l[s][s] : 0.0);
  }
  return beta;
}

}  // namespace

RowMatrix generate_gbm_paths(double s0, double mu, double sigma, double dt, uint64_t n_steps, uint64_t n_paths,
                             uint64_t seed) {
  if (!pos_fin(s0)) throw vt::ValueError("s0 must be positive and finite");
  if (!std::isfinite(mu)) throw vt::ValueError("mu must be finite");
  if (!pos_fin(sigma)) throw vt::ValueError("sigma must be positive and finite");
  if (!pos_fin(dt)) throw vt::ValueError("dt must be positive and finite");
  if (n_steps < 2) throw vt::ValueError("n_steps must be at least 2");
  // Returns before the size limits are applied but after the other arguments were checked, so bad
  // parameters throw even for zero paths.
  if (n_paths == 0) return {};
  if (n_paths > kMaxPaths || n_steps > kMaxSteps)
    throw vt::ValueError("n_paths * n_steps too large (max 1M paths, 100K steps)");
  // Each count is bounded, their product is not: refuse what memory cannot hold.
  uint64_t values = n_paths * n_steps;
  vt::check_alloc(size_t(values), size_t(kBytesPerValue), "GBM paths");
  if (values > memory_budget() / kBytesPerValue)
    throw vt::MemoryError("cannot allocate " + std::to_string(n_paths) + " paths of " + std::to_string(n_steps) +
                          " steps");
  RowMatrix paths;
  try {
    paths = RowMatrix(size_t(n_paths), size_t(n_steps));
    vt::rng::Xoshiro256pp gen(seed);
    // Subtracting half the variance makes the expected price grow at mu. With mu 0.05, sigma 0.2
    // and dt 0.01 the drift is 0.0003 and vol is 0.02.
    const double drift = (mu - 0.5 * (sigma * sigma)) * dt;
    const double vol = std::sqrt(dt) * sigma;
    interrupt::Poll poll;
    for (size_t p = 0; p < paths.rows; ++p) {
      poll(paths.cols * 4);
      double* path = paths.row(p);
      path[0] = s0;
      // Column 0 holds s0, so n_steps columns contain n_steps - 1 moves.
      for (size_t t = 1; t < paths.cols; ++t) {
        double u1, u2;
        // Draws again when u1 is nearly 0, whose logarithm would be infinite. Both numbers are
        // redrawn, and the draw order fixes the paths for a given seed.
        do {
          u1 = gen.next_f64();
          u2 = gen.next_f64();
        } while (u1 <= 1e-30);
        // Box-Muller transform: two uniform draws become one standard normal value.
        double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
        double next = path[t - 1] * std::exp(z * vol + drift);
        // Overflow and near-zero prices are both replaced by a tiny positive number, so the next
        // step can still multiply from it.
        if (!std::isfinite(next) || next < 1e-20) next = 1e-20;
        path[t] = next;
      }
    }
  } catch (const std::bad_alloc&) {
    throw vt::MemoryError("cannot allocate " + std::to_string(n_paths) + " paths of " + std::to_string(n_steps) +
                          " steps");
  }
  return paths;
}

StopPolicy longstaff_schwartz(const std::vector<std::vector<double>>& paths, double strike, uint64_t n_basis) {
  if (paths.empty()) throw vt::ValueError("paths must not be empty");
  const size_t t_len = paths[0].size();
  if (t_len < 3) throw vt::ValueError("paths must have at least 3 time steps");
  if (paths.size() < 10) throw vt::ValueError("need at least 10 paths");
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].size() != t_len)
      throw vt::ValueError("path " + std::to_string(i) + " has " + std::to_string(paths[i].size()) +
                           " steps, expected " + std::to_string(t_len));
    for (size_t j = 0; j < t_len; ++j)
      if (!pos_fin(paths[i][j]))
        throw vt::ValueError("path " + std::to_string(i) + "[" + std::to_string(j) +
                             "] must be positive and finite (got " + num::display(paths[i][j]) + ")");
  }
  if (!pos_fin(strike)) throw vt::ValueError("strike must be positive and finite");
  if (n_basis < 2 || n_basis > 20) throw vt::ValueError("n_basis must be in [2, 20]");

  const size_t n = paths.size(), nb = size_t(n_basis);
  const double k = strike;
  double first = 0.0;
  for (const auto& p : paths) first += p[0];
  // Prices are divided by the mean starting price to keep the exponential weights in a useful
  // range; a mean below 1 is not scaled up.
  const double scale = std::max(first / double(n), 1.0);

  std::vector<double> cash(n);
  std::vector<size_t> exit(n, t_len - 1);
  // Starts from the payoff at the last step, which is what a path earns if it is not stopped
  // earlier.
  for (size_t i = 0; i < n; ++i) cash[i] = std::max(k - paths[i][t_len - 1], 0.0);
  std::vector<double> boundary(t_len, k);

  std::vector<size_t> itm;
  std::vector<std::vector<double>> phis;
  std::vector<double> phi(nb);
  interrupt::Poll poll;
  // Later decisions must be settled first, since cash holds what each path earns from t + 1
  // onwards. Step 0 is left out.
  for (size_t t = t_len - 2; t >= 1; --t) {
    poll(n * nb * (nb + 2));
    itm.clear();
    phis.clear();
    for (size_t i = 0; i < n; ++i)
      if (k - paths[i][t] > 0.0) {
        itm.push_back(i);
        basis(std::max(paths[i][t] / scale, 0.0), nb, phi);
        phis.push_back(phi);
      }
    // With no more paths than basis functions the fit would not be determined, so no path stops
    // here and the boundary stays at the strike.
    if (itm.size() <= nb) {
      boundary[t] = k;
    } else {
      std::vector<std::vector<double>> a(nb, std::vector<double>(nb, 0.0));
      std::vector<double> rhs(nb, 0.0);
      for (size_t m = 0; m < itm.size(); ++m) {
        const auto& f = phis[m];
        for (size_t r = 0; r < nb; ++r) {
          // Accumulates the normal equations, with the cash of later steps as the regression
          // target.
          for (size_t c = 0; c < nb; ++c) a[r][c] += f[r] * f[c];
          rhs[r] += f[r] * cash[itm[m]];
        }
      }
      // A small ridge keeps the matrix positive definite when basis functions nearly coincide.
      for (size_t r = 0; r < nb; ++r) a[r][r] += 1e-8;
      auto beta = cholesky_solve_pivot_1e10(a, rhs);
      double sum_s = 0.0;
      size_t exits = 0;
      for (size_t m = 0; m < itm.size(); ++m) {
        size_t i = itm[m];
        double cont = 0.0;
        for (size_t r = 0; r < nb; ++r) cont += beta[r] * phis[m][r];
        cont = clean(cont);
        double ex = std::max(k - paths[i][t], 0.0);
        // Stops when paying now beats the fitted value of waiting: strike 100 and price 90 pay 10,
        // which beats an estimate of 8. A tie waits. The overwrite means the earliest stop found
        // is the one that remains.
        if (ex > cont) {
          cash[i] = ex;
          exit[i] = t;
          sum_s += paths[i][t];
          ++exits;
        }
      }
      // The boundary is the mean price of the paths stopped at this step, not the highest of them.
      boundary[t] = exits > 0 ? clean(sum_s / double(exits)) : k;
    }
    if (t == 1) break;
  }
  boundary[0] = k;

  double total = 0.0, steps = 0.0;
  for (size_t i = 0; i < n; ++i) {
    total += cash[i];
    steps += double(exit[i]);
  }
  StopPolicy p;
  p.exercise_boundary = std::move(boundary);
  p.expected_payoff = clean(total / double(n));
  // Mean stopping step as a fraction of the horizon: a mean step of 25 over 51 time points gives
  // 0.5.
  p.optimal_stop_time = clean((steps / double(n)) / double(t_len - 1));
  return p;
}

bool should_exit(double price, const std::vector<double>& boundary, uint64_t time_step) {
  // Past the end of the policy the answer is to exit, and an empty boundary therefore exits at
  // once.
  if (time_step >= boundary.size()) return true;
  // A price equal to the boundary exits. Because step 0 holds the strike, a price at or below the
  // strike exits there.
  return boundary[size_t(time_step)] >= price;
}

std::string policy_repr(const StopPolicy& p) {
  return "StopPolicy(n_steps=" + std::to_string(p.exercise_boundary.size()) +
         ", payoff=" + num::fixed(p.expected_payoff, 6) + ", stop_time=" + num::fixed(p.optimal_stop_time, 4) + ")";
}

}  // namespace vt::optimal_stop
