// Window statistics in linear time: each window's centred sums against a two-pass
// computation in extended precision, on ordinary series, on prices near 1e6 moving by
// 1e-4 (where running sums of raw values lose the moves), and around values that leave.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "util/window_stats.h"

namespace {

using Ld = long double;

struct Exact {
  Ld m2x, m2y, cxy, sum;
};

// Two passes over one window in long double.
Exact two_pass(const double* x, const double* y, size_t w) {
  Ld sx = 0, sy = 0;
  for (size_t i = 0; i < w; ++i) {
    sx += x[i];
    sy += y[i];
  }
  Ld mx = sx / w, my = sy / w;
  Exact e{0, 0, 0, sx};
  for (size_t i = 0; i < w; ++i) {
    e.m2x += (x[i] - mx) * (x[i] - mx);
    e.m2y += (y[i] - my) * (y[i] - my);
    e.cxy += (x[i] - mx) * (y[i] - my);
  }
  return e;
}

// Relative difference, against the larger of |want| and `floor`.
double rel(double got, Ld want, Ld floor) {
  Ld scale = std::fabs(want) > floor ? std::fabs(want) : floor;
  return double(std::fabs(Ld(got) - want) / scale);
}

enum class Kind { Normal, NearMillion, Trend, FlatRuns };

std::vector<double> series(Kind kind, size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<double> x(n);
  double level = kind == Kind::NearMillion || kind == Kind::Trend ? 1e6 : 0.0;
  for (size_t i = 0; i < n; ++i) {
    switch (kind) {
      case Kind::Normal: x[i] = normal(rng); break;
      case Kind::NearMillion: level += normal(rng) > 0 ? 1e-4 : -1e-4; x[i] = level; break;
      case Kind::Trend: x[i] = level + 1e-4 * double(i); break;
      case Kind::FlatRuns: x[i] = (i / 37) % 2 ? 1e6 + double(i / 74) : 1e6 + 3.0 * normal(rng); break;
    }
  }
  return x;
}

}  // namespace

// (kind, n, window)
using Case = std::tuple<Kind, size_t, size_t>;

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* kNames[] = {"normal", "near_1e6", "trend", "flat_runs"};
  return std::string(kNames[int(std::get<0>(info.param))]) + "_n" + std::to_string(std::get<1>(info.param)) + "_w" +
         std::to_string(std::get<2>(info.param));
}

class Windows : public ::testing::TestWithParam<Case> {};

TEST_P(Windows, CentredSumsMatchTwoPassesOverEachWindow) {
  auto [kind, n, w] = GetParam();
  auto x = series(kind, n, unsigned(n + w));
  auto y = series(kind, n, unsigned(3 * n + w + 1));
  for (size_t i = 0; i < n; ++i) y[i] += 0.5 * (x[i] - x[0]);  // correlated, same scale
  size_t calls = 0;
  vt::window::centred_products(x.data(), y.data(), n, w, [&](size_t s, double m2x, double m2y, double cxy) {
    ASSERT_EQ(s, calls++);
    Exact e = two_pass(x.data() + s, y.data() + s, w);
    // A window of equal values has a spread of exactly 0.
    if (e.m2x == 0) ASSERT_EQ(m2x, 0.0);
    if (e.m2y == 0) ASSERT_EQ(m2y, 0.0);
    ASSERT_LT(rel(m2x, e.m2x, 1e-300L), 1e-11) << "window " << s;
    ASSERT_LT(rel(m2y, e.m2y, 1e-300L), 1e-11) << "window " << s;
    // The co-moment against the scale of the two spreads (it may be near 0 itself).
    ASSERT_LT(rel(cxy, e.cxy, std::sqrt(e.m2x * e.m2y) + 1e-300L), 1e-11) << "window " << s;
  });
  EXPECT_EQ(calls, w == 0 || w > n ? 0 : n - w + 1);
  calls = 0;
  vt::window::centred_squares(x.data(), n, w, [&](size_t s, double m2) {
    ASSERT_EQ(s, calls++);
    ASSERT_LT(rel(m2, two_pass(x.data() + s, y.data() + s, w).m2x, 1e-300L), 1e-11) << "window " << s;
  });
  EXPECT_EQ(calls, w == 0 || w > n ? 0 : n - w + 1);
}

INSTANTIATE_TEST_SUITE_P(
    WindowStats, Windows,
    ::testing::Values(std::make_tuple(Kind::Normal, 50, 1), std::make_tuple(Kind::Normal, 50, 2),
                      std::make_tuple(Kind::Normal, 50, 3), std::make_tuple(Kind::Normal, 1000, 60),
                      std::make_tuple(Kind::Normal, 1000, 999), std::make_tuple(Kind::Normal, 1000, 1000),
                      std::make_tuple(Kind::Normal, 10, 11), std::make_tuple(Kind::Normal, 10, 0),
                      std::make_tuple(Kind::NearMillion, 5000, 2), std::make_tuple(Kind::NearMillion, 5000, 7),
                      std::make_tuple(Kind::NearMillion, 5000, 60), std::make_tuple(Kind::NearMillion, 5000, 600),
                      std::make_tuple(Kind::NearMillion, 9000, 3000), std::make_tuple(Kind::Trend, 4000, 20),
                      std::make_tuple(Kind::Trend, 4000, 1500), std::make_tuple(Kind::FlatRuns, 3000, 5),
                      std::make_tuple(Kind::FlatRuns, 3000, 37), std::make_tuple(Kind::FlatRuns, 3000, 300)),
    case_name);

TEST(WindowStats, AValueStopsMatteringOnceItLeavesTheWindow) {
  // A NaN, then a huge value: the windows after each are as if it had never been.
  std::vector<double> x = {1, 2, 4, std::numeric_limits<double>::quiet_NaN(), 3, 5, 8, 1e200, 2, 2, 7, 1, 9, 4, 4, 6};
  const size_t w = 3;
  std::vector<double> m2(x.size() - w + 1, -1.0);
  vt::window::centred_squares(x.data(), x.size(), w, [&](size_t s, double v) { m2[s] = v; });
  for (size_t s = 0; s < m2.size(); ++s) {
    bool holds_odd = s <= 3 ? s + w > 3 : false;
    holds_odd = holds_odd || (s <= 7 && s + w > 7);
    if (holds_odd) continue;
    EXPECT_NEAR(m2[s], double(two_pass(x.data() + s, x.data() + s, w).m2x), 1e-12) << "window " << s;
  }
  // 2, 2, 7 and 1, 9, 4 by hand: means 11/3 and 14/3, sums of squared deviations 150/9 and 294/9.
  EXPECT_NEAR(m2[8], 50.0 / 3.0, 1e-12);
  EXPECT_NEAR(m2[11], 98.0 / 3.0, 1e-12);
}

TEST(WindowStats, SumsMatchTheWindowSums) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (size_t n : {1, 7, 100, 1001}) {
    std::vector<double> x(n);
    for (double& v : x) v = u(rng);
    for (size_t w : {1, 2, 3, 10, 99, 100, 1001}) {
      size_t calls = 0;
      vt::window::sums(x.data(), n, w, [&](size_t s, double sum) {
        ASSERT_EQ(s, calls++);
        Ld want = 0;
        for (size_t i = s; i < s + w; ++i) want += x[i];
        ASSERT_NEAR(sum, double(want), 1e-13 * double(w)) << n << " " << w << " " << s;
      });
      EXPECT_EQ(calls, w > n ? 0 : n - w + 1);
    }
  }
}
