/*
 * Computes trading statistics: binned information measures, spread and order book measures, tail
 * risk, covariance shrinkage, greeks, signal quality and multiple-testing corrections, plus four
 * streaming trackers. The free functions keep no state between calls; several throw ValueError on
 * mismatched lengths, and degenerate input mostly yields a fixed neutral value such as 0.0, 0.5 or
 * 1.0. One normal quantile routine serves tail risk, greeks and the deflated Sharpe ratio, and one
 * ranking routine serves the rank correlation. The tracker classes guard running state with a
 * mutex, so their answers depend on the order of updates until reset clears them.
 */
#include "models/execution/quant.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>

#include "util/cross_products.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"
#include "util/simd.h"
#include "util/window_stats.h"

namespace vt::quant {
namespace {

bool fin(double x) { return std::isfinite(x); }
bool pos_fin(double x) { return x > 0.0 && std::isfinite(x); }
// Turns NaN and both infinities into 0.0. Many functions below pass their result through it last,
// so a division or logarithm that went wrong midway reaches the caller as 0.0.
double clean(double x) { return std::isfinite(x) ? x : 0.0; }
// A NaN passes through unchanged, because both comparisons are false for it; callers that need a
// finite number must check separately.
double clamp(double x, double lo, double hi) {
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}
// Needs at least one element, since an empty vector gives 0/0, which is NaN. The callers check
// their sizes first.
double mean(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / double(v.size());
}

// Floating-point less-than with NaN placed after every number, so the order is
// a strict weak ordering and the numbers keep their plain ascending order.
bool less_nan_last(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// --- histogram tables -------------------------------------------------------

// Zeroed table of 32-bit counters sized by the caller's bin count.
struct Counts {
  // Owns the calloc block and frees it in the destructor. Copying is deleted because two owners
  // would free the same block twice.
  uint32_t* p = nullptr;
  explicit Counts(uint64_t cells) {
    vt::check_alloc(size_t(cells), sizeof(uint32_t), "histogram count table");
    // At least one cell is requested because calloc may return null for a size of zero, which the
    // next check would take for a failed allocation.
    p = static_cast<uint32_t*>(std::calloc(size_t(cells) ? size_t(cells) : 1, sizeof(uint32_t)));
    if (!p) throw vt::MemoryError("cannot allocate histogram count table");
  }
  ~Counts() { std::free(p); }
  Counts(const Counts&) = delete;
  Counts& operator=(const Counts&) = delete;
  uint32_t& operator[](uint64_t i) { return p[i]; }
};

// Cells of a table of `dims` axes of B bins each; refuses counts beyond 64 bits.
uint64_t table_cells(uint64_t b, int dims) {
  // Computes b to the power dims with a check on each multiplication, so 10 bins on 3 axes give
  // 1000 cells. A silent wrap would allocate a small table that the bin indices then overrun.
  uint64_t cells = 1;
  for (int i = 0; i < dims; ++i)
    if (__builtin_mul_overflow(cells, b, &cells)) throw vt::ValueError("n_bins is too large");
  return cells;
}

// Equal-width bins over the series' own range.
std::vector<uint64_t> bin_series(const double* v, size_t k, uint64_t b) {
  // NaN entries fail both comparisons and so do not affect the range. If no entry is a number, lo
  // stays above hi and the width test below catches it.
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < k; ++i) {
    if (v[i] < lo) lo = v[i];
    if (v[i] > hi) hi = v[i];
  }
  double w = hi - lo;
  // The negated test also catches a NaN or negative width. A constant series gets this tiny width
  // instead of a division by zero, and its values land in bin 0.
  if (!(w >= 1e-15)) w = 1e-15;
  std::vector<uint64_t> out(k);
  for (size_t i = 0; i < k; ++i) {
    // With lo = 0, hi = 10 and b = 5, the value 4 gives f = 2, while the maximum 10 gives f = 5,
    // one past the last bin.
    double f = std::floor((v[i] - lo) / w * double(b));
    uint64_t idx;
    // NaN goes to bin 0 through the negated comparison. The next test catches values of 2^64 and
    // above, because converting those to uint64_t is undefined behaviour.
    if (!(f > 0.0)) idx = 0;
    else if (f >= 18446744073709551616.0) idx = std::numeric_limits<uint64_t>::max();
    else idx = uint64_t(f);
    // Folds the series maximum, which computes as b, into the last bin b - 1 and keeps each index
    // inside the tables.
    out[i] = std::min(idx, b - 1);
  }
  return out;
}

// --- normal distribution ------------------------------------------------------

constexpr double kA[6] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                          1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double kB[5] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                          6.680131188771972e+01,  -1.328068155288572e+01};
constexpr double kC[6] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                          -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
constexpr double kD[4] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                          3.754408661907416e+00};

// Standard normal distribution function through the A&S 7.1.26 error function.
double norm_cdf_as7126_upper(double z) {
  // Dividing by the square root of 2 turns a normal deviate into the argument of the error
  // function. The polynomial holds for non-negative arguments only, so the sign is put back
  // afterwards.
  double u = std::fabs(z) / 1.4142135623730951;
  double t = 1.0 / (1.0 + 0.3275911 * u);
  double p = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t;
  double erf = 1.0 - p * std::exp(-(u * u));
  if (z < 0.0) erf = -erf;
  // This equals (1 - erf) / 2, the upper tail rather than the lower: z = 0 gives 0.5 and a large
  // positive z gives a value near 0. deflated_sharpe relies on that direction.
  return (erf + 1.0) * (-0.5) + 1.0;
}

}  // namespace

