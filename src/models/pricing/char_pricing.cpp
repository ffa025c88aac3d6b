#include "models/pricing/char_pricing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "util/error.h"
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
double modulus(Cx z) { return std::hypot(z.re, z.im); }
Cx csqrt(Cx z) {
  double m = std::sqrt(modulus(z));
  double arg = 0.5 * std::atan2(z.im, z.re);
  return {m * std::cos(arg), m * std::sin(arg)};
}
Cx clog(Cx z) { return {std::log(modulus(z)), std::atan2(z.im, z.re)}; }
Cx cexp(Cx z) {
  double e = std::exp(z.re);
  return {e * std::cos(z.im), e * std::sin(z.im)};
}

// Characteristic functions of the log return X = ln(S_T / s).
struct HestonCf {
  HestonParams p;
  double r, t;
  Cx operator()(double u) const {
    double s = p.sigma_v;
    Cx a{p.kappa, -p.rho * s * u};
    Cx d = csqrt(a * a + Cx{s * s * u * u, s * s * u});
    Cx amd = a - d;
    Cx g = amd / (a + d);
    Cx e = cexp(scale(d, -t));
    Cx one{1.0, 0.0};
    Cx q = (one - g * e) / (one - g);
    Cx dd = (amd / Cx{s * s, 0.0}) * ((one - e) / (one - g * e));
    Cx c = Cx{0.0, u * r * t} + scale(scale(amd, t) - scale(clog(q), 2.0), p.kappa * p.theta / (s * s));
    return cexp(c + scale(dd, p.v0));
  }
};

struct MertonCf {
  MertonParams p;
  double vol, r, t;
  Cx operator()(double u) const {
    double lam = p.jump_intensity, mu = p.jump_mean, dl = p.jump_vol;
    double m = r - vol * vol / 2.0 - lam * (std::exp(mu + dl * dl / 2.0) - 1.0);
    double pm = std::exp(-dl * dl * u * u / 2.0);
    double psi_re = pm * std::cos(u * mu), psi_im = pm * std::sin(u * mu);
    double diff = std::exp(-vol * vol * u * u * t / 2.0);
    Cx a{diff * std::cos(u * m * t), diff * std::sin(u * m * t)};
    double jm = std::exp(lam * t * (psi_re - 1.0));
    double ja = lam * t * psi_im;
    Cx b{jm * std::cos(ja), jm * std::sin(ja)};
    return a * b;
  }
};

