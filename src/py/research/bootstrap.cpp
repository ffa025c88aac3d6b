// Python surface of the bootstrap statistics.
#include "research/bootstrap.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {
namespace bs = vt::bootstrap;
// bs::repr serves three result types, so each class gets a wrapper whose name means exactly one
// function and can be a template argument.
std::string result_repr(const bs::BootstrapResult& r) { return bs::repr(r); }
std::string hypothesis_repr(const bs::BootstrapHypothesisResult& r) { return bs::repr(r); }
std::string jackknife_repr(const bs::JackknifeResult& r) { return bs::repr(r); }
}  // namespace

// Registers the three result types, then the eleven functions. Like every step, it is found by its
// name in the registry list.
void bootstrap(Module& m) {
  // Shared by nine of the eleven functions, so a field changed here changes what all nine show to
  // Python. As for the sign of bias, a point estimate of 2.0 with resampled statistics averaging
  // 2.1 gives +0.1.
  Class<bs::BootstrapResult>("BootstrapResult",
                 "What the bootstrap functions return: the statistic on the data (point_estimate), the percentile\n"
                 "interval (ci_lower, ci_upper), the standard error of the resampled statistics, the number of\n"
                 "resamples and the bias (their mean minus the point estimate).")
      .field<&bs::BootstrapResult::point_estimate>("point_estimate")
      .field<&bs::BootstrapResult::ci_lower>("ci_lower")
      .field<&bs::BootstrapResult::ci_upper>("ci_upper")
      .field<&bs::BootstrapResult::std_error>("std_error")
      .field<&bs::BootstrapResult::n_resamples>("n_resamples")
      .field<&bs::BootstrapResult::bias>("bias")
      .repr<&result_repr>()
      .finish(m);
  // The interval describes differences under shuffled labels, not the uncertainty of the observed
  // one, so test_statistic can lie outside it; that is what a small p-value looks like.
  Class<bs::BootstrapHypothesisResult>("BootstrapHypothesisResult",
                 "What bootstrap_hypothesis_test returns: the observed difference of means, its permutation p-value,\n"
                 "the 95 % interval of the permuted differences, and reject (p_value < 0.05).")
      .field<&bs::BootstrapHypothesisResult::test_statistic>("test_statistic")
      .field<&bs::BootstrapHypothesisResult::p_value>("p_value")
      .field<&bs::BootstrapHypothesisResult::ci_lower>("ci_lower")
      .field<&bs::BootstrapHypothesisResult::ci_upper>("ci_upper")
      .field<&bs::BootstrapHypothesisResult::reject>("reject")
      .repr<&hypothesis_repr>()
      .finish(m);
  // For the mean, the usual pseudovalues give back the data: with 1, 2, 6 the mean is 3, leaving
  // out 6 gives 1.5, and 3 * 3 - 2 * 1.5 = 6.
  Class<bs::JackknifeResult>("JackknifeResult",
                 "What jackknife_bias returns: the statistic on all the data, the jackknife bias and standard error,\n"
                 "and the n pseudovalues.")
      .field<&bs::JackknifeResult::estimate>("estimate")
      .field<&bs::JackknifeResult::bias>("bias")
      .field<&bs::JackknifeResult::std_error>("std_error")
      .field<&bs::JackknifeResult::pseudovalues>("pseudovalues")
      .repr<&jackknife_repr>()
      .finish(m);

  // Shared defaults, typed as uint64_t so that they are not passed on as int. With 10000 resamples
  // and a confidence of 0.95, about 250 statistics fall in each tail. Because the seed is fixed,
  // repeating a default call gives no independent second estimate; pass another seed for that.
  const uint64_t kResamples = 10000, kSeed = 42;
  // confidence is a fraction, 0.95 rather than 95, here and in the other functions that take it.
  m.def<&bs::bootstrap_mean>("bootstrap_mean",
                             {arg("data"), arg("n_resamples", kResamples), arg("confidence", 0.95),
                              arg("seed", kSeed)},
           "Bootstrap the mean of `data` with `n_resamples` resamples of single values. Percentile confidence\n"
           "interval at `confidence`; seeded, so repeatable. Returns a BootstrapResult (all zero for empty\n"
           "data).");
  // Two returns are the minimum because the sample standard deviation divides by n - 1. To
  // annualise a daily result, the caller scales it, for example by sqrt(252), about 15.9.
  m.def<&bs::bootstrap_sharpe>("bootstrap_sharpe",
                               {arg("returns"), arg("n_resamples", kResamples), arg("confidence", 0.95),
                                arg("seed", kSeed)},
           "Bootstrap the Sharpe ratio (mean / sample standard deviation, per period, not annualised) of\n"
           "`returns`. Percentile confidence interval at `confidence`; seeded, so repeatable. Returns a\n"
           "BootstrapResult (zero with fewer than 2 returns).");
  // Two separate levels: var_level picks the quantile being estimated, confidence the width of the
  // interval around it. var_level comes second in the list, where bootstrap_mean has n_resamples,
  // so positional calls cannot be copied from one to the other.
  m.def<&bs::bootstrap_var>("bootstrap_var",
                            {arg("returns"), arg("var_level", 0.05), arg("n_resamples", kResamples),
                             arg("confidence", 0.95), arg("seed", kSeed)},
           "Bootstrap the value at risk: the `var_level` quantile of `returns` (a loss is negative; not\n"
           "sign-flipped). Percentile confidence interval at `confidence`; seeded, so repeatable. Returns a\n"
           "BootstrapResult.");
  // Drawing whole pairs keeps each x with its own y; drawing them separately would destroy the
  // correlation being measured. With 100 x and 90 y values, 90 pairs are used.
  m.def<&bs::bootstrap_correlation>("bootstrap_correlation",
                                    {arg("x"), arg("y"), arg("n_resamples", kResamples), arg("confidence", 0.95),
                                     arg("seed", kSeed)},
           "Bootstrap the Pearson correlation of paired `x` and `y` (cut to the shorter), resampling pairs.\n"
           "Percentile confidence interval at `confidence`; seeded, so repeatable. Returns a BootstrapResult\n"
           "(zero with fewer than 2 pairs).");
  // A prediction of 0.6 with an outcome of 1 contributes +0.4, so a positive edge means outcomes
  // came in above predictions.
  m.def<&bs::bootstrap_edge>("bootstrap_edge",
                             {arg("predictions"), arg("outcomes"), arg("n_resamples", kResamples),
                              arg("confidence", 0.95), arg("seed", kSeed)},
           "Bootstrap the mean edge outcomes - predictions (paired, cut to the shorter). Percentile confidence\n"
           "interval at `confidence`; seeded, so repeatable. Returns a BootstrapResult.");
  // block_size has no default, since it depends on how far the dependence in the data reaches. For
  // 100 values and blocks of 10 there are 91 starting points, 0 to 90, so values near either end
  // appear in fewer blocks.
  m.def<&bs::block_bootstrap>("block_bootstrap",
                              {arg("data"), arg("block_size"), arg("n_resamples", kResamples),
                               arg("confidence", 0.95), arg("seed", kSeed)},
           "Moving-block bootstrap of the mean: resamples built from blocks of `block_size` consecutive values,\n"
           "for serially dependent data. Percentile confidence interval at `confidence`; seeded, so repeatable.\n"
           "Returns a BootstrapResult (zero for block_size 0 or empty data).");
  // With 100 values and blocks of 10, a block starting at 95 takes 95 to 99 and then 0 to 4, so
  // each value lies in equally many blocks.
  m.def<&bs::circular_block_bootstrap>("circular_block_bootstrap",
                                       {arg("data"), arg("block_size"), arg("n_resamples", kResamples),
                                        arg("confidence", 0.95), arg("seed", kSeed)},
           "Circular block bootstrap of the mean: like block_bootstrap, with blocks that wrap around the end of\n"
           "`data`. Returns a BootstrapResult.");
  // In this scheme block lengths are geometric: an expected size of 10 means a chance of 1/10 at
  // each step that a new block starts.
  m.def<&bs::stationary_bootstrap>("stationary_bootstrap",
                                   {arg("data"), arg("expected_block_size"), arg("n_resamples", kResamples),
                                    arg("confidence", 0.95), arg("seed", kSeed)},
           "Stationary bootstrap of the mean (Politis-Romano): blocks of random length with mean\n"
           "`expected_block_size`, wrapping around. Returns a BootstrapResult (zero for a size of 0 or below).");
  // Takes no confidence argument, as the 95 % interval and the 0.05 cut-off are fixed. If 300 of
  // 10000 permutations are at least as extreme, p_value is 0.03 and reject is true; exactly 0.05
  // does not reject.
  m.def<&bs::bootstrap_hypothesis_test>("bootstrap_hypothesis_test",
                                        {arg("sample_a"), arg("sample_b"), arg("n_resamples", kResamples),
                                         arg("seed", kSeed)},
           "Permutation test of equal means of `sample_a` and `sample_b`: test_statistic = mean(a) - mean(b),\n"
           "p_value = share of permutations at least as extreme, reject = p_value < 0.05, and the 95 % interval\n"
           "of the permuted statistics. Returns a BootstrapHypothesisResult.");
  // With a forecast of 100 and residual quantiles of -3 and +4, the interval runs from 97 to 104.
  // It reflects the spread of single residuals, not of their mean, so more residuals do not shrink
  // it towards zero width.
  m.def<&bs::bootstrap_prediction_interval>("bootstrap_prediction_interval",
                                            {arg("residuals"), arg("point_forecast"),
                                             arg("n_resamples", kResamples), arg("confidence", 0.95),
                                             arg("seed", kSeed)},
           "Prediction interval of `point_forecast` plus a residual drawn from `residuals`, at `confidence`.\n"
           "Returns a BootstrapResult (the forecast alone without residuals).");
  // Takes no seed because nothing is drawn at random: each of the n values is left out once. A
  // misspelt statistic name raises no error and returns the figures for the mean, so check the
  // spelling when a result looks odd.
  m.def<&bs::jackknife_bias>("jackknife_bias", {arg("data"), arg("statistic", "mean")},
           "Leave-one-out jackknife of a statistic of `data`: \"mean\" (default), \"sharpe\" or \"var\" (the 5 %\n"
           "quantile); any other name means the mean. Returns a JackknifeResult (estimate, bias, standard error,\n"
           "pseudovalues).");
}

}  // namespace vt::py::reg
