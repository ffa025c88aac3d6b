/*
 * Turns price ticks into log returns per market and links markets whose past returns help predict
 * another's. update_price fills the bounded buffers; build_causal_graph copies them for each
 * ordered pair, runs the three pair statistics and keeps an edge when the Granger or the entropy
 * test passes. Each build moves the current graph to previous, so detect_causal_break needs two
 * builds before it can report anything. The engine's methods reach their state through with_state,
 * which holds one non-recursive mutex, so a callback inside it must not call another public
 * method. The statistics themselves hold no state.
 */
#include "hive/causal.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <numbers>
#include <set>
#include <unordered_map>

#include "util/error.h"
#include "util/interrupt.h"

namespace vt::hive {

namespace causal {

namespace {
// A best pivot below this makes least_squares_rss give up on solving the system.
constexpr double kSingularPivot = 1e-15;
constexpr double kRidge = 1e-10;
constexpr double kLentzTiny = 1e-30;
// Used in place of 1/q when q is nearly zero; it is about 1 / kLentzTiny.
constexpr double kLentzHuge = 9.999999999999999e29;
constexpr int kLentzMaxIter = 199;
constexpr double kLentzTol = 1e-10;
// granger_test also writes values that follow from this count as literals: 5 restrictions, 2.5 as
// half of them, and 11 = 1 + 5 + 5 columns. They must change together.
constexpr int kGrangerLags = 5;
constexpr double kRssFloor = 1e-15;

double round_half_away(double v) { return std::round(v); }
}  // namespace

// Every row needs as many columns as the first, and response needs one entry per row; neither is
// checked. Empty input gives no coefficients and an rss of 0.
LeastSquares least_squares_rss(const std::vector<std::vector<double>>& rows, const std::vector<double>& response) {
  LeastSquares out;
  if (rows.empty() || rows[0].empty()) return out;
  const size_t k = rows[0].size();
  const size_t nr = rows.size();

  // Augmented [XᵀX | Xᵀy], k rows of k + 1 columns.
  std::vector<std::vector<double>> m(k, std::vector<double>(k + 1, 0.0));
  for (size_t r = 0; r < nr; ++r) {
    const auto& row = rows[r];
    for (size_t a = 0; a < k; ++a) {
      // XᵀX is symmetric, so only the upper triangle is computed and each off-diagonal product is
      // added to its mirror cell as well.
      for (size_t b = a; b < k; ++b) {
        const double v = row[a] * row[b];
        m[a][b] += v;
        if (a != b) m[b][a] += v;
      }
      m[a][k] += row[a] * response[r];
    }
  }
  // The small ridge keeps pivots away from zero when columns are constant or collinear, for
  // example when a lag column repeats the intercept.
  for (size_t a = 0; a < k; ++a) m[a][a] += kRidge;

  // Each pass turns column c into a unit column, clearing it above as well as below the pivot. No
  // back substitution is needed: the last column ends up holding the solution.
  for (size_t c = 0; c < k; ++c) {
    // Taking the largest remaining entry as pivot limits the growth of rounding errors.
    size_t piv = c;
    double best = std::fabs(m[c][c]);
    for (size_t r = c + 1; r < k; ++r) {
      const double v = std::fabs(m[r][c]);
      if (v > best) {
        best = v;
        piv = r;
      }
    }
    // With no usable pivot the fit falls back to all-zero coefficients, whose residual sum is
    // simply the sum of squared responses.
    if (best < kSingularPivot) {
      out.coefficients.assign(k, 0.0);
      double s = 0.0;
      for (size_t r = 0; r < nr; ++r) s += response[r] * response[r];
      out.rss = s;
      return out;
    }
    if (piv != c) std::swap(m[piv], m[c]);
    // The pivot is copied because the loop below overwrites m[c][c] in its first step. Columns
    // left of c are already zero in this row, so starting at c is enough.
    const double p = m[c][c];
    for (size_t j = c; j <= k; ++j) m[c][j] /= p;
    for (size_t r = 0; r < k; ++r) {
      if (r == c) continue;
      // Copied for the same reason: the first subtraction clears m[r][c], yet the rest of the row
      // still needs the factor.
      const double f = m[r][c];
      for (size_t j = c; j <= k; ++j) m[r][j] -= f * m[c][j];
    }
  }

  out.coefficients.resize(k);
  for (size_t a = 0; a < k; ++a) out.coefficients[a] = m[a][k];
  double rss = 0.0;
  // The residuals come from the original rows rather than the reduced matrix, so rss measures the
  // fit these coefficients really give.
  for (size_t r = 0; r < nr; ++r) {
    double fit = 0.0;
    for (size_t a = 0; a < k; ++a) fit += rows[r][a] * out.coefficients[a];
    const double e = response[r] - fit;
    rss += e * e;
  }
  out.rss = rss;
  return out;
}

double ln_gamma(double v) {
  if (v < 0.5) {
    // Reflection maps v below 0.5 to 1 - v, which is above 0.5, so the recursion goes one level
    // deep: 0.25 is computed from 0.75.
    return 1.1447298858494002 - std::log(std::fabs(std::sin(std::numbers::pi * v))) - ln_gamma(1.0 - v);
  }
  static constexpr double c[9] = {0.9999999999998099,    676.5203681218851,     -1259.1392167224028,
                                  771.3234287776531,     -176.6150291621406,    12.507343278686905,
                                  -0.13857109526572012,  9.984369578019572e-06, 1.5056327351493116e-07};
  const double w = v - 1.0;
  const double t = w + 7.5;
  double s = c[0];
  for (int i = 1; i <= 8; ++i) s += c[i] / (w + double(i));
  return 0.9189385332046727 + (w + 0.5) * std::log(t) - t + std::log(s);
}

namespace {
// One denominator step of Lentz's method, returned already inverted. The guard avoids dividing by
// a value near zero.
inline double lentz_d(double term, double d) {
  const double q = 1.0 + term * d;
  return std::fabs(q) < kLentzTiny ? kLentzHuge : 1.0 / q;
}
// The matching numerator step. It never returns a value smaller in size than kLentzTiny, because
// the next step divides by it.
inline double lentz_c(double term, double c) {
  const double q = 1.0 + term / c;
  return std::fabs(q) < kLentzTiny ? kLentzTiny : q;
}
}  // namespace

double incomplete_beta(double z, double a, double b) {
  if (z <= 0.0) return 0.0;
  if (z >= 1.0) return 1.0;
  // The fraction converges quickly only for small z, so larger z uses I_z(a, b) = 1 - I_{1-z}(b,
  // a). For a = 2.5, b = 10, z = 0.5 the limit is 3.5 / 14.5, about 0.24, so the call swaps; the
  // swapped limit is 11 / 14.5, about 0.76, and it does not swap back.
  if (z > (a + 1.0) / (a + b + 2.0)) return 1.0 - incomplete_beta(1.0 - z, b, a);

  // The prefactor is built from logarithms because the gamma values themselves would overflow for
  // large a or b.
  const double front =
      std::exp(a * std::log(z) + b * std::log(1.0 - z) - (ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b)) - std::log(a));

