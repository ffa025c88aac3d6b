/*
 * Supplies the separate steps of an evolutionary search, leaving the generation loop to the
 * caller: building a population, picking parents, varying genomes, ranking several objectives,
 * migrating between islands and monitoring progress. Larger is better throughout, for single
 * fitness values and for objective rows alike. Parent selection returns positions into the fitness
 * vector rather than genomes, so the caller must keep both in the same order. The functions share
 * no state; whatever must survive between generations, such as the stale count or sigma, goes back
 * to the caller and comes in again as an argument. Multi-objective selection sorts rows into
 * fronts first and uses crowding distance only to cut the front that does not fit.
 */
#include "research/evolution.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/numtext.h"
#include "util/rng.h"

namespace vt::evolution {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Every drawing function starts its own stream from seed + 1 (wrapping).
rng::Lcg64 stream(uint64_t seed) { return rng::Lcg64(seed + 1); }

// An index draw over n items: the stepped state modulo n.
uint64_t index_draw(rng::Lcg64& r, uint64_t n) { return r.next_u64() % n; }

// Positions 0..n-1 ordered by ascending key, equal keys (NaN counts as equal
// to everything) keeping ascending position order.
template <class Key>
Indices stable_order_ascending(size_t n, Key key) {
  Indices order(n);
  std::iota(order.begin(), order.end(), uint64_t(0));
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return key(a) < key(b); });
  return order;
}

// Whole number nearest to x, halves away from zero; NaN stays NaN.
double round_gene(double x) { return std::round(x); }

// A flag vector shorter than the genome is allowed: genes past its end count as continuous, so an
// empty vector means no rounding at all.
bool is_discrete_gene(const std::vector<bool>& is_discrete, size_t i) {
  return i < is_discrete.size() && is_discrete[i];
}

// A caller-sized result that cannot be allocated is a MemoryError, never an abort.
template <class F>
auto guard_alloc(const char* what, F&& f) -> decltype(f()) {
  // Only std::bad_alloc is translated; an error thrown on purpose inside f, such as an interrupt
  // or a ValueError, passes through unchanged.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    throw vt::MemoryError(std::string("cannot allocate ") + what);
  }
}

// Reserves the full count up front so that the push_backs in the selection loops never have to
// grow the vector outside the guard.
void reserve_picks(Indices& out, uint32_t count) {
  vt::check_alloc(count, sizeof(uint64_t), "the selected positions");
  guard_alloc("the selected positions", [&] { out.reserve(count); });
}

// a * b, saturating at the largest count.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  // Dividing the maximum by a detects the overflow before it happens; the a != 0 test must come
  // first to keep that division defined.
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reprs

const char* topology_name(MigrationTopology t) {
  return t == MigrationTopology::Ring ? "Ring" : "FullyConnected";
}

std::string repr(const EvolutionConfig& c) {
  return "EvolutionConfig(pop=" + std::to_string(c.pop_size) + ", gen=" + std::to_string(c.generations) +
         ", mut_rate=" + num::fixed(c.mutation_rate, 2) + ", cx_rate=" + num::fixed(c.crossover_rate, 2) + ")";
}

std::string repr(const Individual& i) {
  return "Individual(dim=" + std::to_string(i.genome.size()) + ", fitness=" + num::fixed(i.fitness, 6) + ")";
}

std::string repr(const ParamBound& b) {
  return "ParamBound('" + b.name + "', [" + num::fixed(b.min_val, 2) + ", " + num::fixed(b.max_val, 2) +
         "], discrete=" + num::boolean(b.is_discrete) + ")";
}

std::string repr(const EvolutionResult& r) {
  return "EvolutionResult(fitness=" + num::fixed(r.best_fitness, 6) + ", gens=" + std::to_string(r.generations_run) +
         ")";
}

std::string repr(const GenerationStats& s) {
  return "GenerationStats(gen=" + std::to_string(s.generation) + ", best=" + num::fixed(s.best_fitness, 4) +
         ", median=" + num::fixed(s.median_fitness, 4) + ", diversity=" + num::fixed(s.diversity, 4) + ")";
}

