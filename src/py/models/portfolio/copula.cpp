/*
 * Makes bivariate copula fitting, selection, sampling and evaluation callable from Python. The
 * family enum is the shared key: it goes into the fit, sample and CDF calls and comes back in the
 * fit result. Raw series go through rank_transform first, since the fit expects values inside (0,
 * 1).
 */
#include "models/portfolio/copula.h"

#include "py/registry.h"

namespace vt::py::reg {
namespace {
using namespace vt::copula;
}  // namespace

// The using-directive above sits in an unnamed namespace, yet it still applies here, because the
// enclosing namespace implicitly uses its unnamed one.
void copula(Module& m) {
  Enum<CopulaFamily>("CopulaFamily", "Copula family for bivariate dependence modeling.")
      .value("Gaussian", CopulaFamily::Gaussian)
      .value("StudentT", CopulaFamily::StudentT)
      .value("Clayton", CopulaFamily::Clayton)
      .value("Gumbel", CopulaFamily::Gumbel)
      .value("Frank", CopulaFamily::Frank)
      .finish(m);
  // The parameter is on a different scale per family, so compare fits by aic or kendall_tau
  // instead. For Clayton, theta = 2 means tau = 2 / (2 + 2) = 0.5.
  Class<CopulaFit>("CopulaFit", "Result of copula fitting: family, estimated parameter, and goodness-of-fit.")
      .field<&CopulaFit::family>("family", "Selected copula family.")
      .field<&CopulaFit::parameter>("parameter",
                                    "Estimated dependence parameter (rho for Gaussian/t, theta for Archimedean).")
      .field<&CopulaFit::log_likelihood>("log_likelihood", "Maximized log-likelihood.")
      .field<&CopulaFit::aic>("aic", "Akaike information criterion (lower is better).")
      .field<&CopulaFit::kendall_tau>("kendall_tau", "Kendall's tau implied by the fitted copula.")
      .repr<&copula_fit_repr>()
      .finish(m);
  m.def<&vt::copula::fit_copula>(
      "fit_copula", {arg("u"), arg("v"), arg("family")},
      "Fit a bivariate copula of the given family to pseudo-uniform data by maximum likelihood.\n\n"
      "Args:\n"
      "    u: pseudo-observations in (0, 1)\n"
      "    v: pseudo-observations in (0, 1)\n"
      "    family: the CopulaFamily to fit");
  m.def<&vt::copula::best_copula>("best_copula", {arg("u"), arg("v")},
                                  "Fit all 5 copula families and return the one with best AIC.");
  m.def<&vt::copula::copula_sample>("copula_sample", {arg("family"), arg("parameter"), arg("n"), arg("seed")},
                                    "Sample from a bivariate copula.");
  m.def<&vt::copula::copula_cdf>("copula_cdf", {arg("family"), arg("parameter"), arg("u"), arg("v")},
                                 "Evaluate the copula CDF C(u, v; parameter) for a given family.");
  // Values 10, 20, 20, 30 have ranks 1, 2.5, 2.5, 4. The ends 0 and 1 must stay excluded, as
  // copula densities can diverge there.
  m.def<&vt::copula::rank_transform>(
      "rank_transform", {arg("data")},
      "Transform raw data to pseudo-uniform values in (0, 1) via ranks (ties share their average rank).");
}

}  // namespace vt::py::reg
