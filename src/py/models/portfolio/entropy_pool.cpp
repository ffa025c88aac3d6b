/*
 * Lets Python code tilt scenario probabilities to match stated views. Views are built as
 * constraint objects and passed with the prior and the scenario rows to the pooling function,
 * which returns a result object. The posterior probabilities in that result can then go, with the
 * same scenario rows, into the mean and covariance functions.
 */
#include "models/portfolio/entropy_pool.h"

#include "py/registry.h"
#include "util/numtext.h"

namespace vt::py::reg {
namespace {
using namespace vt::entropy_pool;

// Prints the number of coefficients and the relation in place of the full vector: an equality view
// on three variables shows n_coeffs=3 and ends in ==.
std::string view_repr(const ViewConstraint& v) {
  return "ViewConstraint(n_coeffs=" + std::to_string(v.coefficients.size()) + ", bound=" + num::fixed(v.bound, 4) +
         ", " + (v.is_equality ? "==" : "<=") + ")";
}
std::string result_repr(const EntropyPoolResult& r) {
  return "EntropyPoolResult(n_scenarios=" + std::to_string(r.posterior_probs.size()) +
         ", rel_entropy=" + num::fixed(r.relative_entropy, 4) + ", eff_scenarios=" + num::fixed(r.effective_scenarios, 1) +
         ")";
}
}  // namespace

void entropy_pool(Module& m) {
  // The effective count measures concentration. Four equally likely scenarios have entropy ln 4
  // and so count as 4, while all mass on one scenario gives exp(0) = 1.
  Class<EntropyPoolResult>("EntropyPoolResult", "Result of entropy pooling optimization.")
      .field<&EntropyPoolResult::posterior_probs>("posterior_probs", "Posterior probability per scenario.")
      .field<&EntropyPoolResult::prior_probs>("prior_probs", "Prior probabilities as passed.")
      .field<&EntropyPoolResult::relative_entropy>("relative_entropy", "KL divergence of posterior from prior.")
      .field<&EntropyPoolResult::effective_scenarios>("effective_scenarios",
                                                      "Effective number of scenarios, exp(entropy).")
      .repr<&result_repr>()
      .finish(m);
  // Unlike the result class, this one has a ctor, as callers supply views themselves. There is no
  // "at least" form, so negate both sides: a mean of at least 0.02 becomes coefficient -1 with
  // bound -0.02 and is_equality False, which must be passed because the default is True.
  Class<ViewConstraint>("ViewConstraint",
                        "A linear view constraint on the scenario set.\n\n"
                        "Equality:   sum_j coefficients[j] * scenarios[j] = bound\n"
                        "Inequality: sum_j coefficients[j] * scenarios[j] <= bound")
      .ctor<&make_view_constraint>({arg("coefficients"), arg("bound"), arg("is_equality", true)})
      .field<&ViewConstraint::coefficients>("coefficients", "One coefficient per variable.")
      .field<&ViewConstraint::bound>("bound", "Right-hand side of the view.")
      .field<&ViewConstraint::is_equality>("is_equality", "True for an equality view, False for an upper bound.")
      .repr<&view_repr>()
      .finish(m);
  // The qualified name is needed: a bare entropy_pool here would find the enclosing registration
  // function, not the model function.
  m.def<&vt::entropy_pool::entropy_pool>(
      "entropy_pool", {arg("prior_probs"), arg("scenarios"), arg("views")},
      "Perform entropy pooling: find posterior probabilities closest to prior\n"
      "that satisfy the given view constraints.\n\n"
      "Args:\n"
      "    prior_probs: prior probability per scenario (must sum to ~1)\n"
      "    scenarios: one row of variable values per scenario (all the same length)\n"
      "    views: linear constraints on expected values (ViewConstraint objects)");
  m.def<&vt::entropy_pool::posterior_mean>("posterior_mean", {arg("probs"), arg("scenarios")},
                                           "Compute posterior mean from weighted scenarios.");
  m.def<&vt::entropy_pool::posterior_covariance>("posterior_covariance", {arg("probs"), arg("scenarios")},
                                                 "Compute posterior covariance from weighted scenarios.");
}

}  // namespace vt::py::reg
