#include "models/pricing/char_pricing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "util/error.h"
#include "util/fast_hypot.h"
#include "util/numtext.h"

namespace vt::char_pricing {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Complex numbers with principal square root and logarithm, and a quotient
// that is zero when the divisor's squared modulus is below 1e-30.
struct Cx {
  double re, im;
};
Cx operator+(Cx a, Cx b) { return {a.re + b.re, a.im + b.im}; }
Cx operator-(Cx a, Cx b) { return {a.re - b.re, a.im - b.im}; }
Cx operator*(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Cx scale(Cx a, double s) { return {a.re * s, a.im * s}; }
Cx operator/(Cx a, Cx b) {
  double n = b.re * b.re + b.im * b.im;
  if (n < 1e-30) return {0.0, 0.0};
  Cx num = a * Cx{b.re, -b.im};
  return {num.re / n, num.im / n};
}
double modulus(Cx z) { return fast_hypot(z.re, z.im); }
// The principal root from the modulus alone: with t = sqrt((|z| + |re|) / 2), it is
// (t, im / 2t) for re >= 0 and (|im| / 2t, t with the sign of im) otherwise, which is
// the root of modulus sqrt|z| and argument half of atan2(im, re).
Cx csqrt(Cx z) {
  double t = std::sqrt(0.5 * (modulus(z) + std::fabs(z.re)));
  if (t == 0.0) return {0.0, z.im};
  if (z.re >= 0.0) return {t, z.im / (2.0 * t)};
  return {std::fabs(z.im) / (2.0 * t), std::copysign(t, z.im)};
}
Cx clog(Cx z) { return {log_hypot(z.re, z.im), std::atan2(z.im, z.re)}; }
Cx cexp(Cx z) {
  double e = std::exp(z.re);
  return {e * std::cos(z.im), e * std::sin(z.im)};
}

// Each model's characteristic function of the log return X = ln(S_T / s) is written as
// phi(u) = e^E(u). The inversion integrand is then
//   Im(e^{-iuk} phi(u)) / u = e^{Re E} sin(Im E - u k) / u,
// one exponential per exponent and one sine per log-moneyness k. Each model gives, at
// every node, the exponent of its own parameters and the one with the volatility input
// bumped by 1 % (for vega), sharing what the bump leaves unchanged.

// Heston: E = C + v0 D, so the bumped v0 reuses C and D.
struct HestonExps {
  HestonParams p;
  double r, t, v0_bumped;
  void operator()(double u, Cx (&e)[2]) const {
    double s = p.sigma_v;
    Cx a{p.kappa, -p.rho * s * u};
    Cx d = csqrt(a * a + Cx{s * s * u * u, s * s * u});
    Cx amd = a - d;
    Cx g = amd / (a + d);
    Cx ex = cexp(scale(d, -t));
    Cx one{1.0, 0.0};
    Cx q = (one - g * ex) / (one - g);
    Cx dd = (amd / Cx{s * s, 0.0}) * ((one - ex) / (one - g * ex));
    Cx c = Cx{0.0, u * r * t} + scale(scale(amd, t) - scale(clog(q), 2.0), p.kappa * p.theta / (s * s));
    e[0] = c + scale(dd, p.v0);
    e[1] = c + scale(dd, v0_bumped);
  }
};

// Merton: the jump part psi does not depend on the diffusion volatility.
struct MertonExps {
  MertonParams p;
  double vol, vol_bumped, r, t;
  double m, m_bumped;  // the drifts r - vol^2 / 2 - lambda (e^(muJ + delta^2 / 2) - 1)

  MertonExps(const MertonParams& p_, double vol_, double r_, double t_)
      : p(p_), vol(vol_), vol_bumped(1.01 * vol_), r(r_), t(t_), m(drift(vol)), m_bumped(drift(vol_bumped)) {}
  double drift(double v) const {
    double lam = p.jump_intensity, mu = p.jump_mean, dl = p.jump_vol;
    return r - v * v / 2.0 - lam * (std::exp(mu + dl * dl / 2.0) - 1.0);
  }
  void operator()(double u, Cx (&e)[2]) const {
    double lam = p.jump_intensity, mu = p.jump_mean, dl = p.jump_vol;
    double pm = std::exp(-dl * dl * u * u / 2.0);
    double psi_re = pm * std::cos(u * mu), psi_im = pm * std::sin(u * mu);
    double jre = lam * t * (psi_re - 1.0), jim = lam * t * psi_im;
    e[0] = Cx{-vol * vol * u * u * t / 2.0 + jre, u * m * t + jim};
    e[1] = Cx{-vol_bumped * vol_bumped * u * u * t / 2.0 + jre, u * m_bumped * t + jim};
  }
};

// Variance Gamma: phi(u) = e^{i u m T} z^(-T/nu), z = 1 + sigma^2 nu u^2 / 2 - i theta nu u,
// with the drift m = r + ln(w) / nu, w = 1 - theta nu - sigma^2 nu / 2 (no correction when w <= 0).
struct VgExp {
  VGParams p;
  double r, t, m;

  VgExp(const VGParams& p_, double r_, double t_) : p(p_), r(r_), t(t_) {
    double s = p.sigma, th = p.theta, nu = p.nu;
    double w = 1.0 - th * nu - s * s * nu / 2.0;
    m = r + (w > 0.0 ? std::log(w) / nu : 0.0);
  }
  void operator()(double u, Cx (&e)[1]) const {
    double s = p.sigma, th = p.theta, nu = p.nu;
    Cx z{1.0 + s * s * nu * u * u / 2.0, -u * th * nu};
    double pw = -t / nu;
    e[0] = Cx{pw * log_hypot(z.re, z.im), u * m * t + pw * std::atan2(z.im, z.re)};
  }
};

// Gil-Pelaez inversion, integrated until it converges.
//
// The integrand Im(e^{-iuk} phi(u)) / u is integrated on (0, U], where U is
// doubled from 8 until the envelope |phi(U)| / U falls below kTailEnvelope
// (or U reaches kMaxUpper), by globally adaptive 15-point Gauss-Kronrod
// quadrature that bisects the panel with the largest error estimate until the
// summed estimate is below kAbsTol or kMaxPanels panels are in use. The first
// panels are at most kMaxInitialWidth wide, so that no panel starts out
// spanning many oscillations of the integrand. A fixed-step rule with a fixed
// upper limit would cut off the slowly decaying tails of short-dated or
// low-volatility distributions; Variance Gamma with a small T / nu decays only
// like a small power of u and needs the long range and the many panels.
//
// The integrals one price needs (the price, the two spot bumps of delta and the
// volatility bump of vega) are taken together over one set of panels: a node's
// characteristic function serves every integral, and a panel is split while any of
// them is not yet accurate there, so each integral meets the tolerance on its own.
constexpr double kTailEnvelope = 1e-14;
constexpr double kMaxUpper = 1048576.0;
constexpr double kAbsTol = 1e-12;
constexpr int kInitialPanels = 16;
constexpr int kMaxPanels = 1 << 16;
constexpr double kMaxInitialWidth = 64.0;

constexpr std::array<double, 8> kXgk = {
    0.991455371120812639206854697526329, 0.949107912342758524526189684047851, 0.864864423359769072789712788640926,
    0.741531185599394439863864773280788, 0.586087235467691130294144845693013, 0.405845151377397166906606412076961,
    0.207784955007898467600689403773245, 0.000000000000000000000000000000000};
constexpr std::array<double, 8> kWgk = {
    0.022935322010529224963732008058970, 0.063092092629978553290700663189204, 0.104790010322250183839876322541518,
    0.140653259715525918745189590510238, 0.169004726639267902826583426598550, 0.190350578064785409913256402421014,
    0.204432940075298892414161999234649, 0.209482141084727828012999174891714};
constexpr std::array<double, 4> kWg = {0.129484966168869693270611432679082, 0.279705391489276667901467771423780,
                                       0.381830050505118944950369775488975, 0.417959183673469387755102040816327};

template <size_t N>
using Vals = std::array<double, N>;

template <size_t N>
struct Panel {
  double a, b;
  Vals<N> val, err;
  double worst;  // the largest error estimate among the integrals still finite
};

// 15-point Kronrod value and |Kronrod - Gauss| of every integral on [a, b]; f(u, out)
// writes the N integrands at u.
template <size_t N, class F>
Panel<N> gk15(const F& f, double a, double b) {
  double c = 0.5 * (a + b), h = 0.5 * (b - a);
  Vals<N> fc, f1, f2, resk, resg;
  f(c, fc);
  for (size_t i = 0; i < N; ++i) {
    resk[i] = fc[i] * kWgk[7];
    resg[i] = fc[i] * kWg[3];
  }
  for (int j = 0; j < 7; ++j) {
    double dx = h * kXgk[j];
    f(c - dx, f1);
    f(c + dx, f2);
    for (size_t i = 0; i < N; ++i) {
      resk[i] += kWgk[j] * (f1[i] + f2[i]);
      if (j % 2 == 1) resg[i] += kWg[j / 2] * (f1[i] + f2[i]);
    }
  }
  Panel<N> p{a, b, {}, {}, 0.0};
  for (size_t i = 0; i < N; ++i) {
    p.val[i] = resk[i] * h;
    p.err[i] = std::fabs((resk[i] - resg[i]) * h);
  }
  return p;
}

// Globally adaptive quadrature of N integrals over the consecutive panels
// [cuts[i], cuts[i+1]]. An integral that meets a non-finite panel value takes that
// value as its result and no longer steers the refinement.
template <size_t N, class F>
Vals<N> integrate_panels(const F& f, const std::vector<double>& cuts) {
  // Panels are kept in a max-heap on their worst error estimate, so the worst one
  // is split next however many panels are in use.
  auto by_err = [](const Panel<N>& x, const Panel<N>& y) { return x.worst < y.worst; };
  Vals<N> out{};
  std::array<bool, N> done{};
  size_t n_done = 0;
  auto worst = [&](Panel<N>& p) {
    p.worst = 0.0;
    for (size_t i = 0; i < N; ++i)
      if (!done[i] && p.err[i] > p.worst) p.worst = p.err[i];
  };
  // True when the panel ends the last integral still running.
  auto settle = [&](const Panel<N>& p) {
    for (size_t i = 0; i < N; ++i)
      if (!done[i] && !std::isfinite(p.val[i])) {
        done[i] = true;
        out[i] = p.val[i];
        ++n_done;
      }
    return n_done == N;
  };
  std::vector<Panel<N>> panels;
  panels.reserve(cuts.size() + 64);
  auto total = [&] {
    double e = 0.0;
    for (Panel<N>& p : panels) {
      worst(p);
      e += p.worst;
    }
    return e;
  };
  double err = 0.0;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Panel<N> p = gk15<N>(f, cuts[i], cuts[i + 1]);
    size_t before = n_done;
    if (settle(p)) return out;
    panels.push_back(p);
    if (n_done != before) err = total();
    else {
      worst(panels.back());
      err += panels.back().worst;
    }
  }
  std::make_heap(panels.begin(), panels.end(), by_err);
  while (err > kAbsTol && panels.size() < size_t(kMaxPanels)) {
    Panel<N> w = panels.front();
    double mid = 0.5 * (w.a + w.b);
    if (!(mid > w.a && mid < w.b)) break;  // no further refinement possible
    Panel<N> left = gk15<N>(f, w.a, mid), right = gk15<N>(f, mid, w.b);
    size_t before = n_done;
    if (settle(left) || settle(right)) return out;
    worst(left);
    worst(right);
    std::pop_heap(panels.begin(), panels.end(), by_err);
    panels.back() = left;
    std::push_heap(panels.begin(), panels.end(), by_err);
    panels.push_back(right);
    std::push_heap(panels.begin(), panels.end(), by_err);
    if (n_done != before) {  // an integral dropped out: its errors no longer count
      err = total();
      std::make_heap(panels.begin(), panels.end(), by_err);
      continue;
    }
    err += left.worst + right.worst - w.worst;
    if (err <= kAbsTol) err = total();  // confirm against a fresh sum before stopping
  }
  std::sort(panels.begin(), panels.end(), [](const Panel<N>& x, const Panel<N>& y) { return x.a < y.a; });
  for (size_t i = 0; i < N; ++i) {
    if (done[i]) continue;
    double sum = 0.0;
    for (const Panel<N>& p : panels) sum += p.val[i];
    out[i] = sum;
  }
  return out;
}

// (0, upper] in equal panels at most kMaxInitialWidth wide (at least kInitialPanels).
std::vector<double> equal_cuts(double upper) {
  double start_panels = std::ceil(upper / kMaxInitialWidth);
  int n0 = start_panels > kInitialPanels ? int(start_panels) : kInitialPanels;
  std::vector<double> cuts(size_t(n0) + 1);
  double width = upper / n0;
  cuts[0] = 0.0;
  for (int i = 0; i < n0; ++i) cuts[size_t(i) + 1] = i + 1 == n0 ? upper : width * (i + 1);
  return cuts;
}

// 0, first, 2 first, 4 first, ... and finally end: panels that widen with the
// distance from the origin, for integrands that change on a scale growing with it.
std::vector<double> geometric_cuts(double first, double end) {
  std::vector<double> cuts{0.0};
  for (double c = first; c < end; c *= 2.0) cuts.push_back(c);
  cuts.push_back(end);
  return cuts;
}

// The discounted probability from an integral, clamped to [0, 1], NaN as 0.
double price_from(double sum, double t, double r) {
  double p = std::exp(-r * t) * (0.5 + sum / kPi);
  if (std::isnan(p)) return 0.0;
  if (p < 0.0) p = 0.0;
  if (p > 1.0) p = 1.0;
  return p;
}

// A Gil-Pelaez integral: exponent number `exp` of the model at log-moneyness k.
struct Term {
  size_t exp;
  double k;
};

// The integrals of `terms` for a model giving M exponents per node, over (0, U] with
// U the largest of the exponents' upper limits, each turned into a price.
template <size_t M, size_t N, class Exps>
Vals<N> inversions(const Exps& exps, const std::array<Term, N>& terms, double t, double r) {
  auto integrand = [&](double u, Vals<N>& out) {
    Cx e[M];
    exps(u, e);
    double mod[M];
    for (size_t j = 0; j < M; ++j) mod[j] = std::exp(e[j].re);
    for (size_t i = 0; i < N; ++i) {
      const Cx& ei = e[terms[i].exp];
      out[i] = mod[terms[i].exp] * std::sin(ei.im - u * terms[i].k) / u;
    }
  };
  double upper = 8.0;
  for (size_t j = 0; j < M; ++j) {
    double uj = 8.0;
    while (uj < kMaxUpper) {
      Cx e[M];
      exps(uj, e);
      double env = std::exp(e[j].re) / uj;
      if (env <= kTailEnvelope) break;
      if (!std::isfinite(env)) {
        uj = kMaxUpper;  // the integral will be non-finite as well
        break;
      }
      uj *= 2.0;
    }
    upper = std::max(upper, uj);
  }
  Vals<N> sums = integrate_panels<N>(integrand, equal_cuts(upper));
  Vals<N> prices;
  for (size_t i = 0; i < N; ++i) prices[i] = price_from(sums[i], t, r);
  return prices;
}

// Variance Gamma needs its own route. With a small T / nu its characteristic
// function decays only like |u|^(-2T/nu), so the real-axis integrand is a slowly
// decaying oscillation that no truncation at a finite U gets right. Writing
// e^{-iuk} phi(u) = e^{i w u} A(u) with w = m T - k and
// A(u) = (1 + sigma^2 nu u^2 / 2 - i theta nu u)^(-T/nu), the integral is taken
// on the real axis up to U0 (two periods of the oscillation), and beyond U0 on the
// vertical ray U0 + i sgn(w) s, s >= 0, where e^{i w u} decays like e^{-|w| s}.
// A is analytic for Re u > 0 (its branch points i b1, i b2 lie on the imaginary
// axis) and |A(u) / u| falls like |u|^(-1-2T/nu), so the integral over the
// quarter-circle at infinity vanishes and the two paths give the same value. On
// the ray A is computed from its factors, a (u - i b1)(u - i b2), each with its
// principal logarithm, which is continuous there and equals the principal
// logarithm of the product on the real axis.
//
// Several log-moneyness values whose w have one sign share the real-axis nodes up
// to the largest of their U0, and the ray nodes over the longest of their decay
// ranges; otherwise each takes the route on its own.
constexpr double kRayDecayLengths = 64.0;  // e^(-64): nothing left beyond

template <size_t N>
Vals<N> vg_inversions(const VGParams& p, double r, double t, const Vals<N>& ks) {
  VgExp cf(p, r, t);
  double sg = p.sigma, th = p.theta, nu = p.nu;
  double m = cf.m;
  double a = sg * sg * nu / 2.0;
  double tn = th * nu, disc = std::sqrt(tn * tn + 4.0 * a);
  // Roots i b of a u^2 - i theta nu u + 1 = 0: a b^2 - theta nu b - 1 = 0, b1 b2 = -1 / a.
  double b1, b2;
  if (tn >= 0.0) {
    b1 = (tn + disc) / (2.0 * a);
    b2 = -1.0 / (a * b1);
  } else {
    b2 = (tn - disc) / (2.0 * a);
    b1 = -1.0 / (a * b2);
  }
  double la = std::log(a), pw = -t / nu;
  Vals<N> om;
  bool finite = std::isfinite(b1) && std::isfinite(b2) && std::isfinite(la) && std::isfinite(pw);
  bool zero = false, positive = true, negative = true;
  for (size_t i = 0; i < N; ++i) {
    om[i] = m * t - ks[i];
    finite = finite && std::isfinite(om[i]);
    zero = zero || om[i] == 0.0;
    positive = positive && om[i] > 0.0;
    negative = negative && om[i] < 0.0;
  }
  Vals<N> prices;
  if constexpr (N > 1) {
    if (!finite || zero || !(positive || negative)) {  // each on its own route
      for (size_t i = 0; i < N; ++i) prices[i] = vg_inversions<1>(p, r, t, {ks[i]})[0];
      return prices;
    }
  }
  auto real_axis = [&](double u, Vals<N>& out) {
    Cx e[1];
    cf(u, e);
    double mod = std::exp(e[0].re);
    for (size_t i = 0; i < N; ++i) out[i] = mod * std::sin(e[0].im - u * ks[i]) / u;
  };
  Vals<N> sums;
  if (!finite) {
    std::array<Term, N> terms;
    for (size_t i = 0; i < N; ++i) terms[i] = {0, ks[i]};
    return inversions<1, N>(cf, terms, t, r);  // nothing to factor: the plain route
  } else if (zero) {
    // No oscillation: the imaginary part decays like u^(-2-2T/nu) on its own.
    sums = integrate_panels<N>(real_axis, geometric_cuts(1.0, 1125899906842624.0));
  } else {
    double min_len = INFINITY, max_len = 0.0;
    for (size_t i = 0; i < N; ++i) {
      double len = 1.0 / std::fabs(om[i]);
      min_len = std::min(min_len, len);
      max_len = std::max(max_len, len);
    }
    double u0 = std::max(1.0, 4.0 * kPi * max_len);
    double dir = om[0] > 0.0 ? 1.0 : -1.0;
    // On the ray x = u0 is fixed, so e^{i w x} of another log-moneyness differs from
    // the first one's by a constant rotation, and e^{-w y} by the factor e^{-(w - w0) y}.
    Vals<N> dom;
    std::array<Cx, N> turn;
    for (size_t i = 0; i < N; ++i) {
      dom[i] = om[i] - om[0];
      turn[i] = Cx{std::cos(dom[i] * u0), std::sin(dom[i] * u0)};
    }
    auto ray = [&](double s_, Vals<N>& out) {
      double x = u0, y = dir * s_;
      double y1 = y - b1, y2 = y - b2;
      // ln of (x + i y1)(x + i y2): both factors lie in the right half-plane, so the
      // arguments add up inside (-pi, pi) and the product's principal logarithm is the
      // sum of the factors' ones.
      Cx f = Cx{x, y1} * Cx{x, y2};
      double lre = la + log_hypot(f.re, f.im);
      double lim = std::atan2(f.im, f.re);
      Cx e0 = cexp(Cx{pw * lre - om[0] * y, pw * lim + om[0] * x});
      for (size_t i = 0; i < N; ++i) {
        Cx e = i == 0 ? e0 : scale(e0 * turn[i], std::exp(-dom[i] * y));
        Cx h = e / Cx{x, y};
        out[i] = dir * h.re;  // Im of i dir times the ray integral
      }
    };
    std::vector<double> ray_cuts{0.0};
    for (double c = 0.5 * min_len; c < kRayDecayLengths * max_len; c *= 2.0) ray_cuts.push_back(c);
    ray_cuts.push_back(kRayDecayLengths * max_len);
    Vals<N> on_axis = integrate_panels<N>(real_axis, geometric_cuts(1.0, u0));
    Vals<N> on_ray = integrate_panels<N>(ray, ray_cuts);
    for (size_t i = 0; i < N; ++i) sums[i] = on_axis[i] + on_ray[i];
  }
  for (size_t i = 0; i < N; ++i) prices[i] = price_from(sums[i], t, r);
  return prices;
}

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// Price at s0, delta by spot bumps of 0.1 %, vega by a 1 % bump of the volatility
// input, from the four prices (s0, 1.001 s0, 0.999 s0, bumped volatility at s0).
BinaryPrice with_greeks(const Vals<4>& p, double vol_input, double s0, PricingModel model) {
  double delta = finite_or_zero((p[1] - p[2]) / (2.0 * s0 * 0.001));
  double vega = finite_or_zero((p[3] - p[0]) / (vol_input * 0.01));
  return {p[0], delta, vega, model};
}

// The four integrals of a model with a base and a bumped exponent, on shared nodes.
template <class Exps>
BinaryPrice price_with_greeks(const Exps& exps, double vol_input, double strike, double t, double r, double s0,
                              PricingModel model) {
  double k = std::log(strike / s0);
  std::array<Term, 4> terms = {Term{0, k}, Term{0, std::log(strike / (1.001 * s0))},
                               Term{0, std::log(strike / (0.999 * s0))}, Term{1, k}};
  return with_greeks(inversions<2, 4>(exps, terms, t, r), vol_input, s0, model);
}

// Normal distribution function through the Abramowitz-Stegun 7.1.26 error function.
double norm_cdf_as7126(double d) {
  double y = std::fabs(d) / 1.4142135623730951;
  double t = 1.0 / (1.0 + 0.3275911 * y);
  double poly = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t;
  double s = 1.0 - poly * std::exp(-y * y);
  if (d < 0.0) s = -s;
  return (s + 1.0) * 0.5;
}

}  // namespace

