/*
 * Learns how much the hive's own orders move prices, and nets opposing internal orders against
 * each other. record_fill turns fills into observations, calibrate fits shortfall = alpha + beta *
 * sqrt(size / adv) + gamma * volatility to them, and predict_impact and gate_order apply the fit.
 * Until a calibration succeeds, predictions use the initial coefficients. Crossing keeps a
 * separate queue of pending orders that the fit doesn't touch. Both halves share one mutex, taken
 * through Lock.
 */
#include "hive/impact.h"

#include <cmath>
#include <exception>

#include "util/clock.h"
#include "util/error.h"
#include "util/numtext.h"

namespace vt::hive {

namespace {

// A size of 10000 against an adv of 1000000 gives sqrt(0.01) = 0.1. An adv of zero or less counts
// as no participation instead of dividing by it.
double participation_of(double size, double adv) { return adv > 1e-15 ? std::sqrt(size / adv) : 0.0; }

// Determinant of a 3x3 matrix by expansion along its first row.
double det3(const double m[3][3]) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// The matrix with column `col` replaced by `rhs`.
double det3_replaced(const double m[3][3], const double rhs[3], int col) {
  double r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = j == col ? rhs[i] : m[i][j];
  return det3(r);
}

// The observation a fill contributes to calibration. One that is not made of finite
// numbers would turn every later sum of the normal equations into NaN, so such a
// fill is refused, naming the argument that made it so.
SelfImpactModel::FillObservation observation_of(double size, double expected_price, double actual_price,
                                                double adv, double volatility) {
  double participation = participation_of(size, adv);
  // A negative size makes the root NaN and is caught here too. If the size itself is in order, the
  // quotient overflowed, so the second message names both numbers.
  if (!std::isfinite(participation)) {
    if (!(size >= 0.0) || std::isinf(size))
      throw vt::ValueError("size must be a finite number >= 0, got " + num::debug(size));
    throw vt::ValueError("size / adv must be a finite number, got size " + num::debug(size) + " and adv " +
                         num::debug(adv));
  }
  // The shortfall is a magnitude: expected 100 and actual 99.5 or 100.5 both give 0.005. An
  // expected price near zero counts as no shortfall.
  double shortfall =
      std::fabs(expected_price) > 1e-15 ? std::fabs((actual_price - expected_price) / expected_price) : 0.0;
  if (!std::isfinite(shortfall)) {
    if (!std::isfinite(actual_price))
      throw vt::ValueError("actual_price must be a finite number, got " + num::debug(actual_price));
    if (!std::isfinite(expected_price))
      throw vt::ValueError("expected_price must be a finite number, got " + num::debug(expected_price));
    // Both prices are finite at this point, so the quotient must have overflowed.
    throw vt::ValueError(
        "(actual_price - expected_price) / expected_price must be a finite number, got actual_price " +
        num::debug(actual_price) + " and expected_price " + num::debug(expected_price));
  }
  if (!std::isfinite(volatility))
    throw vt::ValueError("volatility must be a finite number, got " + num::debug(volatility));
  return {participation, volatility, shortfall};
}

// Stand in for markets that have no recorded fill yet.
constexpr double kDefaultAdv = 1000000.0;
constexpr double kDefaultVolatility = 0.01;

}  // namespace

// Holds the model's mutex; a failure that escapes while it is held leaves the model
// unusable.
struct SelfImpactModel::Lock {
  // The mutex is taken before poisoned_ is read. If this throws, ~Lock doesn't run, but the lk_
  // member is still destroyed and releases the mutex.
  explicit Lock(SelfImpactModel& m) : m_(m), lk_(*m.mu_), uncaught_(std::uncaught_exceptions()) {
    if (m_.poisoned_) throw vt::Panic("SelfImpactModel lock poisoned by an earlier failure");
  }
  ~Lock() {
    // Comparing counts, not testing for nonzero, keeps a Lock used during the unwinding of some
    // unrelated exception from poisoning the model. The flag is written while the mutex is still
    // held, since lk_ is destroyed after this body.
    if (std::uncaught_exceptions() > uncaught_) m_.poisoned_ = true;
  }
  SelfImpactModel& m_;
  std::lock_guard<std::mutex> lk_;
  int uncaught_;
};

SelfImpactModel::SelfImpactModel(double impact_gate_margin, bool internal_crossing)
    : impact_gate_margin_(impact_gate_margin), crossing_enabled_(internal_crossing) {}

void SelfImpactModel::record_fill(const std::string& market_id, double size, double expected_price,
                                  double actual_price, double adv, double volatility) {
  // Checked before the lock: a refused fill changes nothing and leaves the model usable.
  const FillObservation obs = observation_of(size, expected_price, actual_price, adv, volatility);
  Lock lock(*this);
  // The latest fill replaces the market's earlier figures, and raw_prediction uses them at once,
  // without waiting for calibrate.
  adv_by_market_[market_id] = adv;
  vol_by_market_[market_id] = volatility;
  fills_.push_back(obs);
  ++total_fills_;
  while (fills_.size() > kMaxFills) fills_.pop_front();
}

void SelfImpactModel::calibrate() {
  Lock lock(*this);
  // Three coefficients need three observations; a fourth is required so the fit isn't merely an
  // exact solution.
  if (fills_.size() < 4) return;
  double n = double(fills_.size());
  double su = 0, sw = 0, sy = 0, suu = 0, suw = 0, sww = 0, suy = 0, swy = 0;
  for (const auto& f : fills_) {
    double u = f.participation, w = f.volatility, y = f.shortfall;
    su += u;
    sw += w;
    sy += y;
    suu += u * u;
    suw += u * w;
    sww += w * w;
    suy += u * y;
    swy += w * y;
  }
  // These are the least-squares normal equations for an intercept and two slopes, solved by
  // Cramer's rule: each unknown is the determinant with its column replaced by rhs, divided by
  // det.
  const double m[3][3] = {{n, su, sw}, {su, suu, suw}, {sw, suw, sww}};
  const double rhs[3] = {sy, suy, swy};
  double det = det3(m);
  // The determinant vanishes when the columns depend on each other, for example when all fills
  // have the same volatility. The previous coefficients then stay and the calibration isn't
  // counted.
  if (std::fabs(det) < 1e-30) return;
  double a = det3_replaced(m, rhs, 0) / det;
  double b = det3_replaced(m, rhs, 1) / det;
  double c = det3_replaced(m, rhs, 2) / det;
  ++calibration_count_;
  if (std::isfinite(a) && std::isfinite(b) && std::isfinite(c)) {
    alpha_ = a;
    // Negative slopes are cut to 0 so that a larger size or volatility can't lower the prediction.
    // alpha is left free and may be negative.
    beta_ = std::fmax(b, 0.0);
    gamma_ = std::fmax(c, 0.0);
  }
}

// Takes no lock, so the caller must hold one; locking here would lock the non-recursive mutex
// twice. The result may be negative.
double SelfImpactModel::raw_prediction(const std::string& market_id, double size) const {
  auto a = adv_by_market_.find(market_id);
  auto v = vol_by_market_.find(market_id);
  double adv = a == adv_by_market_.end() ? kDefaultAdv : a->second;
  double vol = v == vol_by_market_.end() ? kDefaultVolatility : v->second;
  return alpha_ + beta_ * participation_of(size, adv) + gamma_ * vol;
}

double SelfImpactModel::predict_impact(const std::string& market_id, double size) {
  Lock lock(*this);
  return std::fmax(raw_prediction(market_id, size), 0.0);
}

bool SelfImpactModel::gate_order(const std::string& market_id, double size, double alpha_estimate) {
  Lock lock(*this);
  double prediction = raw_prediction(market_id, size);
  // The sign of the estimate is ignored: -0.02 with a margin of 0.5 gives 0.01, which passes a
  // prediction of 0.008. The prediction isn't floored at 0 here, and a NaN prediction, as from a
  // negative size, makes the comparison false and refuses the order.
  return std::fabs(alpha_estimate) * impact_gate_margin_ >= prediction;
}

double SelfImpactModel::submit_for_crossing(const std::string& market_id, const std::string& side, double size) {
  Lock lock(*this);
  // Written as a negated test so that a NaN size is turned away as well.
  if (!(size > 0.0) || !crossing_enabled_) return 0.0;
  const char* opposite;
  if (side == "buy") opposite = "sell";
  else if (side == "sell") opposite = "buy";
  else return 0.0;
  double now = vt::clock::now_secs();
  double remaining = size, crossed = 0.0;
  if (remaining > 1e-15) {
    std::vector<PendingCrossOrder> kept;
    kept.reserve(pending_.size() + 1);
    // Resting orders are matched in queue order, oldest first, and survivors keep that order. A
    // buy of 60 against sells of 30 and 50 uses up the first, takes 30 from the second and leaves
    // it resting with 20.
    for (auto& e : pending_) {
      if (remaining > 1e-15 && e.market_id == market_id && e.side == opposite) {
        double m = std::fmin(remaining, e.size);
        crossed += m;
        remaining -= m;
        // A remainder under 1e-15 is treated as rounding residue, so the order is dropped as
        // filled.
        if (e.size - m < 1e-15) continue;
        e.size -= m;
      }
      kept.push_back(std::move(e));
    }
    pending_ = std::move(kept);
  }
  // What found no counterpart waits for a later opposite order: 100 against a resting 60 returns
  // 60 and queues 40.
  if (remaining > 1e-15) pending_.push_back({market_id, side, remaining, now});
  total_crossed_ += crossed;
  return crossed;
}

void SelfImpactModel::flush_stale(double max_age_seconds) {
  Lock lock(*this);
  double now = vt::clock::now_secs();
  double cutoff = now - max_age_seconds;
  std::vector<PendingCrossOrder> kept;
  // An order exactly at the age limit stays. A partly crossed order keeps its first timestamp, so
  // crossing doesn't extend its life.
  for (auto& e : pending_)
    if (e.timestamp >= cutoff) kept.push_back(std::move(e));
  pending_ = std::move(kept);
}

// All figures are read under one lock and so belong to the same moment. total_fills goes on rising
// after fill_records has reached its cap.
std::unordered_map<std::string, double> SelfImpactModel::status() {
  Lock lock(*this);
  return {
      {"alpha", alpha_},
      {"beta", beta_},
      {"gamma", gamma_},
      {"total_fills", double(total_fills_)},
      {"fill_records", double(fills_.size())},
      {"calibration_count", double(calibration_count_)},
      {"total_crossed", total_crossed_},
      {"pending_orders", double(pending_.size())},
      {"crossing_enabled", crossing_enabled_ ? 1.0 : 0.0},
      {"impact_gate_margin", impact_gate_margin_},
  };
}

}  // namespace vt::hive
