/*
 * Splits a parent order into randomised child slices and keeps the state that the draws depend on.
 * create_plan settles the slice count, draws sizes and rescales them to the parent total, then
 * draws delay, aggression and price offset for each slice, and logs the entropy of the sizes in a
 * bounded history. After construction, State is reached through with_state, which holds the mutex
 * and refuses work once a locked section has thrown. Each draw advances one shared generator, so
 * the order of draws is part of the result: swapping two of them changes the plans that a given
 * starting state yields.
 */
#include "hive/metamorphic.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>

#include "util/error.h"
#include "util/rng.h"

namespace vt::hive {

namespace {

// Keeps draws off zero before a logarithm: -log(1e-15) is about 34.5, where a draw of 0 would give
// infinity.
constexpr double kDrawFloor = 1e-15;
constexpr double kMinShape = 0.01;

// The jitter always stays in [0, 1]; a NaN (from a NaN argument) means no jitter.
double clamp_jitter(double j) {
  // Tested first because std::clamp would pass a NaN through unchanged.
  if (std::isnan(j)) return 0.0;
  return std::clamp(j, 0.0, 1.0);
}

// Neither shape may be NaN: the acceptance tests in Draws::gamma would all be false and its loop
// would not end.
double floor_shape(double v) { return std::isnan(v) ? kMinShape : std::max(v, kMinShape); }

// A clock before the epoch counts as 0, so the seed is at least 1.
uint64_t clock_seed() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const uint64_t base = ns < 0 ? 0 : uint64_t(ns);
  return base + 1;
}

// The executor's draws on its LCG stream.
struct Draws {
  rng::Lcg64& g;

  double uniform() { return g.next_f64(); }

  // Box-Muller using the cosine half only, so each normal costs exactly two draws and nothing is
  // cached between calls.
  double normal() {
    const double u1 = g.next_f64();
    const double u2 = g.next_f64();
    return std::sqrt(-2.0 * std::log(std::max(u1, kDrawFloor))) * std::cos(2.0 * std::numbers::pi * u2);
  }

  // Inverse transform: a draw of 0.5 at rate 2 gives 0.693 / 2, about 0.35. The rate must be
  // positive.
  double exponential(double rate) { return -std::log(std::max(g.next_f64(), kDrawFloor)) / rate; }

  // Marsaglia-Tsang, with the shape-below-one boost.
  double gamma(double k) {
    if (k < kDrawFloor) return 0.0;
    if (k < 1.0) {
      // The recursion goes one level deep, since k + 1 is at least 1. It draws before u does, and
      // that order fixes the stream.
      const double gk = gamma(k + 1.0);
      const double u = g.next_f64();
      return gk * std::pow(std::max(u, kDrawFloor), 1.0 / k);
    }
    const double d = k - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      const double z = normal();
      double v = 1.0 + c * z;
      // A non-positive v is redrawn because log(v) below needs a positive argument.
      if (v <= 0.0) continue;
      const double u = std::max(g.next_f64(), kDrawFloor);
      v = v * v * v;
      const double z2 = z * z;
      // Cheap acceptance test that spares most candidates the logarithms; the next line is the
      // exact one.
      if (1.0 - 0.0331 * (z2 * z2) > u) return d * v;
      if (std::log(u) < 0.5 * z2 + d * (1.0 - v + std::log(v))) return d * v;
    }
  }

  // A Beta draw as the ratio of two gamma draws; shapes 2 and 5 average 2/7, about 0.29.
  double aggression(double alpha, double beta) {
    const double g1 = gamma(alpha);
    const double g2 = gamma(beta);
    // Very small shapes can bring both draws down to almost nothing; the midpoint avoids 0/0.
    if (g1 + g2 < kDrawFloor) return 0.5;
    return std::clamp(g1 / (g1 + g2), 0.0, 1.0);
  }
};

// Shannon entropy in bits of the real slices' shares of their total: four equal slices give 2.
// Decoys count neither in the total nor in the shares.
double size_entropy(const std::vector<ExecutionSlice>& slices) {
  double total = 0.0;
  size_t count = 0;
  for (const auto& s : slices)
    if (!s.is_decoy) {
      total += s.size;
      ++count;
    }
  if (count < 2 || total < 1e-15) return 0.0;
  double h = 0.0;
  for (const auto& s : slices) {
    if (s.is_decoy) continue;
    const double p = s.size / total;
    if (p > 1e-15) h -= p * std::log2(p);
  }
  return h;
}