// The reason is printed only for a converged state, since check_convergence fills it in only then;
// otherwise the stale count is the useful part.
std::string repr(const ConvergenceState& s) {
  if (s.converged) return "ConvergenceState(converged=True, reason='" + s.reason + "')";
  return "ConvergenceState(converged=False, stale_gens=" + std::to_string(s.generations_without_improvement) + ")";
}

std::string repr(const AdaptiveMutationState& s) {
  return "AdaptiveMutationState(sigma=" + num::fixed(s.sigma, 4) + ", success_rate=" + num::fixed(s.success_rate, 2) +
         ")";
}

std::string repr(const IslandConfig& c) {
  return "IslandConfig(islands=" + std::to_string(c.n_islands) + ", interval=" +
         std::to_string(c.migration_interval) + ", topology=" + topology_name(c.topology) + ")";
}

std::string repr(const NsgaIndividual& i) {
  return "NsgaIndividual(idx=" + std::to_string(i.index) + ", rank=" + std::to_string(i.rank) +
         ", crowd=" + num::fixed(i.crowding_distance, 4) + ")";
}

std::string repr(const NsgaResult& r) {
  return "NsgaResult(selected=" + std::to_string(r.selected_indices.size()) +
         ", pareto_size=" + std::to_string(r.pareto_front_indices.size()) + ")";
}

// ---------------------------------------------------------------------------
// Parent selection

Indices tournament_select(const std::vector<double>& f, uint32_t tournament_size, uint32_t count, uint64_t seed) {
  // Runs `count` independent tournaments. Entrants are drawn with replacement, so a position can
  // meet itself and can win several tournaments. An empty fitness vector gives an empty result.
  Indices out;
  const uint64_t n = f.size();
  if (n == 0) return out;
  reserve_picks(out, count);
  auto r = stream(seed);
  // Capping at n bounds the work per pick, since a larger tournament_size would otherwise lengthen
  // the loop without limit.
  const uint64_t k = std::min<uint64_t>(n, tournament_size);
  interrupt::Poll poll;
  for (uint32_t c = 0; c < count; ++c) {
    poll(k + 1);
    // Sizes 0 and 1 both mean no contest: one draw is taken and returned, which makes the pick
    // uniform.
    if (k < 2) {
      out.push_back(index_draw(r, n));
      continue;
    }
    uint64_t winner = index_draw(r, n);
    for (uint64_t j = 1; j < k; ++j) {
      uint64_t challenger = index_draw(r, n);
      // The strict comparison keeps the earlier entrant on a tie, and a NaN challenger can never
      // displace the current winner.
      if (f[challenger] > f[winner]) winner = challenger;
    }
    out.push_back(winner);
  }
  return out;
}

// Fitness values are ignored and only their number matters. Each pick takes exactly one draw, so a
// smaller count with the same seed yields a prefix of the longer result.
Indices uniform_select(const std::vector<double>& f, uint32_t count, uint64_t seed) {
  Indices out;
  const uint64_t n = f.size();
  if (n == 0) return out;
  reserve_picks(out, count);
  auto r = stream(seed);
  interrupt::Poll poll;
  for (uint32_t c = 0; c < count; ++c) {
    if (c % 1024 == 0) poll(1024);
    out.push_back(index_draw(r, n));
  }
  return out;
}

// Fitness-proportional choice: each weight is a slice of a wheel of size `total`, and a pick walks
// the slices until the drawn amount is used up.
Indices roulette_select(const std::vector<double>& f, uint32_t count, uint64_t seed) {
  Indices out;
  const size_t n = f.size();
  if (n == 0) return out;
  reserve_picks(out, count);
  double m = kInf;
  for (double x : f) m = std::fmin(m, x);
  std::vector<double> w(n);
  double total = 0.0;
  for (size_t i = 0; i < n; ++i) {
    // Shifting by the minimum makes negative fitness usable, and the small addend leaves the worst
    // item a sliver of a chance. It also keeps the total above zero when all values are equal,
    // which then makes the choice uniform. For fitness {1, 3} the weights are 0.000001 and
    // 2.000001.
    w[i] = (f[i] - m) + 0.000001;
    total += w[i];
  }
  auto r = stream(seed);
  interrupt::Poll poll;
  for (uint32_t c = 0; c < count; ++c) {
    poll(n);
    double rest = r.next_f64() * total;
    // Falls back to the last position in case rounding in the repeated subtraction leaves a tiny
    // positive rest after the final slice.
    uint64_t pick = n - 1;
    for (size_t i = 0; i < n; ++i) {
      rest -= w[i];
      if (rest <= 0.0) {
        pick = i;
        break;
      }
    }
    out.push_back(pick);
  }
  return out;
}

