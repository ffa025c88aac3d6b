/*
 * Exposes the autoregressive conditional duration model of vt::acd to Python. A script creates an
 * AcdModel, feeds it event times through update and gets an AcdState back for each event, while
 * the model keeps the running expectation between calls. Two free functions work on a whole list
 * of durations instead and need no model object.
 */
#include "models/timeseries/acd.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

using vt::acd::AcdModel;
using vt::acd::AcdState;

// A constructor has no address in C++, so this factory gives the binding a function pointer to
// use. Its parameter order must match the arg list given to ctor.
AcdModel make_model(double omega, double alpha, double beta) { return AcdModel(omega, alpha, beta); }
double surprise(AcdModel& m) { return m.surprise(); }
double expected_duration(AcdModel& m) { return m.expected_duration(); }
std::string state_repr(const AcdState& s) { return vt::acd::repr(s); }

}  // namespace

void acd(Module& m) {
  // For an expected duration of 2, an actual duration of 5 gives a surprise of 2.5 and is unusual,
  // while an actual duration of 2 gives 1.0 and is not.
  Class<AcdState>("AcdState",
                  "What AcdModel.update returns for one event: the expected and actual duration, their\n"
                  "ratio (surprise) and whether it is unusual (surprise above 2 or below 0.5).")
      .field<&AcdState::expected_duration>("expected_duration")
      .field<&AcdState::actual_duration>("actual_duration")
      .field<&AcdState::surprise>("surprise")
      .field<&AcdState::is_unusual>("is_unusual")
      .repr<&state_repr>()
      .finish(m);
  // With the defaults, a last duration of 2 and a psi of 1 give 0.1 + 0.2 + 0.8 = 1.1. The default
  // alpha and beta sum to 0.9, below 1, so the expectation settles around omega / (1 - 0.9) = 1.
  Class<AcdModel>("AcdModel",
                  "Exponential autoregressive conditional duration model of the time between events:\n"
                  "psi = omega + alpha * last duration + beta * psi. Defaults omega=0.1, alpha=0.1, beta=0.8;\n"
                  "omega must be positive, alpha and beta non-negative (ValueError otherwise).")
      .ctor<&make_model>({arg("omega", 0.1), arg("alpha", 0.1), arg("beta", 0.8)})
      .method<&AcdModel::update>("update", {arg("event_time")},
                                 "Update with a new event time and return the ACD state.")
      .method<&surprise>("surprise", {}, "Surprise ratio: actual / expected duration.")
      .method<&AcdModel::hazard_rate>("hazard_rate", {arg("elapsed")},
                                      "Probability of an event given the elapsed time.\n\n"
                                      "For the exponential ACD, h(t) = 1 / E[d].")
      .method<&expected_duration>("expected_duration", {}, "Current expected duration.")
      .repr<&AcdModel::repr>()
      .finish(m);
  // Takes gaps between events, whereas AcdModel.update takes the event times themselves: events at
  // 0, 3 and 5 correspond to durations 3 and 2.
  m.def<&vt::acd::acd_log_likelihood>("acd_log_likelihood",
                                      {arg("durations"), arg("omega"), arg("alpha"), arg("beta")},
                                      "Log-likelihood of the ACD model given durations.");
  m.def<&vt::acd::fit_acd>("fit_acd", {arg("durations")},
                           "Fit the ACD model to durations by grid-search maximum likelihood.");
}

}  // namespace vt::py::reg
