// The fixed-width transform works a run of outputs at a time (so that a signal can
// end it); every output must still be the plain sequential sum, to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "research/fracdiff.h"
#include "util/rng.h"

using namespace vt;

TEST(FracDiffRuns, FixedWidthMatchesThePlainLoopBitForBit) {
  rng::Xoshiro256pp gen(7);
  for (double threshold : {1e-3, 1e-5}) {
    const std::vector<double> w = fracdiff::frac_diff_weights(0.4, threshold);
    const size_t len = w.size();
    // Several runs of outputs, and a last run that is not whole.
    const size_t n = len + 3 * ((size_t(1) << 22) / len) + 777;
    std::vector<double> x(n);
    double level = 100.0;
    for (double& v : x) v = level += gen.next_f64() - 0.5;
    const std::vector<double> got = fracdiff::frac_diff_ffd(x, 0.4, threshold);
    ASSERT_EQ(got.size(), n - len + 1);
    for (size_t i = 0; i < got.size(); ++i) {
      double y = 0.0;
      for (size_t k = 0; k < len; ++k) y = y + w[k] * x[i + len - 1 - k];
      if (!std::isfinite(y)) y = 0.0;
      ASSERT_EQ(std::memcmp(&y, &got[i], sizeof y), 0) << "output " << i << " of " << got.size();
    }
  }
}
