/*
 * Measures market stress from price, volume and spread series, and manages a cash reserve that is
 * released in steep drawdowns. Log returns are built first, kept per market for the pairwise
 * measures and joined end to end for the single-series ones. Most measures are pure functions;
 * regime shift and spread widening depend on earlier reports, so their state is updated under the
 * monitor's lock. The reserve shares that lock but is otherwise independent of the reports.
 */
#include "hive/criticality.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "util/clock.h"
#include "util/error.h"
#include "util/interrupt.h"

namespace vt::hive {

namespace criticality {

Prepared prepare(const SeriesMap& prices, const SeriesMap& volumes) {
  Prepared p;
  // std::map orders its string keys byte-wise, shorter prefixes first.
  for (const auto& [market, series] : prices) {
    if (series.size() >= 2) {
      std::vector<double> r(series.size() - 1);
      for (size_t k = 0; k + 1 < series.size(); ++k) {
        // Prices 100 then 110 give ln 1.1 = 0.0953. A zero price gives an infinity or NaN, stored
        // as 0.0 rather than dropped, so later returns keep their positions.
        double v = std::log(series[k + 1] / series[k]);
        r[k] = std::isfinite(v) ? v : 0.0;
      }
      p.returns.push_back(std::move(r));
    }
    auto it = volumes.find(market);
    if (it != volumes.end()) p.volumes.push_back(it->second);
  }
  // Joined in key order, which makes the result repeatable. Measures that depend on order, such as
  // the Hurst exponent, read straight across the joins between markets.
  for (const auto& r : p.returns) p.pooled.insert(p.pooled.end(), r.begin(), r.end());
  return p;
}

// Pearson correlation over the first m values of both series.
double pairwise_correlation(const std::vector<double>& a, const std::vector<double>& b) {
  size_t m = std::min(a.size(), b.size());
  if (m < 2) return 0.0;
  double sa = 0.0, sb = 0.0;
  for (size_t k = 0; k < m; ++k) {
    sa += a[k];
    sb += b[k];
  }
  double ma = sa / double(m), mb = sb / double(m);
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (size_t k = 0; k < m; ++k) {
    double da = a[k] - ma, db = b[k] - mb;
    sab += da * db;
    saa += da * da;
    sbb += db * db;
  }
  double d = std::sqrt(saa * sbb);
  // A constant series has no variance to divide by and counts as uncorrelated.
  if (d < 1e-15) return 0.0;
  // Rounding can push the ratio slightly past 1.
  return std::clamp(sab / d, -1.0, 1.0);
}

double correlation_convergence(const std::vector<std::vector<double>>& returns) {
  size_t n = returns.size();
  if (n < 2) return 0.0;
  double sum = 0.0;
  size_t count = 0;
  interrupt::Poll poll;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      poll(4 * std::min(returns[i].size(), returns[j].size()) + 1);
      // The absolute value makes strong opposite moves count as much as strong common ones: 0.9,
      // -0.6 and 0.3 average to 0.6.
      sum += std::fabs(pairwise_correlation(returns[i], returns[j]));
      ++count;
    }
  return sum / double(count);
}

// Builds the correlation matrix, runs power iteration from an equal-weight vector, and divides the
// resulting eigenvalue estimate by n, the matrix's trace. Two markets correlated at 0.8 give 1.8 /
// 2 = 0.9; uncorrelated markets give 1/n.
double contagion_score(const std::vector<std::vector<double>>& returns) {
  size_t n = returns.size();
  if (n < 2) return 0.0;
  std::vector<double> c(n * n, 0.0);
  interrupt::Poll poll;
  for (size_t i = 0; i < n; ++i) {
    // The diagonal is set directly, since pairwise_correlation would return 0 for a constant
    // series.
    c[i * n + i] = 1.0;
    for (size_t j = i + 1; j < n; ++j) {
      poll(4 * std::min(returns[i].size(), returns[j].size()) + 1);
      double r = pairwise_correlation(returns[i], returns[j]);
      c[i * n + j] = r;
      c[j * n + i] = r;
    }
  }
  auto multiply = [&](const std::vector<double>& v) {
    std::vector<double> w(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (size_t j = 0; j < n; ++j) s += c[i * n + j] * v[j];
      w[i] = s;
    }
    return w;
  };
  std::vector<double> v(n, 1.0 / std::sqrt(double(n)));
  for (int iter = 0; iter < 100; ++iter) {
    poll(n * n + n);
    std::vector<double> w = multiply(v);
    double sq = 0.0;
    for (double x : w) sq += x * x;
    double norm = std::sqrt(sq);
    // A vanished product cannot be normalised, so the last unit vector is kept.
    if (norm < 1e-15) break;
    for (size_t k = 0; k < n; ++k) v[k] = w[k] / norm;
  }
  std::vector<double> cv = multiply(v);
  double vcv = 0.0, vv = 0.0;
  for (size_t k = 0; k < n; ++k) {
    vcv += v[k] * cv[k];
    vv += v[k] * v[k];
  }
  // The Rayleigh quotient turns the final vector into its eigenvalue estimate.
  double lambda = vv > 1e-15 ? vcv / vv : 1.0;
  return std::fmin(1.0, std::fmax(0.0, lambda / double(n)));
}

// A move in either direction counts: 0.5 to 0.85 is a shift, 0.5 to 0.7 is not.
bool regime_shift(double convergence, double previous) { return std::fabs(convergence - previous) > 0.3; }

namespace {

// Three symbols around ±half the population standard deviation of the first m values.
std::vector<uint8_t> symbolize(const std::vector<double>& x, size_t m) {
  double s = 0.0;
  for (size_t k = 0; k < m; ++k) s += x[k];
  double mean = s / double(m);
  double ss = 0.0;
  for (size_t k = 0; k < m; ++k) ss += (x[k] - mean) * (x[k] - mean);
  // The cut-offs lie on either side of zero, not of the mean. With a deviation of 0.03, theta is
  // 0.015, so 0.02 becomes symbol 2 and 0.01 becomes 1.
  double theta = 0.5 * std::sqrt(ss / double(m));
  std::vector<uint8_t> out(m);
  for (size_t k = 0; k < m; ++k) out[k] = x[k] < -theta ? 0 : (x[k] > theta ? 2 : 1);
  return out;
}

}  // namespace

// Measures, in nats, how much the source's previous symbol improves the prediction of the target's
// next one beyond the target's own previous symbol. It is directional: swapping the arguments can
// change the result.
double symbolic_transfer_entropy(const std::vector<double>& source, const std::vector<double>& target) {
  size_t m = std::min(source.size(), target.size());
  if (m < 10) return 0.0;
  std::vector<uint8_t> x = symbolize(source, m), y = symbolize(target, m);
  uint32_t c3[3][3][3] = {};
  uint32_t c2[3][3] = {};
  for (size_t k = 1; k < m; ++k) {
    // Indexed by target before, source before, target now. c2 leaves out the source, so it equals
    // c3 summed over its middle index.
    ++c3[y[k - 1]][x[k - 1]][y[k]];
    ++c2[y[k - 1]][y[k]];
  }
  double total = double(m - 1);
  double te = 0.0;
  for (int a = 0; a < 3; ++a) {
    uint32_t na = c2[a][0] + c2[a][1] + c2[a][2];
    if (na == 0) continue;
    for (int b = 0; b < 3; ++b) {
      uint32_t nab = c3[a][b][0] + c3[a][b][1] + c3[a][b][2];
      for (int c = 0; c < 3; ++c) {
        if (c3[a][b][c] == 0) continue;
        double p_cond_pair = double(c2[a][c]) / double(na);
        if (p_cond_pair < 1e-15) continue;
        double p_cond_triple = double(c3[a][b][c]) / double(nab);
        // Take 10 transitions, 4 of them from state a, with c following in 2: that is 0.5. If both
        // fall under source symbol b, seen twice, the probability given b is 1.0, and the term is
        // 0.2 * ln 2 = 0.139. nab cannot be zero here because it includes this cell.
        te += (double(c3[a][b][c]) / total) * std::log(p_cond_triple / p_cond_pair);
      }
    }
  }
  // The exact sum is not negative, so this removes rounding error.
  return std::fmax(te, 0.0);
}

double transfer_entropy_surge(const std::vector<std::vector<double>>& returns) {
  size_t n = returns.size();
  if (n < 2) return 0.0;
  double best = 0.0;
  interrupt::Poll poll;
  for (size_t s = 0; s < n; ++s)
    for (size_t t = 0; t < n; ++t) {
      if (s == t) continue;
      poll(8 * std::min(returns[s].size(), returns[t].size()) + 1);
      // Both directions of each pair are tried and the strongest single link is reported, not the
      // mean.
      best = std::fmax(best, symbolic_transfer_entropy(returns[s], returns[t]));
    }
  return best;
}

double amihud_ratio(const std::vector<std::vector<double>>& returns, const std::vector<std::vector<double>>& volumes) {
  double sum = 0.0;
  size_t count = 0;
  size_t pairs = std::min(returns.size(), volumes.size());
  for (size_t i = 0; i < pairs; ++i) {
    const auto& r = returns[i];
    const auto& v = volumes[i];
    size_t m = std::min(r.size(), v.size());
    for (size_t k = 0; k < m; ++k)
      if (v[k] > 1e-15) {
        sum += std::fabs(r[k]) / v[k];
        ++count;
      }
  }
  return count ? sum / double(count) : 0.0;
}

// Root mean square of every step-th value starting at index 0, without subtracting the mean. With
// 25 values, step 10 reads indexes 0, 10 and 20. The step must be at least 1, or the loop would
// not advance; an empty series then returns at the first test.
double sampled_volatility(const std::vector<double>& x, size_t step) {
  size_t n = x.size();
  if (step > n) return 0.0;
  double sq = 0.0;
  size_t count = 0;
  for (size_t k = 0; k < n; k += step) {
    sq += x[k] * x[k];
    ++count;
  }
  return std::sqrt(sq / double(count));
}

namespace {

std::vector<double> signature(const std::vector<double>& x) {
  return {sampled_volatility(x, 1), sampled_volatility(x, 2), sampled_volatility(x, 5), sampled_volatility(x, 10),
          sampled_volatility(x, 20)};
}

}  // namespace

double vol_signature_noise(const std::vector<double>& x) {
  // A series shorter than 20 leaves 0.0 for the steps it cannot fill, and those zeros enter the
  // spread.
  std::vector<double> s = signature(x);
  double mean = 0.0;
  for (double v : s) mean += v;
  mean /= 5.0;
  double ss = 0.0;
  for (double v : s) ss += (v - mean) * (v - mean);
  return std::sqrt(ss / 5.0);
}

double two_scale_vol_ratio(const std::vector<double>& x) {
  double s1 = sampled_volatility(x, 1), s20 = sampled_volatility(x, 20);
  // 1.0 means no difference between scales, and also answers when the coarse volatility is missing
  // or zero.
  return s20 < 1e-15 ? 1.0 : s1 / s20;
}

// Rescaled-range estimate: for each window size, averages range over deviation across whole
// windows, then fits a line through the logarithms. The slope is the result, and 0.5 stands in
// when no line can be fitted.
double hurst_exponent(const std::vector<double>& x) {
  size_t n = x.size();
  if (n < 20) return 0.5;
  std::vector<double> us, ws;
  for (size_t s : {10, 20, 40, 80, 160, 320}) {
    if (s > n) continue;
    double rs_sum = 0.0;
    size_t kept = 0;
    // Values past the last whole window are ignored. With n = 50, sizes 10, 20 and 40 use 5, 2 and
    // 1 windows.
    for (size_t chunk = 0; chunk < n / s; ++chunk) {
      const double* c = x.data() + chunk * s;
      double sum = 0.0;
      for (size_t i = 0; i < s; ++i) sum += c[i];
      double mu = sum / double(s);
      double ss = 0.0;
      for (size_t i = 0; i < s; ++i) ss += (c[i] - mu) * (c[i] - mu);
      double sd = std::sqrt(ss / double(s));
      // A flat window has no deviation to divide by, so it is left out of the average too.
      if (sd < 1e-15) continue;
      double y = 0.0, lo = 0.0, hi = 0.0;
      for (size_t i = 0; i < s; ++i) {
        y += c[i] - mu;
        // The extremes start from the first partial sum, not from zero.
        if (i == 0 || y < lo) lo = y;
        if (i == 0 || y > hi) hi = y;
      }
      rs_sum += (hi - lo) / sd;
      ++kept;
    }
    if (kept == 0) continue;
    double mean_rs = rs_sum / double(kept);
    if (mean_rs > 0.0) {
      us.push_back(std::log(double(s)));
      ws.push_back(std::log(mean_rs));
    }
  }
  if (us.size() < 2) return 0.5;
  double k = double(us.size());
  double su = 0.0, sw = 0.0;
  for (size_t i = 0; i < us.size(); ++i) {
    su += us[i];
    sw += ws[i];
  }
  double mu = su / k, mw = sw / k;
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < us.size(); ++i) {
    num += (us[i] - mu) * (ws[i] - mw);
    den += (us[i] - mu) * (us[i] - mu);
  }
  if (std::fabs(den) < 1e-15) return 0.5;
  // If the mean ratio is 3 at size 10 and 4.5 at size 20, the slope is ln 1.5 / ln 2 = 0.585.
  return std::fmin(1.0, std::fmax(0.0, num / den));
}