HestonParams make_heston_params(double v0, double kappa, double theta, double sigma_v, double rho) {
  if (kappa <= 0.0 || v0 <= 0.0 || theta <= 0.0 || sigma_v <= 0.0)
    throw vt::ValueError("v0, kappa, theta, sigma_v must be positive");
  if (std::fabs(rho) > 1.0) throw vt::ValueError("rho must be in [-1, 1]");
  return {v0, kappa, theta, sigma_v, rho};
}

MertonParams make_merton_params(double jump_intensity, double jump_mean, double jump_vol) {
  if (jump_intensity < 0.0 || jump_vol < 0.0)
    throw vt::ValueError("jump_intensity and jump_vol must be non-negative");
  return {jump_intensity, jump_mean, jump_vol};
}

VGParams make_vg_params(double sigma, double theta, double nu) {
  if (sigma <= 0.0 || nu <= 0.0) throw vt::ValueError("sigma and nu must be positive");
  return {sigma, theta, nu};
}

const char* model_name(PricingModel m) {
  switch (m) {
    case PricingModel::Heston: return "Heston";
    case PricingModel::MertonJump: return "MertonJump";
    case PricingModel::VarianceGamma: return "VarianceGamma";
  }
  return "?";
}

std::string heston_repr(const HestonParams& p) {
  using vt::num::fixed;
  return "HestonParams(v0=" + fixed(p.v0, 4) + ", kappa=" + fixed(p.kappa, 2) + ", theta=" + fixed(p.theta, 4) +
         ", sigma_v=" + fixed(p.sigma_v, 2) + ", rho=" + fixed(p.rho, 2) + ")";
}
std::string merton_repr(const MertonParams& p) {
  using vt::num::fixed;
  return "MertonParams(lambda=" + fixed(p.jump_intensity, 2) + ", mean=" + fixed(p.jump_mean, 2) +
         ", vol=" + fixed(p.jump_vol, 2) + ")";
}
std::string vg_repr(const VGParams& p) {
  using vt::num::fixed;
  return "VGParams(sigma=" + fixed(p.sigma, 2) + ", theta=" + fixed(p.theta, 2) + ", nu=" + fixed(p.nu, 2) + ")";
}
std::string binary_price_repr(const BinaryPrice& b) {
  using vt::num::fixed;
  return "BinaryPrice(price=" + fixed(b.price, 6) + ", delta=" + fixed(b.delta, 6) + ", vega=" + fixed(b.vega, 6) +
         ", model=" + model_name(b.model) + ")";
}

