/*
 * Turns spot and hedge series into hedge ratios, rolling correlations, residual variances,
 * sensitivities and multi-instrument weights, and also works out one-move scenarios and running
 * trade costs. Functions that take prices first pass them through log_returns; the rest use the
 * series exactly as given. Series are paired by index and cut to the shortest length before the
 * statistics helpers see them. Too little data or a near-zero variance gives 0.0 or an empty
 * result, and sane turns a non-finite result into 0.0, so a zero can mean "not computable" as well
 * as a true zero. Only the cost tracker keeps state between calls.
 */
#include "models/pricing/hedge.h"

#include <cmath>

#include "util/cross_products.h"
#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"
#include "util/window_stats.h"

namespace vt::hedge {
namespace {

// Scales a per-period standard deviation to a yearly one over 252 trading days, which presumes one
// return per trading day.
constexpr double kSqrt252 = 15.874507866387544;

double sane(double x) { return std::isfinite(x) ? x : 0.0; }

// Statistics over [first, first + n) of one or two arrays; sums in index order.
double mean(const double* x, size_t n) {
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += x[i];
  return s / double(n);
}
// Divides by n - 1, so callers must pass n >= 2: one value gives 0/0, and n = 0 wraps around in
// size_t.
double sample_var(const double* x, size_t n) {
  double m = mean(x, n), s = 0.0;
  for (size_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
  return s / double(n - 1);
}
double sample_cov(const double* x, const double* y, size_t n) {
  double mx = mean(x, n), my = mean(y, n), s = 0.0;
  for (size_t i = 0; i < n; ++i) s += (x[i] - mx) * (y[i] - my);
  return s / double(n - 1);
}

// A step that touches a non-positive price yields 0.0 instead of being dropped, so return t still
// belongs to prices t and t + 1 and two series stay aligned. Prices 100, 0, 110 give returns 0, 0.
std::vector<double> log_returns(const std::vector<double>& p) {
  std::vector<double> r;
  if (p.size() < 2) return r;
  r.reserve(p.size() - 1);
  for (size_t t = 0; t + 1 < p.size(); ++t)
    r.push_back(p[t] > 0.0 && p[t + 1] > 0.0 ? std::log(p[t + 1] / p[t]) : 0.0);
  return r;
}

}  // namespace

// The least-squares slope of spot returns on hedge returns, cov / var_h, over the last w of the n
// paired returns. Five prices and window 3 give n = 4 and an offset of 1, so returns 1 to 3 are
// used. A window above n shrinks to n.
double hedge_ratio_ols(std::vector<double> spot_prices, std::vector<double> hedge_prices, uint64_t window) {
  auto rs = log_returns(spot_prices), rh = log_returns(hedge_prices);
  size_t n = rs.size() < rh.size() ? rs.size() : rh.size();
  if (n < 2 || window < 2) return 0.0;
  size_t w = window < n ? size_t(window) : n;
  const double* s = rs.data() + (n - w);
  const double* h = rh.data() + (n - w);
  double var_h = sample_var(h, w);
  if (var_h < 1e-15) return 0.0;
  return sane(sample_cov(s, h, w) / var_h);
}

namespace {

// The correlation of one window computed directly: two passes over its values.
double window_correlation(const double* x, const double* y, size_t w) {
  // Taking the two roots before multiplying keeps the product of the variances from overflowing or
  // underflowing.
  double d = std::sqrt(sample_var(y, w)) * std::sqrt(sample_var(x, w));
  return d < 1e-15 ? 0.0 : sane(sample_cov(x, y, w) / d);
}

}  // namespace

// Every window from its centred sums (util/window_stats.h), in time linear in the
// series whatever the window. A window holding a non-finite value gives 0.0, as the
// direct computation does (its sums are NaN); one holding a value too large for the
// sums to be taken safely is computed directly.
std::vector<double> rolling_correlation(std::vector<double> a, std::vector<double> b, uint64_t window) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  // Windows 0 to 2 all become 2, which keeps dof at least 1. A window longer than the data becomes
  // n + 1 so that the next check returns empty: n = 5 and window 8 give w = 6.
  size_t w = window >= 3 ? (window <= n ? size_t(window) : n + 1) : 2;
  std::vector<double> out;
  if (n < w) return out;
  out.reserve(n - w + 1);
  // Values that are not finite, and finite ones beyond window::kTame, in the current window.
  size_t bad = 0, big = 0;
  // Puts index i in at most one counter, non-finite taking precedence. An index is classed the
  // same way on entering and leaving, so the unsigned counters cannot drop below zero while a and
  // b stay unchanged.
  auto count = [&](size_t i, bool enters) {
    size_t* c = nullptr;
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) c = &bad;
    else if (!vt::window::tame(a[i]) || !vt::window::tame(b[i])) c = &big;
    if (c) enters ? ++*c : --*c;
  };
  // Loads all but the last index of the first window, since the callback adds s + w - 1 itself.
  // With w = 3 this counts 0 and 1, then s = 0 adds 2, and s = 1 adds 3 and removes 0. The
  // counters depend on s rising by one from 0.
  for (size_t i = 0; i + 1 < w; ++i) count(i, true);
  const double dof = double(w - 1);
  const double per_dof = 1.0 / dof;
  interrupt::Poll poll;
  vt::window::centred_products(a.data(), b.data(), n, w, [&](size_t s, double m2x, double m2y, double cxy) {
    poll(8);
    count(s + w - 1, true);
    if (s > 0) count(s - 1, false);
    double r;
    if (bad) {
      r = 0.0;
    } else if (big) {
      poll(4 * w);
      r = window_correlation(a.data() + s, b.data() + s, w);
    } else {
      // The callback receives sums, so per_dof turns them into sample variances and a covariance,
      // with the same cut-off as window_correlation.
      double d = std::sqrt(m2y * per_dof) * std::sqrt(m2x * per_dof);
      r = d < 1e-15 ? 0.0 : sane((cxy * per_dof) / d);
    }
    out.push_back(r);
  });
  return out;
}

