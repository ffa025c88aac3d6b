/*
 * Exposes to Python the step from option prices to probabilities, and from there to a comparison
 * with a prediction market. Call prices on a strike grid yield a density, and the
 * implied_probability functions integrate it above, below or between levels. Such a probability
 * can then go to cross_asset_edge or risk_premium_adjustment as option_prob, together with the
 * market's own price.
 */
#include "models/pricing/breeden_litzenberger.h"
#include "py/registry.h"

namespace vt::py::reg {

void breeden_litzenberger(Module& m) {
  namespace b = vt::breeden_litzenberger;
  Class<b::RiskNeutralDensity>("RiskNeutralDensity",
        "What risk_neutral_density returns: the strikes, the normalised density and cumulative distribution\n"
        "at each, and the density's mean and variance.")
      .field<&b::RiskNeutralDensity::strikes>("strikes")
      .field<&b::RiskNeutralDensity::densities>("densities")
      .field<&b::RiskNeutralDensity::cdf>("cdf")
      .field<&b::RiskNeutralDensity::mean>("mean")
      .field<&b::RiskNeutralDensity::variance>("variance")
      .repr<&b::density_repr>()
      .finish(m);
  Class<b::CrossAssetEdge>("CrossAssetEdge",
        "What cross_asset_edge returns: the option-implied probability and market price (clamped to [0, 1]),\n"
        "the raw and cost-adjusted edge, and a confidence in [0, 1].")
      .field<&b::CrossAssetEdge::option_implied_prob>("option_implied_prob")
      .field<&b::CrossAssetEdge::market_price>("market_price")
      .field<&b::CrossAssetEdge::raw_edge>("raw_edge")
      .field<&b::CrossAssetEdge::adjusted_edge>("adjusted_edge")
      .field<&b::CrossAssetEdge::confidence>("confidence")
      .repr<&b::edge_repr>()
      .finish(m);
  // On an even grid, strikes 90, 100, 110 with calls at 12, 5, 1 give (12 - 2 * 5 + 1) / 10^2 =
  // 0.03 at the middle strike before normalising, with r at 0. Three strikes are the minimum
  // because a second difference needs a neighbour on both sides.
  m.def<&b::risk_neutral_density>("risk_neutral_density",
                                  {arg("strikes"), arg("call_prices"), arg("r", 0.0), arg("t", 1.0)},
        "Breeden-Litzenberger density from call prices on a strike grid: e^(r t) times the second difference\n"
        "of the prices, negatives set to 0, normalised to integrate to 1. Returns a RiskNeutralDensity (zeros\n"
        "with fewer than 3 strikes).");
  m.def<&b::implied_probability_above>(
      "implied_probability_above", {arg("strikes"), arg("call_prices"), arg("threshold"), arg("r", 0.0), arg("t", 1.0)},
        "Risk-neutral probability that the underlying ends above `threshold`, integrated from the\n"
        "Breeden-Litzenberger density; in [0, 1], 0.0 with fewer than 3 strikes.");
  // As a complement, it inherits the short-grid result of the function above as 1 - 0.0 = 1.0, so
  // callers should check the strike count before reading 1.0 as certainty.
  m.def<&b::implied_probability_below>(
      "implied_probability_below", {arg("strikes"), arg("call_prices"), arg("threshold"), arg("r", 0.0), arg("t", 1.0)},
        "1 minus implied_probability_above(threshold): the probability of ending at or below it (1.0 with\n"
        "fewer than 3 strikes).");
  // If lower exceeds upper, the difference is zero or negative and the clamp turns it into 0.
  m.def<&b::implied_probability_between>(
      "implied_probability_between",
      {arg("strikes"), arg("call_prices"), arg("lower"), arg("upper"), arg("r", 0.0), arg("t", 1.0)},
        "Risk-neutral probability of ending between `lower` and `upper`: P(above lower) - P(above upper),\n"
        "clamped to [0, 1].");
  // With option_prob 0.60, market_price 0.55 and cost 0.02, raw is 0.05, adjusted is 0.03, and
  // confidence is 2.5 capped to 1. At a cost of 0.10 the adjusted edge is 0 and confidence is 0.5.
  m.def<&b::cross_asset_edge>("cross_asset_edge",
                              {arg("option_prob"), arg("market_price"), arg("transaction_cost", 0.0)},
        "Edge of a prediction-market price against an option-implied probability: raw = option_prob -\n"
        "market_price, adjusted = raw shrunk towards 0 by `transaction_cost` (default 0.0), confidence =\n"
        "|raw| / cost capped at 1. Returns CrossAssetEdge.");
  // A weight above 1 extrapolates past the option probability, which is why the result needs its
  // own clamp: 0.9 against 0.5 with w = 2 gives 1.8 - 0.5 = 1.3, returned as 1.
  m.def<&b::risk_premium_adjustment>("risk_premium_adjustment",
                                     {arg("option_prob"), arg("market_price"), arg("historical_ratio", 0.5)},
        "Blend of the option-implied probability and the market price: w * option_prob + (1 - w) *\n"
        "market_price with w = historical_ratio (default 0.5, clamped to [0, 2]), clamped to [0, 1].");
}

}  // namespace vt::py::reg
