/*
 * Measures how one numeric series runs ahead of another, by correlation at shifted positions, by
 * covariance of increments on unaligned timestamps, and by regression on past values. The
 * correlation scan serves both the public lag table and the network builder, which turns the peak
 * lag of each pair into a directed edge and ranks names by net edges. The regression path fits
 * nested least-squares models for each lag and converts their residual sums into an F statistic
 * and then a p-value. Public calls validate their input by throwing ValueError and keep no state
 * between calls; the long loops report work to a poll object that a call shares with its helpers.
 */
#include "models/timeseries/lead_lag.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::lead_lag {

namespace {

using Table = std::vector<std::pair<int32_t, double>>;

// Returns one (lag, Pearson r) pair per shift, in ascending lag order. Means and variances are
// recomputed on the overlapping part for each shift, so r is not distorted by values outside the
// overlap.
Table lagged_correlations(const std::vector<double>& x, const std::vector<double>& y, int32_t max_lag,
                          interrupt::Poll& poll) {
  if (x.size() != y.size()) throw ValueError("x and y must have the same length");
  if (max_lag < 0) throw ValueError("max_lag must be non-negative");
  const size_t n = x.size();
  if (n < 3) throw ValueError("series must have at least 3 observations");
  // Capping at n - 2 leaves at least two overlapping points at the extreme shifts. With n = 5 and
  // max_lag = 10, w is 3 and the table has 7 rows, from -3 to 3.
  const int64_t w = std::min<int64_t>(max_lag, int64_t(n) - 2);
  Table out;
  out.reserve(size_t(2 * w + 1));
  for (int64_t d = -w; d <= w; ++d) {
    const size_t ad = size_t(d < 0 ? -d : d);
    const size_t m = n - ad;
    poll(2 * m);
    // Positive d pairs x[t] with y[t + d], so a peak there means x moves first; negative d is the
    // reverse. For n = 5 and d = 2, x[0..2] is matched with y[2..4].
    const double* xs = x.data() + (d < 0 ? ad : 0);
    const double* ys = y.data() + (d >= 0 ? ad : 0);
    double sx = 0.0, sy = 0.0;
    for (size_t t = 0; t < m; ++t) {
      sx += xs[t];
      sy += ys[t];
    }
    const double mx = sx / double(m), my = sy / double(m);
    double vx = 0.0, vy = 0.0, cxy = 0.0;
    for (size_t t = 0; t < m; ++t) {
      const double dx = xs[t] - mx, dy = ys[t] - my;
      vx += dx * dx;
      vy += dy * dy;
      cxy += dx * dy;
    }
    const double sdx = std::sqrt(vx / double(m)), sdy = std::sqrt(vy / double(m));
    double r = 0.0;
    // A nearly constant window has no usable correlation and reports 0. The tests are negated so
    // that NaN gets through to the isfinite check below, which also turns it into 0; the clamp
    // removes rounding overshoot beyond 1 in magnitude.
    if (!(sdx < 1e-15) && !(sdy < 1e-15)) {
      r = (cxy / double(m)) / (sdx * sdy);
      r = std::clamp(r, -1.0, 1.0);
      if (!std::isfinite(r)) r = 0.0;
    }
    out.emplace_back(int32_t(d), r);
  }
  return out;
}

// A name as a double-quoted literal, with backslash escapes.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up are copied unchanged, which keeps
  // UTF-8 names intact, instead of comparing as negative and being taken for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string name_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quoted(v[i]);
  }
  return out + "]";
}

// Least squares through the normal equations and a Cholesky factor; nothing when
// the system is too small or numerically singular.
struct OlsFit {
  std::vector<double> beta;
  double rss;
};