// Weights depend on rank alone, so one extreme fitness value cannot dominate the picks as it can
// in roulette_select. The worst item has weight 1 and the best has weight n.
Indices rank_select(const std::vector<double>& f, uint32_t count, uint64_t seed) {
  Indices out;
  const uint64_t n = f.size();
  if (n == 0) return out;
  reserve_picks(out, count);
  Indices order = stable_order_ascending(n, [&](uint64_t i) { return f[i]; });
  // Sum of the ranks 1..n. With n = 3 the total is 6; a draw of 0.5 gives rest = 3, which falls to
  // 2 and then 0, so the middle-ranked item is picked.
  const double total = double(n * (n + 1) / 2);
  auto r = stream(seed);
  interrupt::Poll poll;
  for (uint32_t c = 0; c < count; ++c) {
    poll(n);
    double rest = r.next_f64() * total;
    uint64_t pick = order[n - 1];
    for (uint64_t t = 1; t <= n; ++t) {
      rest -= double(t);
      if (rest <= 0.0) {
        pick = order[t - 1];
        break;
      }
    }
    out.push_back(pick);
  }
  return out;
}

// Deterministic, with no seed: each score adds an exploration term, large for rarely selected
// items, to the fitness scaled into 0..1. The counts are read but not updated here, so the caller
// has to record the picks itself.
Indices ucb1_select(const std::vector<double>& f, const std::vector<uint64_t>& selection_counts,
                    uint64_t total_selections, uint32_t count) {
  Indices out;
  const size_t n = f.size();
  if (n == 0) return out;
  reserve_picks(out, count);
  double lo = kInf, hi = -kInf;
  for (double x : f) {
    lo = std::fmin(lo, x);
    hi = std::fmax(hi, x);
  }
  double range = hi - lo;
  // Equal fitness values would give a zero range; the floor avoids dividing zero by zero, which
  // leaves the exploration term to decide.
  if (!(range > 1e-12)) range = 1e-12;
  const double log_t = std::log(double(total_selections + 1));
  std::vector<double> score(n);
  for (size_t i = 0; i < n; ++i) {
    // Missing or zero counts are treated as 1, so an untried item gets a large but finite bonus.
    // With total_selections = 99, a count of 1 gives sqrt(2 * 4.605) = 3.03 and a count of 25
    // gives 0.61, so a fresh item with the lowest fitness still beats the fittest item at 1.61.
    double c = i < selection_counts.size() ? std::max(double(selection_counts[i]), 1.0) : 1.0;
    double s = std::sqrt(2.0 * log_t / c) + (f[i] - lo) / range;
    score[i] = std::isfinite(s) ? s : 0.0;
  }
  interrupt::Poll poll;
  for (uint32_t c = 0; c < count; ++c) {
    poll(n);
    if (n == 1) {
      out.push_back(0);
      continue;
    }
    size_t best = 0;
    // Using "not less" rather than "greater" sends ties to the later position.
    // epsilon_greedy_select breaks ties the same way, while tournament_select keeps the earlier
    // entrant.
    for (size_t i = 1; i < n; ++i)
      if (!(score[i] < score[best])) best = i;
    out.push_back(best);
    // Scores were forced finite above, so minus infinity ranks a taken position below every
    // untaken one and no position repeats until all have been picked once.
    score[best] = -kInf;
  }
  return out;
}

