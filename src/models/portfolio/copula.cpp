#include "models/portfolio/copula.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"
#include "util/rng.h"

namespace vt::copula {
namespace {

constexpr double kLo = 1e-10;
constexpr double kHi = 0.9999999999;
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

double clampu(double x) { return std::clamp(x, kLo, kHi); }

// 5-point Gauss-Legendre rule on [0, 1].
constexpr double kGlNodes[5] = {0.046910077, 0.2307653449, 0.5, 0.7692346551, 0.953089923};
constexpr double kGlWeights[5] = {0.11846344252809454, 0.23931433524968324, 0.28444444444444444,
                                  0.23931433524968324, 0.11846344252809454};

void check_size(uint64_t count, size_t elem_size, const char* what) {
  check_alloc(count, elem_size, what);
  static const uint64_t phys = uint64_t(sysconf(_SC_PHYS_PAGES)) * uint64_t(sysconf(_SC_PAGE_SIZE));
  if (phys != 0 && count > phys / 2 / elem_size) throw MemoryError(std::string("cannot allocate ") + what);
}

// Lower-tail Genz expansion for rho <= -0.925: P(X <= h, Y <= k).
double bvn_strong_negative(double h, double k, double r) {
  // Upper-tail form with H = -h, K = -k, then the reflection for negative r.
  double H = -h, K = -k;
  double hk = H * K;
  K = -K;
  hk = -hk;
  double as = (1.0 - r) * (1.0 + r);
  double a = std::sqrt(as);
  double bs = (H - K) * (H - K);
  double c = (4.0 - hk) / 8.0;
  double d = (12.0 - hk) / 16.0;
  double bvn = 0.0;
  double asr = -(bs / as + hk) / 2.0;
  if (asr > -100.0) bvn = a * std::exp(asr) * (1.0 - c * (bs - as) * (1.0 - d * bs / 5.0) / 3.0 + c * d * as * as / 5.0);
  if (hk > -160.0) {
    double b = std::sqrt(bs);
    bvn -= std::exp(-hk / 2.0) * std::sqrt(kTwoPi) * normal_cdf(-b / a) * b *
           (1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0);
  }
  for (int i = 0; i < 5; ++i) {
    double s = a * kGlNodes[i];
    double xs = s * s;
    double e = -(bs / xs + hk) / 2.0;
    if (e > -100.0) {
      double rs = std::sqrt(1.0 - xs);
      bvn += a * kGlWeights[i] * std::exp(e) *
             (std::exp(-hk * xs / (2.0 * (1.0 + rs) * (1.0 + rs))) / rs - (1.0 + c * xs * (1.0 + d * xs)));
    }
  }
  bvn = -bvn / kTwoPi;
  // r < 0: upper probability = -bvn + max(0, Phi(-H) - Phi(-K)) with K already negated.
  return -bvn + std::max(0.0, normal_cdf(-H) - normal_cdf(-K));
}

double debye1(double r) {
  const int panels = 200;
  double hstep = r / panels;
  auto f = [](double t) { return t == 0.0 ? 1.0 : t / (std::exp(t) - 1.0); };
  double sum = 0.0;
  auto add = [&](double term) {
    if (std::isfinite(term)) sum += term;
  };
  add(f(0.0));
  add(f(r));
  for (int i = 1; i < panels; ++i) add((i % 2 == 1 ? 4.0 : 2.0) * f(i * hstep));
  return (hstep / 3.0) * sum / r;
}

double kendall_tau_of(CopulaFamily fam, double theta) {
  double tau = 0.0;
  switch (fam) {
    case CopulaFamily::Gaussian:
    case CopulaFamily::StudentT: tau = 0.6366197723675814 * std::asin(theta); break;
    case CopulaFamily::Clayton: tau = theta / (theta + 2.0); break;
    case CopulaFamily::Gumbel: tau = 1.0 - 1.0 / theta; break;
    case CopulaFamily::Frank: {
      if (std::abs(theta) < 1e-10) { tau = 0.0; break; }
      double r = std::abs(theta);
      double t = 1.0 - 4.0 * (1.0 - debye1(r)) / r;
      tau = theta > 0 ? t : -t;
      break;
    }
  }
  return std::isfinite(tau) ? tau : 0.0;
}

// Margin transform used by the elliptical densities (identity for the others).
double margin_transform(CopulaFamily fam, double u) {
  if (fam == CopulaFamily::Gaussian) return inverse_normal_cdf(u);
  if (fam == CopulaFamily::StudentT) return student_t4_quantile(u);
  return u;
}

std::pair<double, double> family_interval(CopulaFamily f) {
  switch (f) {
    case CopulaFamily::Gaussian:
    case CopulaFamily::StudentT: return {-0.999, 0.999};
    case CopulaFamily::Clayton: return {0.01, 20.0};
    case CopulaFamily::Gumbel: return {1.01, 20.0};
    case CopulaFamily::Frank: return {-20.0, 20.0};
  }
  return {0.0, 0.0};
}

// Normal pair by Box-Muller, redrawing when the first uniform is at most 1e-30.
std::pair<double, double> normal_pair(rng::Xoshiro256pp& g) {
  for (;;) {
    double u1 = g.next_f64(), u2 = g.next_f64();
    if (u1 <= 1e-30) continue;
    double r = std::sqrt(-2.0 * std::log(u1));
    return {r * std::cos(kTwoPi * u2), r * std::sin(kTwoPi * u2)};
  }
}

}  // namespace

const char* copula_family_name(CopulaFamily f) {
  switch (f) {
    case CopulaFamily::Gaussian: return "Gaussian";
    case CopulaFamily::StudentT: return "StudentT";
    case CopulaFamily::Clayton: return "Clayton";
    case CopulaFamily::Gumbel: return "Gumbel";
    case CopulaFamily::Frank: return "Frank";
  }
  return "?";
}

double normal_cdf(double x) {
  if (!std::isfinite(x)) return x > 0 ? 1.0 : 0.0;
  double z = std::abs(x) / 1.4142135623730951;
  double t = 1.0 / (1.0 + 0.3275911 * z);
  double P = t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  double e = 1.0 - P * std::exp(-z * z);
  double r = x >= 0 ? (1.0 + e) / 2.0 : (1.0 - e) / 2.0;
  return std::isfinite(r) ? r : 0.0;
}

double inverse_normal_cdf(double p) {
  if (p <= 0.0) return -8.0;
  if (p >= 1.0) return 8.0;
  static const double a[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                              1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                              6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                              -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                              3.754408661907416e+00};
  double x;
  if (p < 0.02425) {
    double q = std::sqrt(-2.0 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  } else if (p <= 0.97575) {
    double q = p - 0.5;
    double r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  } else {
    double q = std::sqrt(-2.0 * std::log(1.0 - p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  }
  if (!std::isfinite(x)) return 0.0;
  return std::clamp(x, -8.0, 8.0);
}

double bivariate_normal_cdf(double h, double k, double rho) {
  double r;
  if (std::abs(rho) < 1e-12) {
    r = normal_cdf(h) * normal_cdf(k);
  } else if (std::abs(rho) > 0.999999999999) {
    r = rho > 0 ? normal_cdf(std::min(h, k)) : std::max(normal_cdf(h) + normal_cdf(k) - 1.0, 0.0);
  } else if (std::abs(rho) < 0.925) {
    double A = std::asin(rho);
    double hs = (h * h + k * k) / 2.0;
    double sum = 0.0;
    for (int i = 0; i < 5; ++i) {
      double sn = std::sin(kGlNodes[i] * A);
      sum += kGlWeights[i] * std::exp((h * k * sn - hs) / (1.0 - sn * sn));
    }
    r = normal_cdf(h) * normal_cdf(k) + A / kTwoPi * sum;
  } else if (rho >= 0.925) {
    r = normal_cdf(h) - bvn_strong_negative(h, -k, -rho);
  } else {
    r = bvn_strong_negative(h, k, rho);
  }
  if (!std::isfinite(r)) return 0.0;
  return std::clamp(r, 0.0, 1.0);
}

double incomplete_beta_fraction(double a, double b, double x) {
  const double tiny = 1e-30;
  double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 - qab * x / qap;
  if (std::abs(d) < tiny) d = tiny;
  d = 1.0 / d;
  double f = d;
  for (int m = 1; m <= 200; ++m) {
    double m2 = 2.0 * m;
    double al = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + al * d;
    if (std::abs(d) < tiny) d = tiny;
    d = 1.0 / d;
    c = 1.0 + al / c;
    if (std::abs(c) < tiny) c = tiny;
    f *= d * c;
    al = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + al * d;
    if (std::abs(d) < tiny) d = tiny;
    d = 1.0 / d;
    c = 1.0 + al / c;
    if (std::abs(c) < tiny) c = tiny;
    double delta = d * c;
    f *= delta;
    if (std::abs(delta - 1.0) < 3e-12) break;
  }
  return f;
}

double student_t4_cdf(double t) {
  double x = 4.0 / (t * t + 4.0);
  double I;
  if (x <= 0.0) {
    I = 0.0;
  } else if (x >= 1.0) {
    I = 1.0;
  } else {
    double B = std::exp(2.0 * std::log(x) + 0.5 * std::log(1.0 - x) - 0.28768207245177857);
    if (x < 0.6666666666666666) I = B * incomplete_beta_fraction(2.0, 0.5, x) / 2.0;
    else I = 1.0 - 2.0 * B * incomplete_beta_fraction(0.5, 2.0, 1.0 - x);
  }
  return t >= 0 ? 1.0 - I / 2.0 : I / 2.0;
}

namespace {

// T4 in closed form: 1/2 + (3/8) s (1 - s^2 / 12) with s = t / sqrt(1 + t^2 / 4), good to
// about 1e-16. student_t4_cdf is further from it: its continued fraction stops at a
// relative step of 3e-12 (about 1e-12 off at most), and near t = 0 it reads t through
// x = 4 / (t^2 + 4), whose 1 - x keeps few digits: about 8e-17 / |t| off, and exactly 1/2
// for |t| below about 2.1e-8 (off by up to 7.9e-9). t4_clear(t) is at least 60 times that.
double t4_cdf_closed(double t) {
  const double s = t / std::sqrt(1.0 + t * t / 4.0);
  return 0.5 + 0.375 * s * (1.0 - s * s / 12.0);
}
double t4_clear(double t) { return 1e-9 + 1e-14 / std::fabs(t); }

}  // namespace

// A 100-step bisection of [-30, 30] for p > T4(mid). The steps are those of the plain
// bisection, with two shortcuts that leave every step's outcome as it was: where the
// closed form is more than t4_clear away from p, its side of p is T4's side (T4 itself is
// evaluated only close to the quantile); and a step that leaves the interval as it was
// is a fixed point (each step depends on the interval alone), so the search ends there.
double student_t4_quantile(double p) {
  if (p <= 0.0) return -30.0;
  if (p >= 1.0) return 30.0;
  double lo = -30.0, hi = 30.0;
  for (int i = 0; i < 100; ++i) {
    double mid = (lo + hi) / 2.0;
    const double f = t4_cdf_closed(mid), clear = t4_clear(mid);
    bool below;  // p > T4(mid)
    if (p - f > clear) below = true;
    else if (f - p > clear) below = false;
    else below = p > student_t4_cdf(mid);
    if (below ? mid == lo : mid == hi) break;
    if (below) lo = mid;
    else hi = mid;
  }
  return (lo + hi) / 2.0;
}

// Dunnett-Sobel closed form for even degrees of freedom (here 4).
double bivariate_t4_cdf(double h, double k, double r) {
  const double nu = 4.0;
  if (std::isnan(h) || std::isnan(k) || std::isnan(r)) return std::numeric_limits<double>::quiet_NaN();
  if (1.0 - r <= 1e-12) return student_t4_cdf(std::min(h, k));
  if (r + 1.0 <= 1e-12) return h > -k ? student_t4_cdf(h) - student_t4_cdf(-k) : 0.0;
  double ors = 1.0 - r * r;
  double hrk = h - r * k, krh = k - r * h;
  double xnhk = 0.0, xnkh = 0.0;
  if (std::abs(hrk) + ors > 0) {
    xnhk = hrk * hrk / (hrk * hrk + ors * (nu + k * k));
    xnkh = krh * krh / (krh * krh + ors * (nu + h * h));
  }
  double hs = hrk < 0 ? -1.0 : 1.0;
  double ks = krh < 0 ? -1.0 : 1.0;
  double bvt = std::atan2(std::sqrt(ors), -r) / kTwoPi;
  double gmph = h / std::sqrt(16.0 * (nu + h * h));
  double gmpk = k / std::sqrt(16.0 * (nu + k * k));
  double btnckh = 2.0 * std::atan2(std::sqrt(xnkh), std::sqrt(1.0 - xnkh)) / kPi;
  double btpdkh = 2.0 * std::sqrt(xnkh * (1.0 - xnkh)) / kPi;
  double btnchk = 2.0 * std::atan2(std::sqrt(xnhk), std::sqrt(1.0 - xnhk)) / kPi;
  double btpdhk = 2.0 * std::sqrt(xnhk * (1.0 - xnhk)) / kPi;
  for (int j = 1; j <= 2; ++j) {
    bvt += gmph * (1.0 + ks * btnckh);
    bvt += gmpk * (1.0 + hs * btnchk);
    btnckh += btpdkh;
    btpdkh = 2.0 * j * btpdkh * (1.0 - xnkh) / (2.0 * j + 1.0);
    btnchk += btpdhk;
    btpdhk = 2.0 * j * btpdhk * (1.0 - xnhk) / (2.0 * j + 1.0);
    gmph = gmph * (2.0 * j - 1.0) / (2.0 * j * (1.0 + h * h / nu));
    gmpk = gmpk * (2.0 * j - 1.0) / (2.0 * j * (1.0 + k * k / nu));
  }
  return bvt;
}

void check_copula_inputs(const std::vector<double>& u, const std::vector<double>& v) {
  if (u.size() != v.size()) throw ValueError("u and v must have the same length");
  if (u.size() < 5) throw ValueError("need at least 5 observations");
  for (size_t i = 0; i < u.size(); ++i) {
    if (!std::isfinite(u[i]) || !std::isfinite(v[i]))
      throw ValueError("non-finite value at index " + std::to_string(i));
    if (u[i] <= 0 || u[i] >= 1 || v[i] <= 0 || v[i] >= 1)
      throw ValueError("values must be in (0, 1) at index " + std::to_string(i) + " (got u=" + num::display(u[i]) +
                       ", v=" + num::display(v[i]) + ")");
  }
}

namespace {

// The clamped pairs of a fit, with the distinct values among all 2n of them (pseudo-
// observations from ranks share theirs: u and v are both permutations of one grid). The
// functions of a single margin value (the margin transforms, u^-th, e^(-th u), ...) are
// then worked out once per distinct value and looked up per pair: the same values as
// pair by pair, at up to half the cost. Shared by the five fits of a selection.
struct Pairs {
  size_t n = 0;
  std::vector<double> u, v;
  std::vector<double> vals;    // the distinct values, ascending (NaN last, each its own)
  std::vector<size_t> iu, iv;  // u[i] == vals[iu[i]], v[i] == vals[iv[i]]
};

Pairs make_pairs(const std::vector<double>& u, const std::vector<double>& v) {
  Pairs p;
  const size_t n = std::min(u.size(), v.size());
  p.n = n;
  p.u.resize(n);
  p.v.resize(n);
  std::vector<size_t> at(2 * n);
  // The sort of a long series takes a while: Ctrl-C is seen within it too.
  interrupt::Poll poll;
  for (size_t i = 0; i < n; ++i) {
    p.u[i] = clampu(u[i]);
    p.v[i] = clampu(v[i]);
  }
  auto value = [&](size_t k) { return k < n ? p.u[k] : p.v[k - n]; };
  std::iota(at.begin(), at.end(), size_t(0));
  std::sort(at.begin(), at.end(), [&](size_t a, size_t b) {
    poll(4);
    const double x = value(a), y = value(b);
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  p.iu.resize(n);
  p.iv.resize(n);
  for (size_t k = 0; k < at.size(); ++k) {
    const double x = value(at[k]);
    if (p.vals.empty() || !(x == p.vals.back())) p.vals.push_back(x);
    const size_t slot = p.vals.size() - 1;
    if (at[k] < n) p.iu[at[k]] = slot;
    else p.iv[at[k] - n] = slot;
  }
  return p;
}

// What the log-likelihood of a family needs that does not depend on the parameter,
// computed once for all the evaluations of a fit: per family the parts of its density
// that the parameter leaves alone. Each is the very subexpression the density evaluates
// (the same operations in the same order), so the densities below are the formulas'
// values to the bit.
struct Prepared {
  CopulaFamily family = CopulaFamily::Gaussian;
  const Pairs* pairs = nullptr;
  std::vector<double> x, y;    // Gaussian, StudentT: the margins
  std::vector<double> xxyy;    // Gaussian, StudentT: x^2 + y^2
  std::vector<double> lx, ly;  // StudentT: 2.5 ln(1 + x^2 / 4), 2.5 ln(1 + y^2 / 4)
  std::vector<double> logs;    // Gumbel: -ln of each distinct value
  std::vector<double> prod;    // Clayton, Gumbel: u v
  std::vector<double> xy;      // Gumbel: (-ln u)(-ln v)
  std::vector<double> sum;     // Frank: u + v
  mutable std::vector<double> per_value;  // per distinct value, the evaluation's function of it
};

Prepared prepare(CopulaFamily family, const Pairs& pr) {
  const size_t n = pr.n;
  Prepared p;
  p.family = family;
  p.pairs = &pr;
  interrupt::Poll poll;
  switch (family) {
    case CopulaFamily::Gaussian:
    case CopulaFamily::StudentT: {
      std::vector<double> m(pr.vals.size());
      for (size_t k = 0; k < m.size(); ++k) {
        poll(family == CopulaFamily::StudentT ? 256 : 1);
        m[k] = margin_transform(family, pr.vals[k]);
      }
      p.x.resize(n);
      p.y.resize(n);
      p.xxyy.resize(n);
      for (size_t i = 0; i < n; ++i) {
        p.x[i] = m[pr.iu[i]];
        p.y[i] = m[pr.iv[i]];
        p.xxyy[i] = p.x[i] * p.x[i] + p.y[i] * p.y[i];
      }
      if (family == CopulaFamily::StudentT) {
        p.lx.resize(n);
        p.ly.resize(n);
        for (size_t i = 0; i < n; ++i) {
          p.lx[i] = 2.5 * std::log(1.0 + p.x[i] * p.x[i] / 4.0);
          p.ly[i] = 2.5 * std::log(1.0 + p.y[i] * p.y[i] / 4.0);
        }
      }
      break;
    }
    case CopulaFamily::Clayton:
      p.prod.resize(n);
      for (size_t i = 0; i < n; ++i) p.prod[i] = pr.u[i] * pr.v[i];
      break;
    case CopulaFamily::Gumbel:
      p.logs.resize(pr.vals.size());
      for (size_t k = 0; k < pr.vals.size(); ++k) p.logs[k] = -std::log(pr.vals[k]);
      p.prod.resize(n);
      p.xy.resize(n);
      for (size_t i = 0; i < n; ++i) {
        p.prod[i] = pr.u[i] * pr.v[i];
        p.xy[i] = p.logs[pr.iu[i]] * p.logs[pr.iv[i]];
      }
      break;
    case CopulaFamily::Frank:
      p.sum.resize(n);
      for (size_t i = 0; i < n; ++i) p.sum[i] = pr.u[i] + pr.v[i];
      break;
  }
  return p;
}

// The sum of ln c over the pairs, in order, each density raised to 1e-30 when smaller
// and taken as 1e-30 when not finite; -1e18 when the sum is not finite. `density(i)`
// is the density of pair i at the parameter.
template <class Density>
double sum_log_density(size_t n, const Density& density) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    double c = density(i);
    if (!std::isfinite(c)) c = 1e-30;
    if (c < 1e-30) c = 1e-30;
    sum += std::log(c);
  }
  return std::isfinite(sum) ? sum : -1e18;
}

// The log-likelihood at th. The densities, with x, y the margins:
//   Gaussian  exp(-(r^2 (x^2 + y^2) - 2 r x y) / (2 (1 - r^2))) / sqrt(1 - r^2)
//   StudentT  exp(kappa - ln(1 - r^2) / 2 - 3 ln(1 + (x^2 + y^2 - 2 r x y) / (4 (1 - r^2)))
//                 + 2.5 ln(1 + x^2 / 4) + 2.5 ln(1 + y^2 / 4))
//   Clayton   (1 + th) (u v)^(-1 - th) A^(-2 - 1/th), A = u^-th + v^-th - 1 (1e-30 when A <= 0)
//   Gumbel    exp(-W) / (u v) (x y)^(th - 1) S^(1/th - 2) (W + th - 1), x = -ln u, y = -ln v,
//             S = x^th + y^th, W = S^(1/th)
//   Frank     th (1 - e^-th) e^(-th (u + v)) / D^2, D = e^-th - e^(-th u) - e^(-th v) + e^(-th (u + v))
//             (1 when |th| < 1e-10, 1e-30 when |D| < 1e-30)
// The terms of th alone are worked out once, those of one margin value once per distinct
// value; the rest is each formula as written.
double prepared_log_likelihood(const Prepared& p, double th) {
  const Pairs& pr = *p.pairs;
  const size_t n = pr.n;
  const size_t* iu = pr.iu.data();
  const size_t* iv = pr.iv.data();
  std::vector<double>& t = p.per_value;
  auto per_value = [&](auto&& f) {
    t.resize(pr.vals.size());
    for (size_t k = 0; k < t.size(); ++k) t[k] = f(k);
  };
  switch (p.family) {
    case CopulaFamily::Gaussian: {
      const double r2 = th * th, two_th = 2.0 * th, den = 2.0 * (1.0 - r2), root = std::sqrt(1.0 - r2);
      return sum_log_density(n, [&](size_t i) {
        return std::exp(-(r2 * p.xxyy[i] - two_th * p.x[i] * p.y[i]) / den) / root;
      });
    }
    case CopulaFamily::StudentT: {
      const double r2 = 1.0 - th * th, two_th = 2.0 * th, den = 4.0 * r2;
      const double kappa = -1.8378770664093445 + 2.0 * 0.9808292530117244;
      const double lead = kappa - 0.5 * std::log(r2);
      return sum_log_density(n, [&](size_t i) {
        return std::exp(lead - 3.0 * std::log(1.0 + (p.xxyy[i] - two_th * p.x[i] * p.y[i]) / den) + p.lx[i] +
                        p.ly[i]);
      });
    }
    case CopulaFamily::Clayton: {
      const double a = 1.0 + th, b = -1.0 - th, c = -2.0 - 1.0 / th;
      per_value([&](size_t k) { return std::pow(pr.vals[k], -th); });
      return sum_log_density(n, [&](size_t i) {
        double A = t[iu[i]] + t[iv[i]] - 1.0;
        if (A <= 0) return 1e-30;
        return a * std::pow(p.prod[i], b) * std::pow(A, c);
      });
    }
    case CopulaFamily::Gumbel: {
      const double inv = 1.0 / th, b = th - 1.0, c = 1.0 / th - 2.0;
      per_value([&](size_t k) { return std::pow(p.logs[k], th); });
      return sum_log_density(n, [&](size_t i) {
        double S = t[iu[i]] + t[iv[i]];
        double W = std::pow(S, inv);
        return std::exp(-W) / p.prod[i] * std::pow(p.xy[i], b) * std::pow(S, c) * (W + th - 1.0);
      });
    }
    case CopulaFamily::Frank: {
      if (std::abs(th) < 1e-10) return sum_log_density(n, [](size_t) { return 1.0; });
      const double e = std::exp(-th), lead = th * (1.0 - e);
      per_value([&](size_t k) { return std::exp(-th * pr.vals[k]); });
      return sum_log_density(n, [&](size_t i) {
        const double euv = std::exp(-th * p.sum[i]);
        double D = e - t[iu[i]] - t[iv[i]] + euv;
        if (std::abs(D) < 1e-30) return 1e-30;
        return lead * euv / (D * D);
      });
    }
  }
  return -1e18;
}

CopulaFit fit_prepared(const Prepared& prep) {
  const CopulaFamily family = prep.family;
  const double phi = 0.6180339887498949;
  auto [lo, hi] = family_interval(family);
  auto LL = [&](double th) { return prepared_log_likelihood(prep, th); };
  double x1 = hi - phi * (hi - lo), x2 = lo + phi * (hi - lo);
  double f1 = LL(x1), f2 = LL(x2);
  interrupt::Poll poll;
  for (int step = 0; step < 200 && !(std::abs(hi - lo) < 1e-8); ++step) {
    poll(prep.pairs->n * 16);
    if (f2 > f1) {
      lo = x1; x1 = x2; f1 = f2;
      x2 = lo + phi * (hi - lo);
      f2 = LL(x2);
    } else {
      hi = x2; x2 = x1; f2 = f1;
      x1 = hi - phi * (hi - lo);
      f1 = LL(x1);
    }
  }
  CopulaFit fit;
  fit.family = family;
  double theta = (lo + hi) / 2.0;
  double ll = LL(theta);
  double tau = kendall_tau_of(family, theta);
  double aic = 2.0 - 2.0 * ll;
  auto fin = [](double x) { return std::isfinite(x) ? x : 0.0; };
  fit.parameter = fin(theta);
  fit.log_likelihood = fin(ll);
  fit.aic = fin(aic);
  fit.kendall_tau = fin(tau);
  return fit;
}

}  // namespace

double copula_log_likelihood(CopulaFamily family, const std::vector<double>& u, const std::vector<double>& v,
                             double theta) {
  const Pairs pairs = make_pairs(u, v);
  return prepared_log_likelihood(prepare(family, pairs), theta);
}

CopulaFit fit_copula_family(CopulaFamily family, const std::vector<double>& u, const std::vector<double>& v) {
  const Pairs pairs = make_pairs(u, v);
  return fit_prepared(prepare(family, pairs));
}

CopulaFit select_best_copula(const std::vector<double>& u, const std::vector<double>& v) {
  static const CopulaFamily order[5] = {CopulaFamily::Gaussian, CopulaFamily::StudentT, CopulaFamily::Clayton,
                                        CopulaFamily::Gumbel, CopulaFamily::Frank};
  const Pairs pairs = make_pairs(u, v);
  CopulaFit best = fit_prepared(prepare(order[0], pairs));
  for (int i = 1; i < 5; ++i) {
    CopulaFit f = fit_prepared(prepare(order[i], pairs));
    if (f.aic < best.aic) best = f;
  }
  return best;
}

double copula_margin(CopulaFamily family, double u) { return margin_transform(family, clampu(u)); }

double copula_cdf_transformed(CopulaFamily family, double th, double u, double v, double xu, double xv) {
  u = clampu(u);
  v = clampu(v);
  double r = 0.0;
  switch (family) {
    case CopulaFamily::Gaussian:
      r = bivariate_normal_cdf(xu, xv, th);
      break;
    case CopulaFamily::StudentT:
      r = bivariate_t4_cdf(xu, xv, th);
      if (std::isfinite(r)) r = std::clamp(r, 0.0, 1.0);
      break;
    case CopulaFamily::Clayton: {
      if (th < 1e-10) { r = u * v; break; }
      double s = std::pow(u, -th) + std::pow(v, -th) - 1.0;
      r = s <= 0 ? 0.0 : std::clamp(std::pow(s, -1.0 / th), 0.0, 1.0);
      break;
    }
    case CopulaFamily::Gumbel:
      if (th <= 1.0000000001) { r = u * v; break; }
      r = std::min(std::exp(-std::pow(std::pow(-std::log(u), th) + std::pow(-std::log(v), th), 1.0 / th)), 1.0);
      break;
    case CopulaFamily::Frank:
      if (std::abs(th) < 1e-10) { r = u * v; break; }
      r = std::clamp(-(1.0 / th) * std::log(1.0 + (std::exp(-th * u) - 1.0) * (std::exp(-th * v) - 1.0) / (std::exp(-th) - 1.0)), 0.0,
                     1.0);
      break;
  }
  return std::isfinite(r) ? r : 0.0;
}

double copula_cdf_value(CopulaFamily family, double th, double u, double v) {
  return copula_cdf_transformed(family, th, u, v, copula_margin(family, u), copula_margin(family, v));
}

CopulaFit fit_copula(const std::vector<double>& u, const std::vector<double>& v, CopulaFamily family) {
  check_copula_inputs(u, v);
  return fit_copula_family(family, u, v);
}

CopulaFit best_copula(const std::vector<double>& u, const std::vector<double>& v) {
  check_copula_inputs(u, v);
  return select_best_copula(u, v);
}

std::vector<std::pair<double, double>> copula_sample(CopulaFamily family, double parameter, uint64_t n,
                                                     uint64_t seed) {
  std::vector<std::pair<double, double>> out;
  if (n == 0) return out;
  if (!std::isfinite(parameter)) throw ValueError("parameter must be finite");
  // each sample also becomes a Python tuple of two floats (about 112 bytes)
  check_size(n, sizeof(std::pair<double, double>) + 128, "copula samples");
  out.reserve(n);
  rng::Xoshiro256pp g(seed);
  interrupt::Poll poll;
  for (uint64_t i = 0; i < n; ++i) {
    poll(16);
    double a = 0, b = 0;
    switch (family) {
      case CopulaFamily::Gaussian: {
        double rho = std::clamp(parameter, -0.999, 0.999);
        auto [z1, zp] = normal_pair(g);
        double z2 = rho * z1 + std::sqrt(1.0 - rho * rho) * zp;
        a = normal_cdf(z1);
        b = normal_cdf(z2);
        break;
      }
      case CopulaFamily::StudentT: {
        double rho = std::clamp(parameter, -0.999, 0.999);
        auto [z1, zp] = normal_pair(g);
        double chi = 0.0;
        for (int j = 0; j < 4; ++j) {
          double gj = normal_pair(g).first;
          chi += gj * gj;
        }
        double w = std::sqrt(4.0 / chi);
        a = student_t4_cdf(z1 * w);
        b = student_t4_cdf((rho * z1 + std::sqrt(1.0 - rho * rho) * zp) * w);
        break;
      }
      case CopulaFamily::Clayton: {
        double th = parameter > 0.01 ? parameter : 0.01;
        double u = clampu(g.next_f64()), w = clampu(g.next_f64());
        a = u;
        b = std::pow(std::pow(u, -th) * (std::pow(w, -th / (1.0 + th)) - 1.0) + 1.0, -1.0 / th);
        break;
      }
      case CopulaFamily::Gumbel: {
        double th = parameter > 1.01 ? parameter : 1.01;
        double al = 1.0 / th;
        double e1 = clampu(g.next_f64()), e2 = clampu(g.next_f64());
        double ua = clampu(g.next_f64()), ub = clampu(g.next_f64());
        double E1 = -std::log(e1), E2 = -std::log(e2);
        double T = kPi * ua;
        double W = std::max(-std::log(ub), 1e-30);
        double S = std::sin(al * T) / std::pow(std::sin(T), 1.0 / al) *
                   std::pow(std::sin((1.0 - al) * T) / W, (1.0 - al) / al);
        if (S < 1e-30) S = 1e-30;
        a = std::exp(-std::pow(E1 / S, al));
        b = std::exp(-std::pow(E2 / S, al));
        break;
      }
      case CopulaFamily::Frank: {
        double th = parameter;
        double u = clampu(g.next_f64()), w = clampu(g.next_f64());
        if (std::abs(th) < 1e-10) { a = u; b = w; break; }
        a = u;
        b = -(1.0 / th) * std::log(1.0 + (std::exp(-th) - 1.0) / ((1.0 / w - 1.0) * std::exp(-th * u) + 1.0));
        break;
      }
    }
    out.emplace_back(clampu(a), clampu(b));
  }
  return out;
}

double copula_cdf(CopulaFamily family, double parameter, double u, double v) {
  return copula_cdf_value(family, parameter, u, v);
}

std::vector<double> rank_transform(const std::vector<double>& data) {
  size_t n = data.size();
  std::vector<double> out(n);
  if (n == 0) return out;
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  // NaN sorts after every number so that the order stays a strict weak ordering.
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    double x = data[a], y = data[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  size_t k = 0;
  while (k < n) {
    size_t e = k + 1;
    double first = data[idx[k]];
    while (e < n && std::abs(data[idx[e]] - first) < 1e-15) ++e;
    double rank = (double(k) + double(e)) / 2.0 / double(n + 1);
    for (size_t j = k; j < e; ++j) out[idx[j]] = clampu(rank);
    k = e;
  }
  return out;
}

std::string copula_fit_repr(const CopulaFit& f) {
  return std::string("CopulaFit(family=") + copula_family_name(f.family) + ", param=" + num::fixed(f.parameter, 4) +
         ", ll=" + num::fixed(f.log_likelihood, 4) + ", aic=" + num::fixed(f.aic, 4) +
         ", tau=" + num::fixed(f.kendall_tau, 4) + ")";
}

}  // namespace vt::copula