// Each row must be at least as long as the first, and target must have an entry per row; neither
// is checked here. More rows than columns are required, so at least one residual degree of freedom
// remains.
std::optional<OlsFit> ols_fit(const std::vector<std::vector<double>>& rows, const std::vector<double>& target,
                              interrupt::Poll& poll) {
  const size_t n = rows.size();
  const size_t k = n ? rows[0].size() : 0;
  if (!(k > 0 && k < n)) return std::nullopt;
  std::vector<std::vector<double>> a(k, std::vector<double>(k, 0.0));
  std::vector<double> v(k, 0.0);
  constexpr size_t kRun = 256;  // rows per poll
  for (size_t r0 = 0; r0 < n; r0 += kRun) {
    poll(kRun * k * (k + 1));
    const size_t r1 = std::min(n, r0 + kRun);
    for (size_t r = r0; r < r1; ++r) {
      const auto& row = rows[r];
      for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < k; ++j) a[i][j] += row[i] * row[j];
        v[i] += row[i] * target[r];
      }
    }
  }
  std::vector<std::vector<double>> l(k, std::vector<double>(k, 0.0));
  for (size_t r = 0; r < k; ++r) {
    poll(r * r);
    for (size_t c = 0; c <= r; ++c) {
      double s = 0.0;
      for (size_t h = 0; h < c; ++h) s += l[r][h] * l[c][h];
      if (c == r) {
        const double d = a[r][r] - s;
        // A pivot this small means the column is almost a combination of earlier ones. An
        // intercept beside a column of twos over 4 rows gives [[4, 8], [8, 16]], so the second
        // pivot is 16 - 4 * 4 = 0 and the fit is refused.
        if (d <= 1e-15) return std::nullopt;
        l[r][r] = std::sqrt(d);
      } else {
        if (std::fabs(l[c][c]) < 1e-30) return std::nullopt;
        l[r][c] = (a[r][c] - s) / l[c][c];
      }
    }
  }
  // Forward substitution solves L z = v; the loop after it solves the transposed system for beta,
  // reading l[u][i] because only the lower triangle is stored.
  std::vector<double> z(k), beta(k);
  for (size_t i = 0; i < k; ++i) {
    double s = 0.0;
    for (size_t u = 0; u < i; ++u) s += l[i][u] * z[u];
    if (std::fabs(l[i][i]) < 1e-30) return std::nullopt;
    z[i] = (v[i] - s) / l[i][i];
  }
  for (size_t i = k; i-- > 0;) {
    double s = 0.0;
    for (size_t u = i + 1; u < k; ++u) s += l[u][i] * beta[u];
    if (std::fabs(l[i][i]) < 1e-30) return std::nullopt;
    beta[i] = (z[i] - s) / l[i][i];
  }
  // The residual sum comes from the original rows rather than from the normal equations, which
  // avoids subtracting large, nearly equal totals.
  double rss = 0.0;
  for (size_t r = 0; r < n; ++r) {
    double fit = 0.0;
    for (size_t h = 0; h < k; ++h) fit += rows[r][h] * beta[h];
    const double e = target[r] - fit;
    rss += e * e;
  }
  return OlsFit{std::move(beta), rss};
}

}  // namespace

std::string repr(const LeadLagResult& r) {
  return "LeadLagResult(leader='" + r.leader + "', lagger='" + r.lagger + "', corr=" + num::fixed(r.correlation, 4) +
         ", lag=" + std::to_string(r.lag_periods) + ", p=" + num::fixed(r.p_value, 4) + ")";
}

// Prints only the number of edges, but lists the leader and lagger names in full.
std::string repr(const LeadLagNetwork& n) {
  return "LeadLagNetwork(edges=" + std::to_string(n.edges.size()) + ", leaders=" + name_list(n.leaders) +
         ", laggers=" + name_list(n.laggers) + ")";
}

std::string repr(const GrangerResult& g) {
  return "GrangerResult(F=" + num::fixed(g.f_statistic, 4) + ", p=" + num::fixed(g.p_value, 4) +
         ", lag=" + std::to_string(g.lag) + ", significant=" + num::boolean(g.is_significant) + ")";
}

std::vector<std::pair<int32_t, double>> cross_correlation_lags(const std::vector<double>& x,
                                                               const std::vector<double>& y, int32_t max_lag) {
  interrupt::Poll poll;
  return lagged_correlations(x, y, max_lag, poll);
}

