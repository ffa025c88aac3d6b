// Python surface of the market-making quote and volatility functions.
#include "models/execution/mm.h"
#include "py/registry.h"

namespace vt::py::reg {

// Registers stateless quoting and volatility functions straight from the library, with no wrapper
// in between. A typical chain estimates volatility from prices, feeds it to reservation_price for
// the quote centre and to optimal_spread for the width, then adjusts that width with
// competitive_spread or toxicity_adjusted_spread, while mm_size sets the two sizes. The caller
// carries each result to the next call. Argument names pair with C++ parameters by position, so an
// edit to a signature must be mirrored in its list.
void mm(Module& m) {
  // By the documented formula, mid 0.50, inventory 10, gamma 0.1, volatility 0.2 and horizon 1.0
  // give 0.50 - 10 * 0.1 * 0.04 = 0.46: a long position lowers the centre, and a short one of the
  // same size raises it to 0.54.
  m.def<&vt::mm::reservation_price>(
      "reservation_price",
      {arg("mid"), arg("inventory"), arg("gamma"), arg("volatility"), arg("time_horizon")},
      "Avellaneda-Stoikov reservation price: inventory-skewed fair value.\n\n"
      "r = mid - inventory * gamma * volatility^2 * time_horizon\n\n"
      "Args:\n"
      "    mid: current mid price\n"
      "    inventory: net inventory (positive = long, negative = short)\n"
      "    gamma: risk aversion (higher = more skew)\n"
      "    volatility: estimated price volatility (std of returns)\n"
      "    time_horizon: time horizon in arbitrary units (1.0 = full trading session)");
  // Volatility comes first here but fourth in reservation_price, so keyword calls are the surer
  // way to use both. With volatility 0.2, gamma 0.1, kappa 1.5 and horizon 1.0 the documented
  // formula gives 0.004 + 20 * ln(1.0667), about 1.295; the logarithmic term dominates.
  m.def<&vt::mm::optimal_spread>(
      "optimal_spread",
      {arg("volatility"), arg("inventory"), arg("gamma"), arg("kappa"), arg("time_horizon")},
      "Optimal bid-ask spread width (Avellaneda-Stoikov).\n\n"
      "spread = gamma * sigma^2 * T + (2/gamma) * ln(1 + gamma/kappa)\n\n"
      "inventory is accepted but only enters indirectly through gamma.\n"
      "kappa is the order arrival intensity (higher = more frequent fills).\n"
      "Returns 0.0 for NaN or infinite input or when the spread would be negative.");
  // The lower clamp keeps the result above zero even when both input spreads are zero.
  m.def<&vt::mm::competitive_spread>(
      "competitive_spread",
      {arg("base_spread"), arg("book_spread"), arg("book_imbalance"), arg("aggression")},
      "Competitive spread: blend model spread with observed market spread.\n\n"
      "Args:\n"
      "    base_spread: model-derived optimal spread\n"
      "    book_spread: observed bid-ask spread of the order book\n"
      "    book_imbalance: book imbalance in [-1, 1] (positive = buy pressure)\n"
      "    aggression: 0.0 = use the model spread, 1.0 = use the book spread\n\n"
      "The result is clamped to [0.001, 1.0].");
  // The pair is ordered bid first, then ask. For a long position the bid is the side that would
  // grow it, so the bid is the one that shrinks.
  m.def<&vt::mm::mm_size>(
      "mm_size",
      {arg("base_size"), arg("inventory"), arg("max_position"), arg("fill_rate"), arg("skew_factor")},
      "Inventory-skewed bid/ask sizes.\n\n"
      "Returns (bid_size, ask_size), shrinking the side that would grow the position.\n\n"
      "Args:\n"
      "    base_size: starting size of both sides\n"
      "    inventory: net inventory (positive = long)\n"
      "    max_position: maximum allowed position\n"
      "    fill_rate: estimated fill rate in [0, 1] (higher = size more aggressively)\n"
      "    skew_factor: how strongly sizes are skewed (0 = none, 1 = most)");
  // Annualizing is off by default here, while the other volatility estimators below default to on.
  // The factor sqrt(365) is about 19.1, so 0.02 becomes about 0.38; pass the flag explicitly when
  // comparing estimators.
  m.def<&vt::mm::estimate_volatility>(
      "estimate_volatility", {arg("prices"), arg("annualize", false)},
      "Estimate volatility from a price series using log-return standard deviation.\n\n"
      "Returns 0.0 for fewer than 2 prices or when all prices are the same.\n"
      "If annualize is true, multiplies by sqrt(365) (prediction-market calendar).");
  m.def<&vt::mm::parkinson_vol>(
      "parkinson_vol", {arg("highs"), arg("lows"), arg("annualize", true)},
      "Parkinson high/low range volatility estimator.\n\n"
      "More efficient than close-to-close because it uses the intra-period range.\n"
      "Returns 0.0 on empty or invalid input.");
  // The four series are listed in open, high, low, close order, the same as for yang_zhang_vol.
  m.def<&vt::mm::garman_klass_vol>(
      "garman_klass_vol", {arg("opens"), arg("highs"), arg("lows"), arg("closes"), arg("annualize", true)},
      "Garman-Klass OHLC volatility estimator.\n\n"
      "The most efficient standard estimator using open, high, low and close.\n"
      "Returns 0.0 on empty or invalid input.");
  m.def<&vt::mm::yang_zhang_vol>(
      "yang_zhang_vol", {arg("opens"), arg("highs"), arg("lows"), arg("closes"), arg("annualize", true)},
      "Yang-Zhang volatility estimator.\n\n"
      "Combines the overnight jump, open-to-close and Rogers-Satchell components.\n"
      "Needs at least 2 bars; returns 0.0 on empty or invalid input.");
  m.def<&vt::mm::ewma_vol>(
      "ewma_vol", {arg("prices"), arg("span", uint64_t(20)), arg("annualize", true)},
      "Exponentially weighted moving average (EWMA) volatility.\n\n"
      "Reacts to recent price changes through an EWMA of squared returns with span `span` (default 20).\n"
      "Returns 0.0 on empty or invalid input.");
  // Returns a series instead of one number, so too little input shows up as an empty list and not
  // as 0.0; callers must check the length before taking the last value.
  m.def<&vt::mm::rolling_vol>(
      "rolling_vol", {arg("prices"), arg("window", uint64_t(20)), arg("annualize", true)},
      "Rolling realized volatility series.\n\n"
      "Windowed standard deviation of log returns with window `window` (default 20),\n"
      "each value multiplied by sqrt(365) when annualizing. Returns an empty list on insufficient input.");
  // A base of 0.1 with vpin 0.5 and sensitivity 1.0 gives 0.1 * 1.5 = 0.15. A base of 0.8 would
  // give 1.2 and is cut to 1.0.
  m.def<&vt::mm::toxicity_adjusted_spread>(
      "toxicity_adjusted_spread", {arg("base_spread"), arg("vpin"), arg("sensitivity", 1.0)},
      "Adjust spread based on VPIN toxicity signal.\n\n"
      "spread = base_spread * (1 + sensitivity * vpin), clamped to [0, 1]\n\n"
      "Args:\n"
      "    base_spread: baseline spread in [0, 1]\n"
      "    vpin: VPIN reading in [0, 1]\n"
      "    sensitivity: how strongly to widen (0 to 10, default 1.0)");
}

}  // namespace vt::py::reg