// Returns the fittest position most of the time for a small epsilon and a uniformly drawn one
// otherwise; the random branch may also land on the best position.
Indices epsilon_greedy_select(const std::vector<double>& f, double epsilon, uint32_t count, uint64_t seed) {
  Indices out;
  const uint64_t n = f.size();
  if (n == 0) return out;
  reserve_picks(out, count);
  uint64_t best = 0;
  for (uint64_t i = 1; i < n; ++i)
    if (!(f[i] < f[best])) best = i;
  auto r = stream(seed);
  interrupt::Poll poll;
  for (uint32_t c = 0; c < count; ++c) {
    if (c % 1024 == 0) poll(1024);
    double u = r.next_f64();
    // The index draw happens only when exploring, so a pick consumes one or two draws and changing
    // epsilon shifts the stream for all later picks.
    out.push_back(epsilon > u ? index_draw(r, n) : best);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Variation

Genome gaussian_mutate(const Genome& genome, const std::vector<double>& bounds_min,
                       const std::vector<double>& bounds_max, const std::vector<bool>& is_discrete, double sigma,
                       double rate, uint64_t seed) {
  Genome out = genome;
  const size_t len = std::min({genome.size(), bounds_min.size(), bounds_max.size()});
  auto r = stream(seed);
  for (size_t i = 0; i < len; ++i) {
    double u1 = r.next_f64();
    // Skipped genes cost one draw and mutated genes three, so the noise a gene receives depends on
    // how many earlier genes were mutated.
    if (!(rate > u1)) continue;
    const double lo = bounds_min[i], hi = bounds_max[i];
    // Written in negated form so that a NaN bound fails too. The check is reached only for genes
    // chosen to mutate, so whether a bad pair throws depends on rate and seed.
    if (!(lo <= hi))
      throw vt::ValueError("min > max, or either was NaN. min = " + num::debug(lo) + ", max = " + num::debug(hi));
    double u2 = r.next_f64();
    double u3 = r.next_f64();
    // Box-Muller transform: two uniform draws become one normal deviate, cos(2 * pi * u3) *
    // radius. The floor on u2 keeps the logarithm finite when the draw is 0, which caps the radius
    // at about 8.3.
    double radius = std::sqrt(-2.0 * std::log(std::max(u2, 1e-15)));
    double c = std::cos(6.283185307179586 * u3);
    // The step is scaled by the width of the bounds, so sigma is a fraction of the range: 0.1 on
    // [0, 10] gives a standard deviation of 1 before clamping.
    double v = (hi - lo) * ((c * radius) * sigma) + out[i];
    if (lo > v) v = lo;
    if (v > hi) v = hi;
    if (is_discrete_gene(is_discrete, i)) v = round_gene(v);
    out[i] = v;
  }
  return out;
}

// Builds one child whose length is that of the shorter parent. `rate` is the chance of taking the
// gene from b, so a low rate yields a child close to a; swapping the parents changes the outcome.
Genome uniform_crossover(const Genome& a, const Genome& b, double rate, uint64_t seed) {
  const size_t len = std::min(a.size(), b.size());
  Genome child;
  child.reserve(len);
  auto r = stream(seed);
  for (size_t i = 0; i < len; ++i) child.push_back(rate > r.next_f64() ? b[i] : a[i]);
  return child;
}

Rows init_population(const std::vector<double>& bounds_min, const std::vector<double>& bounds_max,
                     const std::vector<bool>& is_discrete, uint32_t pop_size, uint64_t seed) {
  const size_t dim = std::min(bounds_min.size(), bounds_max.size());
  // Each genome costs its own header plus `dim` genes.
  vt::check_alloc(pop_size, sizeof(Genome), "the population");
  // The saturating product matters here: a wrapped one could look small and get past the size
  // check.
  vt::check_alloc(sat_mul(pop_size, dim), sizeof(double), "the population");
  return guard_alloc("the population", [&] {
    Rows pop;
    pop.reserve(pop_size);
    auto r = stream(seed);
    interrupt::Poll poll;
    // Each genome uses exactly dim draws, in gene order, so with the same seed and bounds a
    // smaller population is a prefix of a larger one.
    for (uint32_t p = 0; p < pop_size; ++p) {
      poll(dim + 1);
      Genome g;
      g.reserve(dim);
      for (size_t i = 0; i < dim; ++i) {
        // Maps the draw linearly onto the bounds: 0.25 on [10, 20] gives 12.5, which a discrete
        // gene then rounds to 13.
        double x = r.next_f64() * (bounds_max[i] - bounds_min[i]) + bounds_min[i];
        if (is_discrete_gene(is_discrete, i)) x = round_gene(x);
        g.push_back(x);
      }
      pop.push_back(std::move(g));
    }
    return pop;
  });
}

// ---------------------------------------------------------------------------
// NSGA-II

namespace {

// p dominates q: over their common columns, never worse and once better.
bool dominates(const std::vector<double>& p, const std::vector<double>& q) {
  const size_t m = std::min(p.size(), q.size());
  bool better = false;
  for (size_t j = 0; j < m; ++j) {
    // One worse column settles it, whatever the others say: {2, 1} dominates {1, 1}, but {2, 0}
    // and {1, 1} do not dominate each other. Identical rows do not dominate each other either, so
    // they can share a front.
    if (p[j] < q[j]) return false;
    if (p[j] > q[j]) better = true;
  }
  return better;
}

// Peels off fronts by counting. For each row it records whom it dominates and how many rows
// dominate it, then repeatedly removes the rows whose count has reached zero. Comparing every pair
// makes the cost quadratic in the number of rows.
std::vector<Indices> sort_fronts(const Rows& obj) {
  const size_t n = obj.size();
  std::vector<Indices> fronts;
  if (n == 0) return fronts;
  std::vector<Indices> dominated(n);
  std::vector<uint64_t> dom_count(n, 0);
  interrupt::Poll poll;
  for (size_t p = 0; p < n; ++p) {
    poll(n * (obj[p].size() + 1));
    for (size_t q = 0; q < n; ++q) {
      if (q == p) continue;
      if (dominates(obj[p], obj[q])) dominated[p].push_back(q);
      else if (dominates(obj[q], obj[p])) ++dom_count[p];
    }
  }
  Indices current;
  for (size_t p = 0; p < n; ++p)
    if (dom_count[p] == 0) current.push_back(p);
  while (!current.empty()) {
    Indices next;
    for (uint64_t p : current) {
      for (uint64_t q : dominated[p]) {
        // Each removed row releases its hold on the rows it dominates. For single-column rows {3},
        // {2}, {1} the counts start at 0, 1, 2; removing row 0 leaves 0 and 1, so row 1 forms the
        // next front and row 2 the one after.
        if (--dom_count[q] == 0) next.push_back(q);
      }
    }
    fronts.push_back(std::move(current));
    current = std::move(next);
  }
  return fronts;
}

// Measures how isolated each member is within its front. The result is indexed by place in
// `front`, not by row number. It is a template because the public entry point passes 32-bit
// indices while the sorted fronts hold 64-bit ones.
template <class Idx>
std::vector<double> crowding(const Rows& obj, const std::vector<Idx>& front) {
  const size_t len = front.size();
  if (len == 0) return {};
  // With one or two members everyone is an extreme, so no neighbour distances exist to compute.
  if (len <= 2) return std::vector<double>(len, kInf);
  std::vector<double> dist(len, 0.0);
  const size_t n = obj.size();
  const size_t m = front[0] < n ? obj[front[0]].size() : 0;
  auto value = [&](size_t k, size_t j) -> double {
    uint64_t row = front[k];
    // An index outside the objectives or a column missing from a short row reads as 0 instead of
    // going out of bounds. The number of columns itself comes from the front's first member.
    if (row < n && j < obj[row].size()) return obj[row][j];
    return 0.0;
  };
  interrupt::Poll poll;
  for (size_t j = 0; j < m; ++j) {
    poll(len * 8);
    Indices order = stable_order_ascending(len, [&](uint64_t k) { return value(k, j); });
    // Both extremes of every column get infinity so that they are kept first. This comes before
    // the range test, so even a constant column marks its first and last member in sorted order.
    dist[order[0]] = kInf;
    dist[order[len - 1]] = kInf;
    const double range = value(order[len - 1], j) - value(order[0], j);
    if (std::fabs(range) < 1e-12) continue;
    for (size_t s = 1; s + 1 < len; ++s) {
      double& d = dist[order[s]];
      if (std::isinf(d)) continue;
      // Adds the gap between the two neighbours as a share of the column's range. For column
      // values 0, 1, 4, 10 the inner members gain 4 / 10 = 0.4 and (10 - 1) / 10 = 0.9. Dividing
      // by the range keeps columns of different scale comparable.
      d += (value(order[s + 1], j) - value(order[s - 1], j)) / range;
    }
  }
  return dist;
}

}  // namespace

std::vector<Indices> non_dominated_sort(const Rows& objectives) {
  return guard_alloc("the fronts", [&] { return sort_fronts(objectives); });
}

std::vector<double> crowding_distance_assign(const Rows& objectives, const std::vector<uint32_t>& front_indices) {
  return crowding(objectives, front_indices);
}

// Fills the selection front by front, best first. The result also carries all fronts and the
// entire first front, whatever n_select is.
NsgaResult nsga2_select(const Rows& objectives, uint32_t n_select) {
  NsgaResult res;
  if (objectives.empty()) return res;
  res.fronts = non_dominated_sort(objectives);
  res.pareto_front_indices = res.fronts[0];
  for (const Indices& front : res.fronts) {
    // Whole fronts are taken while they fit. With fronts of 2, 3 and 4 rows and n_select = 4, the
    // first is taken entirely, the second supplies its 2 most isolated rows, and the loop ends.
    if (res.selected_indices.size() + front.size() <= n_select) {
      res.selected_indices.insert(res.selected_indices.end(), front.begin(), front.end());
      continue;
    }
    std::vector<double> dist = crowding(objectives, front);
    Indices order(front.size());
    std::iota(order.begin(), order.end(), uint64_t(0));
    // Descending and stable, so members with equal distance, including the infinite extremes, keep
    // their order within the front.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return dist[a] > dist[b]; });
    for (uint64_t k : order) {
      if (res.selected_indices.size() >= n_select) break;
      res.selected_indices.push_back(front[k]);
    }
    break;
  }
  return res;
}

Indices pareto_front(const Rows& objectives) {
  std::vector<Indices> fronts = non_dominated_sort(objectives);
  return fronts.empty() ? Indices{} : fronts[0];
}

// ---------------------------------------------------------------------------
// Island model

std::vector<Rows> island_migrate(const std::vector<Rows>& islands, const Rows& fitnesses, const IslandConfig& config) {
  const size_t h = islands.size();
  if (h < 2) return islands;
  if (fitnesses.size() > h)
    throw vt::ValueError("fitnesses has " + std::to_string(fitnesses.size()) + " rows but there are only " +
                         std::to_string(h) + " islands");
  const uint64_t k_max = config.migration_count;
  // Choose every island's migrants first, from the islands as passed in.
  std::vector<Indices> migrants(fitnesses.size());
  // Islands beyond the last fitness row send nothing but can still receive.
  for (size_t k = 0; k < fitnesses.size(); ++k) {
    const std::vector<double>& row = fitnesses[k];
    const uint64_t take = std::min<uint64_t>({k_max, islands[k].size(), row.size()});
    if (take == 0) continue;
    Indices order(row.size());
    std::iota(order.begin(), order.end(), uint64_t(0));
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return row[a] > row[b]; });
    order.resize(take);
    for (uint64_t pos : order) {
      // A fitness row may be longer than its island, and the call fails only if one of the
      // top-ranked positions has no genome behind it.
      if (pos >= islands[k].size())
        throw vt::ValueError("fitnesses row " + std::to_string(k) + " ranks position " + std::to_string(pos) +
                             " but island " + std::to_string(k) + " holds only " +
                             std::to_string(islands[k].size()) + " genomes");
    }
    migrants[k] = std::move(order);
  }
  const bool ring = config.topology == MigrationTopology::Ring;
  // Size the result before building it: a full topology copies every migrant h - 1 times.
  uint64_t genes = 0, genomes = 0;
  for (size_t k = 0; k < h; ++k) {
    genomes += islands[k].size();
    for (const Genome& g : islands[k]) genes += g.size();
  }
  const uint64_t copies = ring ? 1 : h - 1;
  for (size_t k = 0; k < migrants.size(); ++k) {
    for (uint64_t pos : migrants[k]) {
      genomes += copies;
      const uint64_t add = sat_mul(islands[k][pos].size(), copies);
      genes = genes > std::numeric_limits<uint64_t>::max() - add ? std::numeric_limits<uint64_t>::max() : genes + add;
    }
  }
  vt::check_alloc(genomes, sizeof(Genome), "the migrated islands");
  vt::check_alloc(genes, sizeof(double), "the migrated islands");
  return guard_alloc("the migrated islands", [&] {
    std::vector<Rows> out = islands;
    for (size_t k = 0; k < migrants.size(); ++k) {
      for (uint64_t pos : migrants[k]) {
        // Refers to the input, not to `out`, so the push_backs below cannot invalidate it and a
        // genome that has just arrived is not passed on in the same call.
        const Genome& g = islands[k][pos];
        if (ring) {
          // The last island wraps round to the first: with 3 islands, island 2 sends to island 0.
          out[(k + 1) % h].push_back(g);
        } else {
          for (size_t d = 0; d < h; ++d)
            if (d != k) out[d].push_back(g);
        }
      }
    }
    return out;
  });
}

