// Python surface of the volatility signature functions.
#include "py/registry.h"
#include "models/execution/vol_signature.h"

namespace vt::py::reg {

// Adds one result class and four functions to m, in that order. The function addresses are
// template arguments, so they are fixed at compile time, and this body sets just the Python-side
// names, defaults and help text.
void vol_signature(Module& m) {
  namespace vs = vt::vol_signature;
  // No ctor entry appears in this chain, so it declares no way to build a plot from Python by
  // hand.
  Class<vs::SignaturePlot>("SignaturePlot",
                           "What volatility_signature returns: realized volatility at each sampling\n"
                           "frequency, the frequency of least variance, the two-scale estimate and the noise.")
      .field<&vs::SignaturePlot::frequencies>("frequencies", "Sampling frequencies (in ticks).")
      .field<&vs::SignaturePlot::realized_vols>("realized_vols", "Realized volatility at each frequency.")
      .field<&vs::SignaturePlot::optimal_frequency>("optimal_frequency",
                                                    "Optimal sampling frequency (minimum variance).")
      .field<&vs::SignaturePlot::two_scale_rv>("two_scale_rv", "Two-scale realized volatility estimate.")
      .field<&vs::SignaturePlot::noise_variance>("noise_variance", "Estimated microstructure noise variance.")
      .repr<&vs::plot_repr>()
      .finish(m);
  // The uint64_t cast makes the default an unsigned 64-bit value instead of a plain int.
  m.def<&vs::volatility_signature>("volatility_signature",
                                   {arg("prices"), arg_none("max_freq"), arg("n_points", uint64_t(20))},
                                   "Compute the volatility signature plot.");
  m.def<&vs::two_scale_realized_vol>("two_scale_realized_vol", {arg("prices"), arg("slow_freq", uint64_t(5))},
                                     "Two-Scale Realized Volatility (TSRV).\n"
                                     "Corrects for microstructure noise using fast and slow scale estimators.");
  // Independent noise e gives each return a term e_t - e_{t-1}, so neighbouring returns share one
  // noise value with opposite signs. Their covariance is then minus the noise variance, hence the
  // negation: -0.0004 reads as 0.0004.
  m.def<&vs::noise_variance_estimate>("noise_variance_estimate", {arg("prices")},
                                      "Estimate microstructure noise variance from tick-by-tick returns.\n"
                                      "Uses first-order autocovariance: Var(noise) = -Cov(r_t, r_{t-1}).");
  m.def<&vs::optimal_sampling_frequency>("optimal_sampling_frequency", {arg("prices")},
                                         "Find optimal sampling frequency that minimizes variance.");
}

}  // namespace vt::py::reg