// The share of spot variance removed by holding h of the hedge against it. Spot 1, 3 and hedge 1,
// 2 with h = 1 leave residuals 0, 1: variance 0.5 against 2, hence 0.75. The result is negative
// when the hedge adds variance.
double hedge_effectiveness(std::vector<double> spot, std::vector<double> hedge, double h) {
  size_t n = spot.size() < hedge.size() ? spot.size() : hedge.size();
  if (n < 2) return 0.0;
  std::vector<double> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = spot[i] - h * hedge[i];
  double var_u = sample_var(spot.data(), n);
  if (var_u < 1e-15) return 0.0;
  return sane(1.0 - sample_var(e.data(), n) / var_u);
}

// Returns the variance of the same residual, not its root, so it is in squared units of the
// series.
double basis_risk(std::vector<double> spot, std::vector<double> hedge, double h) {
  size_t n = spot.size() < hedge.size() ? spot.size() : hedge.size();
  if (n < 2) return 0.0;
  std::vector<double> e(n);
  for (size_t i = 0; i < n; ++i) e[i] = spot[i] - h * hedge[i];
  return sane(sample_var(e.data(), n));
}

// The size is a magnitude: the signs of the inputs are lost. Notional -1000 at ratio 0.8 gives
// 800, cut to 500 by a cap of 500. If one of raw and cap is NaN the other is used; if both are,
// the result is 0.0.
double optimal_hedge_size(double spot_notional, double hedge_ratio, double max_hedge_notional) {
  double raw = std::fabs(spot_notional * hedge_ratio);
  double cap = std::fabs(max_hedge_notional);
  double size = (std::isnan(raw) || cap < raw) ? cap : raw;
  return sane(size);
}