std::vector<SelectionMethod> island_selection_methods(uint32_t n_islands) {
  static constexpr SelectionMethod kCycle[4] = {SelectionMethod::RouletteWheel, SelectionMethod::Rank,
                                                SelectionMethod::Ucb1, SelectionMethod::EpsilonGreedy};
  // Each member reaches the caller as an object of its own: a list slot and a small
  // object (some 40 bytes) cost far more than the member here, so the check counts them.
  constexpr size_t kCallerBytesPerMember = 48;
  vt::check_alloc(n_islands, sizeof(SelectionMethod) + kCallerBytesPerMember, "the selection methods");
  std::vector<SelectionMethod> out;
  out.reserve(n_islands);
  // Assignment is cyclic, so with 5 islands the fifth gets the same method as the first.
  for (uint32_t i = 0; i < n_islands; ++i) out.push_back(kCycle[i % 4]);
  return out;
}

// ---------------------------------------------------------------------------
// Run monitoring

ConvergenceState check_convergence(double best_fitness, double diversity, double prev_best_fitness,
                                   uint32_t gens_without_improvement, uint32_t patience, double min_improvement,
                                   double diversity_threshold) {
  ConvergenceState st;
  const double improvement = best_fitness - prev_best_fitness;
  const bool improved = min_improvement < improvement;
  const uint32_t g = improved ? 0u : uint32_t(gens_without_improvement + 1u);
  // The count already includes the current generation: 4 stale generations before this one and
  // patience = 5 stop the run now. A patience of 0 converges at once, even after an improvement.
  if (g >= patience) {
    st.converged = true;
    st.reason = "No improvement for " + std::to_string(g) + " generations (patience=" + std::to_string(patience) + ")";
  } else if (diversity >= 0.0 && diversity < diversity_threshold) {
    st.converged = true;
    st.reason = "Diversity collapsed to " + num::fixed(diversity, 6) + " (threshold=" +
                num::fixed(diversity_threshold, 6) + ")";
  }
  st.generations_without_improvement = g;
  // A gain too small to count does not move the reference, so slow progress can add up. With
  // min_improvement = 0.01 and a reference of 1.0, a best of 1.005 leaves it at 1.0, and 1.012 in
  // the next generation then counts as an improvement.
  st.best_fitness = improved ? best_fitness : prev_best_fitness;
  return st;
}