// Sums the products of price increments over every pair of overlapping intervals, so the two
// series need no common timestamps. The result is a covariance in price units, not scaled to a
// correlation, and costs the product of the two lengths.
double hayashi_yoshida(const std::vector<double>& ts_a, const std::vector<double>& prices_a,
                       const std::vector<double>& ts_b, const std::vector<double>& prices_b) {
  if (ts_a.size() != prices_a.size()) throw ValueError("ts_a and prices_a must have the same length");
  if (ts_b.size() != prices_b.size()) throw ValueError("ts_b and prices_b must have the same length");
  if (ts_a.size() < 2 || ts_b.size() < 2) throw ValueError("each series must have at least 2 observations");
  for (size_t i = 0; i < ts_a.size(); ++i)
    if (!std::isfinite(ts_a[i]) || !std::isfinite(prices_a[i]))
      throw ValueError("ts_a/prices_a[" + std::to_string(i) + "] is not finite");
  for (size_t i = 0; i < ts_b.size(); ++i)
    if (!std::isfinite(ts_b[i]) || !std::isfinite(prices_b[i]))
      throw ValueError("ts_b/prices_b[" + std::to_string(i) + "] is not finite");
  double sum = 0.0;
  interrupt::Poll poll;
  for (size_t k = 0; k + 1 < ts_a.size(); ++k) {
    poll(ts_b.size());
    const double ra = prices_a[k + 1] - prices_a[k];
    for (size_t l = 0; l + 1 < ts_b.size(); ++l) {
      // The strict comparison excludes intervals that merely touch: [0, 2] and [1, 3] count
      // because 2 > 1, while [0, 2] and [2, 4] do not. An interval whose end is not after its
      // start never contributes.
      if (std::min(ts_a[k + 1], ts_b[l + 1]) > std::max(ts_a[k], ts_b[l]))
        sum += ra * (prices_b[l + 1] - prices_b[l]);
    }
  }
  return std::isfinite(sum) ? sum : 0.0;
}

LeadLagNetwork lead_lag_network(const std::vector<std::vector<double>>& series, const std::vector<std::string>& names,
                                int32_t max_lag) {
  if (series.size() != names.size()) throw ValueError("series and names must have the same length");
  if (series.size() < 2) throw ValueError("need at least 2 series to build a network");
  if (max_lag <= 0) throw ValueError("max_lag must be at least 1");
  for (size_t i = 0; i < series.size(); ++i)
    if (series[i].size() != series[0].size())
      throw ValueError("series[" + std::to_string(i) + "] has length " + std::to_string(series[i].size()) +
                       ", expected " + std::to_string(series[0].size()));
  const size_t n = series.size();
  std::vector<int32_t> degree(n, 0);
  LeadLagNetwork net;
  interrupt::Poll poll;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const Table table = lagged_correlations(series[i], series[j], max_lag, poll);
      // Starting from 0 with a strict comparison means that equal magnitudes keep the first one
      // seen, which is the most negative lag.
      double best = 0.0, peak = 0.0;
      int32_t peak_lag = 0;
      for (auto& [lag, r] : table) {
        if (std::fabs(r) > best) {
          best = std::fabs(r);
          peak_lag = lag;
          peak = r;
        }
      }
      // Weak peaks and peaks at lag 0 give no direction, so the pair adds no edge and leaves both
      // degrees alone.
      if (best < 0.05 || peak_lag == 0) continue;
      const size_t lead = peak_lag > 0 ? i : j;
      const size_t lag = peak_lag > 0 ? j : i;
      // The edge keeps the magnitude only, so a strong negative correlation counts as much as a
      // positive one.
      net.edges.emplace_back(names[lead], names[lag], std::fabs(peak));
      degree[lead] += 1;
      degree[lag] -= 1;
    }
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Degree is pairs led minus pairs lagged. If A leads B and C, and B leads C, the degrees are 2,
  // 0 and -2: A is a leader, C a lagger and B is in neither list. The stable sort keeps input
  // order on ties, and the strongest laggers come last.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return degree[a] > degree[b]; });
  for (size_t i : order) {
    if (degree[i] > 0) net.leaders.push_back(names[i]);
    else if (degree[i] < 0) net.laggers.push_back(names[i]);
  }
  return net;
}

