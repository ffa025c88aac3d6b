// The matrix-product kernel: every entry is the fused in-order sum of products, to the
// bit, in each of its builds, whatever the shapes (partial tiles, passes over t, panel
// groups, stripes) and layouts (series side by side or columns of rows); and the
// baseline's fused step built from plain operations is std::fma's, to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "util/cross_products.h"

namespace {

// n series of len values, held side by side (series i at data[i]) or as the columns of
// a row-major block (series i at block + i, one row per step). Some entries are -0.0,
// NaN or infinite when `odd` is set; `scale` spreads the magnitudes over 2^-scale ..
// 2^scale.
struct Series {
  std::vector<std::vector<double>> data;
  std::vector<double> block;
  std::vector<const double*> ptr;
  std::vector<double> shift;
  size_t step = 1;

  double at(size_t i, size_t t) const { return step == 1 ? data[i][t] : block[t * step + i]; }
  vt::cross::Series set(bool shifted) const { return {ptr.data(), shifted ? shift.data() : nullptr, ptr.size(), step}; }
};

Series make(size_t n, size_t len, uint32_t seed, bool odd, bool columns = false, int scale = 0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.5, 3.0);
  std::uniform_int_distribution<int> exponent(-scale, scale);
  Series s;
  s.data.assign(n, std::vector<double>(len));
  for (auto& row : s.data)
    for (double& v : row) v = std::ldexp(normal(rng), exponent(rng));
  if (odd && n > 2 && len > 3) {
    s.data[1][2] = -0.0;
    s.data[n - 1][len - 1] = std::numeric_limits<double>::quiet_NaN();
    s.data[n / 2][len / 2] = std::numeric_limits<double>::infinity();
  }
  for (size_t i = 0; i < n; ++i) s.shift.push_back(0.25 * double(i) - 1.0);
  if (columns) {
    s.step = n + 3;  // rows wider than the series they hold
    s.block.assign(len * s.step, -5.0);
    for (size_t i = 0; i < n; ++i)
      for (size_t t = 0; t < len; ++t) s.block[t * s.step + i] = s.data[i][t];
    for (size_t i = 0; i < n; ++i) s.ptr.push_back(s.block.data() + i);
  } else {
    for (auto& row : s.data) s.ptr.push_back(row.data());
  }
  return s;
}

// The loop the kernel stands for.
double fused(const Series& a, size_t i, double sa, const Series& b, size_t j, double sb, size_t len) {
  double s = 0.0;
  for (size_t t = 0; t < len; ++t) s = std::fma(a.at(i, t) - sa, b.at(j, t) - sb, s);
  return s;
}

// The same bits (any NaN matches any NaN: operand order may pick either payload).
bool same(double x, double y) {
  return (std::isnan(x) && std::isnan(y)) || std::bit_cast<uint64_t>(x) == std::bit_cast<uint64_t>(y);
}

struct Tiers : ::testing::TestWithParam<size_t> {
  void SetUp() override { vt::cross::cap_lanes(GetParam()); }
  void TearDown() override { vt::cross::cap_lanes(0); }
};

// (rows of a, rows of b, steps): tiles cut at every edge, several passes over t.
const size_t kShapes[][3] = {{1, 1, 1},   {1, 5, 0},   {3, 2, 7},   {4, 12, 256}, {5, 13, 257},
                             {8, 24, 255}, {9, 25, 513}, {17, 31, 100}, {70, 45, 300}, {300, 9, 40}};

}  // namespace