AdaptiveMutationState adapt_mutation_sigma(double current_sigma, uint32_t success_count, uint32_t total_count,
                                           double target_success_rate, double adaptation_factor, double sigma_min,
                                           double sigma_max) {
  AdaptiveMutationState st;
  st.success_count = success_count;
  st.total_count = total_count;
  st.sigma = current_sigma;
  st.success_rate = 0.0;
  // Without any trials there is no rate to act on, so sigma is returned as given, without applying
  // the limits.
  if (total_count == 0) return st;
  const double rate = double(success_count) / double(total_count);
  st.success_rate = rate;
  // Frequent success widens the search and rare success narrows it, provided the factor exceeds 1.
  // With sigma 0.1, 3 successes in 10, a target of 0.2 and a factor of 1.5, sigma becomes 0.15.
  // Growth is checked only against sigma_max and shrinking only against sigma_min; a rate exactly
  // on target changes nothing.
  if (rate > target_success_rate) st.sigma = std::fmin(current_sigma * adaptation_factor, sigma_max);
  else if (rate < target_success_rate) st.sigma = std::fmax(current_sigma / adaptation_factor, sigma_min);
  return st;
}

// Mean Euclidean distance over all pairs of genomes, each divided by the gene count of the first
// genome. Genomes {0, 0} and {3, 4} give 5 / 2 = 2.5. The cost is quadratic in the population
// size.
double population_diversity(const Rows& pop) {
  const size_t p = pop.size();
  if (p < 2) return 0.0;
  const size_t dim = pop[0].size();
  if (dim == 0) return 0.0;
  double total = 0.0;
  interrupt::Poll poll;
  for (size_t i = 0; i < p; ++i) {
    poll((p - i) * (dim + 1));
    for (size_t j = i + 1; j < p; ++j) {
      const size_t m = std::min(pop[i].size(), pop[j].size());
      double sq = 0.0;
      for (size_t k = 0; k < m; ++k) {
        double d = pop[i][k] - pop[j][k];
        sq += d * d;
      }
      total += std::sqrt(sq) / double(dim);
    }
  }
  const double pairs = double(p) * double(p - 1) / 2.0;
  const double result = total / pairs;
  // Overflow or NaN genes end up as 0, which a caller cannot tell apart from a population of
  // identical genomes.
  return std::isfinite(result) ? result : 0.0;
}

