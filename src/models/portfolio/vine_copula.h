/*
 * Declares a pipeline in which fit_vine turns a data matrix into a VineCopulaResult, and sampling
 * and tail-risk estimation then work from that result without the data. Randomness enters through
 * an explicit seed argument.
 */
#pragma once
// C-vine and D-vine copulas built from bivariate pair copulas.
#include <cstdint>
#include <string>
#include <vector>

#include "models/portfolio/copula.h"

namespace vt::vine_copula {

using copula::CopulaFamily;

enum class VineType : uint8_t { CVine = 0, DVine = 1 };

struct PairCopula {
  CopulaFamily family = CopulaFamily::Gaussian;
  double parameter = 0.0;
  uint64_t var1 = 0;
  uint64_t var2 = 0;
  // Indices of the variables that var1 and var2 are conditioned on; in a vine's first tree this
  // set is empty.
  std::vector<uint64_t> conditioning;
};

struct VineCopulaResult {
  VineType vine_type = VineType::CVine;
  std::vector<PairCopula> pair_copulas;
  uint64_t n_variables = 0;
  double log_likelihood = 0.0;
};

const char* vine_type_name(VineType t);

VineCopulaResult fit_vine(const std::vector<std::vector<double>>& data, VineType vine_type);
std::vector<std::vector<double>> vine_sample(const VineCopulaResult& vine, uint64_t n, uint64_t seed);
double vine_tail_risk(const VineCopulaResult& vine, double threshold, uint64_t n_sim, uint64_t seed);

std::string pair_copula_repr(const PairCopula& p);
std::string vine_result_repr(const VineCopulaResult& v);

}  // namespace vt::vine_copula