HedgeSensitivities compute_hedge_sensitivities(std::vector<double> S, std::vector<double> F, double position_size,
                                               uint64_t window) {
  auto rs = log_returns(S), rh = log_returns(F);
  size_t f = rs.size() < rh.size() ? rs.size() : rh.size();
  // At least three returns means at least four prices in each series, which makes the S[P - 3] and
  // F[Q - 3] reads below valid.
  if (f <= 2) return {0.0, 0.0, 0.0, 0.0, 0.0};
  size_t c = window < f ? size_t(window) : f;
  const double* s = rs.data() + (f - c);
  const double* h = rh.data() + (f - c);
  double beta = 0.0, hr = 0.0;
  // A window of 0 or 1 leaves beta, hr and the tracking error at 0, while delta and cross_gamma
  // are still computed because they use only the latest prices.
  if (window >= 2) {
    double cov = sample_cov(s, h, c), var_s = sample_var(s, c), var_h = sample_var(h, c);
    beta = var_s > 1e-15 ? sane(cov / var_s) : 0.0;
    hr = var_h > 1e-15 ? sane(cov / var_h) : 0.0;
  }
  double te_var = 0.0;
  if (c >= 2) {
    std::vector<double> e(c);
    for (size_t i = 0; i < c; ++i) e[i] = s[i] - hr * h[i];
    te_var = sample_var(e.data(), c);
  }
  double tracking_error = sane(std::sqrt(te_var) * kSqrt252);

  size_t P = S.size(), Q = F.size();
  double ds = S[P - 1] - S[P - 2];
  // Change in the position's value per unit of spot over the last step. Spot 100 to 102 and hedge
  // 50 to 51 with size 10 give 10 / 2 = 5.
  double delta = std::fabs(ds) > 1e-12 ? sane(((F[Q - 1] - F[Q - 2]) * position_size) / ds) : 0.0;
  double cross_gamma = 0.0;
  if (f >= 4) {
    double ds2 = S[P - 2] - S[P - 3];
    // A flat previous spot step has no ratio, so prev falls back to delta and cross_gamma becomes
    // 0. The figure is a plain difference of two step ratios, not divided by a spot move.
    double prev = std::fabs(ds2) > 1e-12 ? (position_size * (F[Q - 2] - F[Q - 3])) / ds2 : delta;
    cross_gamma = sane(delta - prev);
  }
  double decay = 0.0;
  // Compares the ratio over the newer half of the window with that over the whole. At c = 11, k =
  // 5 and the newer part holds 6 returns. A positive value means the recent ratio is higher.
  if (c >= 11) {
    size_t k = c / 2, len = c - k;
    double var_h2 = sample_var(h + k, len);
    double hr2 = var_h2 > 1e-15 ? sample_cov(s + k, h + k, len) / var_h2 : 0.0;
    decay = sane(hr2 - hr);
  }
  return {delta, cross_gamma, beta, tracking_error, decay};
}