  double c = 1.0;
  // The first denominator is worked out ahead of the loop, which then starts at the second term of
  // the fraction.
  const double q = 1.0 - (a + b) * z / (a + 1.0);
  double d = std::fabs(q) < kLentzTiny ? kLentzHuge : 1.0 / q;
  double h = d;
  // Each pass applies an even and an odd term. Convergence is tested on the odd one alone, and
  // after kLentzMaxIter passes the value reached so far is used.
  for (int mi = 1; mi <= kLentzMaxIter; ++mi) {
    const double m = double(mi);
    const double e = m * (b - m) * z / ((a + 2.0 * m - 1.0) * (a + 2.0 * m));
    {
      const double nd = lentz_d(e, d);
      const double nc = lentz_c(e, c);
      d = nd;
      c = nc;
      h = h * d * c;
    }
    const double o = -(a + m) * (a + b + m) * z / ((a + 2.0 * m) * (a + 2.0 * m + 1.0));
    const double nd = lentz_d(o, d);
    const double nc = lentz_c(o, c);
    d = nd;
    c = nc;
    const double delta = d * c;
    h = h * delta;
    if (std::fabs(delta - 1.0) < kLentzTol) break;
  }
  // Rounding can push the product slightly outside the range of a probability.
  return std::clamp(front * h, 0.0, 1.0);
}

// Cuts at two order statistics. For 10, 20, 30, 40, 50, 60 the last index is 5, so the cuts sit at
// round(1.67) = 2 and round(3.33) = 3, giving 30 and 40 and the labels 0, 0, 0, 1, 2, 2. Equal
// values share a label, and a constant series is all 0. NaN must not occur, as std::sort needs a
// consistent order.
std::vector<int> tercile_bins(const std::vector<double>& values) {
  std::vector<int> out;
  if (values.empty()) return out;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t m = sorted.size() - 1;
  const size_t i1 = std::min(size_t(round_half_away(double(m) / 3.0)), m);
  const size_t i2 = std::min(size_t(round_half_away(2.0 * double(m) / 3.0)), m);
  const double q1 = sorted[i1];
  const double q2 = sorted[i2];
  out.reserve(values.size());
  for (double v : values) out.push_back(v <= q1 ? 0 : (v <= q2 ? 1 : 2));
  return out;
}

// Compares how well y is predicted from its own lags with how well it is predicted once the lags
// of x are added. Returning {1.0, 0.0} means no evidence.
std::pair<double, double> granger_test(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  if (n < 13) return {1.0, 0.0};
  const size_t L = kGrangerLags;
  std::vector<std::vector<double>> restricted, unrestricted;
  std::vector<double> resp;
  restricted.reserve(n - L);
  unrestricted.reserve(n - L);
  resp.reserve(n - L);
  // Starts at L so that the longest lag, t - L, begins at index 0.
  for (size_t t = L; t < n; ++t) {
    std::vector<double> row{1.0};
    for (size_t l = 1; l <= L; ++l) row.push_back(y[t - l]);
    std::vector<double> full = row;
    for (size_t l = 1; l <= L; ++l) full.push_back(x[t - l]);
    restricted.push_back(std::move(row));
    unrestricted.push_back(std::move(full));
    resp.push_back(y[t]);
  }
  const double rss_r = least_squares_rss(restricted, resp).rss;
  const double rss_u = least_squares_rss(unrestricted, resp).rss;
  // Returned before the division by rss_u below. In build_causal_graph an infinite F is capped to
  // the full weight of 1.
  if (rss_u < kRssFloor) return {0.0, std::numeric_limits<double>::infinity()};
  // Rows minus the 11 fitted columns, in signed arithmetic so that a short series gives a negative
  // number instead of wrapping. With n = 100 this is 95 - 11 = 84.
  const long long df2i = static_cast<long long>(n - L) - 11;
  if (df2i <= 0) return {1.0, 0.0};
  const double df2 = double(df2i);
  // With rss_r = 1.2, rss_u = 1.0 and df2 = 84, F is 0.04 * 84 = 3.36.
  const double f = ((rss_r - rss_u) / 5.0) / (rss_u / df2);
  // The ridge and rounding can leave the larger model no better than the smaller one; an F of zero
  // or below then counts as no evidence.
  if (!std::isfinite(f) || !(f > 0.0)) return {1.0, 0.0};
  // The upper tail of the F distribution, written through the incomplete beta function. For F =
  // 3.36 and df2 = 84 its argument is 16.8 / 100.8, about 0.167.
  const double p = 1.0 - incomplete_beta(5.0 * f / (df2 + 5.0 * f), 2.5, df2 / 2.0);
  return {std::clamp(p, 0.0, 1.0), f};
}

double binned_transfer_entropy(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  if (n < 7) return 0.0;
  const std::vector<int> bx = tercile_bins(x);
  const std::vector<int> by = tercile_bins(y);
  double joint[3][3][3] = {};
  double pair_bc[3][3] = {};
  double pair_ab[3][3] = {};
  double single_b[3] = {};
  const double N = double(n - 5);
  // The first predicted value is y[5], as in granger_test. The loop makes n - 5 passes, which is
  // N: for n = 7, t is 4 and 5. Writing t + 2 <= n avoids subtracting from an unsigned n.
  for (size_t t = 4; t + 2 <= n; ++t) {
    const int a = by[t + 1];
    const int b = by[t];
    const int c = bx[t];
    joint[a][b][c] += 1.0;
    pair_bc[b][c] += 1.0;
    pair_ab[a][b] += 1.0;
    single_b[b] += 1.0;
  }
  double te = 0.0;
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 3; ++c) {
        const double j = joint[a][b][c];
        // Compares the chance of y's next symbol given both current symbols with its chance given
        // y's alone. The four tables are counted together, so a positive j guarantees non-zero
        // divisors.
        if (j > 0.0) te += j / N * std::log((j / pair_bc[b][c]) / (pair_ab[a][b] / single_b[b]));
      }
  // The sum cannot be negative in exact arithmetic, so a negative result is rounding and becomes
  // 0.
  return te < 0.0 ? 0.0 : te;
}

