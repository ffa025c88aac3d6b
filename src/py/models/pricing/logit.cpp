/*
 * Exposes log-odds mathematics for prediction-market prices to Python. The basic functions map
 * between a probability and its log-odds and give the slope and curvature of that map; the quoting
 * functions work in log-odds, where prices have no bounds, and return probabilities or probability
 * widths. logit_greeks and logit_pnl_decompose describe a position and its P&L in the same terms,
 * returning the two result classes.
 */
#include "models/pricing/logit.h"
#include "py/registry.h"

namespace vt::py::reg {

void logit(Module& m) {
  namespace l = vt::logit;
  Class<l::LogitGreeks>("LogitGreeks",
        "What logit_greeks returns: delta (size * p * (1 - p), signed by side), gamma, theta and belief_vega\n"
        "in log-odds space; non-finite results read 0.0.")
      .field<&l::LogitGreeks::delta>("delta")
      .field<&l::LogitGreeks::gamma>("gamma")
      .field<&l::LogitGreeks::theta>("theta")
      .field<&l::LogitGreeks::belief_vega>("belief_vega")
      .repr<&l::greeks_repr>()
      .finish(m);
  Class<l::LogitPnlAttribution>("LogitPnlAttribution",
        "What logit_pnl_decompose returns: the directional, curvature, belief-vega and correlation parts of a\n"
        "P&L and the residual that makes them add up.")
      .field<&l::LogitPnlAttribution::directional>("directional")
      .field<&l::LogitPnlAttribution::curvature>("curvature")
      .field<&l::LogitPnlAttribution::belief_vega_pnl>("belief_vega_pnl")
      .field<&l::LogitPnlAttribution::correlation_vega_pnl>("correlation_vega_pnl")
      .field<&l::LogitPnlAttribution::residual>("residual")
      .repr<&l::attribution_repr>()
      .finish(m);
  // The clamp limits the result to about -34.5 to 34.5, so a round trip through sigmoid does not
  // return exactly 0 or 1 for those inputs. l::logit is the function in the aliased namespace, not
  // the enclosing one.
  m.def<&l::logit>("logit", {arg("p")},
        "Log-odds ln(p / (1 - p)), with p clamped to [1e-15, 1 - 1e-15] so 0 and 1 stay finite.");
  // Evaluated literally, e^-x overflows a double once x is below about -709, hence the care taken
  // here.
  m.def<&l::sigmoid>("sigmoid", {arg("x")},
        "Logistic function 1 / (1 + e^-x), the inverse of logit, computed without overflow.");
  // Largest at x = 0, where it is 0.5 * 0.5 = 0.25, and close to 0 in both tails.
  m.def<&l::sigmoid_prime>("sigmoid_prime", {arg("x")},
        "First derivative of the sigmoid: s * (1 - s).");
  m.def<&l::sigmoid_double_prime>("sigmoid_double_prime", {arg("x")},
        "Second derivative of the sigmoid: s * (1 - s) * (1 - 2s).");
  // Positive inventory lowers the price to favour selling. With mid 0.5, inventory 10, gamma 0.1,
  // belief_vol 0.2 and t 1, the shift is 0.04 in log-odds, giving about 0.49.
  m.def<&l::logit_reservation_price>("logit_reservation_price",
                                     {arg("mid"), arg("inventory"), arg("gamma"), arg("belief_vol"), arg("t")},
        "Avellaneda-Stoikov reservation price in log-odds space: sigmoid(logit(mid) - t * inventory * gamma *\n"
        "belief_vol^2), clamped to [0.01, 0.99]; `mid` (clamped) for non-finite input.");
  // gamma and kappa are divisors, so zero must be excluded. The final division by 4 matches the
  // steepest slope of the sigmoid, 0.25 at probability 0.5, which converts a log-odds width to a
  // probability width.
  m.def<&l::logit_optimal_spread>("logit_optimal_spread",
                                  {arg("belief_vol"), arg("inventory"), arg("gamma"), arg("kappa"), arg("t")},
        "Optimal total spread in probability units from the log-odds Avellaneda-Stoikov formula (belief_vol^2\n"
        "* gamma * t + (2 / gamma) * ln(1 + gamma / kappa)) / 4, clamped to [0, 1]; 0.0 for non-finite input\n"
        "or gamma, kappa not above 0.");
  // By the documented delta, 100 contracts at 0.5 give 25 and at 0.9 give 9, or -9 on the No side.
  m.def<&l::logit_greeks>("logit_greeks",
                          {arg("price"), arg("size"), arg("is_yes"), arg("t_hours", 24.0), arg("belief_vol", 0.2)},
        "Greeks of `size` contracts at `price` (Yes when `is_yes`, else No): delta, gamma, theta and\n"
        "belief_vega in log-odds terms, with horizon `t_hours` (default 24.0) and belief volatility (default\n"
        "0.2). Returns LogitGreeks.");
  // The residual is a balancing item, so the parts add up by construction: if the four sum to 9.6
  // on a P&L of 10, it is 0.4. Both correlations default to 0.0, which means no change in
  // correlation.
  m.def<&l::logit_pnl_decompose>("logit_pnl_decompose",
                                 {arg("p_before"), arg("p_after"), arg("size"), arg("is_yes"), arg("vol_before"),
                                  arg("vol_after"), arg("corr_before", 0.0), arg("corr_after", 0.0)},
        "Split the P&L of `size` contracts from p_before to p_after into directional, curvature, belief-vega\n"
        "and correlation parts plus the residual (total minus the four). Returns LogitPnlAttribution.");
}

}  // namespace vt::py::reg