TEST_P(Tiers, ProductsAreTheFusedSumsToTheBit) {
  for (auto& shape : kShapes) {
    const size_t na = shape[0], nb = shape[1], len = shape[2];
    for (bool columns : {false, true}) {
      Series a = make(na, len, uint32_t(na * 131 + len), true, columns);
      Series b = make(nb, len, uint32_t(nb * 7 + len + 1), true, !columns);
      for (bool shifted : {false, true}) {
        std::vector<double> out(na * (nb + 3), -7.0);
        vt::cross::products(a.set(shifted), b.set(shifted), len, out.data(), nb + 3);
        for (size_t i = 0; i < na; ++i) {
          for (size_t j = 0; j < nb; ++j) {
            double want = fused(a, i, shifted ? a.shift[i] : 0.0, b, j, shifted ? b.shift[j] : 0.0, len);
            ASSERT_TRUE(same(out[i * (nb + 3) + j], want))
                << na << "x" << nb << "x" << len << " at " << i << "," << j << " columns " << columns;
          }
          for (size_t j = nb; j < nb + 3; ++j) ASSERT_EQ(out[i * (nb + 3) + j], -7.0) << "wrote past its columns";
        }
      }
    }
  }
}

TEST_P(Tiers, GramAndLowerAreExactlySymmetric) {
  // 300 and 1100 series: past one stripe of a-blocks and one group of packed panels.
  for (size_t n : {1, 2, 5, 9, 24, 25, 41, 300, 1100}) {
    for (size_t len : {1, 3, 256, 600}) {
      if (n == 1100 && len != 3 && len != 256) continue;
      const bool columns = n % 2 == 1;
      Series a = make(n, len, uint32_t(n + 3 * len), n > 20, columns), b = make(n, len, uint32_t(n + 5 * len), false);
      std::vector<double> g(n * n, -1.0), l(n * n, -1.0);
      vt::cross::gram(a.set(true), len, g.data(), n);
      vt::cross::lower(a.set(false), b.set(true), len, l.data(), n);
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) {
          double gw = fused(a, i, a.shift[i], a, j, a.shift[j], len);
          double lw = fused(a, i, 0.0, b, j, b.shift[j], len);
          ASSERT_TRUE(same(g[i * n + j], gw)) << n << "x" << len << " at " << i << "," << j;
          ASSERT_TRUE(same(g[j * n + i], gw));
          ASSERT_TRUE(same(l[i * n + j], lw)) << n << "x" << len << " at " << i << "," << j;
          ASSERT_TRUE(same(l[j * n + i], lw));
        }
    }
  }
}

// Magnitudes from 2^-700 to 2^700: products below and above the baseline's exact range
// (its tiles then take std::fma), and within it sums that cancel to tiny values.
TEST_P(Tiers, ExtremeMagnitudesGiveTheFusedSums) {
  for (int scale : {200, 470, 700}) {
    const size_t n = 13, len = 300;
    Series a = make(n, len, uint32_t(scale), false, false, scale);
    std::vector<double> g(n * n);
    vt::cross::gram(a.set(false), len, g.data(), n);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j <= i; ++j)
        ASSERT_TRUE(same(g[i * n + j], fused(a, i, 0.0, a, j, 0.0, len))) << scale << " at " << i << "," << j;
  }
}

TEST_P(Tiers, DotIsTheKernelsEntry) {
  Series a = make(3, 517, 9, false);
  std::vector<double> g(9);
  vt::cross::gram(a.set(true), 517, g.data(), 3);
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      EXPECT_TRUE(same(vt::cross::dot(a.ptr[i], a.shift[i], a.ptr[j], a.shift[j], 517), g[i * 3 + j]));
}

INSTANTIATE_TEST_SUITE_P(CrossProducts, Tiers, ::testing::Values(size_t(0), size_t(4), size_t(2)),
                         [](const auto& info) { return "lanes_" + std::to_string(info.param); });