// Summarises one generation's fitness values. Results that are not finite are reported as 0, and
// an empty input returns the defaults with only the generation number set.
GenerationStats compute_generation_stats(uint32_t generation, const std::vector<double>& f) {
  GenerationStats st;
  st.generation = generation;
  const size_t n = f.size();
  if (n == 0) return st;
  st.population_size = uint32_t(n);
  double sum = 0.0;
  for (double x : f) sum += x;
  const double mean = sum / double(n);
  double sq = 0.0;
  for (double x : f) sq += (x - mean) * (x - mean);
  // Divides by n, not n - 1: the values are the whole population, not a sample of it.
  const double sd = std::sqrt(sq / double(n));
  std::vector<double> sorted = f;
  std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
  // Relative spread of fitness, the standard deviation over the absolute mean. It is a different
  // measure from population_diversity, which compares genes, so a threshold tuned for one does not
  // suit the other. A mean near zero gives 0 instead of a huge ratio.
  double diversity = std::fabs(mean) > 1e-12 ? sd / std::fabs(mean) : 0.0;
  if (!std::isfinite(diversity)) diversity = 0.0;
  auto finite_or_zero = [](double v) { return std::isfinite(v) ? v : 0.0; };
  st.best_fitness = finite_or_zero(sorted[n - 1]);
  st.worst_fitness = finite_or_zero(sorted[0]);
  // For an even count this is the upper of the two middle values, not their average: {1, 2, 3, 4}
  // gives 3.
  st.median_fitness = finite_or_zero(sorted[n / 2]);
  st.mean_fitness = finite_or_zero(mean);
  st.std_fitness = finite_or_zero(sd);
  st.diversity = diversity;
  return st;
}

}  // namespace vt::evolution
