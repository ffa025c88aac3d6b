/*
 * Maps probabilities to log-odds and back, and builds quotes, sensitivities and profit attribution
 * on that scale. Probabilities are first clamped just inside (0, 1), so the logarithms stay
 * finite. The slope p(1 - p) links the two scales and recurs throughout. Results of the greeks and
 * attribution are set to 0 when not finite.
 */
#include "models/pricing/logit.h"

#include <cmath>

#include "util/numtext.h"

namespace vt::logit {
namespace {

constexpr double kPLo = 1e-15;
constexpr double kPHi = 1.0 - 1e-15;

// Both comparisons are false for NaN, so a NaN comes out unchanged.
double clamp(double v, double lo, double hi) {
  double r = v < lo ? lo : v;
  return r > hi ? hi : r;
}
double clamp_prob(double p) { return clamp(p, kPLo, kPHi); }
double log_odds(double p) {
  double c = clamp_prob(p);
  return std::log(c / (1.0 - c));
}
double fin(double x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace

double logit(double p) { return log_odds(p); }

double sigmoid(double x) {
  // The two branches keep the exponent at or below zero. Using the lower form for x = 800 would
  // divide infinity by infinity.
  if (x >= 0.0) return 1.0 / (std::exp(-x) + 1.0);
  double e = std::exp(x);
  return e / (e + 1.0);
}

double sigmoid_prime(double x) {
  double s = sigmoid(x);
  return (1.0 - s) * s;
}

double sigmoid_double_prime(double x) {
  double s = sigmoid(x);
  return (1.0 - 2.0 * s) * ((1.0 - s) * s);
}

double logit_reservation_price(double mid, double inventory, double gamma, double belief_vol, double t) {
  double r = mid;
  // Any non-finite input skips the inventory shift, and the mid itself is clamped and returned.
  if (std::isfinite(mid) && std::isfinite(inventory) && std::isfinite(gamma) && std::isfinite(belief_vol) &&
      std::isfinite(t)) {
    double x = log_odds(mid);
    // A long inventory lowers the price and a short one raises it. Mid 0.5 with inventory 10,
    // gamma 0.1, volatility 1 and t 1 shifts by -1 to about 0.269.
    double xr = x - t * (inventory * gamma * belief_vol * belief_vol);
    r = sigmoid(xr);
  }
  return clamp(r, 0.01, 0.99);
}

double logit_optimal_spread(double belief_vol, double inventory, double gamma, double kappa, double t) {
  if (!std::isfinite(belief_vol) || !std::isfinite(inventory) || !std::isfinite(gamma) || !std::isfinite(kappa) ||
      !std::isfinite(t) || kappa <= 0.0 || gamma <= 0.0)
    return 0.0;
  double w = (belief_vol * gamma * belief_vol * t) + (2.0 / gamma) * std::log(gamma / kappa + 1.0);
  // The factor 0.25 equals p(1 - p) at p = 0.5, the steepest slope of the sigmoid.
  double s = clamp(w * 0.5 * 0.5, 0.0, 1.0);
  return std::isfinite(s) ? s : 0.0;
}

LogitGreeks logit_greeks(double price, double size, bool is_yes, double t_hours, double belief_vol) {
  double p = clamp_prob(price);
  double sign = is_yes ? 1.0 : -1.0;
  double w = (1.0 - p) * p;
  // The floors on sigma and t also catch NaN, and the floor on t keeps the theta division away
  // from zero.
  double sigma = belief_vol > 1e-10 ? belief_vol : 1e-10;
  double t = t_hours > 1e-6 ? t_hours : 1e-6;
  double delta = size * sign * w;
  // Zero at p = 0.5 and of opposite sign on either side of it. For 100 YES contracts at 0.5, delta
  // is 25 and gamma 0.
  double gamma = (1.0 - 2.0 * p) * delta;
  double theta = -(sign * size * w * sigma) * sigma / (2.0 * t);
  double vega = t * (2.0 * delta * sigma);
  return {fin(delta), fin(gamma), fin(theta), fin(vega)};
}

LogitPnlAttribution logit_pnl_decompose(double p_before, double p_after, double size, bool is_yes, double vol_before,
                                        double vol_after, double corr_before, double corr_after) {
  // A NO position is treated as a negative YES position.
  double q = is_yes ? size : -size;
  double pb = clamp_prob(p_before), pa = clamp_prob(p_after);
  double total = (pa - pb) * q;
  double dx = std::log(pa / (1.0 - pa)) - std::log(pb / (1.0 - pb));
  // Slope and curvature are taken at the starting probability. Moving 100 YES contracts from 0.5
  // to 0.6 earns 10, of which the directional term explains 10.14 and curvature 0.
  double d = (1.0 - pb) * pb * q;
  double g = (1.0 - 2.0 * pb) * d;
  double directional = fin(d * dx);
  double curvature = fin(g * 0.5 * dx * dx);
  double vega = fin((2.0 * d * vol_before) * (vol_after - vol_before));
  double corr = fin(d * (corr_after - corr_before));
  // Whatever the four terms leave over lands here, so finite parts add up to the total. It is
  // about -0.14 in the example above, with volatility and correlation unchanged.
  double residual = fin(total - directional - curvature - vega - corr);
  return {directional, curvature, vega, corr, residual};
}

std::string greeks_repr(const LogitGreeks& g) {
  using vt::num::fixed;
  return "LogitGreeks(delta=" + fixed(g.delta, 6) + ", gamma=" + fixed(g.gamma, 6) + ", theta=" + fixed(g.theta, 6) +
         ", belief_vega=" + fixed(g.belief_vega, 6) + ")";
}

std::string attribution_repr(const LogitPnlAttribution& a) {
  using vt::num::fixed;
  return "LogitPnlAttribution(dir=" + fixed(a.directional, 6) + ", curv=" + fixed(a.curvature, 6) +
         ", vega=" + fixed(a.belief_vega_pnl, 6) + ", corr=" + fixed(a.correlation_vega_pnl, 6) +
         ", res=" + fixed(a.residual, 6) + ")";
}

}  // namespace vt::logit
