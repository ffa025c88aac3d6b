/*
 * Runs small in-process prediction markets and fuses agent signals with three static functions
 * that touch no engine state. A market starts at 0.5, each submitted view re-pools its consensus,
 * and it closes once, either through resolve_market, which pays stakes, or through expire_markets,
 * which pays nothing. Closed markets stay in the map, so their ids remain taken and later views on
 * them are ignored. Methods that touch the map take the engine's lock for themselves and do not
 * call one another while holding it, because the mutex is not recursive.
 */
#include "hive/consensus.h"

#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "hive/ids.h"
#include "util/error.h"
#include "util/interrupt.h"

namespace vt::hive {

// Holds the engine's mutex for one locked section; an exception leaving the
// section poisons the engine, and every later locked call fails.
class ConsensusEngine::Lock {
 public:
  // The mutex is taken before poisoned_ is read. If the check throws, lk_ is already built and
  // releases the mutex, while ~Lock does not run.
  explicit Lock(ConsensusEngine& e) : e_(e), lk_(*e.mu_), uncaught_(std::uncaught_exceptions()) {
    if (e_.poisoned_) throw vt::Panic("ConsensusEngine is unusable after an earlier failure");
  }
  ~Lock() {
    // Comparing counts rather than testing for zero lets a Lock made during another exception's
    // unwinding end normally. The flag is written before lk_ is destroyed, so still under the
    // mutex.
    if (std::uncaught_exceptions() > uncaught_) e_.poisoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  ConsensusEngine& e_;
  std::lock_guard<std::mutex> lk_;
  int uncaught_;
};

namespace {

// Floor of a view's pooling weight, so zero-weight views still count.
constexpr double kMinViewWeight = 1e-15;
// Winning stake below which no winner is paid.
constexpr double kMinWinningStake = 1e-15;
// |IC| sum below which the combination is 0.0.
constexpr double kMinIcSum = 1e-15;
// |temperature| below which the softmax uses 1.0.
constexpr double kMinTemperature = 1e-15;
// Products of masses below this are dropped by Dempster's rule.
constexpr double kMinMassProduct = 1e-20;
// 1 - conflict below this is total conflict.
constexpr double kMinAgreement = 1e-15;

}  // namespace

std::string ConsensusEngine::clock_id() { return make_id("cm-", 12); }

std::string ConsensusEngine::create_market(const std::string& question, double deadline) {
  // Two markets made on one thread within one step of the float clock would get
  // the same id; a fresh id is drawn until it is free, so no market replaces another.
  for (;;) {
    std::string id = next_id_();
    Entry e;
    e.market.market_id = id;
    e.market.question = question;
    e.market.deadline = deadline;
    e.market.created_at = now_secs();
    e.market.consensus_probability = 0.5;
    e.market.resolved = false;
    e.market.outcome = std::nullopt;
    // Locked just for the insertion: the entry is built beforehand, and the lock is released
    // before another id is drawn.
    Lock lk(*this);
    if (markets_.try_emplace(id, std::move(e)).second) return id;
  }
}

void ConsensusEngine::submit_view(const std::string& market_id, const std::string& agent_id, double probability,
                                  double confidence, double capital_weight) {
  Lock lk(*this);
  auto it = markets_.find(market_id);
  if (it == markets_.end() || it->second.market.resolved) return;
  Entry& e = it->second;
  // The sign of the stake is the side taken and its size is the amount at risk. Probability 0.8,
  // confidence 0.5 and capital 100 give 0.3 * 0.5 * 100 = 15; probability 0.4 with confidence 1
  // gives -10.
  const double stake = ((probability - 0.5) * confidence) * capital_weight;
  View* found = nullptr;
  // An agent has one view per market, and a new one overwrites the old. resolve_market relies on
  // this, since it keys payouts by agent.
  for (auto& v : e.views)
    if (v.agent_id == agent_id) {
      found = &v;
      break;
    }
  if (found) {
    found->probability = probability;
    found->confidence = confidence;
    found->capital_weight = capital_weight;
    found->stake = stake;
  } else {
    e.views.push_back(View{agent_id, probability, confidence, capital_weight, stake});
  }
  double s = 0.0, t = 0.0;
  for (const auto& v : e.views) {
    // Views pool by |confidence * capital|, not by stake, so a view at exactly 0.5 still pulls the
    // consensus. Weight 50 at 0.8 and weight 100 at 0.4 give 80 / 150 = 0.533. The floor also
    // keeps the divisor s above zero.
    const double w = std::fmax(std::fabs(v.confidence * v.capital_weight), kMinViewWeight);
    s += w;
    t += w * v.probability;
  }
  e.market.consensus_probability = std::fmin(1.0, std::fmax(0.0, t / s));
}

double ConsensusEngine::consensus_probability(const std::string& market_id) {
  Lock lk(*this);
  auto it = markets_.find(market_id);
  // An unknown id reads the same as a market without views.
  return it == markets_.end() ? 0.5 : it->second.market.consensus_probability;
}

std::vector<InternalMarket> ConsensusEngine::active_markets() {
  std::vector<InternalMarket> out;
  Lock lk(*this);
  for (const auto& [id, e] : markets_)
    if (!e.market.resolved) out.push_back(e.market);
  return out;
}

void ConsensusEngine::expire_markets() {
  const double now = now_secs();
  Lock lk(*this);
  for (auto& [id, e] : markets_) {
    // A deadline equal to now has passed. Expiry settles as false without computing payouts, and a
    // later resolve_market on the market returns an empty map.
    if (!e.market.resolved && e.market.deadline <= now) {
      e.market.resolved = true;
      e.market.outcome = false;
    }
  }
}

ConsensusEngine::FloatMap ConsensusEngine::resolve_market(const std::string& market_id, bool outcome) {
  FloatMap payouts;
  Lock lk(*this);
  auto it = markets_.find(market_id);
  if (it == markets_.end() || it->second.market.resolved) return payouts;
  Entry& e = it->second;
  // Closing the market before paying means a second call finds it resolved and pays nothing.
  e.market.resolved = true;
  e.market.outcome = outcome;
  std::vector<std::pair<const std::string*, double>> winners;
  winners.reserve(e.views.size());
  payouts.reserve(e.views.size());
  double losing_pool = 0.0, winning_stake = 0.0;
  for (const auto& v : e.views) {
    // A view at exactly 0.5 wins under neither outcome, but its stake is zero, so it loses
    // nothing.
    const bool wins = outcome ? v.probability > 0.5 : v.probability < 0.5;
    const double size = std::fabs(v.stake);
    if (wins) {
      // The pointers into e.views stay valid because the list is not changed while the lock is
      // held.
      winners.emplace_back(&v.agent_id, size);
      winning_stake += size;
    } else {
      payouts[v.agent_id] = -size;
      losing_pool += size;
    }
  }
  // Winners split the losers' stakes in proportion to their own. Stakes of 15 and 5 against a
  // losing pool of 10 receive 7.5 and 2.5. Without winning stake, the map holds the losers'
  // entries alone.
  if (winning_stake > kMinWinningStake)
    for (const auto& [agent, size] : winners) payouts[*agent] = (size / winning_stake) * losing_pool;
  return payouts;
}

double ConsensusEngine::ic_weighted_combine(const FloatMap& signals, const FloatMap& ics) {
  double n = 0.0, d = 0.0;
  for (const auto& [name, signal] : signals) {
    auto it = ics.find(name);
    if (it == ics.end()) continue;
    // A negative IC flips its signal, while the divisor uses |IC|. Signals 1.0 and 0.5 with ICs
    // 0.1 and -0.05 give 0.075 / 0.15 = 0.5. Signals without an IC are left out of both sums.
    n += signal * it->second;
    d += std::fabs(it->second);
  }
  return d < kMinIcSum ? 0.0 : n / d;
}

ConsensusEngine::FloatMap ConsensusEngine::compute_expert_weights(const ReturnsMap& agent_returns,
                                                                  double temperature) {
  FloatMap out;
  if (agent_returns.empty()) return out;
  const double temp = std::fabs(temperature) < kMinTemperature ? 1.0 : temperature;
  std::vector<std::pair<const std::string*, double>> means;
  means.reserve(agent_returns.size());
  double top = -std::numeric_limits<double>::infinity();
  for (const auto& [agent, rets] : agent_returns) {
    double mean = 0.0;
    if (!rets.empty()) {
      double sum = 0.0;
      for (double r : rets) sum += r;
      mean = sum / static_cast<double>(rets.size());
    }
    means.emplace_back(&agent, mean);
    top = std::fmax(top, mean);  // a NaN mean is passed over
  }
  std::vector<double> e(means.size());
  double z = 0.0;
  for (size_t i = 0; i < means.size(); ++i) {
    // Subtracting the top mean makes the largest exponent 0 for a positive temperature, so exp
    // cannot overflow. Means 0.02 and 0.01 at temperature 0.01 give 1 and 0.368, hence weights
    // 0.731 and 0.269.
    e[i] = std::exp((means[i].second - top) / temp);
    z += e[i];
  }
  out.reserve(means.size());
  for (size_t i = 0; i < means.size(); ++i) out.emplace(*means[i].first, e[i] / z);
  return out;
}

// Folds the maps left to right, treating each key as a single hypothesis: equal keys agree,
// different keys conflict. A lone map comes back as given, and an empty map anywhere makes the
// result empty.
ConsensusEngine::FloatMap ConsensusEngine::dempster_shafer_combine(const std::vector<FloatMap>& beliefs) {
  if (beliefs.empty()) return {};
  FloatMap combined = beliefs.front();
  interrupt::Poll poll;
  for (size_t k = 1; k < beliefs.size(); ++k) {
    const FloatMap& b = beliefs[k];
    poll(4 * (combined.size() + 1) * (b.size() + 1));
    FloatMap next;
    double conflict = 0.0;
    for (const auto& [h1, a] : combined) {
      for (const auto& [h2, m] : b) {
        const double p = m * a;
        if (p < kMinMassProduct) continue;
        if (h1 == h2) next[h1] += p;
        else conflict += p;
      }
    }
    // With total conflict there is nothing to rescale, so every label seen on either side gets an
    // equal share.
    if (1.0 - conflict < kMinAgreement) {
      std::set<std::string> labels;
      for (const auto& [h, a] : combined) labels.insert(h);
      for (const auto& [h, m] : b) labels.insert(h);
      next.clear();
      const double share = 1.0 / static_cast<double>(labels.size());
      for (const auto& h : labels) next.emplace(h, share);
    } else {
      // Rescales the agreeing mass to make up for the conflict. {A 0.6, B 0.4} with {A 0.7, B 0.3}
      // agrees on 0.42 and 0.12 and conflicts on 0.46; dividing by 0.54 gives 0.778 and 0.222.
      for (auto& [h, v] : next) v /= (1.0 - conflict);
    }
    combined = std::move(next);
  }
  return combined;
}

}  // namespace vt::hive
