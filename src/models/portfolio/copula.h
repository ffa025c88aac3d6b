#pragma once
// Bivariate one-parameter copulas of five families: fitting by maximum likelihood,
// selection by AIC, CDF evaluation, seeded sampling and rank pseudo-observations.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vt::copula {

enum class CopulaFamily : uint8_t { Gaussian = 0, StudentT = 1, Clayton = 2, Gumbel = 3, Frank = 4 };

struct CopulaFit {
  CopulaFamily family = CopulaFamily::Gaussian;
  double parameter = 0.0;
  double log_likelihood = 0.0;
  double aic = 0.0;
  double kendall_tau = 0.0;
};

const char* copula_family_name(CopulaFamily f);

// Special functions of the copula families.
double normal_cdf(double x);
double inverse_normal_cdf(double p);
double bivariate_normal_cdf(double h, double k, double rho);
double incomplete_beta_fraction(double a, double b, double x);
double student_t4_cdf(double t);
double student_t4_quantile(double p);
// P(X <= h, Y <= k) for a standard bivariate Student-t with 4 degrees of freedom.
double bivariate_t4_cdf(double h, double k, double rho);

void check_copula_inputs(const std::vector<double>& u, const std::vector<double>& v);
double copula_log_likelihood(CopulaFamily family, const std::vector<double>& u, const std::vector<double>& v,
                             double theta);
CopulaFit fit_copula_family(CopulaFamily family, const std::vector<double>& u, const std::vector<double>& v);
CopulaFit select_best_copula(const std::vector<double>& u, const std::vector<double>& v);
double copula_cdf_value(CopulaFamily family, double theta, double u, double v);
// The same CDF split in two: the margin transform of a value (clamped first), and the
// CDF from clamped values with their transforms, so repeated margins are transformed once.
double copula_margin(CopulaFamily family, double u);
double copula_cdf_transformed(CopulaFamily family, double theta, double u, double v, double xu, double xv);

// Python-facing functions.
CopulaFit fit_copula(const std::vector<double>& u, const std::vector<double>& v, CopulaFamily family);
CopulaFit best_copula(const std::vector<double>& u, const std::vector<double>& v);
std::vector<std::pair<double, double>> copula_sample(CopulaFamily family, double parameter, uint64_t n,
                                                     uint64_t seed);
double copula_cdf(CopulaFamily family, double parameter, double u, double v);
std::vector<double> rank_transform(const std::vector<double>& data);

std::string copula_fit_repr(const CopulaFit& f);

}  // namespace vt::copula
