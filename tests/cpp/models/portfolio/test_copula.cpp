/*
 * Checks the scalar functions under the copula code: the normal and 4-degree Student-t
 * distribution functions, their inverses, and the two bivariate distribution functions. Exact
 * equality pins the values fixed at the ends and in limiting cases, while a tolerance goes with
 * reference values that the numerical methods only approach. The tests share only constants, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/portfolio/copula.h"

using namespace vt::copula;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(CopulaSpecial, NormalCdfEnds) {
  EXPECT_EQ(normal_cdf(kInf), 1.0);
  EXPECT_EQ(normal_cdf(-kInf), 0.0);
  EXPECT_EQ(normal_cdf(kNaN), 0.0);
  // The approximation misses 0.5 by 5e-10 at zero, and this pins that value: an exact normal CDF
  // would fail here.
  EXPECT_DOUBLE_EQ(normal_cdf(0.0), 0.5000000005);
  // Abramowitz-Stegun 7.1.26 is good to 1.5e-7 against the exact 0.8413447460685429
  EXPECT_NEAR(normal_cdf(1.0), 0.8413447460685429, 1.5e-7);
}

TEST(CopulaSpecial, InverseNormalCdfEnds) {
  EXPECT_EQ(inverse_normal_cdf(0.0), -8.0);
  EXPECT_EQ(inverse_normal_cdf(1.0), 8.0);
  EXPECT_EQ(inverse_normal_cdf(kNaN), 0.0);
  EXPECT_NEAR(inverse_normal_cdf(1e-10), -6.361340902404056, 1e-6);
  EXPECT_NEAR(inverse_normal_cdf(0.975), 1.959963984540054, 1e-8);
  // The smallest positive p must not land below the value returned for p = 0.
  EXPECT_GE(inverse_normal_cdf(std::numeric_limits<double>::denorm_min()), -8.0);
}

TEST(CopulaSpecial, BivariateNormalLimits) {
  EXPECT_EQ(bivariate_normal_cdf(0.3, -0.2, 0.0), normal_cdf(0.3) * normal_cdf(-0.2));
  // At rho = 1 both variables are one, so the smaller bound decides: min(0.3, -0.2) = -0.2.
  EXPECT_EQ(bivariate_normal_cdf(0.3, -0.2, 1.0), normal_cdf(-0.2));
  EXPECT_EQ(bivariate_normal_cdf(0.3, -0.2, -1.0), std::max(normal_cdf(0.3) + normal_cdf(-0.2) - 1.0, 0.0));
  // The orthant formula gives 1/4 + asin(0.5) / (2 pi) = 1/4 + 1/12 = 1/3.
  EXPECT_NEAR(bivariate_normal_cdf(0.0, 0.0, 0.5), 1.0 / 3.0, 1e-9);
  // scipy.stats.multivariate_normal: the reflection branch (from 0.925 up) is accurate,
  // the 5-point rule of the direct branch just below it less so
  EXPECT_NEAR(bivariate_normal_cdf(0.4, -0.1, 0.925), 0.4529905627356312, 1e-7);
  EXPECT_NEAR(bivariate_normal_cdf(0.4, -0.1, 0.92499999), 0.4529905609364044, 5e-6);
  EXPECT_NEAR(bivariate_normal_cdf(0.4, -0.1, -0.93), 0.13310146484980034, 1e-7);
}

TEST(CopulaSpecial, StudentT4) {
  EXPECT_EQ(student_t4_cdf(0.0), 0.5);
  // T4(2) = 0.9419417382415922 (scipy.stats.t.cdf(2, 4))
  EXPECT_NEAR(student_t4_cdf(2.0), 0.9419417382415922, 1e-12);
  EXPECT_EQ(student_t4_quantile(0.0), -30.0);
  EXPECT_EQ(student_t4_quantile(1.0), 30.0);
  // A p outside [0, 1] gets the value of the nearer end.
  EXPECT_EQ(student_t4_quantile(-1.0), -30.0);
  EXPECT_NEAR(student_t4_quantile(0.9419417382415922), 2.0, 1e-10);
  EXPECT_NEAR(student_t4_quantile(0.5), 0.0, 1e-7);
}

TEST(CopulaSpecial, BivariateT4Limits) {
  EXPECT_DOUBLE_EQ(bivariate_t4_cdf(0.0, 0.0, 0.0), 0.25);
  EXPECT_DOUBLE_EQ(bivariate_t4_cdf(0.3, -0.2, 1.0), student_t4_cdf(-0.2));
  // orthant probability of any elliptical law: 1/4 + asin(rho) / (2 pi)
  EXPECT_NEAR(bivariate_t4_cdf(0.0, 0.0, 0.6), 0.25 + std::asin(0.6) / (2 * M_PI), 1e-14);
}