// Inverts the standard normal distribution with rational approximations in three ranges: kA over
// kB in the centre, kC over kD in the tails. Clamping p first keeps log(0) out of the tails, so p
// = 0 and p = 1 give finite results. A NaN p falls through to the last branch and stays NaN.
double normal_quantile(double p) {
  if (p < 1e-15) p = 1e-15;
  if (p > 0.999999999999999) p = 0.999999999999999;
  if (p < 0.02425) {
    double q = std::sqrt(-2.0 * std::log(p));
    return (((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5]) /
           ((((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0);
  }
  if (p <= 0.97575) {
    // The centre works on the distance from one half, so p = 0.5 gives q = 0 and returns exactly
    // 0.
    double q = p - 0.5, r = q * q;
    return (((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5]) * q /
           (((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1.0);
  }
  // By symmetry the upper tail is the lower tail formula applied to 1 - p with its sign flipped;
  // the cut points 0.02425 and 0.97575 sum to 1 for this reason.
  double q = std::sqrt(-2.0 * std::log(1.0 - p));
  return -(((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5]) /
         ((((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0);
}

// --- information measures ---------------------------------------------------

double shannon_entropy(double p) {
  // Entropy in bits of a two-outcome event, so p = 0.5 gives 1. The ends 0 and 1 are excluded
  // because 0 * log2(0) is NaN; their entropy is the 0.0 returned below.
  if (pos_fin(p) && p < 1.0) return -(p * std::log2(p) + (1.0 - p) * std::log2(1.0 - p));
  return 0.0;
}

// Sums in bits over a flattened table, so {0.5, 0.25, 0.25} gives 1.5. Entries that are zero,
// negative or not finite are skipped, and the probabilities are used as given, without normalising
// them to sum to 1.
double joint_entropy(std::vector<double> probs) {
  double h = 0.0;
  for (double p : probs)
    if (pos_fin(p)) h += -p * std::log2(p);
  return clean(h);
}

// Uses the natural logarithm, so the result is in nats, unlike the two entropies above. For
// example, p = {0.5, 0.5} against q = {0.25, 0.75} gives about 0.144.
double kl_divergence(std::vector<double> p, std::vector<double> q) {
  if (p.size() != q.size()) throw vt::ValueError("p and q must have the same length");
  double d = 0.0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (!pos_fin(p[i])) continue;
    // A floor under q keeps the ratio finite where q is zero but p is not; such an entry adds a
    // large penalty instead of infinity. A NaN in q also takes the floor.
    double qq = q[i] > 1e-15 ? q[i] : 1e-15;
    d += p[i] * std::log(p[i] / qq);
  }
  return clean(d);
}

// Bins both series, counts pairs and margins, then sums p(x,y) * ln(p(x,y) / (p(x) p(y))) in nats.
// Fewer than two samples give 0.0, and fewer than two bins are raised to two.
double mutual_information(std::vector<double> x, std::vector<double> y, uint64_t n_bins) {
  if (x.size() != y.size()) throw vt::ValueError("x and y must have the same length");
  size_t n = x.size();
  if (n < 2) return 0.0;
  uint64_t b = std::max<uint64_t>(n_bins, 2);
  uint64_t cells = table_cells(b, 2);
  uint64_t total;
  if (__builtin_add_overflow(cells, 2 * b, &total)) throw vt::ValueError("n_bins is too large");
  Counts nxy(cells), nx(b), ny(b);
  auto bx = bin_series(x.data(), n, b), by = bin_series(y.data(), n, b);
  for (size_t i = 0; i < n; ++i) {
    // The joint table is stored with the x bin as the major index; the summing loop below must use
    // the same layout.
    ++nxy[bx[i] * b + by[i]];
    ++nx[bx[i]];
    ++ny[by[i]];
  }
  double dn = double(n), mi = 0.0;
  interrupt::Poll poll;
  for (uint64_t i = 0; i < b; ++i) {
    poll(b);
    for (uint64_t j = 0; j < b; ++j) {
      uint32_t c = nxy[i * b + j];
      // An empty cell contributes nothing and would give log(0). A non-empty cell implies non-zero
      // margins for its row and column, so the division below is well defined.
      if (c == 0) continue;
      double pxy = double(c) / dn, px = double(nx[i]) / dn, py = double(ny[j]) / dn;
      mi += pxy * std::log(pxy / (px * py));
    }
  }
  if (!fin(mi)) return 0.0;
  // Mutual information cannot be negative in theory; rounding can push the sum just below zero, so
  // it is cut off there.
  return mi < 0.0 ? 0.0 : mi;
}

// Measures how much the source at time t tells about the target at t + m beyond what the target at
// t already tells. With lag 1 and 5 samples it forms 4 triples (next target, current target,
// current source). A lag of 0 is treated as 1.
double transfer_entropy(std::vector<double> source, std::vector<double> target, uint64_t lag, uint64_t n_bins) {
  if (source.size() != target.size()) throw vt::ValueError("source and target must have the same length");
  uint64_t m = lag == 0 ? 1 : lag;
  uint64_t n = source.size();
  // Written with a subtraction after the first test so that a huge lag cannot overflow m + 1. At
  // least two triples are needed to go on.
  if (n <= m || n - m <= 1) return 0.0;  // n <= m + 1
  size_t t_len = size_t(n - m);
  uint64_t b = std::max<uint64_t>(n_bins, 2);
  uint64_t c3 = table_cells(b, 3), c2 = table_cells(b, 2);
  Counts n3(c3), nny(c2), nyx(c2), ny(b);
  std::vector<double> ynext(target.begin() + ptrdiff_t(m), target.end());
  // The next and current target values are binned separately, each over the range of its own
  // slice, so the same price may fall in different bins in the two roles.
  auto bnext = bin_series(ynext.data(), t_len, b);
  auto bnow = bin_series(target.data(), t_len, b);
  auto bx = bin_series(source.data(), t_len, b);
  for (size_t t = 0; t < t_len; ++t) {
    // The triple index is ordered next, current, source. The pair tables below follow the same
    // order, and the summing loop decodes them as i, j and k.
    ++n3[(bnext[t] * b + bnow[t]) * b + bx[t]];
    ++nny[bnext[t] * b + bnow[t]];
    ++nyx[bnow[t] * b + bx[t]];
    ++ny[bnow[t]];
  }
  double dt = double(t_len), te = 0.0;
  interrupt::Poll poll;
  for (uint64_t i = 0; i < b; ++i)
    for (uint64_t j = 0; j < b; ++j) {
      poll(b);
      for (uint64_t k = 0; k < b; ++k) {
        uint32_t c = n3[(i * b + j) * b + k];
        if (c == 0) continue;
        double p3 = double(c) / dt;
        double p_y = double(ny[j]) / dt, p_yx = double(nyx[j * b + k]) / dt, p_ny = double(nny[i * b + j]) / dt;
        if (!(p_ny > 0.0 && p_yx > 0.0 && p_y > 0.0)) continue;
        // This is p(next | current, source) / p(next | current) with the conditionals multiplied
        // out. A source that adds no information makes it 1, and its logarithm 0.
        double r = (p_y * p3) / (p_yx * p_ny);
        if (!(r > 0.0)) continue;
        te += p3 * std::log(r);
      }
    }
  if (!fin(te)) return 0.0;
  return te < 0.0 ? 0.0 : te;
}

// --- spread, impact, book -----------------------------------------------------

double roll_spread(std::vector<double> r) {
  // Estimates the spread from the lag-one autocovariance of the returns, since trades bouncing
  // between bid and ask make neighbouring returns move in opposite directions. Returns of +1, -1,
  // +1, -1 have mean 0 and c = -3/3 = -1, giving a spread of 2. A zero or positive covariance
  // carries no such signal and gives 0.0.
  size_t n = r.size();
  if (n < 2) return 0.0;
  double m = mean(r);
  double c = 0.0;
  for (size_t t = 1; t < n; ++t) c += (r[t - 1] - m) * (r[t] - m);
  c /= double(n - 1);
  if (c < 0.0) {
    double s = 2.0 * std::sqrt(-c);
    return std::isinf(s) ? 0.0 : s;
  }
  return 0.0;
}

double amihud_ratio(std::vector<double> returns, std::vector<double> volumes) {
  if (returns.size() != volumes.size()) throw vt::ValueError("returns and volumes must have the same length");
  double sum = 0.0;
  size_t count = 0;
  for (size_t i = 0; i < returns.size(); ++i) {
    // Pairs with zero, negative or non-finite volume, or a non-finite return, are left out of both
    // the sum and the count, so the average covers usable pairs only.
    if (pos_fin(volumes[i]) && fin(returns[i])) {
      sum += std::fabs(returns[i]) / volumes[i];
      ++count;
    }
  }
  if (count == 0) return 0.0;
  return clean(sum / double(count));
}

// The least-squares slope of price change on signed volume, that is, covariance over variance. The
// common divisor cancels, so plain sums suffice. Nearly constant volume gives 0.0, and a negative
// slope is returned as it is.
double kyles_lambda(std::vector<double> dp, std::vector<double> sv) {
  if (dp.size() != sv.size())
    throw vt::ValueError("price_changes and signed_volumes must have the same length");
  if (dp.size() < 2) return 0.0;
  double mp = mean(dp), mv = mean(sv);
  double sxy = 0.0, svv = 0.0;
  for (size_t i = 0; i < dp.size(); ++i) {
    sxy += (dp[i] - mp) * (sv[i] - mv);
    svv += (sv[i] - mv) * (sv[i] - mv);
  }
  if (svv < 1e-15) return 0.0;
  return clean(sxy / svv);
}

// The sign follows the trade side, so a positive value is a cost: a buy at 101 or a sell at 99
// against a mid of 100 both give 2.
double effective_spread(double fill_price, double mid, bool is_buy) {
  return (fill_price - mid) * (is_buy ? 2.0 : -2.0);
}

// The same formula as effective_spread, measured against a later mid. A buy at 101 whose mid
// afterwards is 100.5 gives 1.
double realized_spread(double fill_price, double mid_after, bool is_buy) {
  return (fill_price - mid_after) * (is_buy ? 2.0 : -2.0);
}

double weighted_mid(std::vector<std::pair<double, double>> bids, std::vector<std::pair<double, double>> asks) {
  if (bids.empty() || asks.empty()) return 0.0;
  // Only element 0 of each side is read, so the caller must put the best level first.
  auto [bp, bq] = bids[0];
  auto [ap, aq] = asks[0];
  double q = bq + aq;
  if (q < 1e-15) return (bp + ap) * 0.5;
  // Each price is weighted by the quantity on the opposite side, which pulls the result towards
  // the thinner side. A bid of 100 for 30 and an ask of 101 for 10 give (30 * 101 + 10 * 100) / 40
  // = 100.75.
  return clean((bq * ap + bp * aq) / q);
}

double lob_imbalance(std::vector<std::pair<double, double>> bids, std::vector<std::pair<double, double>> asks,
                     uint64_t levels) {
  // Zero levels count as one. A side with fewer levels than asked simply contributes what it has.
  uint64_t l = levels == 0 ? 1 : levels;
  double b = 0.0, a = 0.0;
  for (size_t i = 0; i < bids.size() && i < l; ++i) b += bids[i].second;
  for (size_t i = 0; i < asks.size() && i < l; ++i) a += asks[i].second;
  if (b + a < 1e-15) return 0.0;
  // For non-negative quantities the result lies between -1 (asks only) and 1 (bids only); 30
  // against 10 gives 0.5.
  return clean((b - a) / (b + a));
}

// --- tail risk ------------------------------------------------------------------

namespace {
// Bytes one covariance cell costs: the sums of products and their work space (the
// result is made in place of the sums), and the returned Python float.
constexpr uint64_t kLwBytesPerCell = 8 + 8 + 32;

// Half the physical memory: matrices beyond it could only end with the process killed.
uint64_t lw_memory_budget() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 when it cannot answer; a fixed 64 GiB then stands in for the budget.
  if (pages <= 0 || size <= 0) return uint64_t(64) << 30;
  return uint64_t(pages) / 2 * uint64_t(size);
}

// The Cornish-Fisher return quantile; `ok` is false on the early exits.
double cf_var_core(const std::vector<double>& r, double confidence, bool& ok) {
  ok = false;
  double n = double(r.size());
  // The moments divide by n, not n - 1, and kurt has 3 subtracted, so a normal sample has skew and
  // kurt near 0 and the correction terms vanish.
  double mu = mean(r);
  double ss = 0.0;
  for (double x : r) ss += (x - mu) * (x - mu);
  double sigma = std::sqrt(ss / n);
  // Nearly constant returns would make the standardised values below blow up, so they count as
  // having no risk.
  if (sigma < 1e-15) return 0.0;
  double s3 = 0.0, s4 = 0.0;
  for (double x : r) {
    double z = (x - mu) / sigma;
    s3 += z * z * z;
    s4 += z * z * z * z;
  }
  double skew = s3 / n, kurt = s4 / n - 3.0;
  // The quantile is taken in the loss tail: a confidence of 0.95 asks for p = 0.05, about -1.645.
  // With no skew or excess kurtosis, mean 0 and sigma 0.01, the value returned is about 0.01645.
  double z = normal_quantile(1.0 - confidence);
  double z2 = z * z, z3 = z * z * z;
  double zcf = z + (z2 - 1.0) * skew / 6.0 + (z3 - 3.0 * z) * kurt / 24.0 -
               (2.0 * z3 - 5.0 * z) * (skew * skew) / 36.0;
  double l = mu + sigma * zcf;
  if (!fin(l)) return 0.0;
  ok = true;
  // The sign is flipped so that a loss is reported as a positive number.
  return -l;
}
}  // namespace

double cornish_fisher_var(std::vector<double> returns, double confidence) {
  if (returns.size() < 3) return 0.0;
  bool ok;
  return cf_var_core(returns, confidence, ok);
}

// Averages the returns at or below the Cornish-Fisher threshold and reports the loss as a positive
// number. The threshold is modelled, so it can lie beyond every observed return; the VaR itself is
// then returned.
double cornish_fisher_cvar(std::vector<double> returns, double confidence) {
  if (returns.size() < 3) return 0.0;
  bool ok;
  double var = cf_var_core(returns, confidence, ok);
  double tau = -var;
  double sum = 0.0;
  size_t count = 0;
  for (double r : returns)
    if (r <= tau) {
      sum += r;
      ++count;
    }
  if (count == 0) return var;
  return clean(-(sum / double(count)));
}

namespace {

// The estimator's sums over the entries of S below the diagonal: s^2 and
// s (2 g - T s), entry (a, b) added to sums k = b % 8 in row order, so that the order of
// every sum is the same whatever the width of the packs that take them.
struct LwSums {
  double squares[8] = {};
  double cross[8] = {};
};

// Row a of the sums g becomes row a of S = g / dof, its entries below the diagonal added
// to `sums`.
template <class V>
[[gnu::always_inline]] inline void lw_row_impl(double* row, size_t n, size_t a, double dof, double tt,
                                               LwSums& sums) {
  // P packs of L lanes together cover the eight running sums, for example 2 packs of 4. L must
  // divide 8.
  constexpr size_t L = simd::kLanes<V>, P = 8 / L;
  V sq[P], cr[P], vd, two, vt;
  simd::splat(vd, dof);
  simd::splat(two, 2.0);
  simd::splat(vt, tt);
  for (size_t k = 0; k < P; ++k) {
    simd::load(sq[k], sums.squares + k * L);
    simd::load(cr[k], sums.cross + k * L);
  }
  size_t b = 0;
  // Only whole blocks of eight that lie entirely below the diagonal go through here, so each lane
  // keeps to its own sum. g is read before S overwrites it, because the cross term needs both.
  for (; b + 8 <= a; b += 8)
    for (size_t k = 0; k < P; ++k) {
      V g;
      simd::load(g, row + b + k * L);
      const V s = g / vd;
      sq[k] = sq[k] + s * s;
      cr[k] = cr[k] + s * (two * g - vt * s);
      simd::store(row + b + k * L, s);
    }
  for (size_t k = 0; k < P; ++k) {
    simd::store(sums.squares + k * L, sq[k]);
    simd::store(sums.cross + k * L, cr[k]);
  }
  // The remaining entries below the diagonal. b starts at a multiple of 8, so b % 8 continues in
  // the lanes the packs would have used.
  for (; b < a; ++b) {
    const double g = row[b], s = g / dof;
    sums.squares[b % 8] += s * s;
    sums.cross[b % 8] += s * (2.0 * g - tt * s);
    row[b] = s;
  }
  // From the diagonal onwards the entries are only divided. Adding them to the sums would count
  // pairs twice, since the caller doubles the part below the diagonal.
  for (; b + L <= n; b += L) {
    V g;
    simd::load(g, row + b);
    simd::store(row + b, g / vd);
  }
  for (; b < n; ++b) row[b] /= dof;
}
VT_SIMD_DISPATCH(lw_row, (double* row, size_t n, size_t a, double dof, double tt, LwSums& sums),
                 (row, n, a, dof, tt, sums))

// sums[a] += row[a] for a < n: the lanes are the columns, so each column's sum keeps
// its order.
template <class V>
[[gnu::always_inline]] inline void add_row_impl(double* sums, const double* row, size_t n) {
  constexpr size_t L = simd::kLanes<V>;
  size_t a = 0;
  for (; a + L <= n; a += L) {
    V s, x;
    simd::load(s, sums + a);
    simd::load(x, row + a);
    simd::store(sums + a, s + x);
  }
  for (; a < n; ++a) sums[a] += row[a];
}
VT_SIMD_DISPATCH(add_row, (double* sums, const double* row, size_t n), (sums, row, n))

// row[b] = row[b] * keep + add for b < n.
template <class V>
[[gnu::always_inline]] inline void scale_row_impl(double* row, size_t n, double keep, double add) {
  constexpr size_t L = simd::kLanes<V>;
  V k, c;
  simd::splat(k, keep);
  simd::splat(c, add);
  size_t b = 0;
  for (; b + L <= n; b += L) {
    V x;
    simd::load(x, row + b);
    simd::store(row + b, x * k + c);
  }
  for (; b < n; ++b) row[b] = row[b] * keep + add;
}
VT_SIMD_DISPATCH(scale_row, (double* row, size_t n, double keep, double add), (row, n, keep, add))

// q[i] = the sum over columns a, in order, of (x[r0 + i][a] - m[a])^2 for i < k <= kLwRows:
// the rows' sums side by side.
constexpr size_t kLwRows = 8;
[[gnu::noinline]] void lw_row_norms(const FloatRows& x, size_t r0, size_t k, const double* m, double* q) {
  const double* rows[kLwRows];
  // When fewer than eight rows remain, the last one fills the spare slots so the inner loop keeps
  // a fixed width. With 10 rows the second call has k = 2 and reads rows 8, 9, 9 and so on; only
  // the first two sums are copied out. k must be at least 1.
  for (size_t i = 0; i < kLwRows; ++i) rows[i] = x.row(r0 + std::min(i, k - 1));
  double acc[kLwRows] = {};
  for (size_t a = 0; a < x.cols; ++a) {
    const double ma = m[a];
#pragma GCC unroll 8
    for (size_t i = 0; i < kLwRows; ++i) acc[i] += (rows[i][a] - ma) * (rows[i][a] - ma);
  }
  for (size_t i = 0; i < k; ++i) q[i] = acc[i];
}

}  // namespace

// Blends the sample covariance S with a diagonal target holding the average variance, and returns
// the blend with its weight rho. The same n x n matrix holds in turn the sums of products, S and
// the result, so the order of the passes matters: each one destroys what the previous one left.
std::pair<RowMatrix, double> ledoit_wolf_shrinkage(const FloatRows& x) {
  size_t t = x.rows;
  if (t < 2) throw vt::ValueError("Need at least 2 observations");
  size_t n = x.cols;
  if (n == 0) throw vt::ValueError("Empty returns");
  if (x.ragged) throw vt::ValueError("All rows must have the same length");
  // N returns per row ask for N x N matrices (the sums, their work space and the result
  // as Python floats): refuse what memory cannot hold before building any of them.
  uint64_t cells;
  // The limit is compared by division, so cells * 48 is never formed and cannot overflow. With 16
  // GiB of physical memory the budget is 8 GiB, which admits up to 13377 columns.
  if (__builtin_mul_overflow(uint64_t(n), uint64_t(n), &cells) || cells > lw_memory_budget() / kLwBytesPerCell)
    throw vt::MemoryError("cannot allocate " + std::to_string(n) + " x " + std::to_string(n) + " covariance matrix");
  interrupt::Poll poll;
  // Column means, each column's sum taken in row order (the columns side by side).
  std::vector<double> m(n, 0.0);
  for (size_t r = 0; r < t; ++r) {
    poll(n);
    add_row(m.data(), x.row(r), n);
  }
  for (double& v : m) v /= double(t);
  // g[a][b]: the sum over rows, in row order, of (x[r][a] - m[a]) * (x[r][b] - m[b]);
  // the sample covariance is g / (T - 1), computed once per entry and kept in g.
  std::vector<const double*> cols(n);
  // Points at the first row of each column; the stride passed to gram leads from there down the
  // rows, so the input is not transposed or copied here.
  for (size_t a = 0; a < n; ++a) cols[a] = x.values + a;
  RowMatrix g(n, n);
  cross::gram({cols.data(), m.data(), n, x.stride}, t, g.data.data(), n);
  const double dof = double(t - 1), tt = double(t);
  double tr = 0.0;
  // The trace must be taken before the next loop, because mu enters every diagonal deviation
  // there. mu is the average variance over the columns.
  for (size_t a = 0; a < n; ++a) tr += g(a, a) / dof;
  double mu = tr / double(n);
  // delta2 = the sum of (s_ab - mu [a = b])^2; beta2 = the sum over rows and pairs of
  // (y_a y_b - s_ab)^2 (y the centred returns), expanded as sum_r (sum_a y_a^2)^2
  // - cross_terms, cross_terms = the sum of s_ab (2 g_ab - T s_ab). S is symmetric: the
  // sums over the pairs are the diagonal's terms, in order, and twice the sums below it.
  double diag_squares = 0.0, diag_cross = 0.0;
  LwSums below;
  for (size_t a = 0; a < n; ++a) {
    poll(n);
    double* row = g.row(a);
    // The diagonal is read before lw_row runs, since that call divides the whole row, this entry
    // included, by dof.
    const double sum = row[a], s = sum / dof, d = s - mu;
    diag_squares += d * d;
    diag_cross += s * (2.0 * sum - tt * s);
    lw_row(row, n, a, dof, tt, below);
  }
  double off_squares = 0.0, off_cross = 0.0;
  for (size_t k = 0; k < 8; ++k) {
    off_squares += below.squares[k];
    off_cross += below.cross[k];
  }
  const double delta2 = diag_squares + 2.0 * off_squares, cross_terms = diag_cross + 2.0 * off_cross;
  // q[r] = the sum over a, in order, of row r's squared centred returns, rows taken
  // kLwRows at a time.
  std::vector<double> q(t);
  for (size_t r0 = 0; r0 < t; r0 += kLwRows) {
    poll(kLwRows * n);
    lw_row_norms(x, r0, std::min(kLwRows, t - r0), m.data(), q.data() + r0);
  }
  double beta2 = 0.0;
  for (double v : q) beta2 += v * v;
  beta2 = (beta2 - cross_terms) / (tt * tt);
  // delta2 measures how far S lies from the target and beta2 how noisy S is, so a noisier S gets
  // more shrinkage. The clamp keeps the result a true weight. A delta2 near zero means S already
  // matches the target, and full shrinkage avoids the division.
  const double rho = delta2 > 1e-15 ? clamp(beta2 / delta2, 0.0, 1.0) : 1.0;
  // S (1 - rho) + target rho, the target mu on the diagonal and 0.0 off it.
  const double keep = 1.0 - rho, on = mu * rho, off = 0.0 * rho;
  for (size_t a = 0; a < n; ++a) {
    double* row = g.row(a);
    // Computed ahead of scale_row, which treats the whole row as off-diagonal, and written back
    // after it. With rho = 0.25 and mu = 2, a variance of 4 becomes 3.5 and a covariance of 1
    // becomes 0.75.
    const double diagonal = row[a] * keep + on;
    scale_row(row, n, keep, off);
    row[a] = diagonal;
  }
  return {std::move(g), rho};
}

// --- greeks ---------------------------------------------------------------------

PredictionGreeks prediction_greeks(double price, double size, bool is_yes, double t_hours, double vol) {
  // Keeping the price away from 0 and 1 bounds the quantile below, and with it the density.
  double p = clamp(price, 0.01, 0.99);
  double t = t_hours / 24.0;
  // Time is in days here. The floor keeps the divisions by its square root finite at or after
  // expiry, and the negated test also replaces a NaN.
  if (!(t > 1e-6)) t = 1e-6;
  double z = normal_quantile(p);
  double phi = std::exp(z * (-0.5 * z)) * 0.3989422804014327;
  // Only delta carries the side of the contract; gamma, theta and vega use the unsigned size
  // expression and are the same for yes and no.
  double s = is_yes ? size : -size;
  double st = std::sqrt(t);
  PredictionGreeks g;
  g.delta = clean(s * phi);
  g.gamma = vol > 1e-10 ? clean((size * phi) / (vol * st)) : 0.0;
  // The last division turns a rate per day into one per hour. At price 0.5, size 100, 24 hours and
  // vol 0.2, phi is about 0.3989, so delta and vega are about 39.89, gamma about 199.5 and theta
  // about -0.166.
  g.theta = clean((vol * (-size * phi)) / (st + st) / 24.0);
  g.vega = clean((size * phi) * st);
  return g;
}

std::string greeks_repr(const PredictionGreeks& g) {
  return "PredictionGreeks(delta=" + num::fixed(g.delta, 4) + ", gamma=" + num::fixed(g.gamma, 4) +
         ", theta=" + num::fixed(g.theta, 4) + ", vega=" + num::fixed(g.vega, 4) + ")";
}

// --- signal quality -------------------------------------------------------------

std::vector<double> average_ranks(const std::vector<double>& v) {
  // Gives 1-based ranks in input order, with ties sharing the average of their positions: {3, 1,
  // 3} sorts to positions 1, 0, 2 and yields {2.5, 1, 2.5}. NaN values sort last and, never
  // comparing as close, each keep a rank of their own.
  size_t n = v.size();
  std::vector<size_t> idx(n);
  std::iota(idx.begin(), idx.end(), size_t(0));
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return less_nan_last(v[a], v[b]); });
  std::vector<double> ranks(n, 0.0);
  size_t j = 0;
  while (j < n) {
    // Each candidate is compared with the first member of the group, not its neighbour, so a chain
    // of tiny steps cannot stretch a tie without limit.
    size_t a = j + 1;
    while (a < n && std::fabs(v[idx[a]] - v[idx[j]]) < 1e-15) ++a;
    double r = (double(j + 1) + double(a)) * 0.5;
    for (size_t k = j; k < a; ++k) ranks[idx[k]] = r;
    j = a;
  }
  return ranks;
}

// The correlation of ranks rather than values, so any strictly increasing relation without ties
// scores 1. If either side is entirely tied, its rank variance is zero and the result is 0.0.
double information_coefficient(std::vector<double> predictions, std::vector<double> outcomes) {
  if (predictions.size() != outcomes.size())
    throw vt::ValueError("predictions and outcomes must have the same length");
  if (predictions.size() < 2) return 0.0;
  auto rp = average_ranks(predictions), ro = average_ranks(outcomes);
  double mp = mean(rp), mo = mean(ro);
  double spo = 0.0, spp = 0.0, soo = 0.0;
  for (size_t i = 0; i < rp.size(); ++i) {
    spo += (rp[i] - mp) * (ro[i] - mo);
    spp += (rp[i] - mp) * (rp[i] - mp);
    soo += (ro[i] - mo) * (ro[i] - mo);
  }
  double d = std::sqrt(spp * soo);
  if (d < 1e-15) return 0.0;
  return clean(spo / d);
}

// Regresses each value on the one before it and converts the slope phi into the number of steps
// after which a deviation halves, ln(0.5) / ln(phi). A phi of 0.5 gives 1 step and 0.9 gives about
// 6.6.
double signal_half_life(std::vector<double> values) {
  size_t n = values.size();
  if (n < 3) return 0.0;
  double mx = 0.0, my = 0.0;
  // The two means differ on purpose: mx covers all values but the last, my all but the first,
  // matching the pairs (values[i], values[i + 1]).
  for (size_t i = 0; i + 1 < n; ++i) mx += values[i];
  for (size_t i = 1; i < n; ++i) my += values[i];
  mx /= double(n - 1);
  my /= double(n - 1);
  double sxy = 0.0, sxx = 0.0;
  for (size_t i = 0; i + 1 < n; ++i) {
    sxy += (values[i] - mx) * (values[i + 1] - my);
    sxx += (values[i] - mx) * (values[i] - mx);
  }
  if (sxx < 1e-15) return 0.0;
  double phi = sxy / sxx;
  // A slope outside (0, 1) means alternation or no decay, for which no half-life exists; 0.0
  // reports that.
  if (phi <= 0.0 || phi >= 1.0) return 0.0;
  double h = -0.6931471805599453 / std::log(phi);
  return pos_fin(h) ? h : 0.0;
}

// Rescaled-range estimate: the slope of log(average R/S) against log(window size), with 0.5 as the
// neutral answer. Sizes double from 8 up to n / 2 and the fit needs two of them, so at least 32
// values are required before anything but 0.5 can come out.
double hurst_exponent(std::vector<double> x) {
  size_t n = x.size();
  if (n < 20) return 0.5;
  std::vector<double> px, py;
  for (size_t c = 8; c <= n / 2; c *= 2) {
    // Windows do not overlap, and a remainder shorter than c is ignored: 100 values in windows of
    // 16 give 6 windows and leave the last 4 out.
    size_t k = n / c;
    double total = 0.0;
    size_t count = 0;
    for (size_t w = 0; w < k; ++w) {
      const double* v = x.data() + w * c;
      double s = 0.0;
      for (size_t i = 0; i < c; ++i) s += v[i];
      double mu = s / double(c);
      double ss = 0.0;
      for (size_t i = 0; i < c; ++i) ss += (v[i] - mu) * (v[i] - mu);
      double sd = std::sqrt(ss / double(c));
      // A flat window has no scale to divide by, so it is left out of the average and the count.
      if (sd < 1e-15) continue;
      double y = 0.0, ymax = -std::numeric_limits<double>::infinity(), ymin = std::numeric_limits<double>::infinity();
      for (size_t i = 0; i < c; ++i) {
        // y is the running sum of deviations from the window's own mean; its highest and lowest
        // points give the range R.
        y += v[i] - mu;
        if (y > ymax) ymax = y;
        if (y < ymin) ymin = y;
      }
      total += (ymax - ymin) / sd;
      ++count;
    }
    if (count > 0) {
      double a = total / double(count);
      if (a > 0.0) {
        px.push_back(std::log(double(c)));
        py.push_back(std::log(a));
      }
    }
  }
  if (px.size() < 2) return 0.5;
  double mx = mean(px), my = mean(py), sxy = 0.0, sxx = 0.0;
  for (size_t i = 0; i < px.size(); ++i) {
    sxy += (px[i] - mx) * (py[i] - my);
    sxx += (px[i] - mx) * (px[i] - mx);
  }
  if (sxx < 1e-15) return 0.5;
  double h = sxy / sxx;
  if (!fin(h)) return 0.5;
  return clamp(h, 0.0, 1.0);
}

// Compares the variance of q-period sums with q times the one-period variance. Uncorrelated
// returns give about 1, trending ones more and reverting ones less. Returns of +1, -1, +1, -1 with
// period 2 have sums that are all 0, so the ratio is 0.
double variance_ratio(std::vector<double> r, uint64_t period) {
  uint64_t q = std::max<uint64_t>(period, 2);
  uint64_t n = r.size();
  // The second test catches the largest possible period, where q + 1 wraps to 0 and the first test
  // would let it pass. Past this point there are at least two windows.
  if (n < q + 1 || q + 1 == 0) return 1.0;
  double mu = mean(r);
  double v1 = 0.0;
  for (double x : r) v1 += (x - mu) * (x - mu);
  v1 /= double(n - 1);
  if (v1 < 1e-15) return 1.0;
  if (std::isnan(v1)) return 1.0;  // the ratio would be NaN
  // The sums of q consecutive returns, each less q means: the spread of the sums is
  // that of the sums of the returns, and sums of deviations keep their precision where
  // returns far from 0 would lose it. Each window's sum is a suffix sum of one block of
  // q deviations plus a prefix sum of the next (util/window_stats.h): linear in n
  // whatever the period.
  // (An infinite variance is kept to the sums of the returns themselves, taken one
  // window at a time, so that such input ends as it always did.)
  size_t qq = size_t(q), m = size_t(n - q + 1);
  std::vector<double> sums(m);
  interrupt::Poll poll;
  if (fin(v1)) {
    // The deviations, written over the returns (which are not read again).
    std::vector<double>& dev = r;
    for (double& x : dev) x -= mu;
    window::sums(dev.data(), dev.size(), qq, [&](size_t j, double s) {
      poll(2);
      sums[j] = s;
    });
  } else {
    for (size_t j = 0; j < m; ++j) {
      poll(qq);
      double s = 0.0;
      for (size_t i = 0; i < qq; ++i) s += r[j + i];
      sums[j] = s;
    }
  }
  double ms = mean(sums), vq = 0.0;
  for (double s : sums) vq += (s - ms) * (s - ms);
  // The windows overlap, so 5 returns with period 2 give 4 sums, and the divisor here is 3.
  vq /= double(std::max<size_t>(m - 1, 1));
  double out = vq / (v1 * double(q));
  return fin(out) ? out : 1.0;
}

double deflated_sharpe(double sharpe, uint64_t n_obs, uint64_t n_trials, double skew, double kurt) {
  // 1.0 is the least significant answer, so too little data never looks like a discovery.
  if (n_obs < 2 || n_trials == 0) return 1.0;
  double nn = double(n_trials);
  // Approximates the best score expected from n_trials attempts without any skill; the two weights
  // sum to 1. For 100 trials it is about 0.423 * 2.326 + 0.577 * 2.68 = 2.53.
  double sr0 = 0.4227843351 * normal_quantile(1.0 - 1.0 / nn) +
               0.5772156649 * normal_quantile(1.0 - 1.0 / (nn * 2.718281828459045));
  // Sampling variance of the Sharpe ratio, adjusted for skew and fat tails. kurt is plain
  // kurtosis, not excess: a normal sample passes 3, which makes the first term half the squared
  // ratio.
  double v = ((kurt - 1.0) * 0.25 * (sharpe * sharpe) + (1.0 - skew * sharpe)) / double(n_obs - 1);
  if (!(v > 1e-15)) v = 1e-15;
  double z = (sharpe - sr0) / std::sqrt(v);
  // The upper tail makes this read like a p-value: the further sharpe lies above sr0, the closer
  // the result is to 0.
  double p = norm_cdf_as7126_upper(z);
  if (!fin(p)) return 1.0;
  return clamp(p, 0.0, 1.0);
}

// Splits the error budget evenly over the trials: alpha 0.05 with 10 trials gives 0.005. Zero
// trials leave alpha as it is.
double bonferroni_threshold(double alpha, uint64_t n_trials) {
  if (n_trials == 0) return alpha;
  return clean(alpha / double(n_trials));
}

// Flags the discoveries, in input order, while holding the false discovery rate to alpha. NaN
// p-values sort last and fail the comparison, so they never raise k, though they still count in m.
std::vector<bool> benjamini_hochberg(std::vector<double> p, double alpha) {
  size_t m = p.size();
  std::vector<bool> out(m, false);
  if (m == 0) return out;
  std::vector<size_t> idx(m);
  std::iota(idx.begin(), idx.end(), size_t(0));
  std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return less_nan_last(p[a], p[b]); });
  size_t k = 0;
  // The loop must not stop at the first failure, because the largest passing rank decides. With
  // alpha 0.05 and p = {0.02, 0.03, 0.035}, the first fails its limit of 0.0167, yet rank 3 passes
  // 0.05, so all three are flagged.
  for (size_t j = 1; j <= m; ++j)
    if (p[idx[j - 1]] <= (double(j) / double(m)) * alpha) k = j;
  for (size_t j = 0; j < k; ++j) out[idx[j]] = true;
  return out;
}

// --- OfiTracker -----------------------------------------------------------------

double OfiTracker::update(double bid, double ask) {
  // A non-finite quantity would leave the running sum non-finite for good.
  if (!fin(bid)) throw vt::ValueError("best_bid_qty must be finite");
  if (!fin(ask)) throw vt::ValueError("best_ask_qty must be finite");
  std::lock_guard<std::mutex> g(mu_.m);
  // The first quote only sets the baseline, since there is nothing yet to compare with; it adds
  // nothing to the running sum.
  if (!initialized_) {
    prev_bid_ = bid;
    prev_ask_ = ask;
    initialized_ = true;
    return 0.0;
  }
  // Growth in the bid and shrinkage in the ask both count as buying pressure: bid 10 to 15 with
  // ask 8 to 6 gives 5 - (-2) = 7.
  double d = (bid - prev_bid_) - (ask - prev_ask_);
  prev_bid_ = bid;
  prev_ask_ = ask;
  cumulative_ += d;
  return clean(d);
}

double OfiTracker::cumulative() {
  std::lock_guard<std::mutex> g(mu_.m);
  return cumulative_;
}

// Clearing initialized_ makes the next update a fresh baseline instead of a jump from zero.
void OfiTracker::reset() {
  std::lock_guard<std::mutex> g(mu_.m);
  prev_bid_ = prev_ask_ = cumulative_ = 0.0;
  initialized_ = false;
}

std::string OfiTracker::repr() {
  std::lock_guard<std::mutex> g(mu_.m);
  return "OfiTracker(cumulative=" + num::fixed(cumulative_, 4) + ")";
}

// --- VpinDetector ---------------------------------------------------------------

VpinDetector::VpinDetector(double bucket_volume, uint64_t n_buckets)
    : bucket_volume_(bucket_volume > 0.0 ? bucket_volume : 1000.0), n_buckets_(n_buckets == 0 ? 1 : n_buckets) {}

// Removes the oldest bucket from a queue built of two stacks, so window sums never need
// subtraction and gather no rounding drift. At least one bucket must be held; update calls it only
// while more than n_buckets_, itself at least 1, are kept.
void VpinDetector::drop_oldest() {
  if (front_.empty()) {
    Sums acc{0.0, 0.0};
    // Walks from newest to oldest, storing running sums. Buckets b1, b2, b3 become {b3, b2+b3,
    // b1+b2+b3}, so the last entry is the sum of all those in front_ and popping it removes b1.
    // Each bucket is moved once, which keeps the average cost per update constant.
    for (size_t i = back_.size(); i-- > 0;) {
      acc.imbalance = back_[i].imbalance + acc.imbalance;
      acc.volume = back_[i].volume + acc.volume;
      front_.push_back(acc);
    }
    back_.clear();
    back_total_ = {0.0, 0.0};
  }
  front_.pop_back();
}

// Adds a trade to the open bucket and returns the imbalance share over the kept buckets. The value
// changes only when a bucket closes; in between the previous one is repeated. The first argument
// is not used, and the volume's sign is dropped because is_buy gives the side.
double VpinDetector::update(double, double volume, bool is_buy) {
  // A NaN volume would stop every later bucket from completing.
  if (!fin(volume)) throw vt::ValueError("volume must be finite");
  std::lock_guard<std::mutex> g(mu_.m);
  double v = std::fabs(volume);
  if (is_buy) buy_ += v;
  else sell_ += v;
  total_ += v;
  // A trade is not split across buckets, so a bucket may exceed its nominal size. With a size of
  // 1000, a buy of 600 and a sell of 700 close one bucket of volume 1300 and imbalance 100, about
  // 0.077.
  if (total_ >= bucket_volume_) {
    Sums b{std::fabs(buy_ - sell_), buy_ + sell_};
    back_.push_back(b);
    back_total_.imbalance += b.imbalance;
    back_total_.volume += b.volume;
    buy_ = sell_ = total_ = 0.0;
    while (kept() > n_buckets_) drop_oldest();
    // The window total is the newer part in back_total_ plus, if front_ holds anything, its last
    // entry, which already sums the older part.
    double num = back_total_.imbalance, den = back_total_.volume;
    if (!front_.empty()) {
      num = front_.back().imbalance + num;
      den = front_.back().volume + den;
    }
    vpin_ = den > 0.0 ? num / den : 0.0;
  }
  return vpin_;
}

double VpinDetector::current_vpin() {
  std::lock_guard<std::mutex> g(mu_.m);
  return vpin_;
}

void VpinDetector::reset() {
  std::lock_guard<std::mutex> g(mu_.m);
  buy_ = sell_ = total_ = vpin_ = 0.0;
  front_.clear();
  back_.clear();
  back_total_ = {0.0, 0.0};
}

std::string VpinDetector::repr() {
  std::lock_guard<std::mutex> g(mu_.m);
  return "VpinDetector(buckets=" + std::to_string(kept()) + "/" + std::to_string(n_buckets_) +
         ", vpin=" + num::fixed(vpin_, 4) + ")";
}

// --- CusumDetector --------------------------------------------------------------

CusumDetector::CusumDetector(double threshold, double drift)
    : threshold_(threshold > 0.01 ? threshold : 0.01), drift_(drift) {}

// Standardises each value against the running mean and deviation, then accumulates upward and
// downward excess beyond the drift. Returns true on the update where either sum passes the
// threshold.
bool CusumDetector::update(double x) {
  // A NaN observation would turn the running mean NaN until reset.
  if (!fin(x)) throw vt::ValueError("value must be finite");
  std::lock_guard<std::mutex> g(mu_.m);
  ++count_;
  double delta = x - mean_;
  mean_ += delta / double(count_);
  // One factor uses the mean before the update and the other the mean after it; this pairing keeps
  // m2_ equal to the sum of squared deviations without storing the values.
  m2_ += delta * (x - mean_);
  double z;
  if (count_ < 2) {
    // On the first value the mean already equals x, so z is 0 and no deviation estimate is needed.
    z = (x - mean_) / 1.0;
  } else {
    double s = std::sqrt(m2_ / double(count_ - 1));
    z = s > 1e-15 ? (x - mean_) / s : 0.0;
  }
  // Each sum is held at zero from below, so quiet periods build no credit. With drift 0.5 and
  // threshold 4, three values with z = 2 take upper_ to 1.5, 3.0 and 4.5, and the third raises the
  // alarm.
  double u = upper_ + z - drift_;
  upper_ = u > 0.0 ? u : 0.0;
  double l = lower_ - z - drift_;
  lower_ = l > 0.0 ? l : 0.0;
  if (upper_ > threshold_ || lower_ > threshold_) {
    // An alarm restarts the two sums only; the mean, deviation and count carry on, so later values
    // are still judged against the whole history.
    upper_ = lower_ = 0.0;
    return true;
  }
  return false;
}

double CusumDetector::upper() {
  std::lock_guard<std::mutex> g(mu_.m);
  return upper_;
}

double CusumDetector::lower() {
  std::lock_guard<std::mutex> g(mu_.m);
  return lower_;
}

void CusumDetector::reset() {
  std::lock_guard<std::mutex> g(mu_.m);
  count_ = 0;
  mean_ = m2_ = upper_ = lower_ = 0.0;
}

std::string CusumDetector::repr() {
  std::lock_guard<std::mutex> g(mu_.m);
  return "CusumDetector(upper=" + num::fixed(upper_, 4) + ", lower=" + num::fixed(lower_, 4) +
         ", threshold=" + num::fixed(threshold_, 1) + ")";
}

// --- HawkesProcess --------------------------------------------------------------

HawkesProcess::HawkesProcess(double mu, double alpha, double beta, uint64_t max_events)
    : mu_rate_(mu > 0.0 ? mu : 0.0),
      alpha_(alpha > 0.0 ? alpha : 0.0),
      beta_(beta > 1e-10 ? beta : 1e-10),
      max_events_(std::max<uint64_t>(max_events, 10)) {}

// Keeps the newest max_events_ entries, by arrival rather than by timestamp. Dropped events no
// longer add to the intensity.
void HawkesProcess::add_event(double timestamp) {
  std::lock_guard<std::mutex> g(mu_.m);
  events_.push_back(timestamp);
  while (events_.size() > max_events_) events_.pop_front();
}

// Takes no lock itself, so the caller must hold the mutex; intensity and intensity_now both do.
double HawkesProcess::intensity_locked(double t) const {
  double l = mu_rate_;
  for (double ti : events_) {
    double d = t - ti;
    // Each past event adds alpha that fades exponentially with age; events at or after t add
    // nothing. With rate 0.1, alpha 0.5, beta 1 and one event 1 second old, the result is 0.1 +
    // 0.5 * 0.368 = 0.284.
    if (d > 0.0) l += alpha_ * std::exp(-beta_ * d);
  }
  return clean(l);
}

double HawkesProcess::intensity(double t) {
  std::lock_guard<std::mutex> g(mu_.m);
  return intensity_locked(t);
}

namespace {
// Wall clock as whole seconds since the Unix epoch plus nanoseconds / 1e9; 0.0 before the epoch.
double wall_clock_secs_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) return 0.0;
  return double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
}
}  // namespace

// Meaningful only if add_event was given timestamps on the same scale, seconds since the Unix
// epoch.
double HawkesProcess::intensity_now() {
  double now = wall_clock_secs_ns();
  std::lock_guard<std::mutex> g(mu_.m);
  return intensity_locked(now);
}

// Integrates the intensity from t to t + horizon in closed form, using the recorded events only;
// further events set off inside the horizon are not counted.
double HawkesProcess::expected_events(double t, double horizon) {
  std::lock_guard<std::mutex> g(mu_.m);
  double e = mu_rate_ * horizon;
  for (double ti : events_) {
    double d = t - ti;
    // An event exactly at t counts here, unlike in the intensity. With rate 0.1, alpha 0.5, beta
    // 1, horizon 1 and one event at t, the total is 0.1 + 0.5 * (1 - 0.368) = 0.416.
    if (d >= 0.0) e += (std::exp(-beta_ * d) - std::exp(-beta_ * (d + horizon))) * (alpha_ / beta_);
  }
  return (e > 0.0 && fin(e)) ? e : 0.0;
}

// The average number of events that one event directly sets off, which is the integral of its
// decaying contribution. At 1 or above the process feeds itself without dying out.
double HawkesProcess::branching_ratio() {
  std::lock_guard<std::mutex> g(mu_.m);
  return beta_ > 1e-15 ? alpha_ / beta_ : 0.0;
}

uint64_t HawkesProcess::event_count() {
  std::lock_guard<std::mutex> g(mu_.m);
  return uint64_t(events_.size());
}

// Forgets the events but keeps the rate, alpha, beta and the event limit.
void HawkesProcess::reset() {
  std::lock_guard<std::mutex> g(mu_.m);
  events_.clear();
}

std::string HawkesProcess::repr() {
  std::lock_guard<std::mutex> g(mu_.m);
  return "HawkesProcess(mu=" + num::fixed(mu_rate_, 4) + ", alpha=" + num::fixed(alpha_, 4) +
         ", beta=" + num::fixed(beta_, 4) + ", events=" + std::to_string(events_.size()) + ")";
}

}  // namespace vt::quant
