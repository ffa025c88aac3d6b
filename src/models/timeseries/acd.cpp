/*
 * Models the waiting time between events, where each expected duration depends on the last
 * duration and the last expectation. The model takes event times one by one and reports how the
 * latest gap compares with what was expected. Its public methods lock one mutex, so reads never
 * see a half-finished update. Fitting scores a fixed grid of parameters by likelihood and returns
 * a fresh model that has seen no events.
 */
#include "models/timeseries/acd.h"

#include <cmath>
#include <limits>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"

namespace vt::acd {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Long-run mean of the recursion: omega 0.1, alpha 0.1 and beta 0.8 give 1. The floor keeps the
// divisor positive when alpha + beta is very close to 1.
double unconditional_mean(double omega, double alpha, double beta) {
  return omega / std::max((1.0 - alpha) - beta, 1e-10);
}

}  // namespace

std::string repr(const AcdState& s) {
  return "AcdState(expected=" + num::fixed(s.expected_duration, 4) + ", actual=" + num::fixed(s.actual_duration, 4) +
         ", surprise=" + num::fixed(s.surprise, 4) + ", unusual=" + num::boolean(s.is_unusual) + ")";
}

AcdModel::AcdModel(double omega, double alpha, double beta) {
  if (omega <= 0.0 || alpha < 0.0 || beta < 0.0)
    throw ValueError("omega must be positive, alpha and beta must be non-negative");
  if (alpha + beta >= 1.0) throw ValueError("alpha + beta must be < 1 for stationarity");
  omega_ = omega;
  alpha_ = alpha;
  beta_ = beta;
  // Starts at the long-run mean, so the first update already has an expectation to report.
  psi_ = unconditional_mean(omega, alpha, beta);
}

AcdState AcdModel::update(double event_time) {
  std::lock_guard lk(*mu_);
  // Checked before any member changes, so a rejected time leaves the model as it was.
  if (!std::isfinite(event_time)) throw ValueError("event_time must be finite");
  AcdState out;
  // A negative stored time means there is no earlier event to measure from. The first event
  // therefore reports a neutral surprise of 1.
  if (last_event_time_ < 0.0) {
    last_event_time_ = event_time;
    events_ = 1;
    out.expected_duration = psi_;
    out.actual_duration = 0.0;
    out.surprise = 1.0;
    out.is_unusual = false;
    return out;
  }
  double d = event_time - last_event_time_;
  last_event_time_ = event_time;
  ++events_;
  // Must run before last_duration_ and psi_ are overwritten, as it needs the previous pair. With
  // omega 0.1, alpha 0.1, beta 0.8, last duration 2 and last expectation 1 it gives 1.1.
  double psi = omega_ + alpha_ * last_duration_ + beta_ * psi_;
  if (!std::isfinite(psi) || !(psi > 0.0)) psi = omega_;
  // An event time earlier than the last one counts as a gap of zero.
  d = std::max(d, 0.0);
  const double s = psi > 1e-15 ? d / psi : 1.0;
  psi_ = psi;
  last_duration_ = d;
  out.expected_duration = psi;
  out.actual_duration = d;
  // Flags gaps over twice or under half the expectation, using the raw ratio before a non-finite
  // one is replaced by 1.
  out.is_unusual = s > 2.0 || s < 0.5;
  out.surprise = std::isfinite(s) ? s : 1.0;
  return out;
}

double AcdModel::surprise() {
  std::lock_guard lk(*mu_);
  if (psi_ > 1e-15) {
    const double s = last_duration_ / psi_;
    if (std::isfinite(s)) return s;
  }
  return 1.0;
}

double AcdModel::hazard_rate(double elapsed) {
  std::lock_guard lk(*mu_);
  if (!(elapsed >= 0.0)) return 0.0;
  if (!(psi_ > 1e-15)) return 0.0;
  // The rate is the same for any valid elapsed time, as with an exponential duration: an
  // expectation of 2 gives 0.5.
  const double h = 1.0 / psi_;
  return std::isfinite(h) ? h : 0.0;
}

double AcdModel::expected_duration() {
  std::lock_guard lk(*mu_);
  // This is the expectation the latest gap was judged against; the next one is computed only when
  // the next event arrives.
  return psi_;
}

std::string AcdModel::repr() {
  std::lock_guard lk(*mu_);
  return "AcdModel(omega=" + num::fixed(omega_, 4) + ", alpha=" + num::fixed(alpha_, 4) +
         ", beta=" + num::fixed(beta_, 4) + ", events=" + std::to_string(events_) + ")";
}

double acd_log_likelihood(const std::vector<double>& d, double omega, double alpha, double beta) {
  if (d.size() < 2 || omega <= 0.0 || alpha < 0.0 || beta < 0.0 || alpha + beta >= 1.0) return kNegInf;
  double psi = unconditional_mean(omega, alpha, beta);
  double ll = 0.0;
  for (size_t i = 0; i < d.size(); ++i) {
    const double x = d[i];
    // Skips invalid durations before psi advances, so they add nothing to the likelihood.
    if (!std::isfinite(x) || !(x > 0.0)) continue;
    if (i > 0) {
      psi = omega + alpha * d[i - 1] + beta * psi;
      if (!std::isfinite(psi) || !(psi > 0.0)) psi = omega;
    }
    // Log density of an exponential variable with mean psi.
    if (psi > 1e-15) ll += -std::log(psi) - x / psi;
  }
  return std::isfinite(ll) ? ll : kNegInf;
}

AcdModel fit_acd(const std::vector<double>& d) {
  if (d.size() < 5) throw ValueError("need at least 5 durations to fit ACD model");
  double sum = 0.0;
  size_t count = 0;
  for (double x : d)
    if (std::isfinite(x) && x > 0.0) {
      sum += x;
      ++count;
    }
  if (count == 0) throw ValueError("no valid durations");
  const double m = sum / double(count);

  static constexpr double kScales[] = {0.01, 0.05, 0.1, 0.2};
  static constexpr double kAlphas[] = {0.05, 0.1, 0.15, 0.2, 0.3};
  // Must stay aligned with kAlphas, since both are read with the same index.
  static constexpr double kOneMinusAlpha[] = {0.95, 0.9, 0.85, 0.8, 0.7};
  static constexpr double kBetas[] = {0.5, 0.6, 0.7, 0.8, 0.85, 0.9};
  // Used if no candidate gets a finite likelihood. Its long-run mean is m, because 0.1 * m is
  // divided by 0.1.
  double best_omega = 0.1 * m, best_alpha = 0.1, best_beta = 0.8;
  double best_ll = kNegInf;
  interrupt::Poll poll;
  for (double scale : kScales)
    for (size_t a = 0; a < 5; ++a)
      for (double beta : kBetas) {
        const double alpha = kAlphas[a];
        if (beta + alpha >= 0.99) continue;
        poll(d.size() * 4);
        // Chosen so that the candidate's long-run mean is scale * m. With m 2, scale 0.1, alpha
        // 0.1 and beta 0.8, omega is 0.02 and the mean 0.2.
        const double omega = (kOneMinusAlpha[a] - beta) * (scale * m);
        const double ll = acd_log_likelihood(d, omega, alpha, beta);
        // The strict comparison keeps the earliest candidate on a tie and never accepts negative
        // infinity.
        if (ll > best_ll) {
          best_ll = ll;
          best_omega = omega;
          best_alpha = alpha;
          best_beta = beta;
        }
      }
  return AcdModel(best_omega, best_alpha, best_beta);
}

}  // namespace vt::acd
