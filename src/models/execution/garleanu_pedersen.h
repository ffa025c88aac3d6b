/*
 * Declares the trajectory record and the free functions that build, price and print it.
 */
#pragma once
// Garleanu-Pedersen style trading toward an aim portfolio under a decaying alpha.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::garleanu_pedersen {

struct GPTrajectory {
  // Parallel to positions: entry 0 is time 0 with the starting position, followed by one entry per
  // step taken.
  std::vector<double> times;
  std::vector<double> positions;
  double target = 0.0;
  // Trading rate used for the path, after any fallback; the share of the gap closed per step is
  // rate * dt.
  double rate = 0.0;
  double total_cost = 0.0;
};

double gp_urgency(double alpha_decay_rate, double temporary_impact, double risk_aversion, double volatility);
GPTrajectory gp_optimal_trajectory(double current_position, double target_position, double alpha_decay_rate,
                                   double temporary_impact, double permanent_impact, double risk_aversion,
                                   uint64_t n_steps, double dt);
double gp_execution_cost(const GPTrajectory& trajectory, double temporary_impact, double permanent_impact);
std::string trajectory_repr(const GPTrajectory& t);

}  // namespace vt::garleanu_pedersen
