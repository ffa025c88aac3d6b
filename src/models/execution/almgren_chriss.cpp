/*
 * Solves for the holdings that trade off impact cost against price risk over equal periods, and
 * traces a frontier by repeating the solution for a range of risk aversions. The public functions
 * validate their inputs and cap the counts before calling schedule_core(), which checks nothing
 * itself. frontier() calls the same core and keeps just the cost and variance of each run.
 * Non-finite results are replaced by 0 on the way out.
 */
#include "models/execution/almgren_chriss.h"

#include <algorithm>
#include <cmath>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::almgren_chriss {
namespace {

// Larger counts are cut to these limits without an error, which bounds the memory and time of one
// call.
constexpr uint64_t kMaxSteps = 100000;
constexpr uint64_t kMaxPoints = 1000;

// NaN fails both comparisons, so these two tests reject it along with the infinities.
bool pos_fin(double x) { return x > 0.0 && std::isfinite(x); }
bool nonneg_fin(double x) { return x >= 0.0 && std::isfinite(x); }
double clean(double x) { return std::isfinite(x) ? x : 0.0; }

void check_shares(double total_shares, uint64_t n_steps) {
  if (!pos_fin(total_shares)) throw vt::ValueError("total_shares must be a positive finite number");
  if (n_steps < 1) throw vt::ValueError("n_steps must be at least 1");
}
void check_impacts(double volatility, double permanent_impact, double temporary_impact) {
  if (!pos_fin(volatility)) throw vt::ValueError("volatility must be a positive finite number");
  if (!nonneg_fin(permanent_impact)) throw vt::ValueError("permanent_impact must be a non-negative finite number");
  if (!pos_fin(temporary_impact)) throw vt::ValueError("temporary_impact must be a positive finite number");
}
void check_risk(double risk_aversion) {
  if (!pos_fin(risk_aversion)) throw vt::ValueError("risk_aversion must be a positive finite number");
}

// Optimal holdings and their (expected cost, variance) for one risk aversion.
std::pair<double, double> schedule_core(uint64_t n, double total, double sigma, double gamma, double eta,
                                        double lambda, std::vector<double>* holdings) {
  double nf = double(n);
  double tau = 1.0 / nf;
  // This is the cosh of the decay rate per period. The clamps keep it at 1 or more and the root
  // below real, so the next line computes its inverse hyperbolic cosine.
  double x = std::max(1.0 + lambda * sigma * sigma * tau * tau / (2.0 * eta), 1.0);
  double u = std::log(std::sqrt(std::max(x * x - 1.0, 0.0)) + x);
  // When risk aversion is so small that x rounds to 1, u would be 0 and the sinh ratio 0/0. The
  // tiny substitute gives an almost straight line instead: 100 shares in 4 steps go about 100, 75,
  // 50, 25, 0.
  if (!(u > 0.0 && std::isfinite(u))) u = 1e-10;
  double s = std::sinh(u * nf);
  std::vector<double> local;
  std::vector<double>& h = holdings ? *holdings : local;
  h.assign(size_t(n) + 1, 0.0);
  for (uint64_t j = 0; j <= n; ++j) {
    double v = std::fabs(s) > 1e-30 ? std::sinh(double(n - j) * u) * total / s : (1.0 - double(j) / nf) * total;
    h[j] = clean(v);
  }
  // Permanent impact on the whole block plus the summed temporary impact of each period's trade.
  double temporary = 0.0;
  for (uint64_t k = 1; k <= n; ++k) {
    double q = h[k - 1] - h[k];
    // Trading q within tau at a steady rate costs eta * (q / tau)^2 * tau. With eta 0.1, q 25 and
    // tau 0.25 that is 250 per period.
    temporary += eta * q * q / tau;
  }
  double e = 0.5 * gamma * total * total + temporary;
  double sum = 0.0;
  // The sum starts at 1 because risk is charged on what remains after each trade. Holdings 75, 50,
  // 25, 0 sum to 8750 in squares; with sigma 0.2 and tau 0.25 the variance is 87.5.
  for (uint64_t j = 1; j <= n; ++j) sum += h[j] * h[j];
  double v = sigma * sigma * tau * sum;
  return {clean(e), clean(v)};
}

std::vector<std::pair<double, double>> frontier(uint64_t n, uint64_t p, double total, double sigma, double gamma,
                                                double eta) {
  std::vector<std::pair<double, double>> pts;
  pts.reserve(size_t(p));
  std::vector<double> scratch;
  interrupt::Poll poll;
  for (uint64_t i = 0; i < p; ++i) {
    poll(n * 8);
    // Risk aversions are spaced evenly in the exponent from 1e-4 to 1e4, so 5 points use -4, -2,
    // 0, 2 and 4. A single point uses 1.0, since p - 1 would be a zero divisor.
    double lambda = p == 1 ? 1.0 : std::pow(10.0, (double(i) / double(p - 1)) * 8.0 - 4.0);
    auto ev = schedule_core(n, total, sigma, gamma, eta, lambda, &scratch);
    pts.push_back({clean(ev.first), clean(ev.second)});
  }
  // The values are finite by now, so the comparison is a valid ordering; equal costs stay in order
  // of risk aversion.
  std::stable_sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return pts;
}

}  // namespace

