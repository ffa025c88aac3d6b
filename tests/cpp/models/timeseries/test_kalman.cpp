#include <gtest/gtest.h>

#include <cmath>

#include "models/timeseries/kalman.h"

using namespace vt::kalman;

TEST(KalmanCholesky, NegativeDiagonalFallsBackToScaledIdentity) {
  // No jitter up to 0.1 makes -1 positive: the fallback is sqrt(|-1| / 1).
  Mat l = robust_cholesky({{-1.0}});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0][0], 1.0);
}

TEST(KalmanCholesky, ZeroMatrixSucceedsAtFirstJitter) {
  // Plain Cholesky of the zero matrix fails when row 1 divides by L[0][0] = 0.
  Mat l = robust_cholesky({{0.0, 0.0}, {0.0, 0.0}});
  EXPECT_EQ(l[0][0], std::sqrt(1e-10));
  EXPECT_EQ(l[1][1], std::sqrt(1e-10));
  EXPECT_EQ(l[1][0], 0.0);
  EXPECT_EQ(l[0][1], 0.0);
}

TEST(KalmanCholesky, JitterSequenceIsMultipliedNotRecomputed) {
  // A diagonal of -9.9999e-6 needs the jitter 9.999999999999999e-6 (six tens of 1e-10).
  double j = 1e-10;
  for (int i = 0; i < 5; ++i) j *= 10.0;
  EXPECT_EQ(j, 9.999999999999999e-6);
  const double a = -j + 1e-300;  // becomes >= 0 exactly at that jitter
  Mat l = robust_cholesky({{a}});
  EXPECT_EQ(l[0][0], std::sqrt(a + j));
}

TEST(KalmanInverse, SingularAndPivoting) {
  Mat inv;
  EXPECT_FALSE(invert_matrix({{1.0, 2.0}, {2.0, 4.0}}, inv));
  ASSERT_TRUE(invert_matrix({{0.0, 1.0}, {1.0, 0.0}}, inv));
  EXPECT_EQ(inv, (Mat{{0.0, 1.0}, {1.0, 0.0}}));
}

TEST(UnscentedWeights, DefaultsForTwoStates) {
  UnscentedKF f(2, 1, 0.001, 2.0, 0.0);
  const double lambda = 0.001 * 0.001 * (2.0 + 0.0) - 2.0;
  const Vec& wm = f.mean_weights();
  const Vec& wc = f.cov_weights();
  ASSERT_EQ(wm.size(), 5u);
  EXPECT_EQ(wm[0], lambda / (2.0 + lambda));
  EXPECT_NEAR(wm[0], -999999.0, 1.0);
  for (int i = 1; i < 5; ++i) {
    EXPECT_EQ(wm[i], 1.0 / ((2.0 + lambda) + (2.0 + lambda)));
    EXPECT_EQ(wc[i], wm[i]);
  }
  EXPECT_EQ(wc[0], ((1.0 - 0.001 * 0.001) + 2.0) + wm[0]);
}
