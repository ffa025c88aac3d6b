/*
 * Exposes the synthetic option types and spread builders of vt::options_overlay to Python. Prices
 * of prediction markets go in as lists, and the chain, surface and term structure functions turn
 * them into option-style records. The spread functions work differently: they take market
 * identifiers and a size, and return legs to trade without asking for a price. No state is kept
 * between calls, so they can be made in any order.
 */
#include "models/pricing/options_overlay.h"
#include "py/registry.h"

namespace vt::py::reg {

void options_overlay(Module& m) {
  namespace o = vt::options_overlay;
  // No constructor is bound for this type, unlike the two point types below: its Greeks and
  // volatility are results that build_options_chain computes from market prices, not values a
  // script supplies.
  Class<o::SyntheticOption>("SyntheticOption", "A synthetic option derived from prediction market prices.")
      .field<&o::SyntheticOption::market_id>("market_id")
      .field<&o::SyntheticOption::strike>("strike")
      .field<&o::SyntheticOption::expiry_days>("expiry_days")
      .field<&o::SyntheticOption::implied_vol>("implied_vol")
      .field<&o::SyntheticOption::delta>("delta")
      .field<&o::SyntheticOption::gamma>("gamma")
      .field<&o::SyntheticOption::theta>("theta")
      .field<&o::SyntheticOption::vega>("vega")
      .field<&o::SyntheticOption::price>("price")
      .repr<&o::option_repr>()
      .finish(m);
  Class<o::VolSurfacePoint>("VolSurfacePoint", "A point on the volatility surface.")
      .ctor<&o::make_surface_point>({arg("strike"), arg("expiry_days"), arg("implied_vol")})
      .field<&o::VolSurfacePoint::strike>("strike")
      .field<&o::VolSurfacePoint::expiry_days>("expiry_days")
      .field<&o::VolSurfacePoint::implied_vol>("implied_vol")
      .repr<&o::surface_point_repr>()
      .finish(m);
  Class<o::TermStructurePoint>("TermStructurePoint", "A point on the term structure.")
      .ctor<&o::make_term_point>({arg("expiry_days"), arg("implied_vol"), arg("price")})
      .field<&o::TermStructurePoint::expiry_days>("expiry_days")
      .field<&o::TermStructurePoint::implied_vol>("implied_vol")
      .field<&o::TermStructurePoint::price>("price")
      .repr<&o::term_point_repr>()
      .finish(m);
  // None of the functions bound below takes a SpreadStrategy. A script picks a strategy by calling
  // its own function, so adding a value here does not by itself make a new spread available.
  Enum<o::SpreadStrategy>("SpreadStrategy", "Spread strategy type.")
      .value("Butterfly", o::SpreadStrategy::Butterfly)
      .value("Straddle", o::SpreadStrategy::Straddle)
      .value("CalendarSpread", o::SpreadStrategy::CalendarSpread)
      .finish(m);
  m.def<&o::build_options_chain>("build_options_chain", {arg("market_ids"), arg("prices"), arg("expiry_days")},
                                 "Build a synthetic options chain from prediction market prices.\n\n"
                                 "Treats each market price as a binary option and computes implied Greeks.");
  // The argument order differs between neighbours: here strikes come first and then expiries,
  // while term_structure has no strikes and starts with expiries. Both end with prices, so
  // positional calls need care.
  m.def<&o::vol_surface>("vol_surface", {arg("strikes"), arg("expiry_days"), arg("prices")},
                         "Build a volatility surface from prices at different strikes and expiries.");
  m.def<&o::term_structure>("term_structure", {arg("expiry_days"), arg("prices")},
                            "Build a term structure from prices at different expiries.");
  // The centre leg is sold at twice the size of either wing, which balances the bought and sold
  // quantities: size 10 buys 10 lower, sells 20 centre and buys 10 upper.
  m.def<&o::synthetic_butterfly>(
      "synthetic_butterfly", {arg("lower_market"), arg("center_market"), arg("upper_market"), arg("size")},
      "Build synthetic butterfly spread legs.\n\n"
      "Returns (lower_buy, center_sell_2x, upper_buy) as (market_id, side, size) tuples.");
  // One market identifier is enough because both legs are bought on the same market, one on the
  // yes side and one on the no side. The calendar spread below needs two, one per expiry.
  m.def<&o::synthetic_straddle>("synthetic_straddle", {arg("market_id"), arg("size")},
                                "Build synthetic straddle legs.\n\n"
                                "Returns (yes_buy, no_buy) legs for the same market.");
  m.def<&o::calendar_spread_legs>("calendar_spread_legs", {arg("near_market"), arg("far_market"), arg("size")},
                                  "Build calendar spread legs between near and far expiry.");
}

}  // namespace vt::py::reg