BinaryPrice binary_price_heston(double strike, double t, HestonParams params, double r, double s0) {
  if (strike <= 0.0 || t <= 0.0 || s0 <= 0.0)
    throw vt::ValueError("strike, time_to_expiry, and s0 must be positive");
  return price_with_greeks(HestonExps{params, r, t, 1.01 * params.v0}, params.v0, strike, t, r, s0,
                           PricingModel::Heston);
}

BinaryPrice binary_price_merton(double strike, double t, double vol, MertonParams params, double r, double s0) {
  if (s0 <= 0.0 || strike <= 0.0 || t <= 0.0 || vol <= 0.0)
    throw vt::ValueError("strike, time_to_expiry, s0, and vol must be positive");
  return price_with_greeks(MertonExps(params, vol, r, t), vol, strike, t, r, s0,
                           PricingModel::MertonJump);
}

BinaryPrice binary_price_vg(double strike, double t, VGParams params, double r, double s0) {
  if (strike <= 0.0 || t <= 0.0 || s0 <= 0.0)
    throw vt::ValueError("strike, time_to_expiry, and s0 must be positive");
  Vals<3> spot = vg_inversions<3>(
      params, r, t, {std::log(strike / s0), std::log(strike / (1.001 * s0)), std::log(strike / (0.999 * s0))});
  VGParams bumped = params;
  bumped.sigma = 1.01 * params.sigma;
  double pv = vg_inversions<1>(bumped, r, t, {std::log(strike / s0)})[0];
  return with_greeks({spot[0], spot[1], spot[2], pv}, params.sigma, s0, PricingModel::VarianceGamma);
}

