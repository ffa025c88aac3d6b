// Python surface of the microstructure statistics and online estimators.
#include "py/registry.h"
#include "models/execution/quant.h"

namespace {
using namespace vt::quant;

// Exposes two kinds of tools to Python: stateless statistics that take whole series or single
// values, and four online estimators that keep state between calls. The statistics bind directly
// to the library. The estimators go through the thin functions here, which build the object or
// forward one call to it, with the object as first parameter. An estimator is fed through update
// or add_event, read through its accessors, and restarted with reset.
OfiTracker make_ofi() { return OfiTracker(); }
// Arguments are forwarded unchecked, so whatever limits apply to bucket_volume and n_buckets
// belong to the detector's own constructor.
VpinDetector make_vpin(double bucket_volume, uint64_t n_buckets) { return VpinDetector(bucket_volume, n_buckets); }
CusumDetector make_cusum(double threshold, double drift) { return CusumDetector(threshold, drift); }
HawkesProcess make_hawkes(double mu, double alpha, double beta, uint64_t max_events) {
  return HawkesProcess(mu, alpha, beta, max_events);
}

// The returned number is the change from this update; the running total is read separately through
// ofi_cumulative.
double ofi_update(OfiTracker& o, double b, double a) { return o.update(b, a); }
double ofi_cumulative(OfiTracker& o) { return o.cumulative(); }
void ofi_reset(OfiTracker& o) { o.reset(); }
std::string ofi_repr(OfiTracker& o) { return o.repr(); }

double vpin_update(VpinDetector& v, double price, double volume, bool is_buy) { return v.update(price, volume, is_buy); }
double vpin_current(VpinDetector& v) { return v.current_vpin(); }
void vpin_reset(VpinDetector& v) { v.reset(); }
std::string vpin_repr(VpinDetector& v) { return v.repr(); }

// Unlike the other update functions here, this one returns a flag and not a statistic. The two
// sums have to be read through cusum_upper and cusum_lower.
bool cusum_update(CusumDetector& c, double value) { return c.update(value); }
double cusum_upper(CusumDetector& c) { return c.upper(); }
double cusum_lower(CusumDetector& c) { return c.lower(); }
void cusum_reset(CusumDetector& c) { c.reset(); }
std::string cusum_repr(CusumDetector& c) { return c.repr(); }

void hawkes_add(HawkesProcess& h, double ts) { h.add_event(ts); }
double hawkes_intensity(HawkesProcess& h, double t) { return h.intensity(t); }
// Takes no time argument because the process reads the clock itself, so two calls in a row can
// differ even when no event was added in between.
double hawkes_now(HawkesProcess& h) { return h.intensity_now(); }
double hawkes_expected(HawkesProcess& h, double t, double horizon) { return h.expected_events(t, horizon); }
double hawkes_branching(HawkesProcess& h) { return h.branching_ratio(); }
uint64_t hawkes_count(HawkesProcess& h) { return h.event_count(); }
void hawkes_reset(HawkesProcess& h) { h.reset(); }
std::string hawkes_repr(HawkesProcess& h) { return h.repr(); }

}  // namespace

