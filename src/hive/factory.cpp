/*
 * Creates hive agents by four routes: a named template, a copy of a parent, a user's request or an
 * evolved genome. Each route prepares a StrategyGenome, passes it to HiveAgent::from_genome, then
 * sets capital and markets on the agent and raises the spawn counter last, so a call that throws
 * isn't counted. The generator state behind clone mutation is shared and guarded by a mutex, while
 * the counter is atomic and needs no lock. Hyperparameters live both in the genome and on the
 * agent, and the routes that have some write the same values to both.
 */
#include "hive/factory.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "hive/enums.h"
#include "hive/ids.h"
#include "util/error.h"
#include "util/rng.h"

namespace vt::hive {

namespace {

// An archetype missing from this list is not found by archetype_named, and its template would then
// yield a genome with no archetype.
constexpr StrategyArchetype kArchetypes[] = {
    StrategyArchetype::Momentum,   StrategyArchetype::MeanReversion, StrategyArchetype::MarketMaker,
    StrategyArchetype::Arbitrage,  StrategyArchetype::Volatility,    StrategyArchetype::EventDriven,
    StrategyArchetype::Macro,      StrategyArchetype::Copy,          StrategyArchetype::Liquidation,
};

std::optional<StrategyArchetype> archetype_named(const std::string& name) {
  for (auto a : kArchetypes)
    if (name == value_text(a)) return a;
  return std::nullopt;
}

// A fresh genome with every descriptor at its default and zero performance figures.
StrategyGenome blank_genome(SpawnSource source, std::optional<StrategyArchetype> archetype, FloatMap hyperparams,
                            const std::vector<std::string>& markets) {
  StrategyGenome g = StrategyGenome::make(source, archetype, 0, std::move(hyperparams));
  g.target_markets = markets;
  return g;
}

}  // namespace

// The keys must equal the archetype texts exactly. Templates differ in what they set: six hold
// just the three common parameters, and only momentum has rebalance_interval, so code reading a
// parameter must cope with its absence.
TemplateTable build_template_table() {
  TemplateTable t;
  t["momentum"] = {{"signal_threshold", 0.5},   {"position_size_mult", 1.0},  {"stop_loss_pct", 0.05},
                   {"take_profit_pct", 0.15},   {"rebalance_interval", 3600.0}, {"max_position_pct", 0.1}};
  t["mean_reversion"] = {{"signal_threshold", 1.5}, {"position_size_mult", 0.8}, {"stop_loss_pct", 0.03},
                         {"take_profit_pct", 0.08}};
  t["market_maker"] = {{"signal_threshold", 0.1}, {"position_size_mult", 1.5}, {"stop_loss_pct", 0.02},
                       {"take_profit_pct", 0.04}, {"spread_mult", 2.0}};
  t["arbitrage"] = {{"signal_threshold", 0.01}, {"position_size_mult", 2.0}, {"stop_loss_pct", 0.01}};
  t["volatility"] = {{"signal_threshold", 0.3}, {"position_size_mult", 0.7}, {"stop_loss_pct", 0.08}};
  t["event_driven"] = {{"signal_threshold", 0.7}, {"position_size_mult", 1.2}, {"stop_loss_pct", 0.04}};
  t["macro"] = {{"signal_threshold", 0.4}, {"position_size_mult", 0.6}, {"stop_loss_pct", 0.1}};
  t["copy"] = {{"signal_threshold", 0.0}, {"position_size_mult", 0.5}, {"stop_loss_pct", 0.05}};
  t["liquidation"] = {{"signal_threshold", 0.0}, {"position_size_mult", 1.0}, {"stop_loss_pct", 0.0}};
  return t;
}

double mutate_value(double value, double magnitude, double u) {
  double m = std::fabs(magnitude);
  double factor = u * (2.0 * m) + (1.0 - m);
  return value * factor;
}

uint64_t AgentFactory::clock_seed() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  if (ns < 0) return 1;
  return uint64_t(ns) + 1;
}

AgentFactory::AgentFactory() : AgentFactory(clock_seed()) {}

// The state sits behind a pointer because a mutex and an atomic can't be moved; this way the
// factory itself can be.
AgentFactory::AgentFactory(uint64_t generator_state) : st_(std::make_unique<State>()) {
  st_->rng_state = generator_state;
}