double ac_kappa(double volatility, double permanent_impact, double temporary_impact, double risk_aversion) {
  check_impacts(volatility, permanent_impact, temporary_impact);
  check_risk(risk_aversion);
  // The same formula as in schedule_core() with a period of length 1. permanent_impact is
  // validated but does not enter. With the other three inputs at 1, x is 1.5 and the result about
  // 0.962.
  double x = risk_aversion * volatility * volatility / (2.0 * temporary_impact) + 1.0;
  double k = std::log(std::sqrt(std::max(x * x - 1.0, 0.0)) + x);
  return (k > 0.0 && std::isfinite(k)) ? k : 0.0;
}

ACTrajectory ac_optimal_schedule(double total_shares, uint64_t n_steps, double volatility, double permanent_impact,
                                 double temporary_impact, double risk_aversion) {
  check_shares(total_shares, n_steps);
  check_impacts(volatility, permanent_impact, temporary_impact);
  check_risk(risk_aversion);
  uint64_t n = std::min(n_steps, kMaxSteps);
  ACTrajectory t;
  auto ev = schedule_core(n, total_shares, volatility, permanent_impact, temporary_impact, risk_aversion, &t.schedule);
  t.expected_cost = ev.first;
  t.variance = ev.second;
  // These ten points do not depend on risk_aversion, so the schedule's own cost and variance need
  // not be among them.
  t.efficient_frontier = frontier(n, 10, total_shares, volatility, permanent_impact, temporary_impact);
  return t;
}

std::vector<std::pair<double, double>> ac_efficient_frontier(double total_shares, uint64_t n_steps, double volatility,
                                                             double permanent_impact, double temporary_impact,
                                                             uint64_t n_points) {
  check_shares(total_shares, n_steps);
  check_impacts(volatility, permanent_impact, temporary_impact);
  if (n_points < 1) throw vt::ValueError("n_points must be at least 1");
  return frontier(std::min(n_steps, kMaxSteps), std::min(n_points, kMaxPoints), total_shares, volatility,
                  permanent_impact, temporary_impact);
}

std::string trajectory_repr(const ACTrajectory& t) {
  // The schedule holds one more entry than there are steps; the empty case is split off so the
  // unsigned subtraction cannot wrap.
  size_t steps = t.schedule.empty() ? 0 : t.schedule.size() - 1;
  return "ACTrajectory(steps=" + std::to_string(steps) + ", expected_cost=" + num::fixed(t.expected_cost, 6) +
         ", variance=" + num::fixed(t.variance, 6) +
         ", frontier_points=" + std::to_string(t.efficient_frontier.size()) + ")";
}

}  // namespace vt::almgren_chriss
