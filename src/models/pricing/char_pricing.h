#pragma once
// Binary (cash-or-nothing) call prices under Heston, Merton jump-diffusion and
// Variance Gamma, by inverting each model's characteristic function, with
// bump-and-reprice delta and vega; and the Black-Scholes implied volatility of
// a binary price.
#include <cstdint>
#include <string>

namespace vt::char_pricing {

enum class PricingModel : uint8_t { Heston = 0, MertonJump = 1, VarianceGamma = 2 };

struct HestonParams {
  double v0, kappa, theta, sigma_v, rho;
};
struct MertonParams {
  double jump_intensity, jump_mean, jump_vol;
};
struct VGParams {
  double sigma, theta, nu;
};
struct BinaryPrice {
  double price, delta, vega;
  PricingModel model;
};

HestonParams make_heston_params(double v0, double kappa, double theta, double sigma_v, double rho);
MertonParams make_merton_params(double jump_intensity, double jump_mean, double jump_vol);
VGParams make_vg_params(double sigma, double theta, double nu);

std::string heston_repr(const HestonParams& p);
std::string merton_repr(const MertonParams& p);
std::string vg_repr(const VGParams& p);
std::string binary_price_repr(const BinaryPrice& b);
const char* model_name(PricingModel m);

BinaryPrice binary_price_heston(double strike, double time_to_expiry, HestonParams params, double r, double s0);
BinaryPrice binary_price_merton(double strike, double time_to_expiry, double vol, MertonParams params, double r,
                                double s0);
BinaryPrice binary_price_vg(double strike, double time_to_expiry, VGParams params, double r, double s0);

double implied_vol_from_binary(double price, double strike, double time_to_expiry, double r, double s0);

}  // namespace vt::char_pricing
