/*
 * Declares the liquidation result and the functions that build or print it; the numeric ones throw
 * ValueError on inputs out of range.
 */
#pragma once
// Almgren-Chriss mean-variance optimal liquidation over a unit horizon.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vt::almgren_chriss {

struct ACTrajectory {
  // Shares held before the first trade and after each period, so n steps give n + 1 entries.
  std::vector<double> schedule;
  double expected_cost = 0.0;
  double variance = 0.0;
  // Pairs of (expected cost, variance), by rising cost.
  std::vector<std::pair<double, double>> efficient_frontier;
};

double ac_kappa(double volatility, double permanent_impact, double temporary_impact, double risk_aversion);
ACTrajectory ac_optimal_schedule(double total_shares, uint64_t n_steps, double volatility, double permanent_impact,
                                 double temporary_impact, double risk_aversion);
// At most 100000 steps and 1000 points are used.
std::vector<std::pair<double, double>> ac_efficient_frontier(double total_shares, uint64_t n_steps, double volatility,
                                                             double permanent_impact, double temporary_impact,
                                                             uint64_t n_points);
std::string trajectory_repr(const ACTrajectory& t);

}  // namespace vt::almgren_chriss