int32_t best_lead_lag(const std::vector<double>& x, const std::vector<double>& y) {
  const size_t n = std::min(x.size(), y.size());
  if (n < 3) return 0;
  double sx = 0.0, sy = 0.0;
  for (size_t k = 0; k < n; ++k) {
    sx += x[k];
    sy += y[k];
  }
  const double mx = sx / double(n);
  const double my = sy / double(n);
  double sxx = 0.0, syy = 0.0;
  for (size_t k = 0; k < n; ++k) {
    sxx += (x[k] - mx) * (x[k] - mx);
    syy += (y[k] - my) * (y[k] - my);
  }
  const double s = std::sqrt(sxx * syy);
  // A constant series has no correlation to compare and would divide by zero.
  if (s < 1e-15) return 0;
  const long long nn = static_cast<long long>(n);
  // Scans up to a third of the series but at most 20 steps either way: 10 for n = 30, 20 for n =
  // 500.
  const long long L = std::min<long long>(nn / 3, 20);
  double best = 0.0;
  long long best_lag = 0;
  for (long long lag = -L; lag <= L; ++lag) {
    // The bounds keep k + lag inside the series. At lag -2, k starts at 2 and pairs x[0] with
    // y[2], so x comes first.
    const long long k0 = std::max<long long>(0, -lag);
    const long long k1 = std::min<long long>(nn, nn - lag);
    double acc = 0.0;
    for (long long k = k0; k < k1; ++k) acc += (x[size_t(k + lag)] - mx) * (y[size_t(k)] - my);
    // Every lag is divided by the same full-series norm, so lags with fewer overlapping points are
    // not inflated.
    const double corr = acc / s;
    // The strict comparison keeps the first of equal peaks, which is the most negative lag.
    if (std::fabs(corr) > best) {
      best = std::fabs(corr);
      best_lag = lag;
    }
  }
  return int32_t(best_lag);
}

}  // namespace causal