// Values must be finite, as prepare leaves them, because converting a NaN bin number to size_t is
// undefined.
double market_entropy(const std::vector<double>& x) {
  size_t n = x.size();
  if (n == 0) return 1.0;
  auto [lo_it, hi_it] = std::minmax_element(x.begin(), x.end());
  double lo = *lo_it, range = *hi_it - *lo_it;
  if (range < 1e-15) return 0.0;
  size_t bins[20] = {};
  for (double v : x) {
    // Rounding to 0..19 makes the two end bins half as wide as the others. On a range from 0 to 1,
    // 0.1 gives 1.9 and lands in bin 2.
    double b = std::round((v - lo) / range * 19.0);
    size_t idx = b >= 19.0 ? 19 : size_t(b);
    ++bins[idx];
  }
  double h = 0.0;
  for (size_t c : bins) {
    double p = double(c) / double(n);
    if (p > 0.0) h -= p * std::log(p);
  }
  constexpr double kLn20 = 2.995732273553991;
  // ln 20 is the entropy of 20 equally filled bins, so an even spread scores 1.
  return std::clamp(h / kLn20, 0.0, 1.0);
}

uint32_t cusum_trigger_count(const std::vector<double>& x) {
  size_t n = x.size();
  if (n < 2) return 0;
  double sum = 0.0;
  for (double v : x) sum += v;
  double mu = sum / double(n);
  double ss = 0.0;
  for (double v : x) ss += (v - mu) * (v - mu);
  double sigma = std::sqrt(ss / double(n));
  uint32_t count = 0;
  // Deviation is taken around the mean, but each value is compared by its own size, with no
  // running sum. At sigma 0.01, -0.025 counts and 0.015 does not.
  for (double v : x)
    if (std::fabs(v) > 2.0 * sigma) ++count;
  return count;
}

