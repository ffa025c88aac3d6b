/*
 * Publishes four signal functions to Python, binding each C++ function directly to a Python name,
 * argument list and docstring, so the arithmetic stays in vt::signal and this layer adds only
 * names and defaults.
 */
#include "py/registry.h"
#include "models/timeseries/signal_utils.h"

namespace vt::py::reg {

// The name must match the signal entry in VT_REGISTRATION_STEPS; under another name the weak
// declaration stays undefined and the step is skipped.
void signal(Module& m) {
  m.def<&vt::signal::combine_signals>(
      "combine_signals", {arg("signals"), arg("method", "weighted_avg")},
      "Combine multiple (value, weight) signals into one.\n\n"
      "Methods:\n"
      "    \"weighted_avg\" (default): weighted average of the signal values.\n"
      "    \"rank\": average of rank-normalised values in 0..1.\n"
      "    \"zscore\": weighted average of z-score normalised values, then a sigmoid to [0, 1].\n\n"
      "Returns 0.0 if there are no valid signals.");
  // A span of 9 gives alpha = 2 / 10 = 0.2.
  m.def<&vt::signal::ema>(
      "ema", {arg("values"), arg("span")},
      "Exponential moving average of a series.\n\n"
      "span sets the decay factor alpha = 2 / (span + 1). Returns the final value,\n"
      "or 0.0 for an empty input.");
  m.def<&vt::signal::zscore>(
      "zscore", {arg("value"), arg("mean"), arg("std")},
      "Z-score normalisation: (value - mean) / std.\n\n"
      "Returns 0.0 if std is zero or any input is NaN or infinite.");
  // With a half-life of 60, an age of 120 gives 0.5 * 0.5 = 0.25.
  m.def<&vt::signal::decay_weight>(
      "decay_weight", {arg("age_secs"), arg("half_life_secs")},
      "Exponential time-decay weight.\n\n"
      "Args:\n"
      "    age_secs: how old the observation is, in seconds.\n"
      "    half_life_secs: time for the weight to decay to 0.5.\n\n"
      "Returns a weight in (0, 1], or 0.0 for invalid inputs.");
}

}  // namespace vt::py::reg
