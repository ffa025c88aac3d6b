/*
 * Declares the option view of market prices. Chains, surfaces and term structures are built from
 * parallel vectors, one record per position. Only the term structure changes that order, sorting
 * by expiry. The spread functions return legs for the caller to act on and place no orders.
 */
#pragma once
// Prediction-market prices read as binary options: implied volatility and
// greeks, chains, surfaces, term structures and synthetic spread legs.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace vt::options_overlay {

enum class SpreadStrategy : uint8_t { Butterfly = 0, Straddle = 1, CalendarSpread = 2 };

// expiry_days and price hold the clamped inputs, so they can differ from what the caller passed.
// The greeks are bounded, delta to 0 through 100 and the others to -100 through 100.
struct SyntheticOption {
  std::string market_id;
  double strike, expiry_days, implied_vol, delta, gamma, theta, vega, price;
};
struct VolSurfacePoint {
  double strike, expiry_days, implied_vol;
};
// Keeps expiry and price as given, even where the volatility was computed from clamped values.
struct TermStructurePoint {
  double expiry_days, implied_vol, price;
};

using LegTuple = std::tuple<std::string, std::string, double>;

// Stores its arguments as they are, without checking or clamping.
VolSurfacePoint make_surface_point(double strike, double expiry_days, double implied_vol);
TermStructurePoint make_term_point(double expiry_days, double implied_vol, double price);

std::vector<SyntheticOption> build_options_chain(std::vector<std::string> market_ids, std::vector<double> prices,
                                                 std::vector<double> expiry_days);
std::vector<VolSurfacePoint> vol_surface(std::vector<double> strikes, std::vector<double> expiry_days,
                                         std::vector<double> prices);
std::vector<TermStructurePoint> term_structure(std::vector<double> expiry_days, std::vector<double> prices);
std::vector<LegTuple> synthetic_straddle(std::string market_id, double size);
// Markets are passed in the order lower, centre, upper, and size is that of one outer leg.
std::vector<LegTuple> synthetic_butterfly(std::string lower_market, std::string center_market,
                                          std::string upper_market, double size);
std::vector<LegTuple> calendar_spread_legs(std::string near_market, std::string far_market, double size);

std::string option_repr(const SyntheticOption& o);
std::string surface_point_repr(const VolSurfacePoint& p);
std::string term_point_repr(const TermStructurePoint& p);

}  // namespace vt::options_overlay
