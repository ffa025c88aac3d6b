/*
 * Declares the value types and free functions that a caller's generation loop strings together:
 * initialise rows, score them, select parents, vary them, then check progress. Genomes travel as
 * rows of doubles with fitnesses in separate vectors, so the selectors answer with positions and
 * the caller looks the genomes up. Randomised steps take an explicit seed, and progress such as
 * the count of stale generations is passed in by the caller instead of being remembered here. The
 * NSGA-II functions work on a matrix of objectives instead of a single fitness.
 */
#pragma once
// Building blocks of a genetic algorithm: parent selection, population
// initialisation, mutation, crossover, NSGA-II sorting and selection, island
// migration and run monitoring. Every function is pure: the caller keeps the
// population and runs the generations itself.
#include <cstdint>
#include <string>
#include <vector>

namespace vt::evolution {

enum class SelectionMethod : uint8_t { Tournament = 0, Uniform = 1, RouletteWheel = 2, Rank = 3, Ucb1 = 4, EpsilonGreedy = 5 };
enum class MigrationTopology : uint8_t { Ring = 0, FullyConnected = 1 };
enum class ObjectiveDirection : uint8_t { Maximize = 0, Minimize = 1 };

using Genome = std::vector<double>;
using Rows = std::vector<std::vector<double>>;
using Indices = std::vector<uint64_t>;

// Apart from repr, no function below takes this struct: the caller reads its fields and passes
// them on, for instance tournament_size to tournament_select and sigma to gaussian_mutate.
struct EvolutionConfig {
  uint32_t pop_size = 50;
  uint32_t generations = 100;
  double mutation_rate = 0.1;
  double crossover_rate = 0.7;
  uint32_t tournament_size = 3;
  uint32_t elite_count = 2;
  double sigma = 0.1;
};

struct Individual {
  Genome genome;
  // The default 0.0 looks the same as a scored fitness of zero, so the caller has to know which
  // individuals have been evaluated.
  double fitness = 0.0;
};

// The variation functions take bounds as parallel vectors (minimum, maximum, discrete flag), so a
// list of these has to be split into three vectors of equal length and order first.
struct ParamBound {
  std::string name;
  double min_val = 0.0;
  double max_val = 0.0;
  bool is_discrete = false;
};

struct EvolutionResult {
  Genome best_genome;
  double best_fitness = 0.0;
  uint32_t generations_run = 0;
  std::vector<double> fitness_history;
};

struct GenerationStats {
  uint32_t generation = 0;
  uint32_t population_size = 0;
  double best_fitness = 0.0;
  double median_fitness = 0.0;
  double mean_fitness = 0.0;
  double worst_fitness = 0.0;
  double std_fitness = 0.0;
  double diversity = 0.0;
};

struct ConvergenceState {
  bool converged = false;
  std::string reason;
  uint32_t generations_without_improvement = 0;
  double best_fitness = 0.0;
};

struct AdaptiveMutationState {
  double sigma = 0.0;
  uint32_t success_count = 0;
  uint32_t total_count = 0;
  double success_rate = 0.0;
};

struct IslandConfig {
  uint32_t n_islands = 4;
  // island_migrate receives no generation number, so the caller must decide when migration is due;
  // with the default that means one call every 5 generations.
  uint32_t migration_interval = 5;
  uint32_t migration_count = 2;
  MigrationTopology topology = MigrationTopology::Ring;
};

// In NSGA-II a lower rank wins, and between equal ranks the larger crowding distance wins, which
// favours solutions in sparse regions.
struct NsgaIndividual {
  uint32_t index = 0;
  std::vector<double> objectives;
  uint32_t rank = 0;
  double crowding_distance = 0.0;
};

struct NsgaResult {
  Indices selected_indices;
  Indices pareto_front_indices;
  std::vector<Indices> fronts;
};

// Reprs.
std::string repr(const EvolutionConfig& c);
std::string repr(const Individual& i);
std::string repr(const ParamBound& b);
std::string repr(const EvolutionResult& r);
std::string repr(const GenerationStats& s);
std::string repr(const ConvergenceState& s);
std::string repr(const AdaptiveMutationState& s);
std::string repr(const IslandConfig& c);
std::string repr(const NsgaIndividual& i);
std::string repr(const NsgaResult& r);
const char* topology_name(MigrationTopology t);

// Parent selection: chosen positions of `fitnesses`, in order of choice.
Indices tournament_select(const std::vector<double>& fitnesses, uint32_t tournament_size, uint32_t count, uint64_t seed);
Indices uniform_select(const std::vector<double>& fitnesses, uint32_t count, uint64_t seed);
Indices roulette_select(const std::vector<double>& fitnesses, uint32_t count, uint64_t seed);
Indices rank_select(const std::vector<double>& fitnesses, uint32_t count, uint64_t seed);
// Takes no seed, unlike the other selectors: the choice rests on the fitnesses and on the
// selection counts, which the caller must keep up to date between calls.
Indices ucb1_select(const std::vector<double>& fitnesses, const std::vector<uint64_t>& selection_counts,
                    uint64_t total_selections, uint32_t count);
Indices epsilon_greedy_select(const std::vector<double>& fitnesses, double epsilon, uint32_t count, uint64_t seed);

// Variation.
Genome gaussian_mutate(const Genome& genome, const std::vector<double>& bounds_min,
                       const std::vector<double>& bounds_max, const std::vector<bool>& is_discrete, double sigma,
                       double rate, uint64_t seed);
Genome uniform_crossover(const Genome& parent_a, const Genome& parent_b, double rate, uint64_t seed);
Rows init_population(const std::vector<double>& bounds_min, const std::vector<double>& bounds_max,
                     const std::vector<bool>& is_discrete, uint32_t pop_size, uint64_t seed);

// NSGA-II (every objective maximised).
std::vector<Indices> non_dominated_sort(const Rows& objectives);
// The front is given as 32-bit indices while non_dominated_sort returns 64-bit ones, so a front
// has to be converted before it is passed here.
std::vector<double> crowding_distance_assign(const Rows& objectives, const std::vector<uint32_t>& front_indices);
// A cost to be minimised must be negated beforehand: costs 3 and 5 become -3 and -5, and the
// cheaper one then counts as better.
NsgaResult nsga2_select(const Rows& objectives, uint32_t n_select);
Indices pareto_front(const Rows& objectives);

// Island model.
std::vector<Rows> island_migrate(const std::vector<Rows>& islands, const Rows& fitnesses, const IslandConfig& config);
std::vector<SelectionMethod> island_selection_methods(uint32_t n_islands);

// Run monitoring.
ConvergenceState check_convergence(double best_fitness, double diversity, double prev_best_fitness,
                                   uint32_t gens_without_improvement, uint32_t patience, double min_improvement,
                                   double diversity_threshold);
// Both counts come from the caller, who tallies how many mutations succeeded out of how many
// tried.
AdaptiveMutationState adapt_mutation_sigma(double current_sigma, uint32_t success_count, uint32_t total_count,
                                           double target_success_rate, double adaptation_factor, double sigma_min,
                                           double sigma_max);
double population_diversity(const Rows& population);
// Sees fitnesses but no genomes, so the spread of the genomes has to come from
// population_diversity.
GenerationStats compute_generation_stats(uint32_t generation, const std::vector<double>& fitnesses);

}  // namespace vt::evolution
