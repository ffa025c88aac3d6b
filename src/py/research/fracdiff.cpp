// Python surface of fractional differencing.
#include "research/fracdiff.h"
#include "py/registry.h"

namespace vt::py::reg {

// Registers five research functions on the Python module, each tied at compile time to its
// vt::fracdiff implementation; the work itself happens there. They build on each other: weights
// feed the fixed-width filter, and the search for a minimum order runs that filter and the ADF
// statistic on each grid point. Names in the braces pair with the C++ parameters by position, so
// their order must follow the C++ signature.
void fracdiff(Module& m) {
  namespace fd = vt::fracdiff;
  // With d = 0.5 the recursion gives 1, -0.5, -0.125, -0.0625; with d = 1 it gives 1, -1, 0, the
  // plain first difference. The default is written as a number and as text, so a change must touch
  // both.
  m.def<&fd::frac_diff_weights>(
      "frac_diff_weights", {arg("d"), arg("threshold", 1e-5, "1e-5")},
      "Compute the fractional differentiation weights for order `d`.\n"
      "\n"
      "Weights follow the recursion: w_k = -w_{k-1} * (d - k + 1) / k,\n"
      "starting with w_0 = 1. Generation stops when |w_k| < `threshold`.\n"
      "\n"
      "This is the core building block for both FFD and expanding-window methods.");
  // 100 values and 11 weights leave 90 outputs, the first of which belongs to input index 10;
  // callers must shift by that much to line the result up with the original series.
  m.def<&fd::frac_diff_ffd>(
      "frac_diff_ffd", {arg("series"), arg("d"), arg("threshold", 1e-5, "1e-5")},
      "Fixed-Width Window Fractional Differentiation (FFD).\n"
      "\n"
      "Computes weights via `frac_diff_weights(d, threshold)` and applies them as\n"
      "a convolution over the series.  The output is shorter than the input by\n"
      "`len(weights) - 1` because the first entries lack enough history.\n"
      "\n"
      "This is the recommended method from AFML Chapter 5.4: it fixes the window\n"
      "width (determined by the threshold) so every output point uses the same\n"
      "number of lags, making the resulting series suitable for modelling.");
  // Takes no threshold, since no weight is cut off.
  m.def<&fd::frac_diff_expanding>(
      "frac_diff_expanding", {arg("series"), arg("d")},
      "Expanding-window (full-memory) fractional differentiation.\n"
      "\n"
      "At each point `t`, uses all weights from lag 0 to lag `t`.  This preserves\n"
      "the full information content of the original series but produces a\n"
      "non-stationary weight structure (earlier points use fewer lags).\n"
      "\n"
      "Slower than FFD (O(n^2) vs O(n * w_len)) but useful for analysis.");
  // The statistic is returned bare, without a p-value, so the caller compares it with the critical
  // values listed here.
  m.def<&fd::adf_statistic>(
      "adf_statistic", {arg("series")},
      "Simplified Augmented Dickey-Fuller test statistic (no augmenting lags).\n"
      "\n"
      "Fits the regression: delta_y[t] = alpha + beta * y[t-1] + epsilon[t]\n"
      "and returns ADF stat = beta / SE(beta).\n"
      "\n"
      "More negative values indicate stronger stationarity evidence.\n"
      "Critical values (approximate, n > 100):\n"
      "  1%: -3.43,  5%: -2.862,  10%: -2.567");
  // The defaults give a step of 1.0 / 20 = 0.05. A returned `max_d` can mean that it passed or
  // that nothing did; the last pair in `results` tells which. The weight threshold matches the
  // default of `frac_diff_ffd`, so filtering again with the found `d` uses the same window.
  m.def<&fd::min_frac_diff>(
      "min_frac_diff",
      {arg("series"), arg("p_threshold", 0.05), arg("max_d", 1.0), arg("n_steps", uint64_t(20)),
       arg("weight_threshold", 1e-5, "1e-5")},
      "Find the minimum `d` that makes the series stationary (Chapter 5.5).\n"
      "\n"
      "Searches `d` from 0 to `max_d` in `n_steps` equal increments.  For each `d`,\n"
      "applies `frac_diff_ffd`, then computes the ADF test statistic.  Returns the\n"
      "smallest `d` whose ADF stat is below the 5% critical value (-2.862).\n"
      "\n"
      "Returns `(optimal_d, results)` where `results` is a list of `(d, adf_stat)` pairs.  If no `d` in the range "
      "achieves\n"
      "stationarity, `optimal_d` is set to `max_d`.\n"
      "\n"
      "# Arguments\n"
      "* `series` - The original price (or log-price) series.\n"
      "* `p_threshold` - Unused (reserved for future p-value based stopping); kept\n"
      "  for API compatibility with the AFML interface.\n"
      "* `max_d` - Upper bound on d to search (typically 1.0 or 2.0).\n"
      "* `n_steps` - Number of grid points between 0 and max_d.\n"
      "* `weight_threshold` - Threshold for weight truncation in FFD.");
}

}  // namespace vt::py::reg
