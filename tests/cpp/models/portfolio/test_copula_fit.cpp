// The fitting path (per-pair terms worked out once, margin values shared, the Student-t
// quantile narrowed by its closed form) against the formulas evaluated pair by pair, as
// written: every log-likelihood, fit and selection must come out to the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "models/portfolio/copula.h"

using namespace vt::copula;

namespace {

// Gaussian has to stay first: the selection test below seeds its best AIC from it, and a tie goes
// to the family listed earlier.
const CopulaFamily kFamilies[5] = {CopulaFamily::Gaussian, CopulaFamily::StudentT, CopulaFamily::Clayton,
                                   CopulaFamily::Gumbel, CopulaFamily::Frank};

// Keeps u and v strictly inside (0, 1), where the logarithms, negative powers and quantiles in the
// formulas are finite at the margins.
double clampu(double x) { return std::clamp(x, 1e-10, 0.9999999999); }

// The 100-step bisection of [-30, 30], every step asking T4.
double plain_t4_quantile(double p) {
  if (p <= 0.0) return -30.0;
  if (p >= 1.0) return 30.0;
  double lo = -30.0, hi = 30.0;
  // A width of 60 halved 100 times is about 5e-29. Away from zero the ends stop moving much
  // earlier, but near zero they still move, so the step count is part of the exact result.
  for (int i = 0; i < 100; ++i) {
    double mid = (lo + hi) / 2.0;
    // Equality moves hi, so where T4 is flat the search goes to the left edge of the stretch. For
    // p = 0.5 the first midpoint is 0, T4(0) equals p, and hi becomes 0, so the answer cannot be
    // positive.
    if (p > student_t4_cdf(mid)) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2.0;
}

// The density of one clamped pair, each formula as written.
double formula_density(CopulaFamily fam, double u, double v, double th) {
  switch (fam) {
    case CopulaFamily::Gaussian: {
      double x = inverse_normal_cdf(u), y = inverse_normal_cdf(v);
      double r2 = th * th;
      return std::exp(-(r2 * (x * x + y * y) - 2.0 * th * x * y) / (2.0 * (1.0 - r2))) / std::sqrt(1.0 - r2);
    }
    case CopulaFamily::StudentT: {
      double x = plain_t4_quantile(u), y = plain_t4_quantile(v);
      // r2 is 1 - theta^2 here, while in the Gaussian case it is theta^2 itself.
      double r2 = 1.0 - th * th;
      const double kappa = -1.8378770664093445 + 2.0 * 0.9808292530117244;
      double lc = kappa - 0.5 * std::log(r2) - 3.0 * std::log(1.0 + (x * x + y * y - 2.0 * th * x * y) / (4.0 * r2)) +
                  2.5 * std::log(1.0 + x * x / 4.0) + 2.5 * std::log(1.0 + y * y / 4.0);
      // The sum takes the logarithm of this again. That round trip can change the last bits, so
      // using lc directly would not be the same computation.
      return std::exp(lc);
    }
    case CopulaFamily::Clayton: {
      double A = std::pow(u, -th) + std::pow(v, -th) - 1.0;
      // With theta above 0 both powers are at least 1 and so is A. Only a negative theta can get
      // here: u = v = 0.25 with theta = -1 gives A = 0.25 + 0.25 - 1 = -0.5.
      if (A <= 0) return 1e-30;
      return (1.0 + th) * std::pow(u * v, -1.0 - th) * std::pow(A, -2.0 - 1.0 / th);
    }
    case CopulaFamily::Gumbel: {
      double x = -std::log(u), y = -std::log(v);
      double S = std::pow(x, th) + std::pow(y, th);
      // W is the exponent of the copula itself, C(u, v) = exp(-W), which is why exp(-W) leads the
      // density.
      double W = std::pow(S, 1.0 / th);
      return std::exp(-W) / (u * v) * std::pow(x * y, th - 1.0) * std::pow(S, 1.0 / th - 2.0) * (W + th - 1.0);
    }
    case CopulaFamily::Frank: {
      // The limit at theta = 0 is independence, with density 1; the formula below would divide 0
      // by 0 there.
      if (std::abs(th) < 1e-10) return 1.0;
      double D = std::exp(-th) - std::exp(-th * u) - std::exp(-th * v) + std::exp(-th * (u + v));
      if (std::abs(D) < 1e-30) return 1e-30;
      return th * (1.0 - std::exp(-th)) * std::exp(-th * (u + v)) / (D * D);
    }
  }
  return 1e-30;
}

double formula_log_likelihood(CopulaFamily fam, const std::vector<double>& u, const std::vector<double>& v,
                              double th) {
  double sum = 0.0;
  // Pairs are added in index order because floating-point sums depend on it. Surplus values in the
  // longer vector are ignored.
  for (size_t i = 0; i < std::min(u.size(), v.size()); ++i) {
    double c = formula_density(fam, clampu(u[i]), clampu(v[i]), th);
    // Clayton at theta = 20 with u = v = 1e-10 multiplies an overflowed infinity by an underflowed
    // 0 and gets NaN. Such a pair counts as 1e-30. NaN compares false with everything, so the next
    // line alone would let it through.
    if (!std::isfinite(c)) c = 1e-30;
    if (c < 1e-30) c = 1e-30;
    sum += std::log(c);
  }
  return std::isfinite(sum) ? sum : -1e18;
}

// The search range of each family. The first two probes are computed from these ends, so a range
// that differs from the library's would change the fitted bits.
std::pair<double, double> interval(CopulaFamily f) {
  switch (f) {
    case CopulaFamily::Gaussian:
    case CopulaFamily::StudentT: return {-0.999, 0.999};
    case CopulaFamily::Clayton: return {0.01, 20.0};
    case CopulaFamily::Gumbel: return {1.01, 20.0};
    case CopulaFamily::Frank: return {-20.0, 20.0};
  }
  return {0.0, 0.0};
}

// The golden-section search on the formulas' log-likelihood: (estimate, its log-likelihood).
std::pair<double, double> formula_fit(CopulaFamily fam, const std::vector<double>& u, const std::vector<double>& v) {
  const double phi = 0.6180339887498949;
  auto [lo, hi] = interval(fam);
  auto LL = [&](double th) { return formula_log_likelihood(fam, u, v, th); };
  // For Clayton, [0.01, 20] gives x1 of about 7.65 and x2 of about 12.36.
  double x1 = hi - phi * (hi - lo), x2 = lo + phi * (hi - lo);
  double f1 = LL(x1), f2 = LL(x2);
  // Each step keeps about 0.618 of the interval, so Frank's width of 40 falls below 1e-8 after
  // about 46 steps, well before the cap of 200.
  for (int step = 0; step < 200 && !(std::abs(hi - lo) < 1e-8); ++step) {
    if (f2 > f1) {
      // Since phi^2 = 1 - phi, the surviving probe already sits where the shorter interval needs
      // one, so each step evaluates only one new point. A tie takes the other branch and keeps the
      // left part.
      lo = x1; x1 = x2; f1 = f2;
      x2 = lo + phi * (hi - lo);
      f2 = LL(x2);
    } else {
      hi = x2; x2 = x1; f2 = f1;
      x1 = hi - phi * (hi - lo);
      f1 = LL(x1);
    }
  }
  double theta = (lo + hi) / 2.0;
  // The likelihood is evaluated afresh at the midpoint; neither f1 nor f2 belongs to that theta.
  return {theta, LL(theta)};
}

// Stricter than ==: 0.0 and -0.0 differ, while a NaN matches another with the same bits.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Data {
  const char* name;
  std::vector<double> u, v;
};

// Pseudo-observations (u and v share one grid of values), raw samples (no value shared),
// and pairs with repeated values and values at and beyond the clamp bounds.
std::vector<Data> datasets() {
  std::vector<Data> out;
  auto split = [](const std::vector<std::pair<double, double>>& s, std::vector<double>& u, std::vector<double>& v) {
    for (auto& [a, b] : s) {
      u.push_back(a);
      v.push_back(b);
    }
  };
  {
    Data d{"ranks of a Gaussian sample", {}, {}};
    std::vector<double> a, b;
    split(copula_sample(CopulaFamily::Gaussian, 0.6, 400, 3), a, b);
    d.u = rank_transform(a);
    d.v = rank_transform(b);
    out.push_back(std::move(d));
  }
  {
    Data d{"ranks of a Frank sample (negative dependence)", {}, {}};
    std::vector<double> a, b;
    split(copula_sample(CopulaFamily::Frank, -4.0, 301, 4), a, b);
    d.u = rank_transform(a);
    d.v = rank_transform(b);
    out.push_back(std::move(d));
  }
  {
    Data d{"a Clayton sample", {}, {}};
    split(copula_sample(CopulaFamily::Clayton, 2.0, 250, 5), d.u, d.v);
    out.push_back(std::move(d));
  }
  {
    Data d{"a Gumbel sample", {}, {}};
    split(copula_sample(CopulaFamily::Gumbel, 1.7, 250, 6), d.u, d.v);
    out.push_back(std::move(d));
  }
  {
    Data d{"repeats and the ends", {}, {}};
    std::mt19937_64 g(7);
    std::uniform_int_distribution<int> pick(0, 9);
    // The clamp merges 1e-12 with 1e-10 and 1 - 1e-13 with 0.9999999999, leaving eight distinct
    // values, while 0.5 and 0.5000000001 must stay apart. With 120 draws from 100 possible pairs,
    // some whole pairs are bound to repeat.
    const double vals[10] = {1e-12, 1e-10, 0.001, 0.25, 0.5, 0.5000000001, 0.75, 0.999, 0.9999999999, 1.0 - 1e-13};
    for (int i = 0; i < 120; ++i) {
      d.u.push_back(vals[pick(g)]);
      d.v.push_back(vals[pick(g)]);
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

TEST(CopulaFit, StudentT4QuantileIsThePlainBisection) {
  std::vector<double> ps = {0.5, std::nextafter(0.5, 0.0), std::nextafter(0.5, 1.0), 1e-10, 0.9999999999, 5e-324,
                            1e-300, 1.0 - 1e-16, 0.25, 0.75, 0.9419417382415922};
  for (int n : {5, 60, 61, 1000, 4001}) {
    for (int k = 0; k < n; ++k) ps.push_back(clampu((double(k) + double(k + 1)) / 2.0 / double(n + 1)));
  }
  for (int i = -300; i <= 300; ++i) {
    ps.push_back(0.5 + i * 1e-12);  // T4 reads these through its flat stretch around t = 0
    ps.push_back(0.5 + i * 1e-9);
  }
  for (double e = -320; e < 0; e += 0.37) {
    ps.push_back(std::pow(10.0, e));
    // For the smallest powers this rounds to exactly 1.0, which takes the early return of 30.
    ps.push_back(1.0 - std::pow(10.0, e));
  }
  // The range runs past 30 on both sides, so some of these p have their true quantile outside the
  // bisection's bracket.
  for (double t = -31.0; t <= 31.0; t += 0.0173) ps.push_back(student_t4_cdf(t));  // values T4 itself gives
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> U(0.0, 1.0);
  for (int i = 0; i < 20000; ++i) ps.push_back(U(g));
  // ASSERT stops at the first mismatch, which keeps one fault from printing thousands of lines.
  for (double p : ps) ASSERT_TRUE(same_bits(student_t4_quantile(p), plain_t4_quantile(p))) << "p = " << p;
}

TEST(CopulaFit, LogLikelihoodIsTheFormulasPairByPair) {
  for (const Data& d : datasets()) {
    for (CopulaFamily fam : kFamilies) {
      auto [lo, hi] = interval(fam);
      std::vector<double> thetas = {lo, hi, (lo + hi) / 2.0, lo + 0.1 * (hi - lo), hi - 0.3 * (hi - lo)};
      // 0.0 and 5e-11 fall under the 1e-10 cutoff, where the density is 1; -3e-10 and 1e-9 lie
      // just beyond it and use the full formula.
      if (fam == CopulaFamily::Frank) thetas.insert(thetas.end(), {0.0, 5e-11, -3e-10, 1e-9});
      // Below the search range: the exponent -2 - 1/theta becomes -1002.
      if (fam == CopulaFamily::Clayton) thetas.push_back(1e-3);
      for (double th : thetas) {
        double ours = copula_log_likelihood(fam, d.u, d.v, th), formula = formula_log_likelihood(fam, d.u, d.v, th);
        EXPECT_TRUE(same_bits(ours, formula)) << d.name << ", " << copula_family_name(fam) << ", theta " << th
                                              << ": " << ours << " against " << formula;
      }
    }
  }
}

TEST(CopulaFit, FitsAndSelectionAreTheFormulasGoldenSection) {
  for (const Data& d : datasets()) {
    double best_aic = 0.0;
    CopulaFamily best = CopulaFamily::Gaussian;
    for (CopulaFamily fam : kFamilies) {
      auto [theta, ll] = formula_fit(fam, d.u, d.v);
      CopulaFit f = fit_copula_family(fam, d.u, d.v);
      // Equal bits here need every f2 > f1 decision along the search to agree, since one different
      // turn leads to another interval.
      EXPECT_TRUE(same_bits(f.parameter, theta)) << d.name << ", " << copula_family_name(fam);
      EXPECT_TRUE(same_bits(f.log_likelihood, ll)) << d.name << ", " << copula_family_name(fam);
      // One fitted parameter per family, so AIC = 2 * 1 - 2 * ll; ll = 10 gives -18, and lower is
      // better.
      double aic = 2.0 - 2.0 * ll;
      if (fam == CopulaFamily::Gaussian || aic < best_aic) {
        best_aic = aic;
        best = fam;
      }
    }
    CopulaFit s = select_best_copula(d.u, d.v);
    EXPECT_EQ(s.family, best) << d.name;
    EXPECT_TRUE(same_bits(s.aic, best_aic)) << d.name;
  }
}
