/*
 * Builds the orders of four kinds of simulated adversary and scores how far a strategy's results
 * worsen under them. The generators keep no state: the whale is the one that draws random numbers,
 * and its sequence restarts from the seed on each call, so equal arguments give equal orders. For
 * scoring, compute_simulation_metrics runs series_metrics on both profit series and compares the
 * two, while vulnerability_score starts from summary figures the caller already has. Non-finite
 * metrics are stored as 0, so later subtractions and ratios start from finite numbers.
 */
#include "research/adversarial.h"

#include <cmath>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::adversarial {

namespace {

// The whale's own two-draw generator: the 64-bit LCG multiplier with increment 1,
// started directly from the seed.
struct WhaleLcg {
  uint64_t state;
  double next_f64() {
    // Unsigned overflow wraps modulo 2^64, and that wrap is the generator's modulus.
    state = state * 6364136223846793005ULL + 1ULL;
    // The top 53 bits fit a double exactly, so the draw is a multiple of 2^-53 in [0, 1). Seed 0
    // makes the state 1, whose shifted value is 0, so its first draw is 0.0.
    return double(state >> 11) * 0x1.0p-53;
  }
};

// min(hi, max(lo, v)); a NaN v stays NaN.
double clamp_keep_nan(double v, double lo, double hi) {
  // Both comparisons are false for a NaN, which is why it passes through; std::fmin and std::fmax
  // would replace it with a bound.
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

AdversaryAction action(AdversaryType type, const std::string& market_id, std::string side, double size, double price,
                       bool is_cancel, std::string description) {
  return AdversaryAction{type, market_id, std::move(side), size, price, is_cancel, std::move(description)};
}

}  // namespace

const char* type_name(AdversaryType t) {
  switch (t) {
    case AdversaryType::Whale: return "Whale";
    case AdversaryType::FrontRunner: return "FrontRunner";
    case AdversaryType::Spoofing: return "Spoofing";
    case AdversaryType::LiquidityDrainer: return "LiquidityDrainer";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "?";
}

std::string repr(const AdversaryConfig& c) {
  return std::string("AdversaryConfig(type=") + type_name(c.adversary_type) + ", market='" + c.market_id +
         "', intensity=" + num::fixed(c.intensity, 2) + ")";
}

std::string repr(const AdversaryAction& a) {
  return std::string("AdversaryAction(") + type_name(a.adversary_type) + ", " + a.side + ", size=" +
         num::fixed(a.size, 2) + ", price=" + num::fixed(a.price, 4) + ")";
}

std::string repr(const SimulationMetrics& m) {
  return "SimulationMetrics(pnl=" + num::fixed(m.total_pnl, 4) + ", dd=" + num::fixed(m.max_drawdown, 4) +
         ", sharpe=" + num::fixed(m.sharpe_ratio, 4) + ")";
}

std::string repr(const AdversarialResult& r) {
  return "AdversarialResult(pnl_impact=" + num::fixed(r.pnl_impact, 4) +
         ", vuln_score=" + num::fixed(r.vulnerability_score, 4) + ")";
}

// ---------------------------------------------------------------------------
// Generators

AdversaryAction whale_action(const std::string& market_id, double current_price, double avg_size, double intensity,
                             uint64_t seed) {
  WhaleLcg g{seed};
  const double u1 = g.next_f64();
  // The first draw sets the size, the second the side; swapping them would change the order a seed
  // gives. The factor runs from 3 up to 10: u1 = 0.5 gives 6.5 times avg_size * intensity.
  const double size = (3.0 + 7.0 * u1) * (avg_size * intensity);
  const double u2 = g.next_f64();
  const bool buy = u2 > 0.5;
  // A buy pays up and a sell gives way by 0.02 per unit of intensity: from 0.50 at intensity 2, a
  // buy goes to 0.54 and a sell to 0.46.
  double price = buy ? current_price + intensity * 0.02 : current_price - intensity * 0.02;
  price = clamp_keep_nan(price, 0.01, 0.99);
  std::string side = buy ? "buy" : "sell";
  // Must be built before side is moved into the action.
  std::string desc = "Whale " + side + " " + num::fixed(size, 0) + " @ " + num::fixed(price, 4);
  return action(AdversaryType::Whale, market_id, std::move(side), size, price, false, std::move(desc));
}

std::vector<AdversaryAction> spoofing_action(const std::string& market_id, double current_price, double spoof_size,
                                             uint32_t levels) {
  vt::check_alloc(levels, sizeof(AdversaryAction), "the spoofing ladder");
  std::vector<AdversaryAction> out;
  out.reserve(levels);
  interrupt::Poll poll;
  // The 64-bit counter lets the loop end even when levels is the largest uint32_t, where a 32-bit
  // counter would wrap to 0 and never pass it.
  for (uint64_t i = 1; i <= levels; ++i) {
    poll(16);
    const double offset = double(i) * 0.01;
    const double p = current_price - offset;
    // Levels below the floor pile up on it: from 0.03, four levels land at 0.02, 0.01, 0.01 and
    // 0.01. A NaN price fails the comparison and also becomes 0.01.
    const double price = p > 0.01 ? p : 0.01;
    out.push_back(action(AdversaryType::Spoofing, market_id, "buy", spoof_size, price, true,
                         "Spoof bid level " + std::to_string(i)));
  }
  return out;
}

AdversaryAction front_runner_action(const std::string& market_id, const std::string& detected_side,
                                    double detected_price, double detected_size, double edge_bps) {
  // The edge is an absolute price offset, not a fraction of detected_price: 100 basis points move
  // the price by 0.01.
  const double edge = edge_bps / 10000.0;
  const double price = detected_side == "buy" ? std::fmax(detected_price - edge, 0.01)
                                              : std::fmin(detected_price + edge, 0.99);
  const double size = detected_size * 0.5;
  std::string desc = "Front-run " + detected_side + " " + num::fixed(size, 0) + " @ " + num::fixed(price, 4);
  return action(AdversaryType::FrontRunner, market_id, detected_side, size, price, false, std::move(desc));
}

std::vector<AdversaryAction> liquidity_drainer_action(const std::string& market_id, double bid_price,
                                                      double ask_price, double available_size) {
  std::vector<AdversaryAction> out;
  // The negated comparison also turns away a NaN size.
  if (!(available_size > 0.0)) return out;
  // The two sides are tested independently, so a one-sided book yields one order, and a price of 0
  // or NaN counts as no quote.
  if (bid_price > 0.0)
    out.push_back(action(AdversaryType::LiquidityDrainer, market_id, "sell", available_size, bid_price, false,
                         "Drain bids: sell " + num::fixed(available_size, 0) + " @ " + num::fixed(bid_price, 4)));
  if (ask_price > 0.0)
    out.push_back(action(AdversaryType::LiquidityDrainer, market_id, "buy", available_size, ask_price, false,
                         "Drain asks: buy " + num::fixed(available_size, 0) + " @ " + num::fixed(ask_price, 4)));
  return out;
}

// ---------------------------------------------------------------------------
// Metrics

SimulationMetrics series_metrics(const std::vector<double>& x) {
  SimulationMetrics m;
  const size_t n = x.size();
  if (n == 0) return m;
  double total = 0.0;
  for (double v : x) total += v;
  const double mean = total / double(n);
  double sq = 0.0;
  for (double v : x) sq += (v - mean) * (v - mean);
  // Sample deviation with divisor n - 1. A single value would make that 0, so 1 is used; its
  // squared deviation is 0 and the Sharpe ratio then stays 0.
  const double sd = std::sqrt(sq / double(n > 1 ? n - 1 : 1));
  const double sharpe = sd > 1e-10 ? mean / sd : 0.0;
  // The peak starts at 0, so a loss on the first trade already counts as drawdown. For {-1, 2, -3}
  // the running sum is -1, 1, -2, the peak 0, 1, 1, and the drawdown ends at 3.
  double cum = 0.0, peak = 0.0, dd = 0.0;
  size_t wins = 0;
  for (double v : x) {
    cum += v;
    peak = std::fmax(peak, cum);
    dd = std::fmax(dd, peak - cum);
    if (v > 0.0) ++wins;
  }
  m.total_pnl = finite_or_zero(total);
  m.max_drawdown = finite_or_zero(dd);
  m.sharpe_ratio = finite_or_zero(sharpe);
  m.num_trades = n;
  m.win_rate = finite_or_zero(double(wins) / double(n));
  m.avg_slippage = 0.0;
  return m;
}

AdversarialResult compute_simulation_metrics(const std::vector<double>& baseline_pnls,
                                             const std::vector<double>& adversarial_pnls) {
  AdversarialResult r;
  r.baseline = series_metrics(baseline_pnls);
  r.adversarial = series_metrics(adversarial_pnls);
  // The difference of two finite totals can still overflow, hence the second guard.
  r.pnl_impact = finite_or_zero(r.adversarial.total_pnl - r.baseline.total_pnl);
  r.drawdown_impact = finite_or_zero(r.adversarial.max_drawdown - r.baseline.max_drawdown);
  r.sharpe_impact = finite_or_zero(r.adversarial.sharpe_ratio - r.baseline.sharpe_ratio);
  // A baseline of 100 that falls to 60 has an impact of -40 and scores 0.4; an improvement clamps
  // to 0. With a baseline near zero no ratio is formed, and a negative adversarial total scores 1.
  const double base = std::fabs(r.baseline.total_pnl);
  if (base > 1e-10) r.vulnerability_score = clamp_keep_nan(-r.pnl_impact / base, 0.0, 1.0);
  else r.vulnerability_score = r.adversarial.total_pnl < 0.0 ? 1.0 : 0.0;
  return r;
}

double vulnerability_score(double baseline_sharpe, double adversarial_sharpe, double baseline_pnl,
                           double adversarial_pnl) {
  // The Sharpe loss and the profit loss weigh half each. Sharpe 2 to 1 adds 0.25 and profit 100 to
  // 50 adds 0.25, giving 0.5. A baseline Sharpe that is not positive adds nothing, so the score
  // then cannot exceed 0.5.
  double s = 0.0;
  if (baseline_sharpe > 0.0)
    s = 0.5 * clamp_keep_nan((baseline_sharpe - adversarial_sharpe) / baseline_sharpe, 0.0, 1.0);
  if (std::fabs(baseline_pnl) > 1e-10)
    s = s + 0.5 * clamp_keep_nan((baseline_pnl - adversarial_pnl) / std::fabs(baseline_pnl), 0.0, 1.0);
  s = clamp_keep_nan(s, 0.0, 1.0);
  // A NaN input survives the clamps above and becomes 0 here.
  return std::isfinite(s) ? s : 0.0;
}

}  // namespace vt::adversarial
