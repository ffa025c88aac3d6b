/*
 * Walks a position toward a target in fixed time steps and prices the trading along the way.
 * Arguments are checked first and a bad one throws ValueError; after that, a non-finite
 * intermediate result becomes 0 instead of spreading through the path. gp_optimal_trajectory fills
 * times and positions with equal lengths, and gp_execution_cost can price such a path under other
 * impact coefficients without reading its stored total_cost. No state is kept between calls.
 */
#include "models/execution/garleanu_pedersen.h"

#include <algorithm>
#include <cmath>

#include "util/error.h"
#include "util/numtext.h"

namespace vt::garleanu_pedersen {
namespace {

constexpr uint64_t kMaxSteps = 100000;

bool pos_fin(double x) { return x > 0.0 && std::isfinite(x); }
bool nonneg_fin(double x) { return x >= 0.0 && std::isfinite(x); }
double clean(double x) { return std::isfinite(x) ? x : 0.0; }

void need_pos(double v, const char* name) {
  if (!pos_fin(v)) throw vt::ValueError(std::string(name) + " must be a positive finite number");
}
void need_nonneg(double v, const char* name) {
  if (!nonneg_fin(v)) throw vt::ValueError(std::string(name) + " must be a non-negative finite number");
}
void need_finite(double v, const char* name) {
  if (!std::isfinite(v)) throw vt::ValueError(std::string(name) + " must be finite");
}

}  // namespace

// With decay 0.5, risk aversion 2, volatility 0.2 and impact 0.01 this is the root of 0.5 * 2 *
// 0.04 / 0.01 = 4, so 2. An overflow comes back as 0.
double gp_urgency(double alpha_decay_rate, double temporary_impact, double risk_aversion, double volatility) {
  need_pos(alpha_decay_rate, "alpha_decay_rate");
  need_pos(temporary_impact, "temporary_impact");
  need_pos(risk_aversion, "risk_aversion");
  need_pos(volatility, "volatility");
  return clean(std::sqrt(alpha_decay_rate * risk_aversion * volatility * volatility / temporary_impact));
}

GPTrajectory gp_optimal_trajectory(double current_position, double target_position, double alpha_decay_rate,
                                   double temporary_impact, double permanent_impact, double risk_aversion,
                                   uint64_t n_steps, double dt) {
  need_finite(current_position, "current_position");
  need_finite(target_position, "target_position");
  need_pos(alpha_decay_rate, "alpha_decay_rate");
  need_pos(temporary_impact, "temporary_impact");
  need_nonneg(permanent_impact, "permanent_impact");
  need_pos(risk_aversion, "risk_aversion");
  if (n_steps < 1) throw vt::ValueError("n_steps must be at least 1");
  need_pos(dt, "dt");

  const double a = alpha_decay_rate, eta = temporary_impact, gam = permanent_impact;
  // A larger request is cut to 100000 steps without an error, so the path then spans n * dt, not
  // n_steps * dt.
  const uint64_t n = std::min(n_steps, kMaxSteps);
  double ratio = risk_aversion * a / eta;
  double u = std::sqrt(ratio);
  // A ratio that underflows to 0 or overflows falls back to rate 1; a rate of 0 would freeze the
  // position.
  if (!(ratio > 0.0) || !std::isfinite(u)) u = 1.0;
  // With decay 0.5, risk aversion 2 and impact 1, u is 1 and w is 0.5 / 1.5, so a target of 90
  // gives an aim of 30.
  double w = clean(std::min(a / (a + u), 1.0));
  double aim = w * target_position;
  double total_t = double(n) * dt;

  GPTrajectory tr;
  tr.times.reserve(size_t(n) + 1);
  tr.positions.reserve(size_t(n) + 1);
  tr.times.push_back(0.0);
  tr.positions.push_back(current_position);
  double x = current_position, cost = 0.0;
  for (uint64_t i = 1; i <= n; ++i) {
    double t = double(i) * dt;
    double e = std::exp(t * (-a));
    if (!std::isfinite(e)) e = 0.0;
    double m = clean(e * aim);
    double left = total_t - t;
    // The weight on the target reaches 1 at the last step, where left is 0, so the goal g shifts
    // from the decaying aim to the full target.
    double b = left > 0.0 ? 1.0 - std::exp(left * (-u)) : 1.0;
    b = clean(std::min(std::max(b, 0.0), 1.0));
    double g = clean((target_position - m) * b + m);
    // Trades the share u * dt of the gap: at 0.1, a gap of 50 trades 5. The path need not end on
    // the target, and a share above 1 overshoots the goal.
    double dx = clean((g - x) * u * dt);
    double c = clean(std::fabs(x) * (std::fabs(dx) * gam) + (eta * 0.5) * dx * dx);
    x = clean(x + dx);
    tr.times.push_back(t);
    tr.positions.push_back(x);
    cost = cost + c;
  }
  tr.target = target_position;
  tr.rate = clean(u);
  tr.total_cost = clean(cost);
  return tr;
}

double gp_execution_cost(const GPTrajectory& tr, double temporary_impact, double permanent_impact) {
  need_nonneg(temporary_impact, "temporary_impact");
  need_nonneg(permanent_impact, "permanent_impact");
  const auto& t = tr.times;
  const auto& x = tr.positions;
  if (x.size() < 2) return 0.0;
  double sum = 0.0;
  for (size_t k = 1; k < x.size() && k < t.size(); ++k) {
    double dtk = t[k] - t[k - 1];
    // Points that do not advance in time are skipped, which also keeps the division by dtk
    // defined.
    if (dtk <= 0.0) continue;
    double dx = x[k] - x[k - 1];
    double c = std::fabs(x[k - 1]) * (std::fabs(dx) * permanent_impact) +
               temporary_impact * 0.5 * (dx / dtk) * (dx / dtk) * dtk;
    if (std::isfinite(c)) sum += c;
  }
  return clean(sum);
}

std::string trajectory_repr(const GPTrajectory& t) {
  return "GPTrajectory(steps=" + std::to_string(t.times.size()) + ", target=" + num::fixed(t.target, 4) +
         ", rate=" + num::fixed(t.rate, 4) + ", cost=" + num::fixed(t.total_cost, 6) + ")";
}

}  // namespace vt::garleanu_pedersen
