/*
 * Reads each market price as the chance of a binary option and backs out a volatility from its
 * normal quantile. One helper does this for the chain, the surface and the term structure, so its
 * limits hold for all three. The chain adds greeks, and the term structure is sorted by expiry.
 * The spread builders only list legs and use no prices. Parallel inputs are cut to the shortest
 * vector.
 */
#include "models/pricing/options_overlay.h"

#include <cmath>

#include "util/numtext.h"

namespace vt::options_overlay {
namespace {

double clamp(double v, double lo, double hi) {
  double r = v < lo ? lo : v;
  return r > hi ? hi : r;
}
double fin(double x) { return std::isfinite(x) ? x : 0.0; }

// Inverse standard normal by Abramowitz-Stegun 26.2.23, uncorrected.
double normal_quantile_as26223(double p) {
  // The formula covers the lower half only, so the upper half is mirrored through 1 - p and the
  // sign restored at the end.
  double q = p < 0.5 ? p : 1.0 - p;
  double t = std::sqrt(-2.0 * std::log(q));
  double num = 2.515517 + 0.802853 * t + 0.010328 * t * t;
  double den = 1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t;
  double z = t - num / den;
  return p < 0.5 ? -z : z;
}

// Carries the clamped price and days along with the results, so a caller can report the values
// that were really used.
struct Implied {
  double p, days, t, z, iv;
};

Implied implied(double price, double days) {
  Implied r;
  // Keeps the quantile's logarithm away from zero. A NaN price passes the clamp and ends at the
  // volatility cap below.
  r.p = clamp(price, 0.001, 0.999);
  // The floor keeps the square root of time above zero and also replaces a NaN expiry.
  r.days = days > 0.01 ? days : 0.01;
  r.t = r.days / 365.0;
  r.z = normal_quantile_as26223(r.p);
  // A price near 0.5 has a quantile near 0 and so almost no volatility. At 0.84 the quantile is
  // about 0.99, which gives roughly 2 for one year and twice that for a quarter of a year.
  double iv = std::fabs(-2.0 * r.z / std::sqrt(r.t));
  r.iv = (iv > 5.0 || std::isnan(iv)) ? 5.0 : iv;
  return r;
}

// Stable merge sort by expiry that tolerates an inconsistent order (NaN expiries).
void merge_sort(std::vector<TermStructurePoint>& v, std::vector<TermStructurePoint>& buf, size_t lo, size_t hi) {
  // Ranges of zero or one element are already sorted, which also covers an empty input.
  if (hi - lo < 2) return;
  size_t mid = lo + (hi - lo) / 2;
  merge_sort(v, buf, lo, mid);
  merge_sort(v, buf, mid, hi);
  // Takes from the right half only when its expiry is strictly smaller, so ties keep their order.
  // The bounds are tested before each read, so no comparison result can push an index out of
  // range.
  size_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) buf[k++] = v[j].expiry_days < v[i].expiry_days ? v[j++] : v[i++];
  while (i < mid) buf[k++] = v[i++];
  while (j < hi) buf[k++] = v[j++];
  for (size_t x = lo; x < hi; ++x) v[x] = buf[x];
}

}  // namespace

VolSurfacePoint make_surface_point(double strike, double expiry_days, double implied_vol) {
  return {strike, expiry_days, implied_vol};
}
TermStructurePoint make_term_point(double expiry_days, double implied_vol, double price) {
  return {expiry_days, implied_vol, price};
}

std::vector<SyntheticOption> build_options_chain(std::vector<std::string> ids, std::vector<double> prices,
                                                 std::vector<double> days) {
  size_t n = ids.size();
  if (prices.size() < n) n = prices.size();
  if (days.size() < n) n = days.size();
  std::vector<SyntheticOption> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Implied im = implied(prices[i], days[i]);
    double z = im.z, iv = im.iv, t = im.t, sqt = std::sqrt(t);
    // Standard normal density at z, shared by the four greeks below.
    double phi = 0.3989422804014327 * std::exp(z * -0.5 * z);
    // Near a price of 0.5 the volatility shrinks towards zero and this quotient grows quickly; the
    // clamp below stops it at 100.
    double delta = sqt * iv > 1e-10 ? phi / (sqt * iv) : 0.0;
    double gamma = iv > 1e-10 ? (-phi * z) / (iv * iv * t) : 0.0;
    double theta = (z * phi) / (t + t);
    double vega = sqt * (z * -phi);
    // Non-finite values become 0 before clamping, so an infinity ends as 0 and not at the limit.
    delta = clamp(fin(delta), 0.0, 100.0);
    gamma = clamp(fin(gamma), -100.0, 100.0);
    theta = clamp(fin(theta), -100.0, 100.0);
    vega = clamp(fin(vega), -100.0, 100.0);
    // The strike is fixed at 0.5, and the days and price stored are the clamped ones: a price of 0
    // is listed as 0.001.
    out.push_back({ids[i], 0.5, im.days, iv, delta, gamma, theta, vega, im.p});
  }
  return out;
}

std::vector<VolSurfacePoint> vol_surface(std::vector<double> strikes, std::vector<double> days,
                                         std::vector<double> prices) {
  size_t n = strikes.size();
  if (days.size() < n) n = days.size();
  if (prices.size() < n) n = prices.size();
  std::vector<VolSurfacePoint> out;
  out.reserve(n);
  // Stores the caller's own days, while the volatility comes from the floored value.
  for (size_t i = 0; i < n; ++i) out.push_back({strikes[i], days[i], implied(prices[i], days[i]).iv});
  return out;
}

std::vector<TermStructurePoint> term_structure(std::vector<double> days, std::vector<double> prices) {
  size_t n = days.size() < prices.size() ? days.size() : prices.size();
  std::vector<TermStructurePoint> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back({days[i], implied(prices[i], days[i]).iv, prices[i]});
  // One buffer of full size serves the whole recursion, since each call writes only its own range.
  std::vector<TermStructurePoint> buf(out.size());
  merge_sort(out, buf, 0, out.size());
  return out;
}

std::vector<LegTuple> synthetic_straddle(std::string market_id, double size) {
  return {{market_id, "buy_yes", size}, {market_id, "buy_no", size}};
}

std::vector<LegTuple> synthetic_butterfly(std::string lower, std::string center, std::string upper, double size) {
  // The centre is sold at twice the size, so buys and sells balance: size 10 gives 10, 20 and 10.
  return {{lower, "buy", size}, {center, "sell", 2.0 * size}, {upper, "buy", size}};
}

std::vector<LegTuple> calendar_spread_legs(std::string near_market, std::string far_market, double size) {
  return {{near_market, "sell", size}, {far_market, "buy", size}};
}

std::string option_repr(const SyntheticOption& o) {
  using vt::num::fixed;
  return "SyntheticOption(strike=" + fixed(o.strike, 2) + ", iv=" + fixed(o.implied_vol, 4) +
         ", delta=" + fixed(o.delta, 4) + ", price=" + fixed(o.price, 4) + ")";
}
std::string surface_point_repr(const VolSurfacePoint& p) {
  using vt::num::fixed;
  return "VolSurfacePoint(K=" + fixed(p.strike, 2) + ", T=" + fixed(p.expiry_days, 0) + "d, iv=" +
         fixed(p.implied_vol, 4) + ")";
}
std::string term_point_repr(const TermStructurePoint& p) {
  using vt::num::fixed;
  return "TermStructurePoint(T=" + fixed(p.expiry_days, 0) + "d, iv=" + fixed(p.implied_vol, 4) +
         ", price=" + fixed(p.price, 4) + ")";
}

}  // namespace vt::options_overlay