// Finds the weights w that solve sigma w = c, the minimum-variance combination of the rows against
// spot, by Cholesky factorisation and two triangular solves. With sigma = [4 2; 2 5] and c = [4,
// 6], L is [2 0; 1 2], y is [2, 2] and w is [0.5, 1].
MultiHedgeResult multi_ticker_hedge(std::vector<double> spot, std::vector<std::vector<double>> rows,
                                    std::vector<std::string> tickers) {
  size_t K = rows.size(), T = spot.size();
  size_t m = T;
  for (auto& r : rows) m = r.size() < m ? r.size() : m;
  if (K == 0 || T < 3 || K != tickers.size() || m < 3)
    return {std::vector<double>(K, 0.0), std::move(tickers), 0.0, 0.0, 0.0};

  // The sample covariances of the first m returns: the sums of products of the
  // deviations from the means, in return order, through the matrix-product kernel.
  std::vector<const double*> rp(K);
  std::vector<double> means(K);
  for (size_t i = 0; i < K; ++i) {
    rp[i] = rows[i].data();
    means[i] = mean(rows[i].data(), m);
  }
  const double* sp = spot.data();
  const double spot_mean = mean(sp, m);
  std::vector<double> c(K), sigma(K * K);
  cross::products(&sp, &spot_mean, 1, rp.data(), means.data(), K, m, c.data(), K);
  cross::gram(rp.data(), means.data(), K, m, sigma.data(), K);
  for (double& v : c) v /= double(m - 1);
  for (double& v : sigma) v /= double(m - 1);
  interrupt::Poll poll;

  // Cholesky factorisation, row by row, without regularisation.
  std::vector<double> L(K * K, 0.0);
  bool ok = true;
  for (size_t i = 0; i < K && ok; ++i) {
    poll(i * i + 1);
    for (size_t j = 0; j <= i; ++j) {
      double t = 0.0;
      for (size_t k = 0; k < j; ++k) t += L[i * K + k] * L[j * K + k];
      if (j == i) {
        double d = sigma[i * K + i] - t;
        // A non-positive pivot means sigma is not positive definite, as when one row is a
        // combination of others. Clearing ok also ends the outer loop and selects the fallback
        // weights.
        if (d <= 0.0) { ok = false; break; }
        L[i * K + i] = std::sqrt(d);
      } else {
        if (std::fabs(L[j * K + j]) < 1e-15) { ok = false; break; }
        L[i * K + j] = (sigma[i * K + j] - t) / L[j * K + j];
      }
    }
  }
  std::vector<double> w(K, 0.0);
  if (ok) {
    std::vector<double> y(K, 0.0);
    for (size_t i = 0; i < K; ++i) {
      double s = 0.0;
      for (size_t k = 0; k < i; ++k) s += L[i * K + k] * y[k];
      double d = L[i * K + i];
      y[i] = std::fabs(d) < 1e-15 ? 0.0 : (c[i] - s) / d;
    }
    // Solves with the transpose of L, hence the swapped index L[k * K + ii]. The decrement inside
    // the condition lets an unsigned index run from K - 1 down to 0.
    for (size_t ii = K; ii-- > 0;) {
      double s = 0.0;
      for (size_t k = ii + 1; k < K; ++k) s += L[k * K + ii] * w[k];
      double d = L[ii * K + ii];
      w[ii] = std::fabs(d) < 1e-15 ? 0.0 : (y[ii] - s) / d;
    }
  } else {
    // Weights each instrument as if it were the only hedge, ignoring covariances between them, so
    // overlapping instruments are not netted against each other.
    for (size_t i = 0; i < K; ++i) {
      double d = sigma[i * K + i];
      w[i] = std::fabs(d) > 1e-15 ? sane(c[i] / d) : 0.0;
    }
  }
  std::vector<double> e(m);
  for (size_t t = 0; t < m; ++t) {
    double s = 0.0;
    for (size_t i = 0; i < K; ++i) s += w[i] * rows[i][t];
    e[t] = spot[t] - s;
  }
  double var_s = sample_var(spot.data(), m), var_e = sample_var(e.data(), m);
  double he = var_s > 1e-15 ? sane(1.0 - var_e / var_s) : 0.0;
  // Done after the residuals are built, so a non-finite weight also makes var_e non-finite and the
  // reported figures become 0.0.
  for (auto& x : w) x = sane(x);
  return {std::move(w), std::move(tickers), he, sane(var_e), sane(std::sqrt(var_e) * kSqrt252)};
}

ScenarioOutcome hedge_scenario(double spot_position, double spot_price, double hedge_position, double hedge_price,
                               double spot_move_pct, double correlation, double hedge_vol, double spot_vol) {
  double vol_ratio = std::fabs(spot_vol) > 1e-15 ? hedge_vol / spot_vol : 1.0;
  double hedge_move = sane(correlation * vol_ratio * spot_move_pct);
  double unhedged = spot_position * spot_price * spot_move_pct;
  // Uses unhedged before it is passed through sane, so a non-finite spot result zeroes the
  // portfolio figure as well.
  double portfolio = sane(hedge_position * hedge_price * hedge_move + unhedged);
  unhedged = sane(unhedged);
  double benefit = sane(std::fabs(unhedged) - std::fabs(portfolio));
  return {sane(spot_move_pct), hedge_move, portfolio, unhedged, benefit};
}

