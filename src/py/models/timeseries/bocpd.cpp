/*
 * Exposes the online change point detector of vt::bocpd to Python. The detector is stateful:
 * update takes one observation, revises the run length distribution and returns a BocpdResult, and
 * the order of observations therefore matters. The read-out methods look at the distribution as
 * the latest update left it, and reset brings back the initial state so that one detector can
 * serve another series.
 */
#include "models/timeseries/bocpd.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

using vt::bocpd::BocpdDetector;
using vt::bocpd::BocpdResult;

// Gives the binding a function pointer, which a constructor cannot provide. All five parameters
// are doubles, so the compiler would not notice a swapped pair: the order here and in the ctor arg
// list must stay the same.
BocpdDetector make_detector(double hazard_rate, double mu0, double kappa0, double alpha0, double beta0) {
  return BocpdDetector(hazard_rate, mu0, kappa0, alpha0, beta0);
}
void reset(BocpdDetector& d) { d.reset(); }
double change_probability(BocpdDetector& d) { return d.change_probability(); }
uint64_t most_likely_run_length(BocpdDetector& d) { return d.most_likely_run_length(); }
// Can differ from the most likely run length. With probabilities 0.1, 0.3 and 0.6 for runs 0, 1
// and 2, the mean is 0.3 + 1.2 = 1.5 while the most likely run is 2.
double expected_run_length(BocpdDetector& d) { return d.expected_run_length(); }
std::vector<double> run_length_distribution(BocpdDetector& d) { return d.run_length_distribution(); }
uint64_t n_observations(BocpdDetector& d) { return d.n_observations(); }

}  // namespace

void bocpd(Module& m) {
  // Despite its name, hazard_rate is a mean run length and not a probability: the default 250
  // means a chance of 1/250 = 0.004 of a change at each step, so larger values make changes rarer.
  // The other four arguments are the Normal-Inverse-Gamma prior: mu0 is the prior mean, kappa0 its
  // weight in pseudo-observations, and alpha0 and beta0 shape the prior on the variance.
  Class<BocpdDetector>("BocpdDetector",
                       "Bayesian Online Change Point Detection.\n\n"
                       "Detects abrupt changes in streaming data by maintaining a distribution over\n"
                       "possible run lengths (time since the last change point). Uses a\n"
                       "Normal-Inverse-Gamma conjugate prior for Gaussian data.")
      .ctor<&make_detector>({arg("hazard_rate", 250.0), arg("mu0", 0.0), arg("kappa0", 1.0), arg("alpha0", 1.0),
                             arg("beta0", 1.0)})
      .method<&BocpdDetector::update>("update", {arg("observation")},
                                      "Process a new observation and update the run length distribution.")
      .method<&BocpdDetector::run_batch>("run_batch", {arg("observations")},
                                         "Run the detector over a batch of observations.")
      .method<&reset>("reset", {}, "Reset the detector to its initial state.")
      .method<&change_probability>("change_probability", {},
                                   "Get the current change point probability (mass at run length 0).")
      .method<&most_likely_run_length>("most_likely_run_length", {}, "Get the most likely run length.")
      .method<&expected_run_length>("expected_run_length", {},
                                    "Get the expected run length (weighted mean of the distribution).")
      .method<&run_length_distribution>("run_length_distribution", {},
                                        "Get the full run length distribution.\n\n"
                                        "Index r is P(run length = r given the data).")
      .method<&n_observations>("n_observations", {}, "Get the number of observations processed.")
      .repr<&BocpdDetector::repr>()
      .finish(m);
  // The two levels of is_changepoint keep one change from being reported repeatedly. If the
  // short-run mass goes 0.95, 0.7, 0.4, 0.92, the first value is flagged, 0.7 neither flags nor
  // re-arms, 0.4 re-arms, and 0.92 is flagged as a new change.
  Class<BocpdResult>("BocpdResult", "Result of a single BOCPD update step.")
      .field<&BocpdResult::change_prob>("change_prob", "Probability that the most recent observation is a change point.")
      .field<&BocpdResult::most_likely_run_length>("most_likely_run_length",
                                                   "Most likely run length (number of observations since last change).")
      .field<&BocpdResult::is_changepoint>(
          "is_changepoint",
          "Whether this observation is classified as a change point: the run length collapsed,\n"
          "the posterior mass of runs of 1 to 10 observations rising above 0.9. Reported once per\n"
          "change: the flag re-arms when that mass falls below 0.5. Under a constant hazard\n"
          "change_prob is the hazard itself (0.004 at the default hazard_rate of 250), so it is\n"
          "no threshold of its own; with hazard_rate below 2 every observation is flagged.")
      .repr<&vt::bocpd::repr>()
      .finish(m);
}

}  // namespace vt::py::reg
