/*
 * Tabulates bid and ask distances and a value for each time step and inventory level, then answers
 * quote requests by table lookup. make_config checks the parameters, solve_hjb fills the grids
 * from the last time row back to the first, and hjb_quote reads one cell of the result. Grids are
 * indexed [time][inventory + max_inventory]. The distances come from a closed formula and feed the
 * value recursion; the values do not feed back into the distances.
 */
#include "models/execution/hjb_mm.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::hjb_mm {
namespace {

double clean(double x) { return std::isfinite(x) ? x : 0.0; }

// Half the physical memory: a grid beyond it could only end with the process killed.
uint64_t memory_budget() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  // sysconf reports failure as -1, in which case the budget is unlimited and allocation failure is
  // left to the bad_alloc handler.
  if (pages <= 0 || size <= 0) return UINT64_MAX;
  return uint64_t(pages) / 2 * uint64_t(size);
}

}  // namespace

HJBConfig make_config(int32_t max_inventory, uint64_t n_time_steps, double gamma, double sigma, double kappa,
                      double alpha, double terminal_time) {
  if (max_inventory < 1) throw vt::ValueError("max_inventory must be positive");
  if (n_time_steps == 0) throw vt::ValueError("n_time_steps must be positive");
  if (gamma <= 0.0 || sigma <= 0.0 || kappa <= 0.0 || alpha <= 0.0 || terminal_time <= 0.0)
    throw vt::ValueError("gamma, sigma, kappa, alpha, terminal_time must be positive");
  // Initialisation goes by position, so this list must follow the field order of HJBConfig;
  // swapping two of the doubles would still compile.
  return HJBConfig{max_inventory, n_time_steps, gamma, sigma, kappa, alpha, terminal_time};
}

HJBSolution solve_hjb(const HJBConfig& c) {
  const uint64_t n = c.n_time_steps;
  const int64_t qmax = c.max_inventory;
  // Inventory runs from -qmax to qmax with 0 in the middle; the 64-bit qmax keeps 2 * qmax + 1
  // from overflowing at the largest int32.
  const uint64_t cols = uint64_t(2 * qmax + 1);
  // The grid is caller-sized: refuse what cannot exist before allocating anything.
  uint64_t rows, cells, bytes;
  // One row more than the steps holds the terminal condition. With 100 steps and inventory up to
  // 10, 101 * 21 = 2121 cells at 24 bytes make 50904 bytes for the three grids.
  if (__builtin_add_overflow(n, uint64_t(1), &rows) || __builtin_mul_overflow(rows, cols, &cells) ||
      __builtin_mul_overflow(cells, uint64_t(3 * sizeof(double)), &bytes))
    throw vt::ValueError("HJB grid too large: " + std::to_string(n) + " time steps x " + std::to_string(cols) +
                         " inventory levels");
  vt::check_alloc(size_t(cells), 3 * sizeof(double), "HJB grid");
  if (bytes > memory_budget())
    throw vt::MemoryError("cannot allocate HJB grid of " + std::to_string(rows) + " x " + std::to_string(cols) +
                          " cells");
  HJBSolution s;
  try {
    s.value_function.assign(size_t(rows), std::vector<double>(size_t(cols), 0.0));
    s.bid_deltas.assign(size_t(rows), std::vector<double>(size_t(cols), 0.0));
    s.ask_deltas.assign(size_t(rows), std::vector<double>(size_t(cols), 0.0));
  } catch (const std::bad_alloc&) {
    throw vt::MemoryError("cannot allocate HJB grid of " + std::to_string(rows) + " x " + std::to_string(cols) +
                          " cells");
  }
  s.config = c;
  auto& v = s.value_function;
  const size_t top = size_t(cols - 1);
  for (size_t j = 0; j <= top; ++j) {
    double q = double(int64_t(j) - qmax);
    // Terminal value: leftover inventory costs alpha * q * q, so 10 units at alpha 0.01 cost 1.
    // The distance grids stay 0 in this row.
    v[n][j] = -(c.alpha * (q * q));
  }
  const double dt = c.terminal_time / double(n);
  // Half-spread at zero inventory; kappa 1.5 and gamma 0.1 give ln(16) / 1.5, about 1.848.
  const double b = (1.0 / c.kappa) * std::log(1.0 + c.kappa / c.gamma);
  const double sig2 = c.sigma * c.sigma;
  interrupt::Poll poll;
  // Row t is computed from row t + 1, so the walk must go backwards; testing before the decrement
  // lets the unsigned t reach 0 without wrapping.
  for (uint64_t t = n; t-- > 0;) {
    poll(cols * 8);
    double tau = double(n - t) * dt;
    const auto& next = v[t + 1];
    auto& cur = v[t];
    for (size_t j = 0; j <= top; ++j) {
      double q = double(int64_t(j) - qmax);
      // A long position widens the bid and narrows the ask, to favour selling. With q 10, gamma
      // 0.1, sigma 0.3, tau 1 and kappa 1.5 the shift is 0.09 / 3 = 0.03.
      double skew = q * c.gamma * sig2 * tau / (2.0 * c.kappa);
      double bid = b + skew, ask = b - skew;
      // The negated test also sends NaN to the floor.
      if (!(bid > 0.0001)) bid = 0.0001;
      if (!(ask > 0.0001)) ask = 0.0001;
      if (std::isinf(bid)) bid = 0.0;
      if (std::isinf(ask)) ask = 0.0;
      s.bid_deltas[t][j] = bid;
      s.ask_deltas[t][j] = ask;
      double val = next[j];
      // Expected gain from a bid fill: arrival rate times dt times the distance earned plus the
      // value change of holding one unit more. The top level has no such neighbour, so it takes no
      // bid fills, and the bottom level takes no ask fills.
      if (j < top) val += c.alpha * std::exp(-c.kappa * bid) * dt * (bid + next[j + 1] - next[j]);
      if (j > 0) val += c.alpha * std::exp(-c.kappa * ask) * dt * (ask + next[j - 1] - next[j]);
      val -= 0.5 * c.gamma * sig2 * (q * q) * dt;
      cur[j] = clean(val);
    }
  }
  return s;
}