// The binary price e^(-rT) N(d2) is not monotone in sigma: with y = ln(s0/K) + rT < 0
// it rises up to sigma* = sqrt(-2y/T) and falls after it; otherwise it only falls.
// Each monotone branch inside the bracket [0.001, 5] is searched in turn, the lower
// one first, and only a branch whose end prices enclose the target is bisected. A
// price no sigma of the bracket reaches (or NaN) is left to the plain bisection over
// the whole bracket, which ends at one of its ends (0.0 when that is not finite).
double implied_vol_from_binary(double price, double strike, double t, double r, double s0) {
  if (price <= 0.0 || price >= 1.0 || strike <= 0.0 || t <= 0.0 || s0 <= 0.0)
    throw vt::ValueError("price must be in (0,1), strike/time/s0 must be positive");
  const double disc = std::exp(-r * t);
  const double x = std::log(s0 / strike);
  const double sqt = std::sqrt(t);
  auto model = [&](double sigma) {
    double d2 = ((r - sigma * 0.5 * sigma) * t + x) / (sqt * sigma);
    return norm_cdf_as7126(d2) * disc;
  };
  const double lo0 = 0.001, hi0 = 5.0, tol = 1e-10;
  // Bisection of [lo, hi] on which the price rises with sigma (`rising`) or falls.
  auto bisect = [&](double lo, double hi, bool rising) {
    for (int it = 0; it < 100; ++it) {
      double sigma = (lo + hi) * 0.5;
      double mp = model(sigma);
      if (std::fabs(mp - price) < tol) return sigma;
      if ((mp > price) == rising) hi = sigma;
      else lo = sigma;
    }
    double mid = (lo + hi) * 0.5;
    return std::isfinite(mid) ? mid : 0.0;
  };
  const double y = x + r * t;
  const double peak = y < 0.0 ? std::sqrt(-2.0 * y / t) : 0.0;

  struct Branch {
    double a, b;
    bool rising;
  };
  Branch branches[2];
  int nb = 0;
  if (peak > lo0) branches[nb++] = {lo0, peak < hi0 ? peak : hi0, true};
  if (peak < hi0) branches[nb++] = {peak > lo0 ? peak : lo0, hi0, false};

  for (int i = 0; i < nb; ++i) {
    const Branch& br = branches[i];
    double fa = model(br.a), fb = model(br.b);
    double fmin = fa < fb ? fa : fb, fmax = fa < fb ? fb : fa;
    if (price >= fmin - tol && price <= fmax + tol) return bisect(br.a, br.b, br.rising);
  }
  // Unreached: the whole bracket, the price taken to rise with sigma below 0.5 and to
  // fall from 0.5 on.
  return bisect(lo0, hi0, price < 0.5);
}

}  // namespace vt::char_pricing