namespace vt::py::reg {

// Registers the statistics and classes on the module. Names in each list pair with C++ parameters
// by position, and Python callers can depend on them as keywords, so renaming one can break
// callers without any compile error.
void quant(Module& m) {
  namespace q = vt::quant;
  // The logarithm is base 2, so the result is in bits: p = 0.5 gives 1.0 and p = 0.9 gives about
  // 0.469. Certain outcomes, p = 0 or p = 1, give 0.0 without evaluating log2(0).
  m.def<&q::shannon_entropy>("shannon_entropy", {arg("p")},
                             "Binary Shannon entropy: -[p*log2(p) + (1-p)*log2(1-p)].\n"
                             "Returns 0.0 for p outside (0,1).");
  m.def<&q::joint_entropy>("joint_entropy", {arg("probs")},
                           "Multi-outcome entropy: -sum(p_i * log2(p_i)).\nSkips non-positive probabilities.");
  // The documented formula uses log where the entropies use log2, so the result is in nats and
  // must not be mixed with them unconverted. For p = [0.5, 0.5] and q = [0.9, 0.1] it is about
  // 0.511. Swapping p and q changes the answer.
  m.def<&q::kl_divergence>("kl_divergence", {arg("p"), arg("q")},
                           "KL divergence KL(P||Q) = sum(p_i * log(p_i / q_i)).\n"
                           "Clamps q values to epsilon to avoid division by zero.");
  m.def<&q::mutual_information>("mutual_information", {arg("x"), arg("y"), arg("n_bins", uint64_t(10))},
                                "Mutual information MI(X;Y) via 2D histogram: H(X) + H(Y) - H(X,Y).");
  // Direction matters: exchanging source and target measures the opposite flow. A 3D histogram
  // with 10 bins per axis has 1000 cells, so short series leave it sparse.
  m.def<&q::transfer_entropy>(
      "transfer_entropy", {arg("source"), arg("target"), arg("lag", uint64_t(1)), arg("n_bins", uint64_t(10))},
      "Transfer entropy TE(X->Y) via 3D histogram.\n"
      "Measures directed information flow from source to target with given lag.");
  // The result is a price change per unit of signed volume: moves of 0.01 and -0.01 on volumes of
  // 100 and -100 give 0.0001.
  m.def<&q::kyles_lambda>("kyles_lambda", {arg("price_changes"), arg("signed_volumes")},
                          "Kyle's lambda: OLS price impact coefficient = cov(dp, sv) / var(sv).");
  m.def<&q::amihud_ratio>("amihud_ratio", {arg("returns"), arg("volumes")},
                          "Amihud illiquidity ratio: mean(|r_i| / v_i).\nSkips zero-volume observations.");
  // An autocovariance of -0.0001 gives 2 * 0.01 = 0.02. The zero returned for a non-negative value
  // avoids the square root of a negative number.
  m.def<&q::roll_spread>("roll_spread", {arg("returns")},
                         "Roll implicit spread: 2 * sqrt(-cov(r_t, r_{t-1})).\n"
                         "Returns 0 if autocovariance is non-negative.");
  m.def<&q::effective_spread>("effective_spread", {arg("fill_price"), arg("mid"), arg("is_buy")},
                              "Effective spread: 2 * signed distance from mid.");
  // Takes the mid some time after the fill, whereas effective_spread takes the mid at the fill.
  // With sign +1 for a buy at 0.52, a mid of 0.50 gives an effective spread of 0.04, while a later
  // mid of 0.53 gives a realized spread of -0.02: the price moved against the provider.
  m.def<&q::realized_spread>("realized_spread", {arg("fill_price"), arg("mid_after"), arg("is_buy")},
                             "Realized spread: 2 * sign * (fill_price - mid_after).\n"
                             "Measures how much spread the liquidity provider actually captures.");
  // Bid quantity 300 against ask quantity 100 gives 200 / 400 = 0.5. The result lies between -1
  // and 1 for non-negative quantities, and positive means more on the bid.
  m.def<&q::lob_imbalance>(
      "lob_imbalance", {arg("bids"), arg("asks"), arg("levels", uint64_t(5))},
      "Multi-level limit order book imbalance: (sum_bid_qty - sum_ask_qty) / (sum_bid_qty + sum_ask_qty).\n"
      "Uses up to `levels` price levels from each side.");
  // Each price is weighted by the opposite side's quantity. A bid of 0.48 for 300 and an ask of
  // 0.52 for 100 give (48 + 156) / 400 = 0.51, nearer the ask because the bid is heavier.
  m.def<&q::weighted_mid>(
      "weighted_mid", {arg("bids"), arg("asks")},
      "Microprice: volume-weighted mid price using best bid/ask.\n"
      "weighted_mid = (ask_qty * bid_price + bid_qty * ask_price) / (bid_qty + ask_qty)");
  m.def<&q::cornish_fisher_var>("cornish_fisher_var", {arg("returns"), arg("confidence", 0.95)},
                                "Cornish-Fisher VaR: skew/kurtosis-adjusted Value at Risk.");
  m.def<&q::cornish_fisher_cvar>("cornish_fisher_cvar", {arg("returns"), arg("confidence", 0.95)},
                                 "Cornish-Fisher CVaR (Expected Shortfall).\n"
                                 "Uses empirical tail average below the CF VaR threshold.");
  // The result type, PredictionGreeks, is registered right after this function. The horizon is in
  // hours, so a contract with three days left needs 72.0.
  m.def<&q::prediction_greeks>(
      "prediction_greeks", {arg("price"), arg("size"), arg("is_yes"), arg("t_hours", 24.0), arg("vol", 0.2)},
      "Prediction market Greeks for a binary outcome contract.\n\n"
      "Uses a simple log-normal model: delta, gamma, theta, vega.\n"
      "- price: current market probability\n"
      "- size: position size\n"
      "- is_yes: YES or NO side\n"
      "- t_hours: hours to expiry\n"
      "- vol: implied volatility");
  Class<q::PredictionGreeks>("PredictionGreeks", "Prediction market Greeks result.")
      .field<&q::PredictionGreeks::delta>("delta")
      .field<&q::PredictionGreeks::gamma>("gamma")
      .field<&q::PredictionGreeks::theta>("theta")
      .field<&q::PredictionGreeks::vega>("vega")
      .repr<&q::greeks_repr>()
      .finish(m);
  m.def<&q::information_coefficient>(
      "information_coefficient", {arg("predictions"), arg("outcomes")},
      "Information Coefficient: Spearman rank correlation between predictions and outcomes.");
  // The half-life is counted in samples: phi = 0.5 gives 1 and phi = 0.9 gives about 6.6. As phi
  // nears 1 its logarithm nears zero and the half-life grows without bound.
  m.def<&q::signal_half_life>("signal_half_life", {arg("values")},
                              "Signal half-life from AR(1) fit: -ln(2) / ln(phi).\n"
                              "phi is the AR(1) coefficient from regressing x_t on x_{t-1}.");
  m.def<&q::hurst_exponent>("hurst_exponent", {arg("series")},
                            "Hurst exponent via rescaled range (R/S) analysis.\n"
                            "H > 0.5: trending, H < 0.5: mean-reverting, H = 0.5: random walk.");
  // With a one-period variance of 0.0001 and a two-period variance of 0.0003 the ratio is 0.0003 /
  // 0.0002 = 1.5. Values above 1 point to trending returns, values below 1 to reversal.
  m.def<&q::variance_ratio>("variance_ratio", {arg("returns"), arg("period", uint64_t(2))},
                            "Variance ratio test: VR(q) = Var(q-period returns) / (q * Var(1-period returns)).\n"
                            "VR = 1.0 indicates random walk.");
  m.def<&q::deflated_sharpe>(
      "deflated_sharpe", {arg("sharpe"), arg("n_obs"), arg("n_trials"), arg("skew"), arg("kurt")},
      "Deflated Sharpe Ratio p-value (Bailey & Lopez de Prado, 2014).\n"
      "Tests whether observed Sharpe is significant given multiple trials.");
  // Ten trials at alpha 0.05 give a per-test threshold of 0.005.
  m.def<&q::bonferroni_threshold>("bonferroni_threshold", {arg("alpha"), arg("n_trials")},
                                  "Bonferroni correction: alpha / n_trials.");
  // Less strict than Bonferroni. For p-values 0.01, 0.03 and 0.04 at alpha 0.05 the rank limits
  // are 0.0167, 0.0333 and 0.05, so all three are rejected, while the Bonferroni limit of 0.0167
  // rejects just the first.
  m.def<&q::benjamini_hochberg>("benjamini_hochberg", {arg("p_values"), arg("alpha", 0.05)},
                                "Benjamini-Hochberg FDR control.\n"
                                "Returns a list of booleans: true where the hypothesis is rejected.");
  // A trade has to be passed with its side, since is_buy decides which volume it counts toward.
  // The leading underscore in _price is part of the Python keyword.
  Class<q::VpinDetector>("VpinDetector",
                         "VPIN (Volume-synchronized Probability of Informed Trading) detector.\n\n"
                         "Tracks buy and sell volume in fixed-volume buckets and computes the\n"
                         "fraction of absolute order imbalance.")
      .ctor<&make_vpin>({arg("bucket_volume", 1000.0), arg("n_buckets", uint64_t(50))})
      .method<&vpin_update>("update", {arg("_price"), arg("volume"), arg("is_buy")},
                            "Feed a trade. Returns VPIN when a bucket completes, else returns current VPIN.\n\n"
                            "A NaN or infinite volume raises ValueError \"volume must be finite\" and changes\n"
                            "nothing (it would keep every later bucket from completing); the price is not read.")
      .method<&vpin_current>("current_vpin", {}, "Current VPIN value.")
      .method<&vpin_reset>("reset", {}, "Reset all state.")
      .repr<&vpin_repr>()
      .finish(m);
  // With the default drift of 0.0 the constructor applies no allowance, and threshold 5.0 is the
  // level a caller tunes first for sensitivity.
  Class<q::CusumDetector>("CusumDetector",
                          "CUSUM change-point detector with Welford online mean/variance.\n\n"
                          "Detects structural breaks in a time series with a cumulative-sum control chart.")
      .ctor<&make_cusum>({arg("threshold", 5.0), arg("drift", 0.0)})
      .method<&cusum_update>("update", {arg("value")},
                             "Update with a new observation. Returns true if change-point detected.\n\n"
                             "A NaN or infinite value raises ValueError \"value must be finite\" and changes\n"
                             "nothing (it would leave the running mean NaN until reset).")
      .method<&cusum_upper>("upper", {}, "Current upper CUSUM value.")
      .method<&cusum_lower>("lower", {}, "Current lower CUSUM value.")
      .method<&cusum_reset>("reset", {}, "Reset all state.")
      .repr<&cusum_repr>()
      .finish(m);
  // Quantities are passed as current levels, not as changes; the tracker works out the difference
  // from what it saw before.
  Class<q::OfiTracker>("OfiTracker",
                       "Order Flow Imbalance tracker.\n\n"
                       "Tracks changes in best bid and ask quantities to measure order-flow direction.")
      .ctor<&make_ofi>({})
      .method<&ofi_update>("update", {arg("best_bid_qty"), arg("best_ask_qty")},
                           "Update with current best bid/ask quantities. Returns OFI delta.\n\n"
                           "A NaN or infinite quantity raises ValueError \"best_bid_qty must be finite\" (or\n"
                           "best_ask_qty) and changes nothing (it would leave the cumulative OFI non-finite).")
      .method<&ofi_cumulative>("cumulative", {}, "Cumulative OFI since last reset.")
      .method<&ofi_reset>("reset", {}, "Reset all state.")
      .repr<&ofi_repr>()
      .finish(m);
  // The defaults give a branching ratio of 0.5 / 1.0 = 0.5, on the stable side. With one event at
  // time 0, the documented intensity at t = 1 is 0.1 + 0.5 * exp(-1), about 0.284. For
  // intensity_now to mean anything, add_event timestamps must come from the same clock and unit as
  // the wall-clock time it reads, or t - t_i is meaningless.
  Class<q::HawkesProcess>(
      "HawkesProcess",
      "Self-exciting Hawkes point process for trade arrival intensity estimation.\n\n"
      "Models bursty activity in prediction markets: each event raises the probability of\n"
      "further events, with an effect that decays exponentially over time.\n\n"
      "lambda(t) = mu + sum_i alpha * exp(-beta * (t - t_i))")
      .ctor<&make_hawkes>({arg("mu", 0.1), arg("alpha", 0.5), arg("beta", 1.0), arg("max_events", uint64_t(1000))})
      .method<&hawkes_add>("add_event", {arg("timestamp")}, "Record an event at the given timestamp.")
      .method<&hawkes_intensity>("intensity", {arg("t")},
                                 "Compute intensity at time t: lambda(t) = mu + sum alpha * exp(-beta * (t - ti)).")
      .method<&hawkes_now>("intensity_now", {}, "Compute intensity at current wall-clock time.")
      .method<&hawkes_expected>("expected_events", {arg("t"), arg("horizon")},
                                "Expected number of events in [t, t+horizon] given current state.")
      .method<&hawkes_branching>("branching_ratio", {},
                                 "Branching ratio alpha/beta: >1 means explosive, <1 means stable.")
      .method<&hawkes_count>("event_count", {}, "Number of recorded events.")
      .method<&hawkes_reset>("reset", {}, "Reset all state.")
      .repr<&hawkes_repr>()
      .finish(m);
  // Orientation matters: 250 rows of 3 assets give a 3 x 3 covariance, while the transposed input
  // would be taken as 250 assets over 3 steps. The result is a pair, so callers unpack the matrix
  // and the intensity.
  m.def<&q::ledoit_wolf_shrinkage>(
      "ledoit_wolf_shrinkage", {arg("returns")},
      "Ledoit-Wolf shrinkage estimator for covariance matrices.\n\n"
      "Shrinks the sample covariance toward a structured target (scaled identity)\n"
      "to produce a better-conditioned estimate. Returns (shrunk_cov, shrinkage_intensity).\n\n"
      "Args:\n"
      "    returns: T x N matrix; each inner list is one time step holding the returns of N assets\n\n"
      "Reference: Ledoit & Wolf (2004), \"A well-conditioned estimator for large-dimensional covariance matrices\".");
}

}  // namespace vt::py::reg