// Needs a solution from solve_hjb, because the grid sizes are taken from its config and not
// checked here.
HJBQuote hjb_quote(const HJBSolution& s, int32_t inventory, double time_fraction) {
  const uint64_t n = s.config.n_time_steps;
  const int64_t qmax = s.config.max_inventory;
  double tf = time_fraction;
  if (tf < 0.0) tf = 0.0;
  if (tf > 1.0) tf = 1.0;
  double x = std::floor(double(n) * tf);
  uint64_t step = x > 0.0 ? uint64_t(x) : 0;  // NaN gives 0
  // Row n has no distances, so a fraction of 1 uses the last quoted row: with 100 steps, 0.25
  // reads row 25 and 1.0 reads row 99.
  step = std::min(step, n - 1);
  int64_t inv = std::clamp<int64_t>(inventory, -qmax, qmax);
  // Inventory beyond the limit was clamped to the edge; with a limit of 10, inventory -3 reads
  // column 7.
  size_t j = size_t(qmax + inv);
  double bid = s.bid_deltas[step][j], ask = s.ask_deltas[step][j], val = s.value_function[step][j];
  return HJBQuote{clean(bid), clean(ask), clean(bid + ask), clean(val)};
}

double hjb_arrival_rate(double delta, double kappa, double alpha) {
  if (!std::isfinite(delta) || !std::isfinite(kappa) || !std::isfinite(alpha) || kappa <= 0.0 || alpha <= 0.0)
    return 0.0;
  // At distance 0 the rate is alpha, and a negative distance raises it above alpha. An exponential
  // that overflows is reported as 0.
  double r = std::exp(-kappa * delta) * alpha;
  return std::isinf(r) ? 0.0 : r;
}

std::string config_repr(const HJBConfig& c) {
  return "HJBConfig(max_inv=" + std::to_string(c.max_inventory) + ", steps=" + std::to_string(c.n_time_steps) +
         ", gamma=" + num::fixed(c.gamma, 2) + ", sigma=" + num::fixed(c.sigma, 2) + ")";
}

std::string solution_repr(const HJBSolution& s) {
  std::string q = std::to_string(s.config.max_inventory);
  return "HJBSolution(time_steps=" + std::to_string(s.bid_deltas.size()) + ", inventory_range=[-" + q + ", " + q +
         "])";
}

std::string quote_repr(const HJBQuote& q) {
  return "HJBQuote(bid_delta=" + num::fixed(q.bid_delta, 4) + ", ask_delta=" + num::fixed(q.ask_delta, 4) +
         ", spread=" + num::fixed(q.spread, 4) + ")";
}

}  // namespace vt::hjb_mm
