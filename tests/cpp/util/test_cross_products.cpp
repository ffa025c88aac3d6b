// The matrix-product kernel: every entry is the plain in-order sum of products, to the
// bit, in each of its builds, whatever the shapes (partial tiles, passes over t, stripes).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "util/cross_products.h"

namespace {

struct Series {
  std::vector<std::vector<double>> data;
  std::vector<const double*> ptr;
  std::vector<double> shift;
};

// n series of len values; some entries are -0.0, NaN or infinite when `odd` is set.
Series make(size_t n, size_t len, uint32_t seed, bool odd) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal(0.5, 3.0);
  Series s;
  s.data.assign(n, std::vector<double>(len));
  for (auto& row : s.data)
    for (double& v : row) v = normal(rng);
  if (odd && n > 2 && len > 3) {
    s.data[1][2] = -0.0;
    s.data[n - 1][len - 1] = std::numeric_limits<double>::quiet_NaN();
    s.data[n / 2][len / 2] = std::numeric_limits<double>::infinity();
  }
  for (auto& row : s.data) s.ptr.push_back(row.data());
  for (size_t i = 0; i < n; ++i) s.shift.push_back(0.25 * double(i) - 1.0);
  return s;
}

// The loop the kernel stands for.
double plain(const double* a, double sa, const double* b, double sb, size_t len) {
  double s = 0.0;
  for (size_t t = 0; t < len; ++t) s += (a[t] - sa) * (b[t] - sb);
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

TEST_P(Tiers, ProductsAreThePlainSumsToTheBit) {
  for (auto& shape : kShapes) {
    const size_t na = shape[0], nb = shape[1], len = shape[2];
    Series a = make(na, len, uint32_t(na * 131 + len), true), b = make(nb, len, uint32_t(nb * 7 + len + 1), true);
    for (bool shifted : {false, true}) {
      std::vector<double> out(na * (nb + 3), -7.0);
      vt::cross::products(a.ptr.data(), shifted ? a.shift.data() : nullptr, na, b.ptr.data(),
                          shifted ? b.shift.data() : nullptr, nb, len, out.data(), nb + 3);
      for (size_t i = 0; i < na; ++i) {
        for (size_t j = 0; j < nb; ++j) {
          double want = plain(a.ptr[i], shifted ? a.shift[i] : 0.0, b.ptr[j], shifted ? b.shift[j] : 0.0, len);
          ASSERT_TRUE(same(out[i * (nb + 3) + j], want)) << na << "x" << nb << "x" << len << " at " << i << "," << j;
        }
        for (size_t j = nb; j < nb + 3; ++j) ASSERT_EQ(out[i * (nb + 3) + j], -7.0) << "wrote past its columns";
      }
    }
  }
}

TEST_P(Tiers, GramAndLowerAreExactlySymmetric) {
  for (size_t n : {1, 2, 5, 9, 24, 25, 41, 300}) {
    for (size_t len : {1, 3, 256, 600}) {
      Series a = make(n, len, uint32_t(n + 3 * len), n > 20), b = make(n, len, uint32_t(n + 5 * len), false);
      std::vector<double> g(n * n, -1.0), l(n * n, -1.0);
      vt::cross::gram(a.ptr.data(), a.shift.data(), n, len, g.data(), n);
      vt::cross::lower(a.ptr.data(), nullptr, b.ptr.data(), b.shift.data(), n, len, l.data(), n);
      for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) {
          double gw = plain(a.ptr[i], a.shift[i], a.ptr[j], a.shift[j], len);
          double lw = plain(a.ptr[i], 0.0, b.ptr[j], b.shift[j], len);
          ASSERT_TRUE(same(g[i * n + j], gw)) << n << "x" << len << " at " << i << "," << j;
          ASSERT_TRUE(same(g[j * n + i], gw));
          ASSERT_TRUE(same(l[i * n + j], lw)) << n << "x" << len << " at " << i << "," << j;
          ASSERT_TRUE(same(l[j * n + i], lw));
        }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(CrossProducts, Tiers, ::testing::Values(size_t(0), size_t(4), size_t(2)),
                         [](const auto& info) { return "lanes_" + std::to_string(info.param); });