HiveAgent AgentFactory::spawn_from_template(const std::string& archetype, const std::vector<std::string>& markets,
                                            double capital) {
  TemplateTable table = build_template_table();
  auto it = table.find(archetype);
  if (it == table.end()) {
    // The names are listed in the hash map's iteration order, which is unspecified, so callers
    // shouldn't depend on the exact message.
    std::string names;
    for (const auto& [name, params] : table) {
      if (!names.empty()) names += ", ";
      names += "\"" + name + "\"";
    }
    throw vt::ValueError("unknown archetype '" + archetype + "'; available: [" + names + "]");
  }
  StrategyGenome g = blank_genome(SpawnSource::Template, archetype_named(it->first), it->second, markets);
  HiveAgent a = HiveAgent::from_genome(std::move(g));
  a.capital = capital;
  a.markets = markets;
  a.hyperparams = it->second;
  st_->spawned.fetch_add(1);
  return a;
}

// The child starts from the parent's agent-level hyperparameters, not those in the parent's
// genome, so changes made on the agent are inherited. Generation and performance figures are
// carried over unchanged with the genome copy.
HiveAgent AgentFactory::spawn_from_clone(const HiveAgent& parent, bool mutate, double mutation_magnitude) {
  StrategyGenome g = parent.genome.clone();
  g.genome_id = make_id("", 12);
  g.source = SpawnSource::Clone;
  // The copy already holds the parent's own ancestors, so appending the parent's id keeps the
  // lineage ordered from oldest to nearest.
  g.lineage.push_back(parent.genome.genome_id);

  FloatMap h = parent.hyperparams;
  if (mutate) {
    // Held from reading the generator state to writing it back; otherwise two concurrent clones
    // could start from the same state and get identical draws.
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->poisoned) throw vt::Panic("AgentFactory state is poisoned by an earlier failure");
    try {
      vt::rng::Lcg64 gen(st_->rng_state);
      // One draw per parameter, in the map's iteration order. Which parameter gets which draw
      // therefore depends on that order as well as on the seed.
      for (auto& [name, value] : h) value = mutate_value(value, mutation_magnitude, gen.next_f64());
      // Stored only after all draws succeed. A failure before this leaves the old state in place
      // and marks the factory poisoned, so later mutating clones throw; the other routes keep
      // working.
      st_->rng_state = gen.state;
    } catch (...) {
      st_->poisoned = true;
      throw;
    }
  }
  g.hyperparams = h;

  HiveAgent a = HiveAgent::from_genome(std::move(g));
  a.capital = parent.capital;
  a.markets = parent.markets;
  a.hyperparams = std::move(h);
  st_->spawned.fetch_add(1);
  return a;
}

// A user agent has no archetype and its genome has no hyperparameters.
HiveAgent AgentFactory::spawn_from_user(const std::vector<std::string>& markets, double capital) {
  HiveAgent a = HiveAgent::from_genome(blank_genome(SpawnSource::User, std::nullopt, {}, markets));
  a.capital = capital;
  a.markets = markets;
  st_->spawned.fetch_add(1);
  return a;
}

HiveAgent AgentFactory::spawn_from_evolution(StrategyGenome genome, const std::vector<std::string>& markets) {
  // Copied before the genome is moved from, since the agent needs its own set afterwards.
  FloatMap h = genome.hyperparams;
  HiveAgent a = HiveAgent::from_genome(std::move(genome));
  // Evolved agents start without capital, unlike those of the other three routes. The genome keeps
  // the id, source and target markets it came with; the markets argument goes to the agent alone.
  a.capital = 0.0;
  a.markets = markets;
  a.hyperparams = std::move(h);
  st_->spawned.fetch_add(1);
  return a;
}

std::vector<std::string> AgentFactory::available_templates() const {
  TemplateTable table = build_template_table();
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& [name, params] : table) names.push_back(name);
  // The hash map has no defined order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

FloatMap AgentFactory::template_config(const std::string& archetype) const {
  TemplateTable table = build_template_table();
  auto it = table.find(archetype);
  // An unknown name gives an empty map here, whereas spawn_from_template throws. Each built-in
  // template has at least three entries, so empty means unknown.
  return it == table.end() ? FloatMap{} : it->second;
}

uint64_t AgentFactory::agents_spawned() const { return st_->spawned.load(); }

uint64_t AgentFactory::generator_state() const {
  // Reads the state even when the factory is poisoned.
  std::lock_guard<std::mutex> lk(st_->mu);
  return st_->rng_state;
}

}  // namespace vt::hive