struct VgCf {
  VGParams p;
  double r, t;
  Cx operator()(double u) const {
    double s = p.sigma, th = p.theta, nu = p.nu;
    double w = 1.0 - th * nu - s * s * nu / 2.0;
    double omega = w > 0.0 ? std::log(w) / nu : 0.0;
    double m = r + omega;
    Cx z{1.0 + s * s * nu * u * u / 2.0, -u * th * nu};
    double pw = -t / nu;
    double mod = std::pow(modulus(z), pw);
    double arg = pw * std::atan2(z.im, z.re);
    Cx zp{mod * std::cos(arg), mod * std::sin(arg)};
    return Cx{std::cos(u * m * t), std::sin(u * m * t)} * zp;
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

struct Panel {
  double a, b, val, err;
};

template <class F>
Panel gk15(const F& f, double a, double b) {
  double c = 0.5 * (a + b), h = 0.5 * (b - a);
  double fc = f(c);
  double resk = fc * kWgk[7];
  double resg = fc * kWg[3];
  for (int j = 0; j < 7; ++j) {
    double dx = h * kXgk[j];
    double f1 = f(c - dx), f2 = f(c + dx);
    resk += kWgk[j] * (f1 + f2);
    if (j % 2 == 1) resg += kWg[j / 2] * (f1 + f2);
  }
  return {a, b, resk * h, std::fabs((resk - resg) * h)};
}

// Globally adaptive quadrature over the consecutive panels [cuts[i], cuts[i+1]].
template <class F>
double integrate_panels(const F& f, const std::vector<double>& cuts) {
  // Panels are kept in a max-heap on their error estimate, so the worst one is
  // split next however many panels are in use.
  auto by_err = [](const Panel& x, const Panel& y) { return x.err < y.err; };
  std::vector<Panel> panels;
  panels.reserve(cuts.size() + 64);
  double err = 0.0;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    Panel p = gk15(f, cuts[i], cuts[i + 1]);
    if (!std::isfinite(p.val)) return p.val;
    panels.push_back(p);
    err += p.err;
  }
  std::make_heap(panels.begin(), panels.end(), by_err);
  while (err > kAbsTol && panels.size() < size_t(kMaxPanels)) {
    Panel w = panels.front();
    double mid = 0.5 * (w.a + w.b);
    if (!(mid > w.a && mid < w.b)) break;  // no further refinement possible
    Panel left = gk15(f, w.a, mid), right = gk15(f, mid, w.b);
    if (!std::isfinite(left.val)) return left.val;
    if (!std::isfinite(right.val)) return right.val;
    std::pop_heap(panels.begin(), panels.end(), by_err);
    panels.back() = left;
    std::push_heap(panels.begin(), panels.end(), by_err);
    panels.push_back(right);
    std::push_heap(panels.begin(), panels.end(), by_err);
    err += left.err + right.err - w.err;
    if (err <= kAbsTol) {  // confirm against a fresh sum before stopping
      err = 0.0;
      for (const Panel& p : panels) err += p.err;
    }
  }
  std::sort(panels.begin(), panels.end(), [](const Panel& x, const Panel& y) { return x.a < y.a; });
  double sum = 0.0;
  for (const Panel& p : panels) sum += p.val;
  return sum;
}

// (0, upper] in equal panels at most kMaxInitialWidth wide (at least kInitialPanels).
template <class F>
double integrate(const F& f, double upper) {
  double start_panels = std::ceil(upper / kMaxInitialWidth);
  int n0 = start_panels > kInitialPanels ? int(start_panels) : kInitialPanels;
  std::vector<double> cuts(size_t(n0) + 1);
  double width = upper / n0;
  cuts[0] = 0.0;
  for (int i = 0; i < n0; ++i) cuts[size_t(i) + 1] = i + 1 == n0 ? upper : width * (i + 1);
  return integrate_panels(f, cuts);
}

// 0, first, 2 first, 4 first, ... and finally end: panels that widen with the
// distance from the origin, for integrands that change on a scale growing with it.
std::vector<double> geometric_cuts(double first, double end) {
  std::vector<double> cuts{0.0};
  for (double c = first; c < end; c *= 2.0) cuts.push_back(c);
  cuts.push_back(end);
  return cuts;
}

template <class Cf>
double inversion(const Cf& phi, double strike, double t, double r, double s) {
  double k = std::log(strike / s);
  auto integrand = [&](double u) {
    Cx v = phi(u);
    double c = std::cos(u * k), sn = std::sin(u * k);
    return (c * v.im - sn * v.re) / u;
  };
  double upper = 8.0;
  while (upper < kMaxUpper) {
    double env = modulus(phi(upper)) / upper;
    if (env <= kTailEnvelope) break;
    if (!std::isfinite(env)) {
      upper = kMaxUpper;  // the integral will be non-finite as well
      break;
    }
    upper *= 2.0;
  }
  double sum = integrate(integrand, upper);
  double p = std::exp(-r * t) * (0.5 + sum / kPi);
  if (std::isnan(p)) return 0.0;
  if (p < 0.0) p = 0.0;
  if (p > 1.0) p = 1.0;
  return p;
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
constexpr double kRayDecayLengths = 64.0;  // e^(-64): nothing left beyond

double vg_inversion(const VGParams& p, double r, double t, double strike, double s) {
  VgCf cf{p, r, t};
  double k = std::log(strike / s);
  auto real_axis = [&](double u) {
    Cx v = cf(u);
    double c = std::cos(u * k), sn = std::sin(u * k);
    return (c * v.im - sn * v.re) / u;
  };
  double sg = p.sigma, th = p.theta, nu = p.nu;
  double w = 1.0 - th * nu - sg * sg * nu / 2.0;
  double m = r + (w > 0.0 ? std::log(w) / nu : 0.0);
  double om = m * t - k;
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
  double sum;
  if (!std::isfinite(om) || !std::isfinite(b1) || !std::isfinite(b2) || !std::isfinite(la) ||
      !std::isfinite(pw)) {
    return inversion(cf, strike, t, r, s);  // nothing to factor: the plain route
  } else if (om == 0.0) {
    // No oscillation: the imaginary part decays like u^(-2-2T/nu) on its own.
    sum = integrate_panels(real_axis, geometric_cuts(1.0, 1125899906842624.0));
  } else {
    double len = 1.0 / std::fabs(om);
    double u0 = std::max(1.0, 4.0 * kPi * len);
    double dir = om > 0.0 ? 1.0 : -1.0;
    auto ray = [&](double s_) {
      double x = u0, y = dir * s_;
      double y1 = y - b1, y2 = y - b2;
      double lre = la + 0.5 * std::log(x * x + y1 * y1) + 0.5 * std::log(x * x + y2 * y2);
      double lim = std::atan2(y1, x) + std::atan2(y2, x);
      Cx h = cexp(Cx{pw * lre - om * y, pw * lim + om * x}) / Cx{x, y};
      return dir * h.re;  // Im of i dir times the ray integral
    };
    std::vector<double> ray_cuts{0.0};
    for (double c = 0.5 * len; c < kRayDecayLengths * len; c *= 2.0) ray_cuts.push_back(c);
    ray_cuts.push_back(kRayDecayLengths * len);
    sum = integrate_panels(real_axis, geometric_cuts(1.0, u0)) + integrate_panels(ray, ray_cuts);
  }
  double pr = std::exp(-r * t) * (0.5 + sum / kPi);
  if (std::isnan(pr)) return 0.0;
  if (pr < 0.0) pr = 0.0;
  if (pr > 1.0) pr = 1.0;
  return pr;
}

// Price by the route that suits the model.
template <class Cf>
double invert(const Cf& cf, double strike, double t, double r, double s) {
  return inversion(cf, strike, t, r, s);
}
double invert(const VgCf& cf, double strike, double t, double r, double s) {
  return vg_inversion(cf.p, cf.r, cf.t, strike, s);
}

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// Price at s0, delta by spot bumps of 0.1 %, vega by a 1 % bump of the volatility input.
template <class MakeCf>
BinaryPrice price_with_greeks(const MakeCf& make, double vol_input, double strike, double t, double r, double s0,
                              PricingModel model) {
  auto cf = make(vol_input);
  double price = invert(cf, strike, t, r, s0);
  double up = invert(cf, strike, t, r, 1.001 * s0);
  double down = invert(cf, strike, t, r, 0.999 * s0);
  double delta = finite_or_zero((up - down) / (2.0 * s0 * 0.001));
  double pv = invert(make(1.01 * vol_input), strike, t, r, s0);
  double vega = finite_or_zero((pv - price) / (vol_input * 0.01));
  return {price, delta, vega, model};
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
  auto make = [&](double v0) {
    HestonParams p = params;
    p.v0 = v0;
    return HestonCf{p, r, t};
  };
  return price_with_greeks(make, params.v0, strike, t, r, s0, PricingModel::Heston);
}

BinaryPrice binary_price_merton(double strike, double t, double vol, MertonParams params, double r, double s0) {
  if (s0 <= 0.0 || strike <= 0.0 || t <= 0.0 || vol <= 0.0)
    throw vt::ValueError("strike, time_to_expiry, s0, and vol must be positive");
  auto make = [&](double v) { return MertonCf{params, v, r, t}; };
  return price_with_greeks(make, vol, strike, t, r, s0, PricingModel::MertonJump);
}

BinaryPrice binary_price_vg(double strike, double t, VGParams params, double r, double s0) {
  if (strike <= 0.0 || t <= 0.0 || s0 <= 0.0)
    throw vt::ValueError("strike, time_to_expiry, and s0 must be positive");
  auto make = [&](double sigma) {
    VGParams p = params;
    p.sigma = sigma;
    return VgCf{p, r, t};
  };
  return price_with_greeks(make, params.sigma, strike, t, r, s0, PricingModel::VarianceGamma);
}

// The binary price e^(-rT) N(d2) is not monotone in sigma: with y = ln(s0/K) + rT < 0
// it rises up to sigma* = sqrt(-2y/T) and falls after it; otherwise it only falls.
// Each monotone branch inside the bracket [0.001, 5] is searched in turn, the lower
// one first, and only a branch whose end prices enclose the target is bisected.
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
    if (!(price >= fmin - tol && price <= fmax + tol)) continue;
    double lo = br.a, hi = br.b;
    for (int it = 0; it < 100; ++it) {
      double sigma = (lo + hi) * 0.5;
      double mp = model(sigma);
      if (std::fabs(mp - price) < tol) return sigma;
      bool above = mp > price;
      if (above == br.rising) hi = sigma;
      else lo = sigma;
    }
    double mid = (lo + hi) * 0.5;
    return std::isfinite(mid) ? mid : 0.0;
  }
  throw vt::ValueError("no volatility in [0.001, 5] reprices the binary price " + vt::num::display(price));
}

}  // namespace vt::char_pricing
