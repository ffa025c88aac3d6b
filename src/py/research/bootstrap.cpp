// Python surface of the bootstrap statistics.
#include "research/bootstrap.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {
namespace bs = vt::bootstrap;
std::string result_repr(const bs::BootstrapResult& r) { return bs::repr(r); }
std::string hypothesis_repr(const bs::BootstrapHypothesisResult& r) { return bs::repr(r); }
std::string jackknife_repr(const bs::JackknifeResult& r) { return bs::repr(r); }
}  // namespace

void bootstrap(Module& m) {
  Class<bs::BootstrapResult>("BootstrapResult")
      .field<&bs::BootstrapResult::point_estimate>("point_estimate")
      .field<&bs::BootstrapResult::ci_lower>("ci_lower")
      .field<&bs::BootstrapResult::ci_upper>("ci_upper")
      .field<&bs::BootstrapResult::std_error>("std_error")
      .field<&bs::BootstrapResult::n_resamples>("n_resamples")
      .field<&bs::BootstrapResult::bias>("bias")
      .repr<&result_repr>()
      .finish(m);
  Class<bs::BootstrapHypothesisResult>("BootstrapHypothesisResult")
      .field<&bs::BootstrapHypothesisResult::test_statistic>("test_statistic")
      .field<&bs::BootstrapHypothesisResult::p_value>("p_value")
      .field<&bs::BootstrapHypothesisResult::ci_lower>("ci_lower")
      .field<&bs::BootstrapHypothesisResult::ci_upper>("ci_upper")
      .field<&bs::BootstrapHypothesisResult::reject>("reject")
      .repr<&hypothesis_repr>()
      .finish(m);
  Class<bs::JackknifeResult>("JackknifeResult")
      .field<&bs::JackknifeResult::estimate>("estimate")
      .field<&bs::JackknifeResult::bias>("bias")
      .field<&bs::JackknifeResult::std_error>("std_error")
      .field<&bs::JackknifeResult::pseudovalues>("pseudovalues")
      .repr<&jackknife_repr>()
      .finish(m);

  const uint64_t kResamples = 10000, kSeed = 42;
  m.def<&bs::bootstrap_mean>("bootstrap_mean",
                             {arg("data"), arg("n_resamples", kResamples), arg("confidence", 0.95),
                              arg("seed", kSeed)});
  m.def<&bs::bootstrap_sharpe>("bootstrap_sharpe",
                               {arg("returns"), arg("n_resamples", kResamples), arg("confidence", 0.95),
                                arg("seed", kSeed)});
  m.def<&bs::bootstrap_var>("bootstrap_var",
                            {arg("returns"), arg("var_level", 0.05), arg("n_resamples", kResamples),
                             arg("confidence", 0.95), arg("seed", kSeed)});
  m.def<&bs::bootstrap_correlation>("bootstrap_correlation",
                                    {arg("x"), arg("y"), arg("n_resamples", kResamples), arg("confidence", 0.95),
                                     arg("seed", kSeed)});
  m.def<&bs::bootstrap_edge>("bootstrap_edge",
                             {arg("predictions"), arg("outcomes"), arg("n_resamples", kResamples),
                              arg("confidence", 0.95), arg("seed", kSeed)});
  m.def<&bs::block_bootstrap>("block_bootstrap",
                              {arg("data"), arg("block_size"), arg("n_resamples", kResamples),
                               arg("confidence", 0.95), arg("seed", kSeed)});
  m.def<&bs::circular_block_bootstrap>("circular_block_bootstrap",
                                       {arg("data"), arg("block_size"), arg("n_resamples", kResamples),
                                        arg("confidence", 0.95), arg("seed", kSeed)});
  m.def<&bs::stationary_bootstrap>("stationary_bootstrap",
                                   {arg("data"), arg("expected_block_size"), arg("n_resamples", kResamples),
                                    arg("confidence", 0.95), arg("seed", kSeed)});
  m.def<&bs::bootstrap_hypothesis_test>("bootstrap_hypothesis_test",
                                        {arg("sample_a"), arg("sample_b"), arg("n_resamples", kResamples),
                                         arg("seed", kSeed)});
  m.def<&bs::bootstrap_prediction_interval>("bootstrap_prediction_interval",
                                            {arg("residuals"), arg("point_forecast"),
                                             arg("n_resamples", kResamples), arg("confidence", 0.95),
                                             arg("seed", kSeed)});
  m.def<&bs::jackknife_bias>("jackknife_bias", {arg("data"), arg("statistic", "mean")});
}

}  // namespace vt::py::reg
