#include "models/pricing/logit.h"
#include "py/registry.h"

namespace vt::py::reg {

void logit(Module& m) {
  namespace l = vt::logit;
  Class<l::LogitGreeks>("LogitGreeks")
      .field<&l::LogitGreeks::delta>("delta")
      .field<&l::LogitGreeks::gamma>("gamma")
      .field<&l::LogitGreeks::theta>("theta")
      .field<&l::LogitGreeks::belief_vega>("belief_vega")
      .repr<&l::greeks_repr>()
      .finish(m);
  Class<l::LogitPnlAttribution>("LogitPnlAttribution")
      .field<&l::LogitPnlAttribution::directional>("directional")
      .field<&l::LogitPnlAttribution::curvature>("curvature")
      .field<&l::LogitPnlAttribution::belief_vega_pnl>("belief_vega_pnl")
      .field<&l::LogitPnlAttribution::correlation_vega_pnl>("correlation_vega_pnl")
      .field<&l::LogitPnlAttribution::residual>("residual")
      .repr<&l::attribution_repr>()
      .finish(m);
  m.def<&l::logit>("logit", {arg("p")});
  m.def<&l::sigmoid>("sigmoid", {arg("x")});
  m.def<&l::sigmoid_prime>("sigmoid_prime", {arg("x")});
  m.def<&l::sigmoid_double_prime>("sigmoid_double_prime", {arg("x")});
  m.def<&l::logit_reservation_price>("logit_reservation_price",
                                     {arg("mid"), arg("inventory"), arg("gamma"), arg("belief_vol"), arg("t")});
  m.def<&l::logit_optimal_spread>("logit_optimal_spread",
                                  {arg("belief_vol"), arg("inventory"), arg("gamma"), arg("kappa"), arg("t")});
  m.def<&l::logit_greeks>("logit_greeks",
                          {arg("price"), arg("size"), arg("is_yes"), arg("t_hours", 24.0), arg("belief_vol", 0.2)});
  m.def<&l::logit_pnl_decompose>("logit_pnl_decompose",
                                 {arg("p_before"), arg("p_after"), arg("size"), arg("is_yes"), arg("vol_before"),
                                  arg("vol_after"), arg("corr_before", 0.0), arg("corr_after", 0.0)});
}

}  // namespace vt::py::reg
