#pragma once
// (Named apart from the module so that it never shadows the C library <signal.h>.)
// Stateless helpers for building trading signals.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vt::signal {

double ema(const std::vector<double>& values, uint64_t span);
double zscore(double value, double mean, double std);
double decay_weight(double age_secs, double half_life_secs);
double combine_signals(const std::vector<std::pair<double, double>>& signals, const std::string& method);

}  // namespace vt::signal
