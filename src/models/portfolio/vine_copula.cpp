/*
 * Fits a C-vine or D-vine, a set of two-variable copulas that together describe a joint
 * distribution, and simulates from it. fit_vine rank-transforms the data, fits one copula per pair
 * tree by tree, and hands conditional values from h_series to the next tree. sample_vine reverses
 * this with h_inverse and gives each draw to a sink, which vine_sample stores and vine_tail_risk
 * counts. Both directions depend on the variable numbers recorded in var1 and var2. Samples stay
 * on the uniform scale and are not mapped back to data units.
 */
#include "models/portfolio/vine_copula.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"
#include "util/rng.h"

namespace vt::vine_copula {
namespace {

using copula::copula_cdf_transformed;
using copula::copula_cdf_value;
using copula::copula_margin;

// The limits keep arguments off 0 and 1, where normal and Student-t quantiles are infinite.
constexpr double kLo = 1e-10;
constexpr double kHi = 0.9999999999;
double clampu(double x) { return std::clamp(x, kLo, kHi); }

void check_size(uint64_t count, size_t elem_size, const char* what) {
  check_alloc(count, elem_size, what);
  static const uint64_t phys = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  if (phys != 0 && count > phys / 2 / elem_size) throw MemoryError(std::string("cannot allocate ") + what);
}

std::vector<double> pseudo_observations(const std::vector<double>& x) { return copula::rank_transform(x); }

// h(b | a): the conditional distribution of the second value given the first,
// by a central difference of the pair's CDF in its first argument.
double h_raw(const PairCopula& pc, double a, double b) {
  // Near an edge the clamp shortens one side of the step, so the divisor must be the actual gap.
  // For a = 1e-10, am stays at 1e-10 and the gap is about 1e-5, not 2e-5.
  double ap = clampu(a + 1e-5), am = clampu(a - 1e-5);
  double h = (copula_cdf_value(pc.family, pc.parameter, ap, b) - copula_cdf_value(pc.family, pc.parameter, am, b)) /
             (ap - am);
  return std::isnan(h) ? h : clampu(h);
}

// Replaces NaN with the lower clamp limit, so the series given to the next tree's fit stays
// strictly inside 0 and 1.
double h_fit(const PairCopula& pc, double a, double b) {
  double h = h_raw(pc, a, b);
  return std::isnan(h) ? 1e-10 : h;
}

// Unlike h_fit, NaN becomes 0.0, which is below the clamp range; h_inverse clamps the conditioning
// value it receives.
double h_sample(const PairCopula& pc, double a, double b) {
  double h = h_raw(pc, a, b);
  return std::isnan(h) ? 0.0 : h;
}

// a is the conditioning series and sets the length, so b must be at least as long. Swapping the
// two gives the conditional in the other direction, which the D-vine fit also needs.
std::vector<double> h_series(const PairCopula& pc, const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = h_fit(pc, a[i], b[i]);
  return out;
}

// Solves h(v | a) = t for v by bisection.
double h_inverse(const PairCopula& pc, double a, double t) {
  double c = clampu(a);
  double cp = clampu(c + 1e-5), cm = clampu(c - 1e-5);
  // These margins do not depend on v, so they are computed once outside the 80-step search.
  double xp = copula_margin(pc.family, cp), xm = copula_margin(pc.family, cm);
  t = clampu(t);
  auto h_at = [&](double v, double xv) {
    double h = (copula_cdf_transformed(pc.family, pc.parameter, cp, v, xp, xv) -
                copula_cdf_transformed(pc.family, pc.parameter, cm, v, xm, xv)) /
               (cp - cm);
    // NaN counts as 0, below any clamped target, so the search moves upwards.
    return std::isnan(h) ? 0.0 : clampu(h);
  };
  if (pc.family == CopulaFamily::StudentT) {
    // The Student-t quantile is itself a bisection; search on the t scale instead.
    double lo = -30.0, hi = 30.0;
    for (int i = 0; i < 80; ++i) {
      double mid = (lo + hi) / 2.0;
      // mid is already the transformed value of v, so h_at gets it directly and no quantile has to
      // be computed.
      double v = clampu(copula::student_t4_cdf(mid));
      if (h_at(v, mid) < t) lo = mid;
      else hi = mid;
    }
    return clampu(copula::student_t4_cdf((lo + hi) / 2.0));
  }
  double lo = kLo, hi = kHi;
  // A conditional distribution rises with v, so each step keeps the half that contains t. Eighty
  // halvings shrink the interval below double precision.
  for (int i = 0; i < 80; ++i) {
    double mid = (lo + hi) / 2.0;
    if (h_at(mid, copula_margin(pc.family, mid)) < t) lo = mid;
    else hi = mid;
  }
  return clampu((lo + hi) / 2.0);
}

// Index of the pair copula joining variables k and m (either order), or -1.
std::vector<std::vector<int64_t>> pair_index(const VineCopulaResult& vine, size_t d) {
  std::vector<std::vector<int64_t>> idx(d, std::vector<int64_t>(d, -1));
  for (size_t p = 0; p < vine.pair_copulas.size(); ++p) {
    const auto& pc = vine.pair_copulas[p];
    if (pc.var1 >= d || pc.var2 >= d) continue;
    // Storing both orders makes the lookup symmetric. If a pair occurs twice the first entry wins,
    // and pairs naming a variable outside d are skipped.
    if (idx[pc.var1][pc.var2] < 0) idx[pc.var1][pc.var2] = int64_t(p);
    if (idx[pc.var2][pc.var1] < 0) idx[pc.var2][pc.var1] = int64_t(p);
  }
  return idx;
}

// Draws n vectors by the inverse Rosenblatt transform of the vine and hands each to `sink`.
void sample_vine(const VineCopulaResult& vine, uint64_t n, uint64_t seed,
                 const std::function<void(const std::vector<double>&)>& sink) {
  const size_t d = size_t(vine.n_variables);
  if (n == 0 || d == 0) return;
  auto idx = pair_index(vine, d);
  // A null result makes the callers leave the value unchanged, which treats the two variables as
  // conditionally independent.
  auto pair = [&](size_t k, size_t m) -> const PairCopula* {
    int64_t p = idx[k][m];
    return p < 0 ? nullptr : &vine.pair_copulas[size_t(p)];
  };
  rng::Xoshiro256pp g(seed);
  std::vector<double> w(d), x(d), cv(d);
  // D-vine working values: fw[m][k] = F(x_m | x_k..x_{m-1}), bw[k][j] = F(x_k | x_{k+1}..x_j).
  std::vector<std::vector<double>> fw(d, std::vector<double>(d)), bw(d, std::vector<double>(d));
  interrupt::Poll poll;
  for (uint64_t s = 0; s < n; ++s) {
    poll(d * d * 80);
    for (size_t i = 0; i < d; ++i) w[i] = clampu(g.next_f64());
    if (vine.vine_type == VineType::CVine) {
      // cv[k] = F(x_k | x_0..x_{k-1}), carried forward from x_k through the trees;
      // the trees are undone from the deepest one with these conditioning values.
      x[0] = w[0];
      cv[0] = x[0];
      for (size_t m = 1; m < d; ++m) {
        double v = w[m];
        // For m = 2 this inverts pair (1, 2) given cv[1], then pair (0, 2) given cv[0], and the
        // result is x[2].
        for (size_t k = m; k-- > 0;) {
          const PairCopula* pc = pair(k, m);
          if (pc) v = h_inverse(*pc, cv[k], v);
        }
        // Must be stored before the forward pass, which overwrites v.
        x[m] = v;
        for (size_t k = 0; k < m; ++k) {
          const PairCopula* pc = pair(k, m);
          if (pc) v = h_sample(*pc, cv[k], v);
        }
        cv[m] = v;
      }
    } else {
      x[0] = w[0];
      bw[0][0] = x[0];
      for (size_t m = 1; m < d; ++m) {
        double v = w[m];
        fw[m][0] = v;
        // Here the deepest tree is k = 0, joining the variables farthest apart, so k rises where
        // the C-vine loop falls. For m = 2, pair (0, 2) is inverted with bw[0][1], then pair (1,
        // 2) with bw[1][1], which is x[1].
        for (size_t k = 0; k < m; ++k) {
          const PairCopula* pc = pair(k, m);
          if (pc) v = h_inverse(*pc, bw[k][m - 1], v);
          fw[m][k + 1] = v;
        }
        x[m] = v;
        bw[m][m] = v;
        // Adds x[m] to the conditioning set of each earlier variable, ready for m + 1. It reads
        // fw[m], so the loop above must have finished.
        for (size_t k = m; k-- > 0;) {
          const PairCopula* pc = pair(k, m);
          bw[k][m] = pc ? h_sample(*pc, fw[m][k + 1], bw[k][m - 1]) : bw[k][m - 1];
        }
      }
    }
    // x is reused for the next draw, so the sink must copy whatever it keeps.
    sink(x);
  }
}

}  // namespace

const char* vine_type_name(VineType t) { return t == VineType::CVine ? "CVine" : "DVine"; }

// Expects one vector per variable. The result holds d * (d - 1) / 2 pairs listed tree by tree,
// such as 3 + 2 + 1 = 6 for four variables.
VineCopulaResult fit_vine(const std::vector<std::vector<double>>& data, VineType vine_type) {
  const size_t d = data.size();
  if (d < 3) throw ValueError("vine copula requires at least 3 variables");
  const size_t n = data[0].size();
  if (n < 10) throw ValueError("need at least 10 observations per variable");
  for (size_t i = 0; i < d; ++i) {
    if (data[i].size() != n)
      throw ValueError("variable " + std::to_string(i) + " has " + std::to_string(data[i].size()) +
                       " observations, expected " + std::to_string(n));
    for (size_t j = 0; j < n; ++j)
      if (!std::isfinite(data[i][j]))
        throw ValueError("non-finite value at variable " + std::to_string(i) + ", index " + std::to_string(j));
  }
  VineCopulaResult res;
  res.vine_type = vine_type;
  res.n_variables = d;
  std::vector<std::vector<double>> L(d);
  for (size_t i = 0; i < d; ++i) L[i] = pseudo_observations(data[i]);
  interrupt::Poll poll;
  auto fit_pair = [&](const std::vector<double>& a, const std::vector<double>& b, uint64_t v1, uint64_t v2,
                      std::vector<uint64_t> cond) {
    poll((a.size() + 1) * 1000);  // five families, each a search of up to 200 steps
    copula::CopulaFit f = copula::select_best_copula(a, b);
    res.log_likelihood += f.log_likelihood;
    res.pair_copulas.push_back(PairCopula{f.family, f.parameter, v1, v2, std::move(cond)});
    // Returned by value, because a later push_back may reallocate pair_copulas and invalidate a
    // reference.
    return res.pair_copulas.back();
  };
  if (vine_type == VineType::CVine) {
    for (size_t t = 0; t + 1 < d; ++t) {
      std::vector<uint64_t> cond(t);
      for (size_t c = 0; c < t; ++c) cond[c] = c;
      std::vector<std::vector<double>> next;
      for (size_t i = 1; i < L.size(); ++i) {
        // L[0] is variable t, the root of this tree, and L[i] is variable t + i, both conditioned
        // on variables 0 to t - 1. With four variables, t = 1 fits (1, 2) and (1, 3) given 0, so
        // the order of the data decides the roots.
        PairCopula pc = fit_pair(L[0], L[i], t, t + i, cond);
        if (t + 2 != d) next.push_back(h_series(pc, L[0], L[i]));
      }
      if (t + 2 != d) L = std::move(next);
    }
  } else {
    // P[i] and Q[i] are the two sides of pair i: in tree s, variables i and i + s + 1, both
    // conditioned on the variables between them.
    std::vector<std::vector<double>> P(d - 1), Q(d - 1);
    for (size_t i = 0; i + 1 < d; ++i) {
      P[i] = L[i];
      Q[i] = L[i + 1];
    }
    for (size_t s = 0; s + 1 < d; ++s) {
      size_t pairs = d - 1 - s;
      std::vector<std::vector<double>> F(pairs), G(pairs);
      for (size_t i = 0; i < pairs; ++i) {
        std::vector<uint64_t> cond;
        for (size_t c = i + 1; c <= i + s; ++c) cond.push_back(c);
        // With four variables, s = 1 fits (0, 2) given 1 and (1, 3) given 2.
        PairCopula pc = fit_pair(P[i], Q[i], i, i + s + 1, cond);
        if (s + 2 != d) {
          F[i] = h_series(pc, P[i], Q[i]);
          G[i] = h_series(pc, Q[i], P[i]);
        }
      }
      if (s + 2 == d) break;
      std::vector<std::vector<double>> P2(pairs - 1), Q2(pairs - 1);
      // G[i] is variable i and F[i + 1] is variable i + s + 2, both given i + 1 to i + s + 1. Only
      // this shift by one gives the two sides of a new pair the same conditioning set.
      for (size_t i = 0; i + 1 < pairs; ++i) {
        P2[i] = std::move(G[i]);
        Q2[i] = std::move(F[i + 1]);
      }
      P = std::move(P2);
      Q = std::move(Q2);
    }
  }
  return res;
}

std::vector<std::vector<double>> vine_sample(const VineCopulaResult& vine, uint64_t n, uint64_t seed) {
  const size_t d = size_t(vine.n_variables);
  std::vector<std::vector<double>> out(d);
  if (n == 0) return out;
  // each value also becomes a Python float in a list (about 32 bytes)
  check_size(n, d * (sizeof(double) + 40), "vine samples");
  for (auto& col : out) col.reserve(n);
  sample_vine(vine, n, seed, [&](const std::vector<double>& x) {
    for (size_t i = 0; i < d; ++i) out[i].push_back(x[i]);
  });
  return out;
}

double vine_tail_risk(const VineCopulaResult& vine, double threshold, uint64_t n_sim, uint64_t seed) {
  // The negated form also rejects NaN.
  if (!(threshold > 0.0 && threshold < 1.0)) throw ValueError("threshold must be in (0, 1)");
  if (n_sim == 0) return 0.0;
  uint64_t count = 0;
  sample_vine(vine, n_sim, seed, [&](const std::vector<double>& x) {
    bool all = true;
    for (double v : x) all = all && v > threshold;
    // Counts draws in which every variable exceeds the threshold together. Three independent
    // variables at 0.9 would give an estimate near 0.1 cubed, or 0.001.
    if (all) ++count;
  });
  double r = double(count) / double(n_sim);
  return std::isfinite(r) ? r : 0.0;
}

// The conditioning list prints as [] for pairs of the first tree.
std::string pair_copula_repr(const PairCopula& p) {
  std::string cond = "[";
  for (size_t i = 0; i < p.conditioning.size(); ++i) {
    if (i) cond += ", ";
    cond += std::to_string(p.conditioning[i]);
  }
  cond += "]";
  return std::string("PairCopula(family=") + copula::copula_family_name(p.family) + ", param=" +
         num::fixed(p.parameter, 4) + ", var1=" + std::to_string(p.var1) + ", var2=" + std::to_string(p.var2) +
         ", cond=" + cond + ")";
}

std::string vine_result_repr(const VineCopulaResult& v) {
  return std::string("VineCopulaResult(type=") + vine_type_name(v.vine_type) + ", n_vars=" +
         std::to_string(v.n_variables) + ", n_pairs=" + std::to_string(v.pair_copulas.size()) +
         ", ll=" + num::fixed(v.log_likelihood, 4) + ")";
}

}  // namespace vt::vine_copula
