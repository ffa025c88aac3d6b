// Python surface of the Garleanu-Pedersen trading trajectory.
#include "models/execution/garleanu_pedersen.h"
#include "py/registry.h"

namespace {
using namespace vt::garleanu_pedersen;
// Dereferences the Loan so that gp_execution_cost receives a plain GPTrajectory. The impact
// coefficients come from the caller on each call, so one path can be costed under several impact
// assumptions.
double exec_cost(vt::py::Loan<GPTrajectory> trajectory, double temporary_impact, double permanent_impact) {
  return gp_execution_cost(*trajectory, temporary_impact, permanent_impact);
}
}  // namespace

namespace vt::py::reg {

// The alias gp is needed because the unqualified name garleanu_pedersen means this function inside
// vt::py::reg, not the model's namespace.
void garleanu_pedersen(Module& m) {
  namespace gp = vt::garleanu_pedersen;
  // Times and positions run in parallel: entry k of one belongs to entry k of the other. Four
  // steps with dt 0.5 give the five times 0, 0.5, 1, 1.5 and 2, so there is one more point than
  // there are steps.
  Class<gp::GPTrajectory>("GPTrajectory", "Optimal execution trajectory from the Garleanu-Pedersen model.")
      .field<&gp::GPTrajectory::times>("times", "Time points of the trajectory: 0, dt, 2 dt, ..., N dt.")
      .field<&gp::GPTrajectory::positions>("positions", "Position at each time point.")
      .field<&gp::GPTrajectory::target>("target", "Target position (the final desired holding).")
      .field<&gp::GPTrajectory::rate>("rate", "Trading rate (urgency-adjusted).")
      .field<&gp::GPTrajectory::total_cost>("total_cost", "Total estimated execution cost along the path.")
      .repr<&gp::trajectory_repr>()
      .finish(m);
  // Temporary impact is the divisor and must not be zero. With alpha_decay_rate 0.5, risk_aversion
  // 2, volatility 0.2 and temporary_impact 0.01, the urgency is sqrt(0.5 * 2 * 0.04 / 0.01) = 2.
  // Because of the square root, quadrupling the impact only halves the urgency, while doubling the
  // volatility doubles it.
  m.def<&gp::gp_urgency>(
      "gp_urgency", {arg("alpha_decay_rate"), arg("temporary_impact"), arg("risk_aversion"), arg("volatility")},
      "Compute the Garleanu-Pedersen urgency parameter.\n\n"
      "Urgency sets how fast to trade toward the aim portfolio: higher urgency means faster\n"
      "trading (the alpha decays quickly, so act now).\n\n"
      "urgency = sqrt(alpha_decay_rate * risk_aversion * volatility^2 / temporary_impact)\n\n"
      "Args:\n"
      "    alpha_decay_rate: rate at which the alpha signal decays (positive)\n"
      "    temporary_impact: temporary market-impact coefficient (positive)\n"
      "    risk_aversion: risk-aversion parameter (positive)\n"
      "    volatility: asset volatility (positive)\n\n"
      "Returns:\n"
      "    the urgency, a positive scalar");
  // By the formulas in the help text the path heads for the aim, which is smaller in size than the
  // target whenever the urgency is positive. With alpha decay 0.5 and urgency 2 the weight is 0.5
  // / 2.5 = 0.2, so a target of 100 gives an aim of 20, and a start at 0 trades at an initial rate
  // of 2 * 20 = 40 per unit of time. The rate shrinks as the position nears the aim. The unit of
  // dt has to agree with that of the decay rate.
  m.def<&gp::gp_optimal_trajectory>(
      "gp_optimal_trajectory",
      {arg("current_position"), arg("target_position"), arg("alpha_decay_rate"), arg("temporary_impact"),
       arg("permanent_impact"), arg("risk_aversion"), arg("n_steps"), arg("dt")},
      "Compute the Garleanu-Pedersen optimal execution trajectory.\n\n"
      "Solves the trading problem with an exponentially decaying alpha signal: the strategy trades\n"
      "toward an aim portfolio at a rate proportional to the urgency, with\n"
      "aim(t) = target * alpha_weight(t), alpha_weight = alpha_decay / (alpha_decay + urgency),\n"
      "and dx/dt = urgency * (aim(t) - x(t)).\n\n"
      "Args:\n"
      "    current_position: starting position\n"
      "    target_position: desired final (alpha-implied) position\n"
      "    alpha_decay_rate: alpha decay rate (positive)\n"
      "    temporary_impact: temporary impact coefficient (positive)\n"
      "    permanent_impact: permanent impact coefficient (non-negative)\n"
      "    risk_aversion: risk aversion (positive)\n"
      "    n_steps: number of discrete time steps\n"
      "    dt: time-step size\n\n"
      "Returns:\n"
      "    GPTrajectory with the positions and a cost estimate");
  // Registered through the wrapper exec_cost, but Python sees the name gp_execution_cost. The
  // order here is temporary, then permanent impact, whereas ac_kappa takes the permanent one
  // first; both are plain doubles, so a swap goes unnoticed.
  m.def<&exec_cost>("gp_execution_cost", {arg("trajectory"), arg("temporary_impact"), arg("permanent_impact")},
                    "Compute the execution cost of a given GP trajectory.\n\n"
                    "Args:\n"
                    "    trajectory: a GPTrajectory\n"
                    "    temporary_impact: temporary market-impact coefficient\n"
                    "    permanent_impact: permanent market-impact coefficient\n\n"
                    "Returns:\n"
                    "    total execution cost");
}

}  // namespace vt::py::reg
