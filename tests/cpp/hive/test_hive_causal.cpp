// The numeric routines behind the causal engine's pair statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "hive/causal.h"
#include "hive/metamorphic.h"

namespace causal = vt::hive::causal;

namespace {

struct BetaCase {
  double z, a, b, expected;  // expected: scipy.special.betainc(a, b, z)
};

TEST(HiveCausalStats, IncompleteBetaMatchesScipy) {
  const BetaCase cases[] = {
      {0.3, 2.5, 10.0, 0.8226601191925298},  {0.7, 2.5, 10.0, 0.9998960625041178},
      {0.05, 2.5, 3.0, 0.00409392601974278}, {0.9, 0.5, 0.5, 0.7951672353008665},
      {0.5, 2.5, 200.0, 1.0},                {0.02, 2.5, 240.0, 0.9166654486781429},
      {0.999, 1.0, 3.0, 0.999999999},
  };
  for (const auto& c : cases) EXPECT_NEAR(causal::incomplete_beta(c.z, c.a, c.b), c.expected, 1e-9) << c.z;
}

TEST(HiveCausalStats, IncompleteBetaBounds) {
  EXPECT_NEAR(causal::incomplete_beta(0.5, 1.0, 1.0), 0.5, 1e-14);
  EXPECT_EQ(causal::incomplete_beta(0.0, 2.5, 3.0), 0.0);
  EXPECT_EQ(causal::incomplete_beta(-1.0, 2.5, 3.0), 0.0);
  EXPECT_EQ(causal::incomplete_beta(1.0, 2.5, 3.0), 1.0);
  EXPECT_EQ(causal::incomplete_beta(2.0, 2.5, 3.0), 1.0);
}

TEST(HiveCausalStats, LnGammaMatchesScipy) {
  // expected: scipy.special.gammaln (ln |Γ| for negative arguments)
  const std::pair<double, double> cases[] = {
      {0.1, 2.252712651734206},    {0.5, 0.5723649429247},      {1.5, -0.12078223763524526},
      {3.0, 0.6931471805599453},   {7.25, 7.0521854507385395},  {100.0, 359.1342053695754},
      {0.001, 6.907178885383853},  {-0.5, 1.2655121234846454},  {-2.5, -0.05624371649767401},
  };
  for (auto [v, e] : cases) EXPECT_NEAR(causal::ln_gamma(v), e, 1e-12 * std::max(1.0, std::fabs(e))) << v;
  EXPECT_NEAR(causal::ln_gamma(1.0), 0.0, 1e-12);
  EXPECT_NEAR(causal::ln_gamma(2.0), 0.0, 1e-12);
  EXPECT_NEAR(causal::ln_gamma(0.5), std::log(std::sqrt(std::numbers::pi)), 1e-12);
}

TEST(HiveCausalStats, TercileBins) {
  EXPECT_EQ(causal::tercile_bins({7, 1, 2, 3, 4, 5, 6}), (std::vector<int>{2, 0, 0, 0, 1, 1, 2}));
  // both cut points on the middle value
  EXPECT_EQ(causal::tercile_bins({3, 1, 2}), (std::vector<int>{2, 0, 0}));
  EXPECT_EQ(causal::tercile_bins({4, 4, 4, 4}), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(causal::tercile_bins({}), std::vector<int>{});
  EXPECT_EQ(causal::tercile_bins({9}), std::vector<int>{0});
}

TEST(HiveCausalStats, LeastSquaresSolvesAndReportsResidual) {
  // Normal equations by hand: XᵀX = [[4, 6], [6, 14]], Xᵀy = [13, 26]
  // -> β = (14·13 - 6·26, 4·26 - 6·13) / 20 = (1.3, 1.3); residuals 0.2, -0.1, -0.4, 0.3.
  // (The 1e-10 ridge moves β by about 1e-11.)
  const std::vector<std::vector<double>> rows{{1, 0}, {1, 1}, {1, 2}, {1, 3}};
  const std::vector<double> y{1.5, 2.5, 3.5, 5.5};
  const auto r = causal::least_squares_rss(rows, y);
  ASSERT_EQ(r.coefficients.size(), 2u);
  EXPECT_NEAR(r.coefficients[0], 1.3, 1e-9);
  EXPECT_NEAR(r.coefficients[1], 1.3, 1e-9);
  EXPECT_NEAR(r.rss, 0.04 + 0.01 + 0.16 + 0.09, 1e-9);

  const auto empty = causal::least_squares_rss({}, {});
  EXPECT_TRUE(empty.coefficients.empty());
  EXPECT_EQ(empty.rss, 0.0);

  // Two equal columns of 1e5 scale: the ridge vanishes against 5e10 and elimination leaves a
  // zero pivot, so the solve gives up: zero coefficients and the plain sum of squared
  // responses (1 + 4), although an exact fit exists.
  const auto singular = causal::least_squares_rss({{1e5, 1e5}, {2e5, 2e5}}, {1.0, 2.0});
  EXPECT_EQ(singular.coefficients, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(singular.rss, 5.0);
}

TEST(HiveCausalStats, GrangerShortAndExact) {
  std::vector<double> x(12), y(12);
  for (int i = 0; i < 12; ++i) {
    x[i] = std::sin(i * 1.3);
    y[i] = std::cos(i * 0.7);
  }
  EXPECT_EQ(causal::granger_test(x, y), std::make_pair(1.0, 0.0));

  // y driven exactly by x's first lag: the unrestricted fit leaves no residual.
  std::vector<double> xs(60), ys(60, 0.0);
  for (int i = 0; i < 60; ++i) xs[i] = std::sin(i * 1.7) + 0.3 * std::cos(i * 0.4);
  for (int i = 1; i < 60; ++i) ys[i] = 0.5 * xs[i - 1];
  const auto [p, f] = causal::granger_test(xs, ys);
  EXPECT_EQ(p, 0.0);
  EXPECT_TRUE(std::isinf(f) && f > 0);
}

TEST(HiveCausalStats, TransferEntropyAndLagOnShortSeries) {
  const std::vector<double> six{0.1, -0.2, 0.3, 0.05, -0.1, 0.2};
  EXPECT_EQ(causal::binned_transfer_entropy(six, six), 0.0);
  // Seven values: two samples (positions 4 and 5). With x = y, the present symbol of y
  // already fixes the pair, so x adds nothing: TE = 0 whatever the symbols.
  const std::vector<double> seven{0.1, -0.2, 0.3, 0.05, -0.1, 0.2, 0.0};
  EXPECT_EQ(causal::binned_transfer_entropy(seven, seven), 0.0);
  // Two samples with y's present symbol equal (0 and 0) but different next symbols,
  // each predicted by a different x symbol: TE = ln 2 (hand count:
  // joint/pair_bc = 1, pair_ab/single_b = 1/2 for both samples).
  // y = [.., y4, y5, y6] with labels by[4] = by[5] = 0 and by[6] = 2;
  // choose y = [5, 6, 4, 3, 1, 2, 7]: sorted 1..7, q1 = 3, q2 = 5 -> labels [1, 2, 1, 0, 0, 0, 2].
  // samples: t = 4: (a = by5 = 0, b = 0, c = bx4); t = 5: (a = by6 = 2, b = 0, c = bx5).
  const std::vector<double> y{5, 6, 4, 3, 1, 2, 7};
  const std::vector<double> x{5, 6, 4, 3, 1, 7, 2};  // bx4 = 0, bx5 = 2
  EXPECT_NEAR(causal::binned_transfer_entropy(x, y), std::log(2.0), 1e-15);

  const std::vector<double> flat(10, 0.01);
  const std::vector<double> wave{1, -1, 2, -2, 3, -3, 4, -4, 5, -5};
  EXPECT_EQ(causal::best_lead_lag(flat, wave), 0);
  EXPECT_EQ(causal::best_lead_lag(wave, flat), 0);
  EXPECT_EQ(causal::best_lead_lag({1.0, 2.0}, {2.0, 1.0}), 0);
  // x's later values equal y's earlier ones, so y leads: lag +1 (n = 5 allows -1..1).
  EXPECT_EQ(causal::best_lead_lag({0, 1, 0, 3, 0}, {1, 0, 3, 0, 2}), 1);
  EXPECT_EQ(causal::best_lead_lag({1, 0, 3, 0, 2}, {0, 1, 0, 3, 0}), -1);
}

TEST(HiveCausalEngine, BuffersKeepTheLatestWindow) {
  vt::hive::CausalEngine e;
  for (int i = 1; i <= 600; ++i) e.update_price("m", double(i));
  const auto p = e.prices("m");
  const auto r = e.returns("m");
  ASSERT_EQ(p.size(), 500u);
  ASSERT_EQ(r.size(), 499u);
  EXPECT_EQ(p.front(), 101.0);
  EXPECT_EQ(p.back(), 600.0);
  EXPECT_EQ(r.front(), std::log(102.0 / 101.0));
  EXPECT_EQ(r.back(), std::log(600.0 / 599.0));
}

TEST(HiveMetamorphic, DisabledPlansLeaveTheStreamAlone) {
  vt::hive::MetamorphicExecutor x(0.15, 2.0, 5.0, false, 12345);
  x.create_plan("m", "buy", 100.0, 1.0, 3, true, std::nullopt);
  EXPECT_EQ(x.lcg_state(), 12345u);
  vt::hive::MetamorphicExecutor y(0.15, 2.0, 5.0, true, 12345);
  y.create_plan("m", "buy", 100.0, 1.0, 3, false, std::nullopt);
  EXPECT_NE(y.lcg_state(), 12345u);
}

TEST(HiveMetamorphic, HistoryIsBounded) {
  vt::hive::MetamorphicExecutor x(0.15, 2.0, 5.0, false, 1);
  for (int i = 0; i < 1001; ++i) x.create_plan("m", "buy", 64.0, 1.0, uint64_t(2 + (i == 0) * 6), false, std::nullopt);
  const auto h = x.entropy_history();
  ASSERT_EQ(h.size(), 1000u);
  EXPECT_EQ(h.front(), 1.0);  // the first plan's log2(8) = 3 was dropped
}

}  // namespace