// ---------------------------------------------------------------------------

struct CausalEngine::State {
  std::mutex mu;
  bool poisoned = false;
  std::optional<CausalGraph> current_graph;
  std::optional<CausalGraph> previous_graph;
  std::unordered_map<std::string, std::deque<double>> price_buffers;
  // An entry appears with a market's first finite return, so a market with a single price is not
  // yet tracked.
  std::unordered_map<std::string, std::deque<double>> return_buffers;
};

namespace {
// Runs f with the engine's state locked; an exception escaping f leaves the
// engine unusable, and every later call fails.
template <class S, class F>
auto with_state(S& st, F&& f) -> decltype(f()) {
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.poisoned) throw Panic("CausalEngine is unusable after an earlier failure");
  try {
    return f();
  } catch (const interrupt::Interrupted&) {
    throw;  // a signal ends a computation before it changes anything
  } catch (...) {
    st.poisoned = true;
    throw;
  }
}
}  // namespace

CausalEngine::CausalEngine() : st_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it. A
// moved-from engine holds no state and must not be called.
CausalEngine::~CausalEngine() = default;
CausalEngine::CausalEngine(CausalEngine&&) noexcept = default;
CausalEngine& CausalEngine::operator=(CausalEngine&&) noexcept = default;

void CausalEngine::update_price(const std::string& market_id, double price) {
  // Dropped before locking: a zero, negative or non-finite price has no usable logarithm.
  if (!std::isfinite(price) || !(price > 0.0)) return;
  with_state(*st_, [&] {
    auto pit = st_->price_buffers.find(market_id);
    if (pit != st_->price_buffers.end() && !pit->second.empty()) {
      // The return must be taken before the new price is appended, while back() is still the
      // previous one. From 100 to 101 it is ln(1.01), about 0.00995.
      const double last = pit->second.back();
      if (last > 0.0) {
        const double r = std::log(price / last);
        if (std::isfinite(r)) {
          auto& rb = st_->return_buffers[market_id];
          rb.push_back(r);
          // The >= caps returns at 499, one fewer than the 500 prices they are formed from.
          if (rb.size() >= kMaxPrices) rb.pop_front();
        }
      }
    }
    auto& pb = st_->price_buffers[market_id];
    pb.push_back(price);
    if (pb.size() > kMaxPrices) pb.pop_front();
  });
}