std::pair<double, double> liquidity_score(const std::map<std::string, double>& spreads) {
  if (spreads.empty()) return {1.0, 0.0};
  double sum = 0.0;
  for (const auto& kv : spreads) sum += kv.second;
  double mean = sum / double(spreads.size());
  // The unclamped mean goes back as well, because spread_widening records it. A mean spread of
  // 0.03 gives 0.97 and 0.03.
  return {std::fmin(1.0, std::fmax(0.0, 1.0 - mean)), mean};
}

// Changes `history`: the oldest entry is dropped at the limit before the new one is added. The
// result is the least-squares slope per call, with narrowing reported as 0.
double spread_widening(std::deque<double>& history, double mean_spread) {
  if (history.size() >= kSpreadHistory) history.pop_front();
  history.push_back(mean_spread);
  size_t len = history.size();
  if (len < 2) return 0.0;
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  for (size_t i = 0; i < len; ++i) {
    double xi = double(i), yi = history[i];
    sx += xi;
    sy += yi;
    sxx += xi * xi;
    sxy += xi * yi;
  }
  double l = double(len);
  double d = l * sxx - sx * sx;
  if (std::fabs(d) < 1e-15) return 0.0;
  // For 0.01, 0.02, 0.03 the sums give (3 * 0.08 - 3 * 0.06) / 6 = 0.01.
  return std::fmax(0.0, (l * sxy - sx * sy) / d);
}

}  // namespace criticality

