/*
 * Exposes Kelly bet sizing for binary contracts to Python as stateless functions. They build on
 * one another in meaning: a probability and a price give a raw fraction, a scaling factor or a
 * yield charge reduces it, and the size functions turn it into contracts using the bankroll and a
 * cap. Probabilities and prices are both on a 0 to 1 scale, where a winning contract pays 1.
 */
#include "models/pricing/kelly_sizing.h"
#include "py/registry.h"

namespace vt::py::reg {

void kelly_sizing(Module& m) {
  namespace k = vt::kelly_sizing;
  // With prob 0.6 and price 0.5 the fraction is 0.1 / 0.5 = 0.2 of the bankroll. k::kelly is the
  // function inside the aliased namespace vt::kelly_sizing.
  m.def<&k::kelly>("kelly", {arg("prob"), arg("market_price")},
                   "Kelly fraction for buying YES at `market_price` when true probability is `prob`.\n\n"
                   "Formula: f* = (p - P) / (1 - P)\n\n"
                   "Returns 0.0 if there is no edge (prob <= price) or inputs are invalid.\n"
                   "Returns the fraction of bankroll to risk.");
  // Both arguments still describe YES; the function does the switch to NO. With prob 0.4 and
  // market_price 0.5 it gives 0.1 / 0.5 = 0.2, the mirror image of the YES case above. Passing
  // already inverted values would flip the side twice.
  m.def<&k::kelly_no>("kelly_no", {arg("prob"), arg("market_price")},
                      "Kelly fraction for the NO side \u2014 buying NO at `1 - market_price`.\n\n"
                      "Formula: f* = (P - p) / P\n\n"
                      "Use when you believe the market is overpriced (prob < market_price).");
  m.def<&k::fractional_kelly>("fractional_kelly", {arg("prob"), arg("market_price"), arg("fraction")},
                              "Fractional Kelly \u2014 multiplies raw Kelly by a fraction (typically 0.25\u20130.5)\n"
                              "to reduce variance at the cost of slightly lower expected growth.");
  // With prob 0.6, price 0.5, bankroll 1000 and fraction 0.5, the stake is 1000 * 0.2 * 0.5 = 100,
  // which buys 200 contracts at 0.5 before max_size applies.
  m.def<&k::kelly_size>("kelly_size",
                        {arg("prob"), arg("market_price"), arg("bankroll"), arg("fraction"), arg("max_size")},
                        "Compute the actual contract size from Kelly fraction.\n\n"
                        "Args:\n"
                        "    bankroll: Total capital available\n"
                        "    fraction: Kelly scaling factor (1.0 = full Kelly, 0.5 = half Kelly)\n"
                        "    max_size: Hard cap on position size (from risk config)\n\n"
                        "Returns the number of contracts to buy at `market_price`.");
  // Fractions of 0.3, 0.2 and 0.5 sum to 1.0; with max_total 0.5 they become 0.15, 0.1 and 0.25.
  // Scaling keeps their proportions, and a sum within the limit is left as it is.
  m.def<&k::multi_kelly>("multi_kelly", {arg("probs"), arg("prices"), arg("max_total")},
                         "Independent multi-outcome Kelly: compute Kelly fractions for N binary outcomes.\n\n"
                         "Each outcome is treated independently. If total allocation exceeds `max_total`,\n"
                         "fractions are scaled down proportionally to sum to at most `max_total`.\n\n"
                         "Returns a Kelly fraction for each outcome.");
  // available_liquidity comes before max_size and is counted in shares, not dollars. Mixing up the
  // two in a positional call raises no error, as both are plain numbers.
  m.def<&k::liquidity_adjusted_kelly>(
      "liquidity_adjusted_kelly",
      {arg("prob"), arg("market_price"), arg("bankroll"), arg("fraction"), arg("available_liquidity"),
       arg("max_size")},
      "Liquidity-adjusted Kelly: reduces sizing when available liquidity is thin.\n\n"
      "Uses square-root scaling: as the target size approaches available liquidity,\n"
      "market impact increases.\n\n"
      "`available_liquidity` is the total shares available at or near the target price.");
  // Unlike kelly, this keeps the sign: prob 0.4 at price 0.5 gives -0.1 here and 0.0 there.
  m.def<&k::edge>("edge", {arg("prob"), arg("market_price")},
                  "Compute the expected edge (expected value per dollar risked).\n\n"
                  "For buying YES: edge = prob * (1 - price) - (1 - prob) * price = prob - price\n"
                  "Returns the raw edge (negative = no edge).");
  // The charge is taken off before scaling. A Kelly fraction of 0.2 with rfr 0.05 over 73 days
  // loses 0.05 * 73 / 365 = 0.01, and the remaining 0.19 times a fraction of 0.5 gives 0.095.
  m.def<&k::yield_adjusted_kelly>("yield_adjusted_kelly",
                                  {arg("prob"), arg("price"), arg("rfr"), arg("duration_days"), arg("fraction", 1.0)},
                                  "Yield-adjusted Kelly fraction.\n\n"
                                  "Adjusts the standard Kelly fraction by subtracting the risk-free opportunity\n"
                                  "cost of capital locked in the position.\n\n"
                                  "Formula: max(0, kelly(prob, price) - rfr * duration_days / 365) * fraction");
  m.def<&k::opportunity_cost>("opportunity_cost", {arg("notional"), arg("rfr"), arg("duration_days")},
                              "Compute the opportunity cost of locking capital at a given risk-free rate.\n\n"
                              "Returns the dollar amount of risk-free interest foregone.");
  m.def<&k::breakeven_edge>("breakeven_edge", {arg("rfr"), arg("duration_days")},
                            "Compute the breakeven edge required to justify a position given the risk-free rate.\n\n"
                            "Below this edge, you are better off earning the risk-free rate.");
  // fraction defaults to 0.5 here but to 1.0 in yield_adjusted_kelly, so calls that rely on the
  // defaults use different scalings.
  m.def<&k::yield_adjusted_kelly_size>(
      "yield_adjusted_kelly_size",
      {arg("prob"), arg("price"), arg("rfr"), arg("duration_days"), arg("bankroll"), arg("fraction", 0.5),
       arg("max_size", 1000.0)},
      "Yield-adjusted Kelly sizing (contracts).\n\n"
      "Combines yield-adjusted Kelly fraction with bankroll sizing.");
}

}  // namespace vt::py::reg