CausalGraph CausalEngine::build_causal_graph(const std::optional<std::vector<std::string>>& markets,
                                             double granger_pvalue_threshold, double te_threshold,
                                             uint64_t min_observations) {
  return with_state(*st_, [&] {
    std::vector<std::string> list;
    if (markets) {
      list = *markets;
    } else {
      list.reserve(st_->return_buffers.size());
      // Without a list, every market that has returns takes part, in the map's unspecified order.
      for (const auto& kv : st_->return_buffers) list.push_back(kv.first);
    }

    std::vector<CausalEdge> edges;
    interrupt::Poll poll;  // only while reading: the graphs change after the loop
    // Both directions of a pair are tested, with i as source and j as target, so 10 markets give
    // 90 tests.
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = 0; j < list.size(); ++j) {
        if (i == j) continue;
        poll(kMaxPrices * 64);
        auto xi = st_->return_buffers.find(list[i]);
        auto yj = st_->return_buffers.find(list[j]);
        // Markets without enough data get no edges, but they stay in the list handed to the graph.
        if (xi == st_->return_buffers.end() || yj == st_->return_buffers.end()) continue;
        if (xi->second.size() < min_observations || yj->second.size() < min_observations) continue;
        const std::vector<double> x(xi->second.begin(), xi->second.end());
        const std::vector<double> y(yj->second.begin(), yj->second.end());

        const auto [p, f] = causal::granger_test(x, y);
        const double te = causal::binned_transfer_entropy(x, y);
        const int32_t lag = causal::best_lead_lag(x, y);

        double weight;
        // Granger evidence takes precedence: F = 25 gives weight 0.25, and 100 or more gives 1.
        // Entropy decides only when the p-value misses its threshold; if both miss, the pair gets
        // no edge.
        if (p < granger_pvalue_threshold) {
          weight = std::min(f, 100.0) / 100.0;
        } else if (te > te_threshold) {
          weight = std::min(te, 1.0);
        } else {
          continue;
        }
        CausalEdge e;
        e.source = list[i];
        e.target = list[j];
        e.granger_pvalue = p;
        e.transfer_entropy = te;
        e.lag = lag;
        e.weight = weight;
        edges.push_back(std::move(e));
      }
    }

    CausalGraph g = CausalGraph::make(std::move(edges), std::move(list));

    // The swap waits until the new graph is complete, so an interrupted build leaves both graphs
    // untouched. The old graph must move out before it is overwritten.
    st_->previous_graph = std::move(st_->current_graph);
    st_->current_graph = g;
    return g;
  });
}