// The baseline's fused step against std::fma over its whole range: random operands
// across the exponents, sums that cancel the product to the last bits (exact zeros
// included, with their signs), halfway cases of the rounding, values at the edges, and
// running sums that cancel step after step down to tiny values.
TEST(FmaExact, IsStdFmaToTheBitWithinItsRange) {
  std::mt19937_64 rng(20240613);
  std::uniform_int_distribution<int> exp_xy(-480, 479), exp_s(-999, 999);
  std::uniform_int_distribution<uint64_t> mantissa(0, (uint64_t(1) << 52) - 1);
  auto draw = [&](int e) {
    double v = std::ldexp(1.0 + std::ldexp(double(mantissa(rng)), -52), e);
    return rng() & 1 ? -v : v;
  };
  size_t checked = 0;
  auto check = [&](double x, double y, double s) {
    if (!vt::cross::fma_exact_range(x) || !vt::cross::fma_exact_range(y) || !vt::cross::fma_exact_sum_range(s)) return;
    const double want = std::fma(x, y, s), got = vt::cross::fma_exact(x, y, s);
    ++checked;
    ASSERT_TRUE(same(got, want)) << std::hexfloat << x << " * " << y << " + " << s << ": " << got << " want " << want;
  };
  for (int k = 0; k < 400000; ++k) {
    const double x = draw(exp_xy(rng)), y = draw(exp_xy(rng));
    const double p = x * y;
    const double e = std::fma(x, y, -p);  // the product's rounding error
    switch (k % 8) {
      case 0: check(x, y, draw(exp_s(rng))); break;
      case 1: check(x, y, -p); break;                                   // leaves the error
      case 2: check(x, y, -p + std::ldexp(e, -1)); break;               // near cancellation
      case 3: check(x, y, std::ldexp(p, int(rng() % 120) - 60)); break;  // close magnitudes
      case 4: check(x, y, -std::nextafter(p, 0.0)); break;              // one unit apart
      case 5: {
        // s whose last place lies half a unit of the product away: halfway cases
        const double s = std::ldexp(draw(0), std::ilogb(p) + 53);
        check(x, y, s);
        check(x, y, -s);
        break;
      }
      case 6: check(x, y, 0.0); check(x, y, -0.0); break;
      default: check(x, y, draw(int(rng() % 120) - 60 + std::ilogb(p))); break;
    }
  }
  // Small integers: many exact results and exact zeros of either sign.
  for (int x = -6; x <= 6; ++x)
    for (int y = -6; y <= 6; ++y)
      for (double s : {0.0, -0.0, 1.0, -1.0, 36.0, -36.0, 0.5, double(x * y), -double(x * y)})
        check(double(x), double(y), s);
  // The edges of the ranges.
  for (double x : {0x1p-480, 0x1p480, -0x1.fffffffffffffp479, 0x1.0000000000001p-480})
    for (double y : {0x1p-480, 0x1p480, 0x1.8p-1, -0x1.fffffffffffffp-1})
      for (double s : {0.0, 0x1p-1000, -0x1p-1000, 0x1p1000, -0x1.fffffffffffffp999}) check(x, y, s);
  EXPECT_GT(checked, size_t(400000));

  // Running sums as the kernels make them: each product chosen to cancel the sum so far,
  // leaving ever smaller remainders (below 2^-1000, where only the sum's history keeps
  // the step exact), compared with std::fma's sums at every step.
  size_t tiny = 0;
  for (int chain = 0; chain < 20000; ++chain) {
    double got = 0.0, want = 0.0;
    for (int step = 0; step < 40; ++step) {
      double x = draw(exp_xy(rng)), y = draw(exp_xy(rng));
      if (step > 0 && want != 0.0) {
        // x and y of about equal magnitudes whose product is about -want
        x = draw(std::clamp(std::ilogb(want) / 2 + int(rng() % 7) - 3, -480, 479));
        y = -(want / x);
        if (rng() % 3 == 0) y = std::nextafter(y, rng() & 1 ? 1e300 : -1e300);
      }
      if (!vt::cross::fma_exact_range(x) || !vt::cross::fma_exact_range(y)) break;
      got = vt::cross::fma_exact(x, y, got);
      want = std::fma(x, y, want);
      ASSERT_TRUE(same(got, want)) << "chain " << chain << " step " << step << std::hexfloat << ": " << got
                                   << " want " << want;
      tiny += want != 0.0 && std::fabs(want) < 0x1p-1000;
    }
  }
  EXPECT_GT(tiny, size_t(1000));
}
