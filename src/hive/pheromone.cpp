/*
 * Stores one array of readings per market and changes it in place under the nested Lock. Array
 * positions follow the numeric order of PheromoneChannel, which the settings table, to_record and
 * the channel constants all depend on. sense and snapshot copy under the lock and convert after
 * releasing it, which keeps the locked section short. tick evaporates, diffuses and then recounts
 * crowding, so what spreads has already decayed and the crowding channel ends as a fresh count.
 */
#include "hive/pheromone.h"

#include <cmath>
#include <exception>

#include "util/error.h"

namespace vt::hive {

// Holds the field's mutex for one locked section. An exception that leaves the
// section marks the field poisoned: its map may be half-changed, so every later
// call fails.
class PheromoneField::Lock {
 public:
  // The mutex is taken in the initialiser list, so the flag is read under it. If this throws, the
  // destructor body does not run but lk_ still unlocks.
  explicit Lock(PheromoneField& f) : f_(f), lk_(*f.mu_), uncaught_(std::uncaught_exceptions()) {
    if (f_.poisoned_) throw vt::Panic("PheromoneField is unusable after an earlier failure");
  }
  ~Lock() {
    // Comparing counts, not testing for any exception, keeps a Lock made during some other
    // unwinding from poisoning the field. lk_ is destroyed after this body, so the write is still
    // guarded.
    if (std::uncaught_exceptions() > uncaught_) f_.poisoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  PheromoneField& f_;
  std::lock_guard<std::mutex> lk_;
  int uncaught_;
};

namespace {

constexpr size_t kCrowding = 3;
constexpr size_t kOpportunity = 4;
constexpr size_t kToxicity = 5;

// Below this a reading left by evaporation counts as gone.
constexpr double kEvaporationFloor = 1e-10;
// Magnitudes below this count as zero (fitness divisor, source readings, weight sums, deltas).
constexpr double kTiny = 1e-15;

// Clamp to [0, hi]; a NaN value ends at 0.0.
double clamp_reading(double v, double hi) { return std::fmin(hi, std::fmax(0.0, v)); }

MarketPheromones to_record(const PheromoneField::Readings& r) {
  MarketPheromones p;
  p.bullish = r[0];
  p.bearish = r[1];
  p.volatility = r[2];
  p.crowding = r[3];
  p.opportunity = r[4];
  p.toxicity = r[5];
  p.liquidity = r[6];
  p.regime_trend = r[7];
  p.regime_mr = r[8];
  return p;
}

// Starts an unseen market at all zeros. The reference survives later insertions, as unordered_map
// does not move its elements.
PheromoneField::Readings& entry(std::unordered_map<std::string, PheromoneField::Readings>& m,
                                const std::string& id) {
  return m.try_emplace(id, PheromoneField::Readings{}).first->second;
}

}  // namespace

// Rows must stay in channel order, because cfg_ is indexed by the channel's number.
PheromoneField::PheromoneField()
    : cfg_{{
          ChannelConfig{0.01, 2, 100.0, 1.0},    // bullish
          ChannelConfig{0.01, 2, 100.0, 1.0},    // bearish
          ChannelConfig{0.005, 3, 50.0, 1.0},    // volatility
          ChannelConfig{0.001, 0, 50.0, 1.0},    // crowding
          ChannelConfig{0.02, 1, 100.0, 1.0},    // opportunity
          ChannelConfig{0.008, 1, 50.0, 1.5},    // toxicity
          ChannelConfig{0.003, 0, 100.0, 1.0},   // liquidity
          ChannelConfig{0.002, 3, 10.0, 1.0},    // regime_trend
          ChannelConfig{0.002, 3, 10.0, 1.0},    // regime_mr
      }} {}

void PheromoneField::deposit(const std::string& market_id, PheromoneChannel channel, double amount,
                             double agent_fitness, double avg_fitness) {
  const size_t c = static_cast<size_t>(channel);
  // Rejected before the Lock exists, so a bad channel does not poison the field.
  if (c >= kChannels) throw vt::ValueError("channel: unknown pheromone channel");
  const ChannelConfig& cfg = cfg_[c];
  const double scaled = amount * cfg.deposit_weight;
  Lock lk(*this);
  Readings& r = entry(markets_, market_id);
  // An average near zero is replaced by 1. Otherwise a scaled amount of 10 with fitness 1.5
  // against an average of 0.75 adds 20; a negative ratio lowers the reading, down to 0 at most.
  const double divisor = std::fabs(avg_fitness) < kTiny ? 1.0 : avg_fitness;
  const double candidate = (agent_fitness / divisor) * scaled + r[c];
  r[c] = clamp_reading(candidate, cfg.saturation);
}

void PheromoneField::evaporate(double dt) {
  Lock lk(*this);
  for (auto& [id, r] : markets_) {
    for (size_t i = 0; i < kChannels; ++i) {
      // Exponential decay, so two steps of 5 equal one of 10 apart from the floor: a rate of 0.01
      // over 10 keeps about 90.5%.
      double v = std::exp(-cfg_[i].evaporation_rate * dt) * r[i];
      r[i] = v < kEvaporationFloor ? 0.0 : v;
    }
  }
}

MarketPheromones PheromoneField::sense(const std::string& market_id) {
  Readings copy{};
  {
    Lock lk(*this);
    // find, unlike operator[], adds no entry, so an unknown market reads as zeros and stays
    // unknown.
    auto it = markets_.find(market_id);
    if (it != markets_.end()) copy = it->second;
  }
  return to_record(copy);
}

PheromoneField::Snapshot PheromoneField::snapshot() {
  std::vector<std::pair<std::string, Readings>> copy;
  {
    Lock lk(*this);
    copy.assign(markets_.begin(), markets_.end());
  }
  Snapshot out;
  out.reserve(copy.size());
  for (auto& [id, r] : copy) {
    auto& inner = out[id];
    for (size_t i = 0; i < kChannels; ++i) inner.emplace(value_text(static_cast<PheromoneChannel>(i)), r[i]);
  }
  return out;
}

void PheromoneField::clear() {
  // Throws on a poisoned field, so clearing does not bring one back into use.
  Lock lk(*this);
  markets_.clear();
}

std::vector<std::string> PheromoneField::markets_above(size_t channel, double threshold) {
  // The threshold is a fraction of the saturation: 0.8 with a saturation of 50 selects readings
  // strictly above 40.
  const double limit = threshold * cfg_[channel].saturation;
  std::vector<std::string> out;
  Lock lk(*this);
  for (auto& [id, r] : markets_)
    if (r[channel] > limit) out.push_back(id);
  return out;
}

std::vector<std::string> PheromoneField::crowded_markets(double threshold) {
  return markets_above(kCrowding, threshold);
}

std::vector<std::string> PheromoneField::opportunity_markets(double threshold) {
  return markets_above(kOpportunity, threshold);
}

double PheromoneField::mean_of(size_t channel) {
  Lock lk(*this);
  // Avoids 0/0. Markets whose reading is zero still count in the mean.
  if (markets_.empty()) return 0.0;
  double sum = 0.0;
  for (auto& [id, r] : markets_) sum += r[channel];
  return sum / static_cast<double>(markets_.size());
}

double PheromoneField::aggregate_toxicity() { return mean_of(kToxicity); }

double PheromoneField::aggregate_opportunity() { return mean_of(kOpportunity); }

void PheromoneField::diffuse(const Neighbors& neighbors) {
  Lock lk(*this);
  // Every transfer is computed from the readings as they stand now and applied
  // together afterwards, so the visiting order does not matter.
  std::unordered_map<std::string, Readings> delta;
  for (const auto& [source, list] : neighbors) {
    auto it = markets_.find(source);
    if (it == markets_.end()) continue;
    // Stays valid and unchanged through the loop, since transfers go into delta and not into
    // markets_.
    const Readings& from = it->second;
    for (size_t c = 0; c < kChannels; ++c) {
      const int32_t radius = cfg_[c].diffusion_radius;
      if (radius <= 0) continue;
      const double v = from[c];
      if (v < kTiny) continue;
      if (list.empty()) continue;
      double w_sum = 0.0;
      // Only the magnitude of a weight matters, so a negative relationship attracts its share too.
      for (const auto& nb : list) w_sum += std::fabs(nb.second);
      if (w_sum < kTiny) continue;
      // Radius sets the share that leaves, 10% per unit up to half, not a number of hops. Radius 2
      // and a reading of 40 send out 8, which weights 3 and 1 split into 6 and 2.
      const double outflow = std::fmin(static_cast<double>(radius) * 0.1, 0.5) * v;
      entry(delta, source)[c] -= outflow;
      for (const auto& [nb, w] : list) entry(delta, nb)[c] += (std::fabs(w) / w_sum) * outflow;
    }
  }
  for (const auto& [id, d] : delta) {
    Readings& r = entry(markets_, id);
    for (size_t c = 0; c < kChannels; ++c) {
      // Whatever would exceed a receiver's saturation is lost, so diffusion does not always
      // preserve the total.
      if (std::fabs(d[c]) >= kTiny) r[c] = clamp_reading(d[c] + r[c], cfg_[c].saturation);
    }
  }
}

void PheromoneField::update_crowding(const AgentMarkets& agent_markets, uint64_t max_per_market) {
  std::unordered_map<std::string, uint64_t> counts;
  // Counted before locking. A market listed twice by one agent counts twice.
  for (const auto& [agent, list] : agent_markets)
    for (const auto& m : list) ++counts[m];
  const double m = static_cast<double>(max_per_market < 1 ? uint64_t(1) : max_per_market);
  const double s = cfg_[kCrowding].saturation;
  Lock lk(*this);
  // Clears markets that no agent trades any more; the loop below visits only counted ones.
  for (auto& [id, r] : markets_) r[kCrowding] = 0.0;
  for (const auto& [id, n] : counts) {
    Readings& r = entry(markets_, id);
    // Three entries against a maximum of 4 with a saturation of 50 give 37.5. A maximum of 0 was
    // raised to 1 to keep the division defined.
    r[kCrowding] = std::fmin((static_cast<double>(n) / m) * s, s);
  }
}

void PheromoneField::tick(double dt, const Neighbors& neighbors, const AgentMarkets& agent_markets,
                          uint64_t max_per_market) {
  evaporate(dt);
  diffuse(neighbors);
  update_crowding(agent_markets, max_per_market);
}

}  // namespace vt::hive
