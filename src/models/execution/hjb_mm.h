/*
 * Declares the parameters, the solved grids and the single quote, in the order they are used: a
 * config is solved once and the solution can then be queried many times.
 */
#pragma once
// Market-making quotes over time and inventory by backward induction of the
// Hamilton-Jacobi-Bellman equation.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::hjb_mm {

// The defaults do not pass through make_config, and neither do fields set by hand.
struct HJBConfig {
  int32_t max_inventory = 10;
  uint64_t n_time_steps = 100;
  double gamma = 0.1;
  double sigma = 0.3;
  double kappa = 1.5;
  // Used twice by solve_hjb: as the terminal inventory penalty and as the scale of the fill rates.
  double alpha = 0.01;
  double terminal_time = 1.0;
};

struct HJBSolution {
  std::vector<std::vector<double>> bid_deltas;
  std::vector<std::vector<double>> ask_deltas;
  // Has n_time_steps + 1 rows, like the two distance grids, and 2 * max_inventory + 1 columns.
  std::vector<std::vector<double>> value_function;
  HJBConfig config;
};

struct HJBQuote {
  double bid_delta = 0.0, ask_delta = 0.0, spread = 0.0, value = 0.0;
};

HJBConfig make_config(int32_t max_inventory, uint64_t n_time_steps, double gamma, double sigma, double kappa,
                      double alpha, double terminal_time);
HJBSolution solve_hjb(const HJBConfig& config);
HJBQuote hjb_quote(const HJBSolution& solution, int32_t inventory, double time_fraction);
double hjb_arrival_rate(double delta, double kappa, double alpha);

std::string config_repr(const HJBConfig& c);
std::string solution_repr(const HJBSolution& s);
std::string quote_repr(const HJBQuote& q);

}  // namespace vt::hjb_mm
