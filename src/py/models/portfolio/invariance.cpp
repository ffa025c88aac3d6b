/*
 * Brings trading-invariance measures to Python, as separate formulas and as one combined analysis.
 * Dollar volume and volatility feed all of them through the activity W, and the combined call
 * gathers the values in a result object. Volatility must be in the same time unit as the volume
 * for the numbers to agree.
 */
#include "models/portfolio/invariance.h"

#include "py/registry.h"
#include "util/numtext.h"

namespace vt::py::reg {
namespace {
using namespace vt::invariance;

std::string inv_repr(const InvarianceResult& r) {
  return "InvarianceResult(trading_activity=" + num::fixed(r.trading_activity, 4) +
         ", bet_size=" + num::fixed(r.bet_size, 4) + ", efficiency=" + num::fixed(r.market_efficiency_score, 4) + ")";
}
}  // namespace

void invariance(Module& m) {
  // The efficiency score is symmetric in ratio: an average trade equal to the bet size scores 1,
  // and one twice or half as large scores 1 / (1 + 0.693), about 0.59.
  Class<InvarianceResult>("InvarianceResult", "Result of a market-microstructure invariance analysis.")
      .field<&InvarianceResult::trading_activity>("trading_activity", "Trading activity W = V * sigma^(2/3).")
      .field<&InvarianceResult::bet_size>("bet_size", "Invariant bet size (W / N)^(2/3).")
      .field<&InvarianceResult::normal_trade_size>("normal_trade_size", "Bet size for a single trade, W^(2/3).")
      .field<&InvarianceResult::impact_per_bet>("impact_per_bet", "Price impact of the average trade.")
      .field<&InvarianceResult::market_efficiency_score>("market_efficiency_score",
                                                         "1 / (1 + |ln(avg_trade_size / bet_size)|), in [0, 1].")
      .repr<&inv_repr>()
      .finish(m);
  // For V = 1,000,000 and sigma = 0.008, sigma^(2/3) is 0.04 and W is 40,000.
  m.def<&vt::invariance::trading_activity>(
      "trading_activity", {arg("dollar_volume"), arg("volatility")},
      "Trading activity: W = V * sigma^(2/3).\n\nV is the dollar volume and sigma the volatility.");
  // Continuing with W = 40,000, 40 trades give 1000^(2/3) = 100.
  m.def<&vt::invariance::invariant_bet_size>("invariant_bet_size",
                                             {arg("dollar_volume"), arg("volatility"), arg("n_trades")},
                                             "Invariant bet size: (V * sigma^(2/3) / N)^(2/3).");
  // With the same W, a trade of 400 has impact 0.008 * sqrt(0.01) = 0.0008. Impact grows with the
  // square root, so four times the size doubles it.
  m.def<&vt::invariance::kyle_obizhaeva_impact>(
      "kyle_obizhaeva_impact", {arg("trade_size"), arg("dollar_volume"), arg("volatility")},
      "Kyle-Obizhaeva price impact estimate.\n\nImpact = sigma * (trade_size / (V * sigma^(2/3)))^(1/2).");
  // No trade count is taken here, so callers cannot supply the N that invariant_bet_size divides
  // by.
  m.def<&vt::invariance::is_informed_trade>(
      "is_informed_trade", {arg("trade_size"), arg("dollar_volume"), arg("volatility"), arg("threshold", 2.0)},
      "Test whether a trade is informed: a trade is informed if its size exceeds\n"
      "threshold times the invariant bet size.");
  m.def<&vt::invariance::invariance_analysis>(
      "invariance_analysis", {arg("dollar_volume"), arg("volatility"), arg("n_trades"), arg("avg_trade_size")},
      "Full invariance analysis.");
}

}  // namespace vt::py::reg
