/*
 * Keeps a mutex-guarded book of agents and moves them through their lifecycle, one tick at a time.
 * Callers get clones, so nothing they do to a returned agent reaches the book. Public methods that
 * touch the state take the guard once and then use the *_locked helpers, because the mutex is not
 * recursive; a function run by with_ranked_agents must therefore not call a locking method.
 * Removal goes through one helper that archives the genome, whether a caller or a tick asks for
 * it.
 */
#include "hive/coordinator.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "hive/ids.h"
#include "util/error.h"
#include "util/numtext.h"

namespace vt::hive {

namespace {

constexpr double kSecondsPerDay = 86400.0;
constexpr uint64_t kRebalanceEvery = 60;
// Both day limits count from birth_time, not from the last promotion. An agent that reaches Shadow
// on day 25 already meets the 21-day limit on the next tick.
constexpr double kPaperToShadowDays = 14.0;
constexpr uint32_t kPaperToShadowTrades = 50;
constexpr double kShadowToLiveDays = 21.0;
constexpr double kMinWeightFitness = 0.01;

PromotionEntry promotion_entry(AgentLifecycle from, AgentLifecycle to, const std::string& at) {
  PromotionEntry e;
  e.emplace("from", value_text(from));
  e.emplace("to", value_text(to));
  e.emplace("at", at);
  return e;
}

}  // namespace

// Sharpe 1.5, drawdown 0.1 and 40 trades give 1.5 - 0.2 + 0.04 = 1.34. A NaN drawdown fails the
// comparison and costs nothing.
double agent_fitness(const HiveAgent& a) {
  double s = std::isfinite(a.sharpe) ? a.sharpe : 0.0;
  double penalty = a.max_drawdown > 0.0 ? 2.0 * a.max_drawdown : 0.0;
  double activity = double(std::min<uint32_t>(a.num_trades, 100)) * 0.001;
  double f = s - penalty + activity;
  return std::isfinite(f) ? f : 0.0;
}

SwarmCoordinator::Guard::Guard(State& s) : s_(s), lk_(s.mu), uncaught_(std::uncaught_exceptions()) {
  // A constructor that throws does not run ~Guard, so this refusal leaves the flag as it was.
  if (s_.poisoned) {
    lk_.unlock();
    throw vt::Panic("SwarmCoordinator state is poisoned by an earlier failure");
  }
}

SwarmCoordinator::Guard::~Guard() {
  // Runs before lk_ is destroyed, so the flag is set while the mutex is still held. The count
  // comparison ignores exceptions already in flight when the guard was made.
  if (std::uncaught_exceptions() > uncaught_) s_.poisoned = true;
}

// The state lives behind a pointer, which lets const methods lock its mutex.
SwarmCoordinator::SwarmCoordinator(CoordinatorSettings settings)
    : cfg_(settings), st_(std::make_unique<State>()) {}

void SwarmCoordinator::add_agent(const HiveAgent& agent) {
  auto g = lock();
  HiveAgent copy = agent.clone();
  // The id is copied out first because the agent that holds it is moved into the book. max_agents
  // is not checked here; can_spawn reports on it separately. An agent replaced this way is not
  // archived.
  std::string id = copy.agent_id;
  st_->book.insert_or_assign(std::move(id), std::move(copy));
}

std::optional<HiveAgent> SwarmCoordinator::get_agent(const std::string& agent_id) const {
  auto g = lock();
  auto it = st_->book.find(agent_id);
  if (it == st_->book.end()) return std::nullopt;
  return it->second.clone();
}

std::vector<HiveAgent> SwarmCoordinator::all_agents() const {
  auto g = lock();
  std::vector<HiveAgent> out;
  out.reserve(st_->book.size());
  for (const auto& [id, a] : st_->book) out.push_back(a.clone());
  return out;
}

std::vector<HiveAgent> SwarmCoordinator::active_agents() const {
  auto g = lock();
  std::vector<HiveAgent> out;
  for (const auto& [id, a] : st_->book)
    if (is_active(a.lifecycle)) out.push_back(a.clone());
  return out;
}

// The caller must hold the guard. The genome is cloned before the agent is moved to `out`, since
// the move may empty it, and the erase comes last because it ends the iterator.
bool SwarmCoordinator::remove_locked(const std::string& agent_id, std::optional<HiveAgent>* out) {
  auto it = st_->book.find(agent_id);
  if (it == st_->book.end()) return false;
  st_->archive.push_back(it->second.genome.clone());
  if (out) *out = std::move(it->second);
  st_->book.erase(it);
  return true;
}

bool SwarmCoordinator::kill_agent(const std::string& agent_id) {
  auto g = lock();
  return remove_locked(agent_id, nullptr);
}

std::optional<HiveAgent> SwarmCoordinator::remove_agent(const std::string& agent_id) {
  auto g = lock();
  std::optional<HiveAgent> out;
  remove_locked(agent_id, &out);
  return out;
}

bool SwarmCoordinator::pause_agent(const std::string& agent_id) {
  auto g = lock();
  auto it = st_->book.find(agent_id);
  if (it == st_->book.end()) return false;
  AgentLifecycle lc = it->second.lifecycle;
  if (lc == AgentLifecycle::Paused || lc == AgentLifecycle::Terminated) return false;
  it->second.lifecycle = AgentLifecycle::Paused;
  return true;
}

bool SwarmCoordinator::resume_agent(const std::string& agent_id) {
  auto g = lock();
  auto it = st_->book.find(agent_id);
  if (it == st_->book.end() || it->second.lifecycle != AgentLifecycle::Paused) return false;
  // The stage held before the pause is not stored, so a Live agent comes back as Paper and has to
  // pass the promotion tests again.
  it->second.lifecycle = AgentLifecycle::Paper;
  return true;
}

bool SwarmCoordinator::scale_agent(const std::string& agent_id, double new_capital) {
  auto g = lock();
  auto it = st_->book.find(agent_id);
  if (it == st_->book.end()) return false;
  // There is no upper limit here. If the book's sum now exceeds risk_budget(), the next tick
  // scales every agent down.
  it->second.capital = (std::isnan(new_capital) || new_capital < 0.0) ? 0.0 : new_capital;
  return true;
}

double SwarmCoordinator::allocated_locked() const {
  double total = 0.0;
  for (const auto& [id, a] : st_->book) total += a.capital;
  return total;
}

double SwarmCoordinator::deploy_reserves(double amount) const {
  auto g = lock();
  // fmin keeps the other operand when one is NaN.
  double available = std::fmin(reserve(), cfg_.total_capital - allocated_locked());
  // With the default settings the reserve is 15000. If 90000 is allocated, 10000 is available, and
  // a request for 12000 gets 10000. An over-allocated book makes this negative, which becomes 0.
  double result = std::fmin(amount, available);
  if (std::isnan(result) || result < 0.0) return 0.0;
  return result;
}

SwarmStatus SwarmCoordinator::swarm_status() const {
  auto g = lock();
  SwarmStatus s;
  double pnl = 0.0, sharpe = 0.0, drawdown = 0.0;
  for (const auto& [id, a] : st_->book) {
    ++s.total_agents;
    if (is_active(a.lifecycle)) ++s.active_agents;
    if (a.lifecycle == AgentLifecycle::Paper) ++s.paper_agents;
    if (a.lifecycle == AgentLifecycle::Shadow) ++s.shadow_agents;
    if (a.lifecycle == AgentLifecycle::Live) ++s.live_agents;
    pnl += a.pnl;
    sharpe += a.sharpe;
    // The swarm's drawdown is the worst single agent's, not an average; fmax passes over NaN.
    drawdown = std::fmax(drawdown, a.max_drawdown);
  }
  s.total_capital = cfg_.total_capital;
  s.allocated_capital = allocated_locked();
  s.reserve_capital = reserve();
  s.total_pnl = std::isfinite(pnl) ? pnl : 0.0;
  if (s.total_agents > 0) {
    double agg = sharpe / double(s.total_agents);
    s.aggregate_sharpe = std::isfinite(agg) ? agg : 0.0;
  }
  s.aggregate_drawdown = drawdown;
  s.autonomy_mode = AutonomyMode::Observe;
  return s;
}

std::vector<HiveAgent> SwarmCoordinator::ranked_locked() const {
  std::vector<HiveAgent> out;
  out.reserve(st_->book.size());
  for (const auto& [id, a] : st_->book) out.push_back(a.clone());
  // Highest fitness first; NaN fitness after every number.
  std::stable_sort(out.begin(), out.end(), [](const HiveAgent& x, const HiveAgent& y) {
    // NaN needs its own rule because plain > with NaN is not a strict weak ordering, which the
    // sort requires.
    bool xn = std::isnan(x.fitness), yn = std::isnan(y.fitness);
    if (xn || yn) return !xn && yn;
    return x.fitness > y.fitness;
  });
  return out;
}

std::vector<HiveAgent> SwarmCoordinator::ranked_agents() const {
  auto g = lock();
  return ranked_locked();
}

// The order of steps matters: fitness is fresh before rebalancing uses it, and culled agents are
// gone before promotions and capital sums. An exception part-way poisons the state, as the book
// may be half updated.
TickReport SwarmCoordinator::tick() {
  auto g = lock();
  auto& book = st_->book;
  TickReport r;

  // 1. Count.
  r.tick = ++st_->tick_count;

  // 2. Collect metrics.
  for (auto& [id, a] : book) a.fitness = agent_fitness(a);
  r.fitness_updated = book.size();

  // 3. One clock reading for culling and promotion.
  const double now = now_secs();
  auto age_days = [now](const HiveAgent& a) { return (now - a.birth_time) / kSecondsPerDay; };

  // 4. Selection pressure.
  std::vector<std::string> doomed;
  for (const auto& [id, a] : book) {
    // A drawdown breach removes an agent in any lifecycle, whereas staleness applies to active
    // ones. A NaN Sharpe fails this test and the promotion tests too.
    bool drawdown_breach = a.max_drawdown > cfg_.max_drawdown_pct;
    bool stale = is_active(a.lifecycle) && age_days(a) > double(cfg_.age_cull_days) &&
                 a.sharpe < cfg_.min_sharpe_paper;
    if (drawdown_breach || stale) doomed.push_back(id);
  }
  // Removal waits until the scan is over, because erasing inside the loop would invalidate its
  // iterator.
  for (const auto& id : doomed)
    if (remove_locked(id, nullptr)) ++r.culled;

  // 5. Process nursery: at most one step per agent.
  std::string at;
  for (auto& [id, a] : book) {
    switch (a.lifecycle) {
      case AgentLifecycle::Spawned:
        // This step counts as a promotion but writes no history entry.
        a.lifecycle = AgentLifecycle::Paper;
        ++r.promoted;
        break;
      case AgentLifecycle::Paper:
        if (age_days(a) >= kPaperToShadowDays && a.num_trades >= kPaperToShadowTrades &&
            a.sharpe >= cfg_.min_sharpe_paper) {
          // The time text is made on first need and shared by the tick's later promotions.
          if (at.empty()) at = vt::num::fixed(now, 0);
          a.promotion_history.push_back(promotion_entry(AgentLifecycle::Paper, AgentLifecycle::Shadow, at));
          a.lifecycle = AgentLifecycle::Shadow;
          ++r.promoted;
        }
        break;
      case AgentLifecycle::Shadow:
        if (age_days(a) >= kShadowToLiveDays && a.sharpe >= cfg_.min_sharpe_shadow) {
          if (at.empty()) at = vt::num::fixed(now, 0);
          a.promotion_history.push_back(promotion_entry(AgentLifecycle::Shadow, AgentLifecycle::Live, at));
          a.lifecycle = AgentLifecycle::Live;
          ++r.promoted;
        }
        break;
      default:
        break;
    }
  }

  // 6. Enforce the risk budget.
  const double budget = risk_budget();
  const double allocated = allocated_locked();
  if (allocated > budget && allocated > 0.0) {
    // With the default budget of 85000 and 100000 allocated, the factor is 0.85 and an agent's
    // 20000 becomes 17000. Inactive agents are scaled as well.
    const double factor = budget / allocated;
    for (auto& [id, a] : book) a.capital *= factor;
    r.scaled = book.size();
  }

  // 7. Rebalance capital by fitness every 60th tick.
  r.rebalanced = st_->tick_count % kRebalanceEvery == 0;
  if (r.rebalanced) {
    std::vector<std::pair<HiveAgent*, double>> weighted;
    for (auto& [id, a] : book)
      if (is_active(a.lifecycle)) weighted.emplace_back(&a, 0.0);
    double total_weight = 0.0;
    for (auto& [a, w] : weighted) {
      // The floor keeps weights positive and spares pow a negative base, which with exponent 1.5
      // would give NaN.
      w = std::pow(std::fmax(a->fitness, kMinWeightFitness), cfg_.fitness_gamma);
      total_weight += w;
    }
    if (!weighted.empty() && total_weight > 0.0) {
      const double cap = per_agent_cap();
      for (auto& [a, w] : weighted) {
        // Fitness 1.0 and 0.25 weigh 1 and 0.125 at gamma 1.5, so the shares of 85000 are 75556
        // and 9444. The default cap of 12750 cuts the first; the excess is not handed to the
        // others.
        double c = std::fmin((w / total_weight) * budget, cap);
        a->capital = std::isfinite(c) ? c : 0.0;
      }
    }
  }

  r.total_agents = book.size();
  return r;
}

bool SwarmCoordinator::can_spawn() const {
  auto g = lock();
  // Holds just for the moment of the call, since the lock is released on return.
  return uint64_t(st_->book.size()) < cfg_.max_agents;
}

uint64_t SwarmCoordinator::agent_count() const {
  auto g = lock();
  return st_->book.size();
}

std::vector<StrategyGenome> SwarmCoordinator::genome_archive() const {
  auto g = lock();
  return st_->archive;
}

uint64_t SwarmCoordinator::tick_count() const {
  auto g = lock();
  return st_->tick_count;
}

}  // namespace vt::hive
