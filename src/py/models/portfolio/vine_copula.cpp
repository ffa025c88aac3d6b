/*
 * Exposes vine copula modelling to Python: the structure enum, the fitted result with its pairs,
 * and the functions that work on them. The path runs from fit_vine, which takes the data and a
 * VineType, to a VineCopulaResult that is then passed to vine_sample or vine_tail_risk. Neither
 * result class registers a constructor here, so fitting is the way to obtain a vine.
 */
#include "models/portfolio/vine_copula.h"

#include "py/registry.h"

namespace vt::py::reg {
namespace {
using namespace vt::vine_copula;
}  // namespace

void vine_copula(Module& m) {
  Enum<VineType>("VineType", "Type of vine copula structure.")
      .value("CVine", VineType::CVine)
      .value("DVine", VineType::DVine)
      .finish(m);
  // In a vine, a pair in tree k is conditioned on k - 1 other variables, so the length of
  // conditioning tells the tree: empty for the first, one index for the second.
  Class<PairCopula>("PairCopula", "A single pair copula in the vine structure.")
      .field<&PairCopula::family>("family", "Copula family for this pair.")
      .field<&PairCopula::parameter>("parameter", "Estimated dependence parameter.")
      .field<&PairCopula::var1>("var1", "First variable index.")
      .field<&PairCopula::var2>("var2", "Second variable index.")
      .field<&PairCopula::conditioning>("conditioning", "Conditioning variable indices.")
      .repr<&pair_copula_repr>()
      .finish(m);
  // The pairs of all trees share one flat list. A vine on 4 variables has 3 + 2 + 1 = 6 of them.
  Class<VineCopulaResult>("VineCopulaResult", "Result of fitting a vine copula model.")
      .field<&VineCopulaResult::vine_type>("vine_type", "Type of vine (C-vine or D-vine).")
      .field<&VineCopulaResult::pair_copulas>("pair_copulas", "All pair copulas across all trees.")
      .field<&VineCopulaResult::n_variables>("n_variables", "Number of variables in the vine.")
      .field<&VineCopulaResult::log_likelihood>("log_likelihood", "Total log-likelihood of the vine.")
      .repr<&vine_result_repr>()
      .finish(m);
  m.def<&vt::vine_copula::fit_vine>(
      "fit_vine", {arg("data"), arg("vine_type")},
      "Fit a vine copula (C-vine or D-vine) to multivariate data.\n\n"
      "Args:\n"
      "    data: Each inner list is one variable's observations (all same length).\n"
      "    vine_type: VineType.CVine or VineType.DVine");
  m.def<&vt::vine_copula::vine_sample>(
      "vine_sample", {arg("vine"), arg("n"), arg("seed")},
      "Sample from a fitted vine copula.\n\n"
      "Returns:\n"
      "    Each inner list is one variable's samples.");
  // Monte Carlo error shrinks with the square root of n_sim: a true probability of 0.01 with 10000
  // draws has a standard error of about 0.001.
  m.def<&vt::vine_copula::vine_tail_risk>(
      "vine_tail_risk", {arg("vine"), arg("threshold"), arg("n_sim"), arg("seed")},
      "Estimate tail risk (joint exceedance probability) from a vine copula.\n\n"
      "Args:\n"
      "    vine: a fitted VineCopulaResult\n"
      "    threshold: Uniform threshold in (0, 1)\n"
      "    n_sim: number of Monte Carlo draws\n"
      "    seed: random seed");
}

}  // namespace vt::py::reg