std::vector<std::string> CausalEngine::causal_parents(const std::string& market_id) const {
  return with_state(*st_, [&] {
    std::vector<std::string> out;
    if (!st_->current_graph) return out;
    for (const auto& e : st_->current_graph->edges)
      if (e.target == market_id) out.push_back(e.source);
    return out;
  });
}

std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> CausalEngine::information_flow_map()
    const {
  return with_state(*st_, [&] {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, double>>>> out;
    if (!st_->current_graph) return out;
    // Maps a source to its index in out. Indices stay valid when the vector grows, which pointers
    // to its elements would not.
    std::unordered_map<std::string, size_t> slot;
    for (const auto& e : st_->current_graph->edges) {
      auto [it, fresh] = slot.emplace(e.source, out.size());
      if (fresh) out.emplace_back(e.source, std::vector<std::pair<std::string, double>>{});
      out[it->second].second.emplace_back(e.target, e.weight);
    }
    return out;
  });
}

// Compares the directed edge sets by intersection over union and ignores weights. Edges A-B and
// B-C against A-B and C-A share 1 of 3, about 0.33, which is a break at a threshold of 0.5.
bool CausalEngine::detect_causal_break(double jaccard_threshold) const {
  return with_state(*st_, [&] {
    if (!st_->current_graph || !st_->previous_graph) return false;
    std::set<std::pair<std::string, std::string>> a, b;
    for (const auto& e : st_->current_graph->edges) a.emplace(e.source, e.target);
    for (const auto& e : st_->previous_graph->edges) b.emplace(e.source, e.target);
    size_t inter = 0;
    for (const auto& k : a) inter += b.count(k);
    const size_t uni = a.size() + b.size() - inter;
    // Two graphs without edges count as unchanged, which also avoids dividing by zero.
    if (uni == 0) return false;
    return double(inter) / double(uni) < jaccard_threshold;
  });
}

CausalStatus CausalEngine::status() const {
  return with_state(*st_, [&] {
    CausalStatus s;
    s.markets_tracked = st_->return_buffers.size();
    bool first = true;
    for (const auto& kv : st_->return_buffers) {
      const uint64_t len = kv.second.size();
      // The first buffer seeds both bounds; otherwise the default 0 would always win as the
      // minimum.
      if (first) {
        s.min_observations = s.max_observations = len;
        first = false;
      } else {
        s.min_observations = std::min(s.min_observations, len);
        s.max_observations = std::max(s.max_observations, len);
      }
    }
    s.has_graph = st_->current_graph.has_value();
    s.edge_count = st_->current_graph ? st_->current_graph->edges.size() : 0;
    s.has_prev_graph = st_->previous_graph.has_value();
    return s;
  });
}

std::vector<double> CausalEngine::prices(const std::string& market_id) const {
  return with_state(*st_, [&] {
    auto it = st_->price_buffers.find(market_id);
    return it == st_->price_buffers.end() ? std::vector<double>{}
                                          : std::vector<double>(it->second.begin(), it->second.end());
  });
}

std::vector<double> CausalEngine::returns(const std::string& market_id) const {
  return with_state(*st_, [&] {
    auto it = st_->return_buffers.find(market_id);
    return it == st_->return_buffers.end() ? std::vector<double>{}
                                           : std::vector<double>(it->second.begin(), it->second.end());
  });
}

}  // namespace vt::hive
