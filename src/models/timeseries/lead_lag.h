/*
 * Holds the result types and entry points for measuring which of several series moves first. The
 * numeric inputs are plain vectors of doubles and the results are value structs, so nothing here
 * keeps state between calls. Each result struct has its own repr overload, chosen by argument
 * type.
 */
#pragma once
// Lead-lag analysis between time series: lagged correlations, the Hayashi-Yoshida
// covariance, lead-lag networks and the Granger causality test.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vt::lead_lag {

struct LeadLagResult {
  double correlation = 0.0;
  std::string leader;
  std::string lagger;
  int32_t lag_periods = 0;
  double p_value = 0.0;
};

struct LeadLagNetwork {
  // Each edge is two series names followed by a number; both names are strings, so swapping them
  // still compiles.
  std::vector<std::tuple<std::string, std::string, double>> edges;
  std::vector<std::string> leaders;
  std::vector<std::string> laggers;
};

struct GrangerResult {
  // The defaults read as no evidence: a zero statistic, a p-value of one and not significant.
  double f_statistic = 0.0;
  double p_value = 1.0;
  uint64_t lag = 1;
  bool is_significant = false;
};

std::string repr(const LeadLagResult& r);
std::string repr(const LeadLagNetwork& n);
std::string repr(const GrangerResult& g);

// The lag comes first in each pair and is signed.
std::vector<std::pair<int32_t, double>> cross_correlation_lags(const std::vector<double>& x,
                                                               const std::vector<double>& y, int32_t max_lag);
double hayashi_yoshida(const std::vector<double>& ts_a, const std::vector<double>& prices_a,
                       const std::vector<double>& ts_b, const std::vector<double>& prices_b);
LeadLagNetwork lead_lag_network(const std::vector<std::vector<double>>& series, const std::vector<std::string>& names,
                                int32_t max_lag);
GrangerResult granger_causality(const std::vector<double>& x, const std::vector<double>& y, uint64_t max_lag);

// Upper-tail probability of F(d1, d2) beyond f (cube-root normal approximation).
double f_test_p_value(double f, double d1, double d2);

}  // namespace vt::lead_lag