// Entropy of how the logged values spread over ten bins between their minimum and maximum, so at
// most log2(10), about 3.32 bits.
double history_entropy(const std::deque<double>& hist) {
  if (hist.size() < 2) return 0.0;
  double lo = 0.0, hi = 0.0;
  bool any = false;
  for (double v : hist) {
    if (std::isnan(v)) continue;
    if (!any) {
      lo = hi = v;
      any = true;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  const double range = hi - lo;
  // The negated comparison also catches a NaN range, as from infinity minus infinity. Equal values
  // give 0.
  if (!any || !(range >= 1e-15)) return 0.0;
  size_t bins[10] = {};
  for (double v : hist) {
    const double pos = std::round((v - lo) / range * 9.0);
    size_t b = 0;
    // A NaN fails the test and stays in bin 0, so the bins still add up to hist.size().
    if (pos > 0.0) b = pos >= 9.0 ? 9 : size_t(pos);
    ++bins[b];
  }
  const double n = double(hist.size());
  double h = 0.0;
  for (size_t c : bins) {
    if (c == 0) continue;
    const double p = double(c) / n;
    h -= p * std::log2(p);
  }
  return h;
}

}  // namespace

// Held through a pointer because a mutex cannot be moved while the executor can. A moved-from
// executor has no State left to lock.
struct MetamorphicExecutor::State {
  std::mutex mu;
  bool poisoned = false;
  std::vector<std::string> venues{"default"};
  std::deque<double> entropy_history;
  double size_jitter = 0.15;
  double aggression_alpha = 2.0;
  double aggression_beta = 5.0;
  uint64_t plans_created = 0;
  rng::Lcg64 lcg{1};
  bool enabled = true;
};

namespace {
// The mutex is not recursive, so f must not call a public method that locks again.
template <class S, class F>
auto with_state(S& st, F&& f) -> decltype(f()) {
  std::lock_guard<std::mutex> lk(st.mu);
  if (st.poisoned) throw Panic("MetamorphicExecutor is unusable after an earlier failure");
  try {
    return f();
  } catch (...) {
    st.poisoned = true;
    throw;
  }
}
}  // namespace

MetamorphicExecutor::MetamorphicExecutor(double size_jitter, double aggression_alpha, double aggression_beta,
                                         bool enabled)
    : MetamorphicExecutor(size_jitter, aggression_alpha, aggression_beta, enabled, clock_seed()) {}

MetamorphicExecutor::MetamorphicExecutor(double size_jitter, double aggression_alpha, double aggression_beta,
                                         bool enabled, uint64_t lcg_state)
    : st_(std::make_unique<State>()) {
  st_->size_jitter = clamp_jitter(size_jitter);
  st_->aggression_alpha = floor_shape(aggression_alpha);
  st_->aggression_beta = floor_shape(aggression_beta);
  st_->enabled = enabled;
  st_->lcg.state = lcg_state;
}

MetamorphicExecutor::~MetamorphicExecutor() = default;
MetamorphicExecutor::MetamorphicExecutor(MetamorphicExecutor&&) noexcept = default;
MetamorphicExecutor& MetamorphicExecutor::operator=(MetamorphicExecutor&&) noexcept = default;

ExecutionPlan MetamorphicExecutor::create_plan(const std::string& market_id, const std::string& side,
                                               double total_size, double urgency, uint64_t n_slices,
                                               bool add_decoys,
                                               const std::optional<std::vector<std::string>>& venues) {
  // An empty venue list leaves nothing to assign slices to.
  if (venues && venues->empty()) throw ValueError("venues must not be empty");
  // The empty-list check stays ahead of this section, since a throw from inside would poison the
  // executor.
  return with_state(*st_, [&] {
    State& s = *st_;
    const std::vector<std::string> V = venues ? *venues : s.venues;
    const size_t m = V.size();

    uint64_t n;
    // Zero asks for one slice per 100 units, rounded up and held to 2..20: a size of 950 gives 10,
    // 50 gives 2 and 5000 gives 20.
    if (n_slices == 0) {
      const double c = std::ceil(total_size / 100.0);
      uint64_t raw;
      if (!(c > 0.0)) raw = 0;  // negative or NaN
      else if (c >= 18446744073709551616.0) raw = UINT64_MAX;
      else raw = uint64_t(c);
      n = std::clamp<uint64_t>(raw, 2, 20);
    } else {
      n = std::min<uint64_t>(n_slices, 100);
    }
    const double b = total_size / double(n);

    std::vector<ExecutionSlice> slices;
    slices.reserve(n + 3);
    if (!s.enabled) {
      // A disabled executor cuts equal slices, ignores add_decoys and leaves the generator
      // untouched.
      for (uint64_t i = 0; i < n; ++i) slices.push_back(ExecutionSlice::make(b, 0.0, 0.5, V[i % m], 0.0, false));
    } else {
      Draws d{s.lcg};
      // The floor keeps the exponential rate positive; the mean delay is 1/w, so it tops out at
      // 100.
      const double w = std::isnan(urgency) ? 0.01 : std::max(urgency, 0.01);
      const double lo = 1.0 - s.size_jitter;
      const double span = (s.size_jitter + 1.0) - lo;
      std::vector<double> sizes(n);
      double total = 0.0;
      for (uint64_t i = 0; i < n; ++i) {
        sizes[i] = (d.uniform() * span + lo) * b;
        total += sizes[i];
      }
      // Rescaling restores the parent total but can push a slice outside the jitter band: draws of
      // 115, 85 and 85 for a parent of 300 become about 121, 89 and 89.
      if (total > 1e-15)
        for (auto& v : sizes) v = v / total * total_size;

      for (uint64_t i = 0; i < n; ++i) {
        const double delay = d.exponential(w);
        const double aggr = d.aggression(s.aggression_alpha, s.aggression_beta);
        const double z = d.normal();
        slices.push_back(ExecutionSlice::make(sizes[i], delay, aggr, V[i % m], 0.001 * z, false));
      }

      if (add_decoys) {
        const uint64_t k = s.lcg.next_u64() % 3 + 1;
        const double wd = std::max(0.5 * w, 1e-15);
        for (uint64_t i = 0; i < k; ++i) {
          // Decoys are 1% to 5% of the parent each and come on top of total_size. Their halved
          // rate makes delays twice as long on average.
          const double size = (0.01 + 0.04 * d.uniform()) * total_size;
          const double delay = d.exponential(wd);
          const double aggr = d.aggression(s.aggression_alpha, s.aggression_beta);
          const std::string& venue = V[s.lcg.next_u64() % m];
          const double z = d.normal();
          slices.push_back(ExecutionSlice::make(size, delay, aggr, venue, 0.002 * z, true));
        }
      }
    }

    s.entropy_history.push_back(size_entropy(slices));
    if (s.entropy_history.size() > kMaxEntropyHistory) s.entropy_history.pop_front();
    ++s.plans_created;
    return ExecutionPlan::make(market_id, side, total_size, urgency, std::move(slices));
  });
}

double MetamorphicExecutor::behavioral_entropy() const {
  return with_state(*st_, [&] { return history_entropy(st_->entropy_history); });
}

void MetamorphicExecutor::increase_randomization(double factor) {
  // The sign of the factor is ignored and a NaN sets the jitter to 0. Once at 0, the jitter cannot
  // be raised again by multiplying.
  with_state(*st_, [&] { st_->size_jitter = clamp_jitter(std::fabs(factor) * st_->size_jitter); });
}

void MetamorphicExecutor::decrease_randomization(double factor) {
  with_state(*st_, [&] {
    // Dividing by 2 takes 0.15 to 0.075, while a zero or NaN factor divides by 1e-15 and so sends
    // 0.15 to the cap of 1.
    const double f = std::isnan(factor) ? 1e-15 : std::max(std::fabs(factor), 1e-15);
    st_->size_jitter = clamp_jitter(st_->size_jitter / f);
  });
}

void MetamorphicExecutor::set_venues(const std::vector<std::string>& venues) {
  with_state(*st_, [&] {
    // Ignoring an empty list keeps the stored venues non-empty, which the modulo in create_plan
    // relies on.
    if (!venues.empty()) st_->venues = venues;
  });
}

std::map<std::string, double> MetamorphicExecutor::status() const {
  return with_state(*st_, [&] {
    const State& s = *st_;
    return std::map<std::string, double>{
        {"size_jitter", s.size_jitter},
        {"aggression_alpha", s.aggression_alpha},
        {"aggression_beta", s.aggression_beta},
        {"enabled", s.enabled ? 1.0 : 0.0},
        {"venues_count", double(s.venues.size())},
        {"plans_created", double(s.plans_created)},
        {"entropy", history_entropy(s.entropy_history)},
        {"entropy_history_len", double(s.entropy_history.size())},
    };
  });
}

// Passing this value to the constructor that takes lcg_state continues the same stream of draws.
uint64_t MetamorphicExecutor::lcg_state() const {
  return with_state(*st_, [&] { return st_->lcg.state; });
}

std::vector<double> MetamorphicExecutor::entropy_history() const {
  return with_state(*st_, [&] {
    return std::vector<double>(st_->entropy_history.begin(), st_->entropy_history.end());
  });
}

}  // namespace vt::hive
