/*
 * Exposes the Gaussian hidden Markov model of vt::markov to Python for regime detection. A script
 * turns prices into returns, trains the model with fit, and then either analyses a whole series
 * with decode or smooth, or follows live data with filter_step. The online filter is state inside
 * the model: filter_step advances it, the probability read-outs look at it, and reset_filter
 * returns it to the initial distribution.
 */
#include "models/timeseries/markov.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

using vt::markov::MarkovRegimeModel;
using Model = MarkovRegimeModel;

Model make_model(uint64_t n) { return Model(n); }
// Methods without parameters go through free functions taking the model.
void reset_filter(Model& m) { m.reset_filter(); }
std::vector<double> predict(Model& m) { return m.predict(); }
std::vector<double> filtered_probs(Model& m) { return m.filtered_probs(); }
uint64_t current_regime(Model& m) { return m.current_regime(); }
// One pair per state, holding the variance and not the standard deviation: take the square root
// before comparing it with a volatility.
std::vector<std::pair<double, double>> emission_params(Model& m) { return m.emission_params(); }
std::vector<std::vector<double>> transition_matrix(Model& m) { return m.transition_matrix(); }
uint64_t n_states(Model& m) { return m.n_states(); }
bool is_trained(Model& m) { return m.is_trained(); }

}  // namespace

void markov(Module& m) {
  // decode and smooth answer different questions: decode picks the single best path as a whole,
  // smooth gives probabilities for each time on its own, so the likeliest state at some time may
  // differ between them. Both use the full series, including values after that time, so for live
  // decisions filter_step is the one without look-ahead. The default of tol is given as a number
  // and as text, and the two must be changed together.
  Class<Model>("MarkovRegimeModel",
               "Hidden Markov model with Gaussian emissions for regime detection.\n\n"
               "Each state has its own (mean, variance); state 0 is the low-volatility state.")
      .ctor<&make_model>({arg("n_states", uint64_t(2))})
      .method<&Model::fit>("fit", {arg("observations"), arg("max_iters", uint64_t(100)), arg("tol", 1e-6, "1e-6")},
                           "Train the model by Baum-Welch expectation-maximisation.\n\n"
                           "Args:\n"
                           "    observations: the return series.\n"
                           "    max_iters: iteration cap.\n"
                           "    tol: convergence tolerance on the log-likelihood.\n\n"
                           "Returns:\n    The final log-likelihood.")
      .method<&Model::decode>("decode", {arg("observations")},
                              "Viterbi decoding: the most likely state sequence, as state indices.")
      .method<&Model::smooth>("smooth", {arg("observations")},
                              "Forward-backward smoothing: P(state at t | all observations).\n\n"
                              "Returns:\n    smoothed[t][state].")
      .method<&Model::filter_step>("filter_step", {arg("observation")},
                                   "Real-time filtering: call once per tick with the latest return.\n\n"
                                   "O(N^2) per call. Returns the new filtered state probabilities.")
      .method<&reset_filter>("reset_filter", {}, "Reset the online filter to the initial distribution.")
      .method<&predict>("predict", {}, "One-step-ahead regime prediction.")
      .method<&filtered_probs>("filtered_probs", {}, "Current filtered state probabilities.")
      .method<&current_regime>("current_regime", {}, "Most likely current regime.")
      .method<&emission_params>("emission_params", {}, "Emission parameters: (mean, variance) per state.")
      .method<&transition_matrix>("transition_matrix", {}, "Transition matrix.")
      .method<&n_states>("n_states", {}, "Number of states.")
      .method<&is_trained>("is_trained", {}, "Whether the model has been trained.")
      .repr<&Model::repr>()
      .finish(m);
  // Prepares input for fit, which expects returns. Prices of 100 and 110 give ln(1.1), about
  // 0.0953; a series has one return fewer than it has prices.
  m.def<&vt::markov::prices_to_returns>("prices_to_returns", {arg("prices")},
                                        "Convenience: log returns of a price series.");
}

}  // namespace vt::py::reg
