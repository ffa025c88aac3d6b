/*
 * Simulates the joint settlement of binary positions. Each scenario draws standard normals,
 * correlates them through a Cholesky factor if a matrix was given, maps each to a probability and
 * settles the position at 0 or 1 by comparing that with its current price. Scenario totals are
 * then sorted once, and the quantile figures are read from the sorted list by index. Positions
 * should come from make_position, which establishes the finite values and price range the
 * simulation relies on.
 */
#include "research/simulation.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/log.h"
#include "util/numtext.h"
#include "util/rng.h"

namespace vt::simulation {

namespace {

constexpr uint64_t kMaxScenarios = 1000000;
// Used when the caller gives no seed, so such runs on the same input repeat exactly.
constexpr uint64_t kDefaultSeed = 12345;
constexpr double kTwoPi = 6.283185307179586;
// How far a correlation matrix may stray from exact symmetry and a unit diagonal.
constexpr double kMatrixTolerance = 1e-9;

using Matrix = std::vector<std::vector<double>>;

// Normal distribution function by the Abramowitz-Stegun 7.1.26 erf approximation.
double norm_cdf_as7126(double x) {
  // Dividing by the square root of 2 converts between the two functions: the normal distribution
  // at x is (1 + erf(x / sqrt 2)) / 2.
  const double a = std::fabs(x) / 1.4142135623730951;
  const double t = 1.0 / (1.0 + 0.3275911 * a);
  const double poly =
      t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double y = 1.0 - poly * std::exp(-a * a);
  // The approximation holds for non-negative arguments; erf is odd, so negative x flips the sign.
  const double erf = x < 0.0 ? -y : y;
  return (1.0 + erf) * 0.5;
}

std::string cell(size_t i, size_t j) { return "(" + std::to_string(i) + ", " + std::to_string(j) + ")"; }

// The matrix must be a correlation matrix: finite, symmetric and with ones on the diagonal.
void check_correlation(const Matrix& a) {
  const size_t n = a.size();
  // Finiteness comes first because a NaN would slip through the tolerance tests below, where
  // comparing it with > is false.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (!std::isfinite(a[i][j]))
        throw vt::ValueError("correlation matrix must be finite, got " + num::display(a[i][j]) + " at " + cell(i, j));
  for (size_t i = 0; i < n; ++i) {
    if (std::fabs(a[i][i] - 1.0) > kMatrixTolerance)
      throw vt::ValueError("correlation matrix must have a unit diagonal, got " + num::display(a[i][i]) + " at " +
                           cell(i, i));
    // Symmetry matters because cholesky_lower reads only the lower triangle and would ignore a
    // differing upper one.
    for (size_t j = 0; j < i; ++j)
      if (std::fabs(a[i][j] - a[j][i]) > kMatrixTolerance)
        throw vt::ValueError("correlation matrix must be symmetric, got " + num::display(a[i][j]) + " at " +
                             cell(i, j) + " and " + num::display(a[j][i]) + " at " + cell(j, i));
  }
}

// Lower Cholesky factor in Cholesky-Banachiewicz order from the lower triangle;
// empty when the matrix is not positive definite (a NaN pivot counts as not).
std::optional<Matrix> cholesky_lower(const Matrix& a) {
  const size_t n = a.size();
  Matrix l(n, std::vector<double>(n, 0.0));
  interrupt::Poll poll;
  for (size_t j = 0; j < n; ++j) {
    poll((j + 1) * (j + 1));
    for (size_t k = 0; k <= j; ++k) {
      double s = 0.0;
      // Uses entries already computed: row k is complete when k < j, and row j is filled from left
      // to right. A correlation of 0.6 between two positions gives rows {1, 0} and {0.6, 0.8}.
      for (size_t p = 0; p < k; ++p) s += l[j][p] * l[k][p];
      if (k == j) {
        const double d = a[j][j] - s;
        // Two perfectly correlated positions end here, since the second pivot is 1 - 1 = 0.
        if (!(d > 0.0)) return std::nullopt;
        l[j][j] = std::sqrt(d);
      } else {
        l[j][k] = (a[j][k] - s) / l[k][k];
      }
    }
  }
  return l;
}

// Ascending, with NaN after every number so the order stays total.
bool ascending(double a, double b) {
  // Two NaNs compare as equivalent, which std::sort needs for a valid ordering.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

// The side must already be lower case: monte_carlo compares it with "yes" exactly and settles
// other text as the opposite side.
SimPosition make_position(std::string market_id, std::string side_lower, double size, double entry_price,
                          double current_price) {
  if (!std::isfinite(size)) throw vt::ValueError("size must be finite");
  if (!std::isfinite(entry_price)) throw vt::ValueError("entry_price must be finite");
  // Has to precede the clamp, which would otherwise turn NaN into 0.001 and infinity into 0.999.
  if (!std::isfinite(current_price)) throw vt::ValueError("current_price must be finite");
  // Keeps the price strictly between 0 and 1, so neither outcome is ruled out.
  current_price = std::min(0.999, std::max(0.001, current_price));
  return SimPosition{std::move(market_id), std::move(side_lower), size, entry_price, current_price};
}

SimulationResult monte_carlo(const std::vector<SimPosition>& positions, uint64_t scenarios,
                             const std::optional<Matrix>& correlation_matrix, std::optional<uint64_t> seed) {
  SimulationResult res;
  const size_t n = positions.size();
  if (n == 0) return res;
  // At least one scenario always runs, so the divisions and the first and last elements used below
  // are valid; larger requests are cut to the cap.
  const uint64_t count = std::min(std::max<uint64_t>(scenarios, 1), kMaxScenarios);

  std::optional<Matrix> factor;
  if (correlation_matrix) {
    const Matrix& a = *correlation_matrix;
    bool square = a.size() == n;
    for (const auto& row : a) square = square && row.size() == n;
    if (!square)
      throw vt::ValueError("correlation matrix must be " + std::to_string(n) + "x" + std::to_string(n) + ", got " +
                           std::to_string(a.size()) + "x" + std::to_string(a.empty() ? 0 : a[0].size()));
    check_correlation(a);
    factor = cholesky_lower(a);
    if (!factor) {
      VT_WARN("_vantrel::simulation",
              "cholesky: correlation matrix not positive definite \u2014 simulation treating positions as "
              "UNCORRELATED (risk may be underestimated)");
      // An identity factor makes x equal to z, the same draws as when no matrix is given.
      Matrix identity(n, std::vector<double>(n, 0.0));
      for (size_t i = 0; i < n; ++i) identity[i][i] = 1.0;
      factor = std::move(identity);
    }
  }

  rng::Xoshiro256pp gen(seed.value_or(kDefaultSeed));
  std::vector<double> z(n), x(n);
  // An alias into the result, so the sort below leaves scenario_pnl in ascending order, not in the
  // order drawn.
  std::vector<double>& pnl = res.scenario_pnl;
  try {
    pnl.reserve(count);
  } catch (const std::bad_alloc&) {
    throw vt::MemoryError("cannot allocate the scenario P&Ls");
  }
  interrupt::Poll poll;
  const uint64_t scenario_work = factor ? uint64_t(n) * (n + 8) : uint64_t(n) * 8;
  for (uint64_t sc = 0; sc < count; ++sc) {
    poll(scenario_work);
    // Box-Muller turns two uniforms into two independent normals. An odd count drops the last sine
    // value. Tiny u1 values are redrawn because the logarithm of zero is infinite.
    for (size_t k = 0; k < n; k += 2) {
      double u1 = gen.next_f64();
      while (u1 <= 1e-15) u1 = gen.next_f64();
      const double u2 = gen.next_f64();
      const double r = std::sqrt(-2.0 * std::log(u1));
      z[k] = r * std::cos(kTwoPi * u2);
      if (k + 1 < n) z[k + 1] = r * std::sin(kTwoPi * u2);
    }
    if (factor) {
      const Matrix& l = *factor;
      for (size_t j = 0; j < n; ++j) {
        double s = 0.0;
        for (size_t u = 0; u <= j; ++u) s += l[j][u] * z[u];
        x[j] = s;
      }
    } else {
      x = z;
    }
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const SimPosition& p = positions[i];
      // The distribution value of a standard normal is uniform, so a price of 0.6 settles at 1 in
      // about 60% of scenarios. Correlated normals make the settlements move together.
      const double outcome = norm_cdf_as7126(x[i]) < p.current_price ? 1.0 : 0.0;
      const double value = p.side == "yes" ? outcome : 1.0 - outcome;
      // A "yes" of size 10 entered at 0.4 gains 6 when it settles at 1 and loses 4 at 0.
      total += (value - p.entry_price) * p.size;
    }
    pnl.push_back(total);
  }

  std::sort(pnl.begin(), pnl.end(), ascending);
  const size_t s = pnl.size();
  const double sd = double(s);
  auto at = [&](size_t i) { return pnl[std::min(s - 1, i)]; };
  double sum = 0.0;
  for (double v : pnl) sum += v;
  const double mean = sum / sd;
  double sq = 0.0;
  for (double v : pnl) sq += (v - mean) * (v - mean);
  size_t wins = 0;
  for (double v : pnl)
    if (v > 0.0) ++wins;
  // The tail includes the var_95 element itself: 1000 scenarios give index 50 and a tail of 51
  // values, and a single scenario still gives a tail of 1.
  const size_t tail = size_t(std::floor(0.05 * sd)) + 1;
  double tail_sum = 0.0;
  for (size_t i = 0; i < tail; ++i) tail_sum += pnl[i];

  res.mean_pnl = mean;
  // For an even count this is the upper of the two middle values, not their average.
  res.median_pnl = pnl[s / 2];
  // Divides by the count, not the count minus one, so a single scenario gives 0 instead of
  // dividing by zero.
  res.std_dev = std::sqrt(sq / sd);
  // Kept as a signed P&L, so a loss appears as a negative number.
  res.var_95 = at(size_t(std::floor(0.05 * sd)));
  res.var_99 = at(size_t(std::floor(0.01 * sd)));
  res.cvar_95 = tail_sum / double(tail);
  res.max_loss = pnl[0];
  res.max_gain = pnl[s - 1];
  res.win_probability = double(wins) / sd;
  // The product stays in integers until the division: 1000 scenarios at level 95 give index 950.
  for (uint64_t level : {5, 10, 25, 50, 75, 90, 95})
    res.percentiles.emplace_back(double(level), at(size_t(std::floor(double(s * level) / 100.0))));
  return res;
}

std::string repr(const SimPosition& p) {
  return "SimPosition('" + p.market_id + "', '" + p.side + "', size=" + num::fixed(p.size, 1) +
         ", entry=" + num::fixed(p.entry_price, 4) + ", current=" + num::fixed(p.current_price, 4) + ")";
}

std::string repr(const SimulationResult& r) {
  return "SimulationResult(mean=" + num::fixed(r.mean_pnl, 2) + ", var95=" + num::fixed(r.var_95, 2) +
         ", win%=" + num::fixed(r.win_probability * 100.0, 1) + "%, scenarios=" +
         std::to_string(r.scenario_pnl.size()) + ")";
}

}  // namespace vt::simulation
