/*
 * Exposes binary option pricing under three models to Python. A caller builds the parameter object
 * of one model, passes it to the matching binary_price function and reads the price, sensitivities
 * and model tag from a BinaryPrice. implied_vol_from_binary goes the other way, from a price to a
 * volatility.
 */
#include "models/pricing/char_pricing.h"
#include "py/registry.h"

namespace vt::py::reg {

void char_pricing(Module& m) {
  namespace c = vt::char_pricing;
  Enum<c::PricingModel>("PricingModel",
                        "The model behind a BinaryPrice: Heston, MertonJump or VarianceGamma.")
      .value("Heston", c::PricingModel::Heston)
      .value("MertonJump", c::PricingModel::MertonJump)
      .value("VarianceGamma", c::PricingModel::VarianceGamma)
      .finish(m);
  // v0 and theta are variances, not volatilities: 0.04 is a volatility of 20 %. The defaults meet
  // the Feller condition, 2 * kappa * theta = 0.16 against sigma_v^2 = 0.09, under which the
  // variance process stays above zero. The third argument of arg is the text shown in place of the
  // default; it does not alter the value.
  Class<c::HestonParams>("HestonParams",
                         "Heston stochastic-volatility parameters: initial variance v0, mean-reversion speed\n"
                         "kappa, long-run variance theta, volatility of variance sigma_v and correlation rho\n"
                         "(default -0.7, shown as ... in the signature). For binary_price_heston.")
      .ctor<&c::make_heston_params>({arg("v0", 0.04), arg("kappa", 2.0), arg("theta", 0.04), arg("sigma_v", 0.3),
                                     arg("rho", -0.7, "...")})
      .field<&c::HestonParams::v0>("v0")
      .field<&c::HestonParams::kappa>("kappa")
      .field<&c::HestonParams::theta>("theta")
      .field<&c::HestonParams::sigma_v>("sigma_v")
      .field<&c::HestonParams::rho>("rho")
      .repr<&c::heston_repr>()
      .finish(m);
  // An intensity of 0.1 means one jump in ten years on average. With the default mean and
  // volatility, the expected relative jump is e^(-0.1 + 0.2^2 / 2) - 1, about -7.7 %.
  Class<c::MertonParams>("MertonParams",
                         "Merton jump-diffusion parameters: jumps per year jump_intensity, mean log jump size\n"
                         "jump_mean (default -0.1, shown as ... in the signature) and its volatility jump_vol.\n"
                         "For binary_price_merton.")
      .ctor<&c::make_merton_params>({arg("jump_intensity", 0.1), arg("jump_mean", -0.1, "..."), arg("jump_vol", 0.2)})
      .field<&c::MertonParams::jump_intensity>("jump_intensity")
      .field<&c::MertonParams::jump_mean>("jump_mean")
      .field<&c::MertonParams::jump_vol>("jump_vol")
      .repr<&c::merton_repr>()
      .finish(m);
  // theta is a drift here, whereas in HestonParams it is a variance. It adds to the total variance
  // per year: sigma^2 + theta^2 * nu = 0.04 + 0.01 * 0.5 = 0.045 with the defaults.
  Class<c::VGParams>("VGParams",
                     "Variance Gamma parameters: volatility sigma, drift theta (default -0.1, shown as ...\n"
                     "in the signature) and variance rate nu. For binary_price_vg.")
      .ctor<&c::make_vg_params>({arg("sigma", 0.2), arg("theta", -0.1, "..."), arg("nu", 0.5)})
      .field<&c::VGParams::sigma>("sigma")
      .field<&c::VGParams::theta>("theta")
      .field<&c::VGParams::nu>("nu")
      .repr<&c::vg_repr>()
      .finish(m);
  Class<c::BinaryPrice>("BinaryPrice",
                        "A binary option's price with its delta (spot bumped 0.1 %) and vega (volatility\n"
                        "bumped 1 %), and the PricingModel that priced it.")
      .field<&c::BinaryPrice::price>("price")
      .field<&c::BinaryPrice::delta>("delta")
      .field<&c::BinaryPrice::vega>("vega")
      .field<&c::BinaryPrice::model>("model")
      .repr<&c::binary_price_repr>()
      .finish(m);
  // strike must be in the units of s0. With s0 left at 1.0, a strike of 1.05 means 5 % above spot.
  m.def<&c::binary_price_heston>(
      "binary_price_heston", {arg("strike"), arg("time_to_expiry"), arg("params"), arg("r", 0.0), arg("s0", 1.0)},
      "Price a binary option under the Heston stochastic volatility model.");
  // vol is a separate argument because MertonParams holds just the jump part, while the Heston and
  // Variance Gamma parameters carry their own volatility.
  m.def<&c::binary_price_merton>(
      "binary_price_merton",
      {arg("strike"), arg("time_to_expiry"), arg("vol"), arg("params"), arg("r", 0.0), arg("s0", 1.0)},
      "Price a binary option under the Merton jump-diffusion model.");
  m.def<&c::binary_price_vg>("binary_price_vg",
                             {arg("strike"), arg("time_to_expiry"), arg("params"), arg("r", 0.0), arg("s0", 1.0)},
                             "Price a binary option under the Variance Gamma model.");
  // price comes before strike here, so the positional order differs from the pricing functions
  // above.
  m.def<&c::implied_vol_from_binary>(
      "implied_vol_from_binary",
      {arg("price"), arg("strike"), arg("time_to_expiry"), arg("r", 0.0), arg("s0", 1.0)},
      "Implied vol from a binary option price using bisection.");
}

}  // namespace vt::py::reg