// The tracker refuses a non-finite trade (and one whose totals would overflow),
// since a single NaN or infinity would otherwise zero every report from then on.
void HedgeCostTracker::record_trade(double notional, double commission, double slippage) {
  if (!std::isfinite(notional)) throw vt::ValueError("notional must be finite");
  if (!std::isfinite(commission)) throw vt::ValueError("commission must be finite");
  if (!std::isfinite(slippage)) throw vt::ValueError("slippage must be finite");
  // The new totals stay in locals until every check has passed, so a refused trade leaves the
  // tracker unchanged. The sum c + s is tested too because total_cost adds them, and two finite
  // totals can overflow together.
  double n = notional_total_ + std::fabs(notional);
  double c = commission_total_ + std::fabs(commission);
  double s = slippage_total_ + std::fabs(slippage);
  if (!std::isfinite(n) || !std::isfinite(c) || !std::isfinite(s) || !std::isfinite(c + s))
    throw vt::ValueError("trade would overflow the cost totals");
  notional_total_ = n;
  commission_total_ = c;
  slippage_total_ = s;
  ++trades_recorded_;
}

double HedgeCostTracker::total_cost() const { return sane(commission_total_ + slippage_total_); }

// Costs of 8 on a notional of 16000 give 0.05, meaning 0.05 percent. With no notional recorded the
// result is 0.0 even if costs exist.
double HedgeCostTracker::cost_as_pct_of_notional() const {
  if (notional_total_ < 1e-15) return 0.0;
  return sane(total_cost() / notional_total_ * 100.0);
}

double HedgeCostTracker::avg_cost_per_rebalance() const {
  if (trades_recorded_ == 0) return 0.0;
  return sane(total_cost() / double(trades_recorded_));
}

std::string HedgeCostTracker::repr() const {
  return "HedgeCostTracker(trades=" + std::to_string(trades_recorded_) +
         ", total_cost=" + vt::num::fixed(total_cost(), 4) +
         ", cost_pct=" + vt::num::fixed(cost_as_pct_of_notional(), 4) + "%)";
}

HedgeCostTracker make_tracker() { return HedgeCostTracker{}; }

namespace {
// Adds a plus to text that does not already start with a minus, zero included; NaN gets no sign.
std::string signed_fixed(double v, int n) {
  std::string s = vt::num::fixed(v, n);
  if (!std::isnan(v) && s[0] != '-') s = "+" + s;
  return s;
}
}  // namespace

std::string sensitivities_repr(const HedgeSensitivities& s) {
  using vt::num::fixed;
  return "HedgeSensitivities(delta=" + fixed(s.delta, 4) + ", cross_gamma=" + fixed(s.cross_gamma, 6) +
         ", beta=" + fixed(s.beta, 4) + ", tracking_error=" + fixed(s.tracking_error, 4) +
         ", hedge_decay=" + fixed(s.hedge_decay, 4) + ")";
}

std::string scenario_repr(const ScenarioOutcome& s) {
  using vt::num::fixed;
  return "ScenarioOutcome(spot=" + signed_fixed(s.spot_move_pct * 100.0, 2) +
         "%, hedge=" + signed_fixed(s.hedge_move_pct * 100.0, 2) + "%, portfolio_pnl=" + fixed(s.portfolio_pnl, 2) +
         ", unhedged_pnl=" + fixed(s.unhedged_pnl, 2) + ", benefit=" + fixed(s.hedge_benefit, 2) + ")";
}

// Pairs weights with tickers up to the shorter list, so a hand-built result with unequal lists is
// not read out of bounds.
std::string multi_hedge_repr(const MultiHedgeResult& r) {
  std::string s = "MultiHedgeResult(weights=[";
  size_t k = r.weights.size() < r.tickers.size() ? r.weights.size() : r.tickers.size();
  for (size_t i = 0; i < k; ++i) {
    if (i) s += ", ";
    s += r.tickers[i] + "=" + vt::num::fixed(r.weights[i], 4);
  }
  s += "], HE=" + vt::num::fixed(r.hedge_effectiveness, 4) + ", tracking_error=" + vt::num::fixed(r.tracking_error, 4) +
       ")";
  return s;
}

}  // namespace vt::hedge