// Holds the monitor's mutex; a failure that escapes while it is held leaves the
// monitor unusable.
struct CriticalityMonitor::Lock {
  explicit Lock(CriticalityMonitor& m) : m_(m), lk_(*m.mu_), uncaught_(std::uncaught_exceptions()) {
    if (m_.poisoned_) throw vt::Panic("CriticalityMonitor lock poisoned by an earlier failure");
  }
  ~Lock() {
    // The body runs before lk_ is destroyed, so the flag changes under the mutex.
    if (std::uncaught_exceptions() > uncaught_) m_.poisoned_ = true;
  }
  CriticalityMonitor& m_;
  std::lock_guard<std::mutex> lk_;
  int uncaught_;
};

CriticalityMonitor::CriticalityMonitor(double avalanche_reserve_pct, double avalanche_deploy_threshold,
                                       double total_capital)
    : reserve_(avalanche_reserve_pct * total_capital),
      avalanche_reserve_pct_(avalanche_reserve_pct),
      avalanche_deploy_threshold_(avalanche_deploy_threshold),
      total_capital_(total_capital) {}

CriticalityReport CriticalityMonitor::compute_report(const criticality::SeriesMap& price_series,
                                                     const criticality::SeriesMap& volume_series,
                                                     const std::map<std::string, double>& feed_spreads,
                                                     double vpin_aggregate, double bocpd_probability,
                                                     double vine_tail_risk) {
  namespace c = criticality;
  CriticalityReport r;
  // The measures read only the arguments: they run before the monitor is locked, so
  // a signal that ends the long ones (O(markets^2) pairs) leaves the monitor as it was.
  c::Prepared p = c::prepare(price_series, volume_series);
  r.correlation_convergence = c::correlation_convergence(p.returns);
  r.contagion_score = c::contagion_score(p.returns);
  r.hurst_exponent = c::hurst_exponent(p.pooled);
  r.vol_signature_noise = c::vol_signature_noise(p.pooled);
  r.two_scale_vol_ratio = c::two_scale_vol_ratio(p.pooled);
  r.market_entropy = c::market_entropy(p.pooled);
  r.transfer_entropy_surge = c::transfer_entropy_surge(p.returns);
  auto [liquidity, mean_spread] = c::liquidity_score(feed_spreads);
  r.liquidity_score = liquidity;
  r.amihud_ratio = c::amihud_ratio(p.returns, p.volumes);
  r.cusum_trigger_count = c::cusum_trigger_count(p.pooled);
  {
    // Comparing with the previous correlation and replacing it must be one locked step. With
    // concurrent reports, each compares with whichever locked last.
    Lock lock(*this);
    r.regime_shift_detected = c::regime_shift(r.correlation_convergence, previous_correlation_);
    previous_correlation_ = r.correlation_convergence;
    r.spread_widening = c::spread_widening(spread_history_, mean_spread);
    // The next three values are passed through from the caller unchanged.
    r.vpin_aggregate = vpin_aggregate;
    r.bocpd_probability = bocpd_probability;
    r.vine_tail_risk = vine_tail_risk;
    r.timestamp = vt::clock::now_secs();
  }
  return r;
}

double CriticalityMonitor::avalanche_check(double market_drawdown) {
  Lock lock(*this);
  double d = std::fabs(market_drawdown);
  if (avalanche_deploy_threshold_ < d && reserve_ > 0.0) {
    // Severity grows from 0 at the threshold to 1 at twice the threshold. With threshold 0.10, a
    // drawdown of 0.15 gives 0.5 and releases 7500 of 15000. Repeating the call releases half of
    // what is left, 3750.
    double severity = std::fmin(1.0, std::fmax(0.0, d / avalanche_deploy_threshold_ - 1.0));
    double amount = std::fmin(reserve_, severity * reserve_);
    reserve_ -= amount;
    return amount;
  }
  return 0.0;
}

void CriticalityMonitor::replenish_reserve(double amount) {
  Lock lock(*this);
  double cap = total_capital_ * avalanche_reserve_pct_;
  double sum = reserve_ + amount;
  // Refills stop at the cap, and a NaN sum sets the reserve to the cap.
  reserve_ = std::isnan(sum) ? cap : std::fmin(sum, cap);
}

double CriticalityMonitor::reserve_remaining() {
  Lock lock(*this);
  return reserve_;
}

}  // namespace vt::hive
