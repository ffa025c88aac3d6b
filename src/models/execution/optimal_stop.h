/*
 * Declares exit timing on simulated prices: a seeded path generator, a least-squares fit that
 * turns paths into a StopPolicy, and a per-step exit check. The generator returns a RowMatrix
 * while the fit takes nested vectors, so the types differ between them.
 */
#pragma once
// Exit timing by Longstaff-Schwartz least-squares Monte Carlo over price paths.
#include <cstdint>
#include <string>
#include <vector>

#include "util/row_matrix.h"

namespace vt::optimal_stop {

struct StopPolicy {
  std::vector<double> exercise_boundary;
  double expected_payoff = 0.0;
  double optimal_stop_time = 0.0;
};

RowMatrix generate_gbm_paths(double s0, double mu, double sigma, double dt, uint64_t n_steps, uint64_t n_paths,
                             uint64_t seed);
StopPolicy longstaff_schwartz(const std::vector<std::vector<double>>& paths, double strike, uint64_t n_basis);
bool should_exit(double price, const std::vector<double>& boundary, uint64_t time_step);
std::string policy_repr(const StopPolicy& p);

}  // namespace vt::optimal_stop