// Approximates the upper tail of the F distribution: the cube root of f is treated as roughly
// normal, then a polynomial erf gives the tail. For f = 4, d1 = 1, d2 = 10, z is about 1.47 and
// the result about 0.071.
double f_test_p_value(double f, double d1, double d2) {
  d2 = std::trunc(d2);
  if (d2 == 0.0 || d1 == 0.0 || f == 0.0) return 1.0;
  const double a1 = 2.0 / (9.0 * d1);
  const double a2 = 2.0 / (9.0 * d2);
  const double c = std::pow(f, 0.3333333333333333);
  const double s = std::sqrt(a1 + a2 * (c * c));
  if (s < 1e-30) return f > 1.0 ? 0.0 : 1.0;
  const double z = (c * (1.0 - a2) - (1.0 - a1)) / s;
  const double r = std::fabs(z) / 1.4142135623730951;
  const double t = 1.0 / (1.0 + 0.3275911 * r);
  const double e =
      1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                std::exp(-(r * r));
  // The polynomial was evaluated at |z|, so the sign is restored here using the oddness of erf.
  const double erf = z >= 0.0 ? e : -e;
  double pv = 1.0 - 0.5 * (1.0 + erf);
  pv = std::clamp(pv, 0.0, 1.0);
  return std::isfinite(pv) ? pv : 0.0;
}

// Tests whether past x helps to predict y beyond y's own past; swap the arguments for the other
// direction. The lag with the smallest p-value is reported.
GrangerResult granger_causality(const std::vector<double>& x, const std::vector<double>& y, uint64_t max_lag) {
  if (y.size() != x.size()) throw ValueError("x and y must have the same length");
  if (max_lag == 0) throw ValueError("max_lag must be at least 1");
  const size_t n = x.size();
  // n <= max_lag + 2, written so that a huge max_lag cannot wrap
  if (uint64_t(n) <= max_lag || uint64_t(n) - max_lag <= 2) throw ValueError("series too short for the given max_lag");
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
      throw ValueError("x[" + std::to_string(i) + "] or y[" + std::to_string(i) + "] is not finite");

  double best_p = 1.0, best_f = 0.0;
  uint64_t best_lag = 1;
  interrupt::Poll poll;
  for (size_t p = 1; p <= size_t(max_lag); ++p) {
    const size_t m = n - p;
    poll(m * p);
    // Leaves at least two residual degrees of freedom in the larger model. With n = 10 and max_lag
    // = 7, lag 2 has 8 rows against 6 and is fitted, but lag 3 has 7 against 8 and is skipped.
    if (!(m > 2 * p + 2)) continue;
    std::vector<double> target(m);
    std::vector<std::vector<double>> restricted(m), unrestricted(m);
    for (size_t r = 0; r < m; ++r) {
      const size_t t = p + r;
      target[r] = y[t];
      auto& rr = restricted[r];
      rr.reserve(p + 1);
      rr.push_back(1.0);
      for (size_t i = 1; i <= p; ++i) rr.push_back(y[t - i]);
      auto& ur = unrestricted[r];
      // The larger model starts with the same intercept and y lags, so the models are nested and
      // the drop in residual sum is due to the x lags alone.
      ur = rr;
      ur.reserve(2 * p + 1);
      for (size_t i = 1; i <= p; ++i) ur.push_back(x[t - i]);
    }
    const auto fr = ols_fit(restricted, target, poll);
    const auto fu = ols_fit(unrestricted, target, poll);
    if (!fr || !fu) continue;
    const double d2 = double(m) - double(2 * p + 1);
    if (!(d2 > 0.0 && fu->rss > 0.0)) continue;
    double f = ((fr->rss - fu->rss) / double(p)) / (fu->rss / d2);
    // Rounding can leave the restricted fit with the slightly smaller residual sum; a negative or
    // NaN f becomes 0, which yields p = 1.
    if (!(f >= 0.0) || std::isinf(f)) f = 0.0;
    const double pv = f_test_p_value(f, double(p), d2);
    // Strict, so ties keep the shorter lag. If no lag gets below p = 1, the initial values stand:
    // F = 0, p = 1, lag = 1.
    if (best_p > pv) {
      best_lag = p;
      best_f = f;
    }
    best_p = std::min(best_p, pv);
  }
  GrangerResult g;
  g.f_statistic = best_f;
  g.p_value = std::isfinite(best_p) ? best_p : 0.0;
  g.lag = best_lag;
  g.is_significant = best_p < 0.05;
  return g;
}

}  // namespace vt::lead_lag
