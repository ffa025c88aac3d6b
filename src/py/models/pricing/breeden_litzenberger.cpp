#include "models/pricing/breeden_litzenberger.h"
#include "py/registry.h"

namespace vt::py::reg {

void breeden_litzenberger(Module& m) {
  namespace b = vt::breeden_litzenberger;
  Class<b::RiskNeutralDensity>("RiskNeutralDensity")
      .field<&b::RiskNeutralDensity::strikes>("strikes")
      .field<&b::RiskNeutralDensity::densities>("densities")
      .field<&b::RiskNeutralDensity::cdf>("cdf")
      .field<&b::RiskNeutralDensity::mean>("mean")
      .field<&b::RiskNeutralDensity::variance>("variance")
      .repr<&b::density_repr>()
      .finish(m);
  Class<b::CrossAssetEdge>("CrossAssetEdge")
      .field<&b::CrossAssetEdge::option_implied_prob>("option_implied_prob")
      .field<&b::CrossAssetEdge::market_price>("market_price")
      .field<&b::CrossAssetEdge::raw_edge>("raw_edge")
      .field<&b::CrossAssetEdge::adjusted_edge>("adjusted_edge")
      .field<&b::CrossAssetEdge::confidence>("confidence")
      .repr<&b::edge_repr>()
      .finish(m);
  m.def<&b::risk_neutral_density>("risk_neutral_density",
                                  {arg("strikes"), arg("call_prices"), arg("r", 0.0), arg("t", 1.0)});
  m.def<&b::implied_probability_above>(
      "implied_probability_above", {arg("strikes"), arg("call_prices"), arg("threshold"), arg("r", 0.0), arg("t", 1.0)});
  m.def<&b::implied_probability_below>(
      "implied_probability_below", {arg("strikes"), arg("call_prices"), arg("threshold"), arg("r", 0.0), arg("t", 1.0)});
  m.def<&b::implied_probability_between>(
      "implied_probability_between",
      {arg("strikes"), arg("call_prices"), arg("lower"), arg("upper"), arg("r", 0.0), arg("t", 1.0)});
  m.def<&b::cross_asset_edge>("cross_asset_edge",
                              {arg("option_prob"), arg("market_price"), arg("transaction_cost", 0.0)});
  m.def<&b::risk_premium_adjustment>("risk_premium_adjustment",
                                     {arg("option_prob"), arg("market_price"), arg("historical_ratio", 0.5)});
}

}  // namespace vt::py::reg
