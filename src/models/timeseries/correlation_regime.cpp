#include "models/timeseries/correlation_regime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "util/cross_products.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"
#include "util/row_matrix.h"

namespace vt::correlation_regime {

namespace {

// Pearson correlation from the centred sums of a pair: Sab and the square roots of the
// two sums of squares (0.0 when either sum is below 1e-20).
double correlation_of(double sab, double saa, double sbb, double root_a, double root_b) {
  if (saa < 1e-20 || sbb < 1e-20) return 0.0;
  double r = std::clamp(sab / (root_a * root_b), -1.0, 1.0);
  if (!std::isfinite(r)) r = 0.0;
  return r;
}

// out[i] = the sum, in order, of the first u values of series[i], for i < c <= 8: the
// sums side by side.
[[gnu::noinline]] void leading_sums(const double* const* series, size_t c, size_t u, double* out) {
  const double* v[8];
  for (size_t i = 0; i < 8; ++i) v[i] = series[std::min(i, c - 1)];
  double s[8] = {};
  for (size_t t = 0; t < u; ++t) {
#pragma GCC unroll 8
    for (size_t i = 0; i < 8; ++i) s[i] += v[i][t];
  }
  for (size_t i = 0; i < c; ++i) out[i] = s[i];
}

}  // namespace

// Each pair over the common leading part of its two series (u = the shorter length; 0.0
// when u < 2).
//
// A pair's figures are those of the two-pass computation: the means of its first u
// values, then the fused sums over those values, in order, of the products of the
// centred values (util/cross_products.h). Pairs are grouped by u: the series of length
// exactly u are crossed with every series at least that long, all centred over their
// first u values, through the matrix-product kernel.
RowMatrix pair_correlations(const FloatRowList& x, size_t m) {
  RowMatrix r(m, m);
  std::vector<size_t> lengths;
  for (size_t i = 0; i < m; ++i) lengths.push_back(x[i].size());
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  interrupt::Poll poll;
  for (size_t u : lengths) {
    if (u < 2) continue;
    std::vector<size_t> rows, longer;  // the series of length u first, then the longer ones
    for (size_t i = 0; i < m; ++i) {
      if (x[i].size() == u) rows.push_back(i);
      else if (x[i].size() > u) longer.push_back(i);
    }
    const size_t ns = rows.size();
    rows.insert(rows.end(), longer.begin(), longer.end());
    const size_t nb = rows.size();
    // Each series' mean over its first u values (its sum in order, eight series' sums
    // side by side).
    std::vector<double> mean(nb);
    std::vector<const double*> ptr(nb);
    for (size_t k = 0; k < nb; ++k) ptr[k] = x[rows[k]].data();
    for (size_t k = 0; k < nb; k += 8) {
      poll(8 * u);
      leading_sums(ptr.data() + k, std::min<size_t>(8, nb - k), u, mean.data() + k);
      for (size_t i = k; i < std::min(nb, k + 8); ++i) mean[i] /= double(u);
    }
    // The sums of products of the centred values: every series of length u against every
    // series, which for a series of length u includes its own sum of squares.
    const cross::Series set{ptr.data(), mean.data(), nb, 1};
    std::vector<double> squares(nb), roots(nb);
    if (nb == m && ns == m) {
      // Every series has length u: the sums go straight into the result, whose rows
      // are then the series' own, and become correlations in place (the upper triangle,
      // mirrored).
      cross::gram(set, u, r.data.data(), m);
      for (size_t k = 0; k < m; ++k) {
        squares[k] = r(k, k);
        roots[k] = std::sqrt(squares[k]);
        r(k, k) = 0.0;
      }
      for (size_t a = 0; a < m; ++a) {
        poll(m);
        for (size_t b = a + 1; b < m; ++b)
          r(b, a) = r(a, b) = correlation_of(r(a, b), squares[a], squares[b], roots[a], roots[b]);
      }
      continue;
    }
    std::vector<double> sab(ns * nb);
    if (ns == nb) cross::gram(set, u, sab.data(), nb);
    else cross::products({ptr.data(), mean.data(), ns, 1}, set, u, sab.data(), nb);
    for (size_t k = 0; k < nb; ++k) {
      if (k < ns) {
        squares[k] = sab[k * nb + k];
      } else {
        poll(u);
        squares[k] = cross::dot(ptr[k], mean[k], ptr[k], mean[k], u);
      }
      roots[k] = std::sqrt(squares[k]);
    }
    // Each pair once: b > a (a pair of two series of length u is met from its first).
    for (size_t a = 0; a < ns; ++a)
      for (size_t b = a + 1; b < nb; ++b) {
        const double c = correlation_of(sab[a * nb + b], squares[a], squares[b], roots[a], roots[b]);
        r(rows[a], rows[b]) = c;
        r(rows[b], rows[a]) = c;
      }
  }
  return r;
}

namespace {

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

double mean_of(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s / double(v.size());
}

std::string signed_fixed(double v, int decimals) {
  std::string s = num::fixed(v, decimals);
  if (!s.empty() && s[0] != '-' && s != "NaN") s = "+" + s;
  return s;
}

}  // namespace

std::string repr(const CorrelationEntry& e) {
  return "CorrelationEntry(" + e.market_a + "<->" + e.market_b + ", corr=" + num::fixed(e.correlation, 4) +
         ", n=" + std::to_string(e.num_observations) + ")";
}

std::string repr(const RegimeShiftResult& r) {
  return std::string("RegimeShiftResult(shifted=") + num::boolean(r.shifted) +
         ", change=" + signed_fixed(r.change_magnitude, 4) + ", conf=" + num::fixed(r.confidence, 4) + ")";
}

std::string repr(const ContagionAlert& a) {
  return "ContagionAlert(source='" + a.source_market + "', score=" + num::fixed(a.contagion_score, 4) +
         ", affected=" + std::to_string(a.affected_markets.size()) + ")";
}

std::string repr(const DecorrelationResult& d) {
  return "DecorrelationResult(market='" + d.market_id + "', avg_corr=" + num::fixed(d.avg_correlation, 4) +
         ", div_score=" + num::fixed(d.diversification_score, 4) + ")";
}

RegimeShiftResult detect_regime_shift(const std::vector<double>& hist, const std::vector<double>& recent,
                                      double threshold) {
  RegimeShiftResult out;
  if (hist.empty() || recent.empty()) return out;
  const double old_mean = mean_of(hist);
  const double new_mean = mean_of(recent);
  const double change = new_mean - old_mean;
  const double mag = std::fabs(change);
  double conf;
  if (hist.size() == 1) {
    conf = mag > 1e-10 ? 10.0 : 0.0;
  } else {
    double ss = 0.0;
    for (double h : hist) ss += (h - old_mean) * (h - old_mean);
    const double sd = std::sqrt(ss / double(hist.size() - 1));
    if (sd > 1e-10) {
      const double q = mag / sd;
      conf = std::isnan(q) ? 10.0 : std::min(q, 10.0);
    } else {
      conf = mag > 1e-10 ? 10.0 : 0.0;
    }
  }
  out.shifted = conf > threshold;
  out.old_mean_corr = finite_or_zero(old_mean);
  out.new_mean_corr = finite_or_zero(new_mean);
  out.change_magnitude = finite_or_zero(change);
  out.confidence = conf;
  return out;
}

ContagionAlert contagion_score(const std::string& source, const std::vector<std::string>& ids,
                               const std::vector<double>& corrs, const std::vector<double>& changes,
                               double threshold) {
  ContagionAlert out;
  out.source_market = source;
  const size_t m = std::min({ids.size(), corrs.size(), changes.size()});
  double total = 0.0;
  for (size_t j = 0; j < m; ++j) {
    if (ids[j] == source) continue;
    const double a = std::fabs(corrs[j]);
    if (a >= threshold) {
      out.affected_markets.push_back(ids[j]);
      total += a;
    }
  }
  const size_t k = out.affected_markets.size();
  const double avg = k > 0 ? finite_or_zero(total / double(k)) : 0.0;
  double move = 0.0;
  const size_t ms = std::min(ids.size(), changes.size());
  for (size_t i = 0; i < ms; ++i)
    if (ids[i] == source) {
      move = std::fabs(changes[i]);
      break;
    }
  out.contagion_score = finite_or_zero(move * avg * double(k));
  out.avg_correlation = avg;
  return out;
}

std::vector<DecorrelationResult> find_decorrelated(const std::vector<std::string>& ids,
                                                   const FloatRowList& returns, uint64_t top_n) {
  const size_t m = std::min(returns.size(), ids.size());
  std::vector<DecorrelationResult> out;
  out.reserve(m);
  const RowMatrix r = pair_correlations(returns, m);
  for (size_t v = 0; v < m; ++v) {
    double sum = 0.0, mx = 0.0;
    size_t cnt = 0;
    for (size_t i = 0; i < m; ++i) {
      if (i == v) continue;
      const double a = std::fabs(r(v, i));
      sum += a;
      if (cnt == 0 || a > mx) mx = a;
      ++cnt;
    }
    const double avg = cnt ? sum / double(cnt) : 0.0;
    DecorrelationResult d;
    d.market_id = ids[v];
    d.diversification_score = finite_or_zero(1.0 - avg);
    d.avg_correlation = finite_or_zero(avg);
    d.max_correlation = finite_or_zero(mx);
    out.push_back(std::move(d));
  }
  std::stable_sort(out.begin(), out.end(), [](const DecorrelationResult& a, const DecorrelationResult& b) {
    return a.diversification_score > b.diversification_score;
  });
  if (uint64_t(out.size()) > top_n) out.resize(size_t(top_n));
  return out;
}

std::tuple<uint64_t, double, double, double, double, double, double> incremental_correlation_update(
    uint64_t n, double sum_x, double sum_y, double sum_xy, double sum_x2, double sum_y2, double x, double y) {
  // The count must be able to take one more point; a wrapped count of 0 would be a lie.
  if (n == std::numeric_limits<uint64_t>::max())
    throw ValueError("n must be below " + std::to_string(std::numeric_limits<uint64_t>::max()));
  const uint64_t n1 = n + 1;
  sum_x += x;
  sum_y += y;
  sum_xy += x * y;
  sum_x2 += x * x;
  sum_y2 += y * y;
  const double N = double(n1);
  double vx = N * sum_x2 - sum_x * sum_x;
  double vy = N * sum_y2 - sum_y * sum_y;
  vx = vx > 0.0 ? vx : 0.0;  // a NaN difference counts as 0
  vy = vy > 0.0 ? vy : 0.0;
  double r = 0.0;
  const double sx = std::sqrt(vx), sy = std::sqrt(vy);
  if (sx > 1e-10 && sy > 1e-10) {
    r = std::clamp((N * sum_xy - sum_x * sum_y) / (sx * sy), -1.0, 1.0);
    if (!std::isfinite(r)) r = 0.0;
  }
  return {n1, sum_x, sum_y, sum_xy, sum_x2, sum_y2, r};
}

}  // namespace vt::correlation_regime
