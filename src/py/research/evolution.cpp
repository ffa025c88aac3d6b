// Python surface of the genetic-algorithm building blocks.
#include <limits>

#include "research/evolution.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

namespace ev = vt::evolution;

// Fills the struct by position, so the parameters, the members of EvolutionConfig and the arg list
// in its .ctor must keep one order. Neighbours such as mutation_rate and crossover_rate share a
// type, so swapping them would still compile.
ev::EvolutionConfig make_config(uint32_t pop_size, uint32_t generations, double mutation_rate, double crossover_rate,
                                uint32_t tournament_size, uint32_t elite_count, double sigma) {
  return ev::EvolutionConfig{pop_size, generations, mutation_rate, crossover_rate, tournament_size, elite_count, sigma};
}

// Takes the genome by value and moves it in, so the individual owns its vector without a second
// copy.
ev::Individual make_individual(std::vector<double> genome, double fitness) {
  return ev::Individual{std::move(genome), fitness};
}

// Stores the limits as given without comparing them; keeping min_val <= max_val is up to the
// caller.
ev::ParamBound make_bound(std::string name, double min_val, double max_val, bool is_discrete) {
  return ev::ParamBound{std::move(name), min_val, max_val, is_discrete};
}

// Positional like make_config: the three counts share a type, so their order is not checked by the
// compiler.
ev::IslandConfig make_island_config(uint32_t n_islands, uint32_t migration_interval, uint32_t migration_count,
                                    ev::MigrationTopology topology) {
  return ev::IslandConfig{n_islands, migration_interval, migration_count, topology};
}

// Python supplies two of the four fields; rank and crowding distance start at 0 and 0.0. A rank of
// 0 on a new object is therefore a starting value, not proof that it belongs to the first front.
ev::NsgaIndividual make_nsga_individual(uint32_t index, std::vector<double> objectives) {
  return ev::NsgaIndividual{index, std::move(objectives), 0, 0.0};
}

// One template replaces a wrapper per class: repr_of<T> names a single function for .repr<>, and
// the argument type selects the matching ev::repr.
template <class T>
std::string repr_of(const T& v) {
  return ev::repr(v);
}

// Adapter that lets Python pass a bound IslandConfig: it arrives as a Loan and is dereferenced for
// the call. The loan is a parameter, so it lasts until the function returns. The islands and
// fitnesses are by-value parameters, held by this function for the length of the call.
std::vector<ev::Rows> migrate(std::vector<ev::Rows> islands, ev::Rows fitnesses, Loan<ev::IslandConfig> config) {
  return ev::island_migrate(islands, fitnesses, *config);
}

}  // namespace

// Registers enums, then classes, then functions. Keep MigrationTopology ahead of IslandConfig,
// whose constructor has a value of that enum as a default.
void evolution(Module& m) {
  // Every finite fitness compares greater than negative infinity, so an individual not yet
  // evaluated ranks below any that has a finite score.
  const double neg_inf = -std::numeric_limits<double>::infinity();

  // The display strings carry no keys and match the values by order alone, so a new method needs
  // its .value and its string at the same place in both lists.
  Enum<ev::SelectionMethod>("SelectionMethod", "Selection method for choosing parents during evolution.")
      .value("Tournament", ev::SelectionMethod::Tournament)
      .value("Uniform", ev::SelectionMethod::Uniform)
      .value("RouletteWheel", ev::SelectionMethod::RouletteWheel)
      .value("Rank", ev::SelectionMethod::Rank)
      .value("Ucb1", ev::SelectionMethod::Ucb1)
      .value("EpsilonGreedy", ev::SelectionMethod::EpsilonGreedy)
      .display({"Tournament", "Uniform", "RouletteWheel", "Rank", "Ucb1", "EpsilonGreedy"})
      .finish(m);
  // The choice sets how fast genomes spread: among 4 islands a one-way ring has 4 links, full
  // connection has 4 * 3 = 12.
  Enum<ev::MigrationTopology>("MigrationTopology", "Topology for inter-island migration in the island model.")
      .value("Ring", ev::MigrationTopology::Ring)
      .value("FullyConnected", ev::MigrationTopology::FullyConnected)
      .display({"Ring", "FullyConnected"})
      .finish(m);
  Enum<ev::ObjectiveDirection>("ObjectiveDirection", "Whether to maximize or minimize an objective in NSGA-II.")
      .value("Maximize", ev::ObjectiveDirection::Maximize)
      .value("Minimize", ev::ObjectiveDirection::Minimize)
      .display({"Maximize", "Minimize"})
      .finish(m);

  // The uint32_t casts give each default the type of its make_config parameter. Several defaults
  // are repeated in the functions below: 3 in tournament_select, 0.1 for sigma and rate in
  // gaussian_mutate and 50 in init_population. A change here does not reach those. The 0.5 in
  // uniform_crossover is separate from crossover_rate.
  Class<ev::EvolutionConfig>("EvolutionConfig", "Configuration for evolutionary optimization.")
      .ctor<&make_config>({arg("pop_size", uint32_t(50)), arg("generations", uint32_t(100)),
                           arg("mutation_rate", 0.1), arg("crossover_rate", 0.7), arg("tournament_size", uint32_t(3)),
                           arg("elite_count", uint32_t(2)), arg("sigma", 0.1)})
      .field<&ev::EvolutionConfig::pop_size>("pop_size")
      .field<&ev::EvolutionConfig::generations>("generations")
      .field<&ev::EvolutionConfig::mutation_rate>("mutation_rate")
      .field<&ev::EvolutionConfig::crossover_rate>("crossover_rate")
      .field<&ev::EvolutionConfig::tournament_size>("tournament_size")
      .field<&ev::EvolutionConfig::elite_count>("elite_count")
      .field<&ev::EvolutionConfig::sigma>("sigma")
      .repr<&repr_of<ev::EvolutionConfig>>()
      .finish(m);

  // The third value given to arg is the text shown for the default; a printed -inf would not be a
  // valid Python literal. The real default remains neg_inf.
  Class<ev::Individual>("Individual",
                        "A single individual (genome + fitness).\n\n"
                        "fitness defaults to -inf (shown as ... in the signature): not yet evaluated.")
      .ctor<&make_individual>({arg("genome"), arg("fitness", neg_inf, "...")})
      .field<&ev::Individual::genome>("genome")
      .field<&ev::Individual::fitness>("fitness")
      .repr<&repr_of<ev::Individual>>()
      .finish(m);

  // Describes one named parameter, whereas gaussian_mutate and init_population take the same
  // information as three lists, so a caller holding ParamBound objects has to split them up.
  Class<ev::ParamBound>("ParamBound", "Bounds for a single parameter.")
      .ctor<&make_bound>({arg("name"), arg("min_val"), arg("max_val"), arg("is_discrete", false)})
      .field<&ev::ParamBound::name>("name")
      .field<&ev::ParamBound::min_val>("min_val")
      .field<&ev::ParamBound::max_val>("max_val")
      .field<&ev::ParamBound::is_discrete>("is_discrete")
      .repr<&repr_of<ev::ParamBound>>()
      .finish(m);

  // Has no .ctor, like GenerationStats, ConvergenceState, AdaptiveMutationState and NsgaResult:
  // this registration gives Python their fields to read but no way to build one.
  Class<ev::EvolutionResult>("EvolutionResult", "Result of evolution optimization.")
      .field<&ev::EvolutionResult::best_genome>("best_genome")
      .field<&ev::EvolutionResult::best_fitness>("best_fitness")
      .field<&ev::EvolutionResult::generations_run>("generations_run")
      .field<&ev::EvolutionResult::fitness_history>("fitness_history")
      .repr<&repr_of<ev::EvolutionResult>>()
      .finish(m);

  Class<ev::GenerationStats>("GenerationStats", "Per-generation statistics.")
      .field<&ev::GenerationStats::generation>("generation")
      .field<&ev::GenerationStats::population_size>("population_size")
      .field<&ev::GenerationStats::best_fitness>("best_fitness")
      .field<&ev::GenerationStats::median_fitness>("median_fitness")
      .field<&ev::GenerationStats::mean_fitness>("mean_fitness")
      .field<&ev::GenerationStats::worst_fitness>("worst_fitness")
      .field<&ev::GenerationStats::std_fitness>("std_fitness")
      .field<&ev::GenerationStats::diversity>("diversity")
      .repr<&repr_of<ev::GenerationStats>>()
      .finish(m);

  Class<ev::ConvergenceState>("ConvergenceState", "Convergence detection state.")
      .field<&ev::ConvergenceState::converged>("converged")
      .field<&ev::ConvergenceState::reason>("reason")
      .field<&ev::ConvergenceState::generations_without_improvement>("generations_without_improvement")
      .field<&ev::ConvergenceState::best_fitness>("best_fitness")
      .repr<&repr_of<ev::ConvergenceState>>()
      .finish(m);

  Class<ev::AdaptiveMutationState>("AdaptiveMutationState", "Adaptive mutation state tracking.")
      .field<&ev::AdaptiveMutationState::sigma>("sigma")
      .field<&ev::AdaptiveMutationState::success_count>("success_count")
      .field<&ev::AdaptiveMutationState::total_count>("total_count")
      .field<&ev::AdaptiveMutationState::success_rate>("success_rate")
      .repr<&repr_of<ev::AdaptiveMutationState>>()
      .finish(m);

  // The topology default is an enum value, again shown as ... because it has no plain literal
  // form; omitting it gives Ring.
  Class<ev::IslandConfig>("IslandConfig",
                          "Island model configuration.\n\n"
                          "topology defaults to MigrationTopology.Ring (shown as ... in the signature).")
      .ctor<&make_island_config>({arg("n_islands", uint32_t(4)), arg("migration_interval", uint32_t(5)),
                                  arg("migration_count", uint32_t(2)),
                                  arg("topology", ev::MigrationTopology::Ring, "...")})
      .field<&ev::IslandConfig::n_islands>("n_islands")
      .field<&ev::IslandConfig::migration_interval>("migration_interval")
      .field<&ev::IslandConfig::migration_count>("migration_count")
      .field<&ev::IslandConfig::topology>("topology")
      .repr<&repr_of<ev::IslandConfig>>()
      .finish(m);

  // The constructor takes only index and objectives; make_nsga_individual sets the other two
  // fields.
  Class<ev::NsgaIndividual>("NsgaIndividual", "NSGA-II individual with multi-objective fitness.")
      .ctor<&make_nsga_individual>({arg("index"), arg("objectives")})
      .field<&ev::NsgaIndividual::index>("index")
      .field<&ev::NsgaIndividual::objectives>("objectives")
      .field<&ev::NsgaIndividual::rank>("rank")
      .field<&ev::NsgaIndividual::crowding_distance>("crowding_distance")
      .repr<&repr_of<ev::NsgaIndividual>>()
      .finish(m);

  Class<ev::NsgaResult>("NsgaResult", "Result of NSGA-II selection.")
      .field<&ev::NsgaResult::selected_indices>("selected_indices")
      .field<&ev::NsgaResult::pareto_front_indices>("pareto_front_indices")
      .field<&ev::NsgaResult::fronts>("fronts")
      .repr<&repr_of<ev::NsgaResult>>()
      .finish(m);

  // Common default seed of the randomised functions below. A loop that leaves it out starts from
  // the same seed in each generation, so equal inputs give equal draws; pass a changing seed, such
  // as one derived from the generation number.
  const uint64_t seed42 = 42;
  // The size sets the selection pressure: a size of 1 is the same as a uniform choice, while among
  // 50 individuals a tournament of 3 includes the best one about 6 % of the time.
  m.def<&ev::tournament_select>(
      "tournament_select",
      {arg("fitnesses"), arg("tournament_size", uint32_t(3)), arg("count", uint32_t(1)), arg("seed", seed42)},
      "Tournament selection: select `count` individuals from population.");
  // Since the chances are equal, the fitness values do not influence the choice; the list serves
  // to tell how many individuals there are.
  m.def<&ev::uniform_select>("uniform_select", {arg("fitnesses"), arg("count", uint32_t(1)), arg("seed", seed42)},
                             "Uniform selection: random with equal probability.");
  // Fitnesses -2, 0 and 3 shift to about 0, 2 and 5, giving chances near 0, 2/7 and 5/7. One very
  // large fitness can therefore take nearly all the picks.
  m.def<&ev::roulette_select>("roulette_select", {arg("fitnesses"), arg("count", uint32_t(1)), arg("seed", seed42)},
                              "Roulette wheel selection: probability proportional to fitness.\n\n"
                              "Fitnesses are shifted so the minimum becomes a small positive value,\n"
                              "ensuring valid probabilities even with negative fitnesses.");
  // Four individuals weigh 1, 2, 3 and 4, so the best is drawn with 4/10. The size of the gaps
  // does not matter, which limits the pull of an outlier.
  m.def<&ev::rank_select>("rank_select", {arg("fitnesses"), arg("count", uint32_t(1)), arg("seed", seed42)},
                          "Rank-based selection: probability proportional to rank position.\n\n"
                          "Individuals are sorted by fitness. Rank 1 (worst) gets weight 1,\n"
                          "rank N (best) gets weight N. Higher-ranked individuals are more\n"
                          "likely to be selected.");
  // Takes no seed, as the score follows from the arguments. With T = 100, an individual at 1.0
  // chosen 4 times scores 1.0 + 1.52 = 2.52 and beats one at 2.0 chosen 50 times, with 2.0 + 0.43
  // = 2.43. The bonus is added to the fitness, so scores in the thousands would drown it.
  m.def<&ev::ucb1_select>(
      "ucb1_select",
      {arg("fitnesses"), arg("selection_counts"), arg("total_selections"), arg("count", uint32_t(1))},
      "UCB1 selection: Upper Confidence Bound 1.\n\n"
      "Balances exploitation (high fitness) with exploration (rarely selected).\n"
      "Formula: score_i + sqrt(2 * ln(T) / n_i)");
  // If the random pick covers all 50 individuals, the best is chosen with 0.9 + 0.1 / 50 = 0.902.
  m.def<&ev::epsilon_greedy_select>(
      "epsilon_greedy_select",
      {arg("fitnesses"), arg("epsilon", 0.1), arg("count", uint32_t(1)), arg("seed", seed42)},
      "Epsilon-greedy selection: with probability epsilon pick random, else pick best.");
  // The genome and the three bound lists are parallel: entry i of each concerns the same
  // parameter, so they need equal lengths and one order.
  m.def<&ev::gaussian_mutate>("gaussian_mutate",
                              {arg("genome"), arg("bounds_min"), arg("bounds_max"), arg("is_discrete"),
                               arg("sigma", 0.1), arg("rate", 0.1), arg("seed", seed42)},
                              "Gaussian mutation: mutate genome values with Gaussian noise.");
  m.def<&ev::uniform_crossover>("uniform_crossover",
                                {arg("parent_a"), arg("parent_b"), arg("rate", 0.5), arg("seed", seed42)},
                                "Uniform crossover: combine two parent genomes.");
  // Uses the same three parallel lists as gaussian_mutate, so one set can serve both and keep
  // later mutations within the starting bounds.
  m.def<&ev::init_population>("init_population",
                              {arg("bounds_min"), arg("bounds_max"), arg("is_discrete"),
                               arg("pop_size", uint32_t(50)), arg("seed", seed42)},
                              "Initialize a random population within bounds.");
  // One point dominates another only if it is no worse in every objective and better in at least
  // one. Points (1, 3), (2, 2) and (3, 1) do not dominate each other, whichever direction is
  // better, so they share a front.
  m.def<&ev::non_dominated_sort>("non_dominated_sort", {arg("objectives")},
                                 "Fast non-dominated sorting (NSGA-II).\n\n"
                                 "Returns fronts where fronts[0] is the Pareto front (non-dominated set),\n"
                                 "fronts[1] is dominated only by front 0, etc.");
  // Distances are measured within one front, so front_indices should come from a single entry of
  // non_dominated_sort. In a front of two, both are boundary members and get infinity.
  m.def<&ev::crowding_distance_assign>(
      "crowding_distance_assign", {arg("objectives"), arg("front_indices")},
      "Compute crowding distance for individuals in a front.\n\n"
      "Returns crowding distances for each individual in the front.\n"
      "Boundary individuals get infinite distance. Interior individuals get\n"
      "distance proportional to the objective space around them.");
  // If the first two fronts hold 6 and 5 individuals and n_select is 8, all 6 get in, plus the 2
  // from the second front with the largest crowding distance.
  m.def<&ev::nsga2_select>("nsga2_select", {arg("objectives"), arg("n_select")},
                           "NSGA-II selection: select N individuals using front rank + crowding distance.\n\n"
                           "Multi-objective evolutionary optimization. Individuals are sorted by\n"
                           "Pareto dominance rank (lower is better). Within the same rank,\n"
                           "individuals with higher crowding distance are preferred to maintain diversity.");
  // Gives the same set as the first front of non_dominated_sort, for callers that do not need the
  // later ones.
  m.def<&ev::pareto_front>("pareto_front", {arg("objectives")},
                           "Extract the Pareto front (non-dominated set) indices.");
  // Binds the local migrate adapter rather than ev::island_migrate, while Python still sees the
  // name island_migrate.
  m.def<&migrate>("island_migrate", {arg("islands"), arg("fitnesses"), arg("config")},
                  "Perform island migration: move top genomes between islands.\n\n"
                  "Each island is a list of (genome, fitness) pairs. Migration copies the\n"
                  "top-K genomes from source islands to destination islands based on the topology.");
  // Six islands get RouletteWheel, Rank, UCB1, EpsilonGreedy, RouletteWheel, Rank; Tournament and
  // Uniform are not in the cycle.
  m.def<&ev::island_selection_methods>("island_selection_methods", {arg("n_islands")},
                                       "Get the default selection method for each island.\n\n"
                                       "Methods cycle through: RouletteWheel, Rank, UCB1, EpsilonGreedy.");
  // The caller carries the previous best and the stall count from one generation to the next and
  // passes them in. With the default min_improvement, a rise from 1.0 to 1.00005 is too small to
  // count as progress. The "1e-4" string only sets how that default is displayed.
  m.def<&ev::check_convergence>(
      "check_convergence",
      {arg("best_fitness"), arg("diversity"), arg("prev_best_fitness"), arg("gens_without_improvement"),
       arg("patience", uint32_t(20)), arg("min_improvement", 1e-4, "1e-4"), arg("diversity_threshold", 0.01)},
      "Check if evolution has converged.\n\n"
      "Returns convergence state based on:\n"
      "1. Patience: no improvement for `patience` generations\n"
      "2. Diversity collapse: population diversity below threshold");
  // With 10 successes in 25 the rate is 0.4, above 0.2, so sigma grows; with 2 in 25 it is 0.08
  // and sigma shrinks. adaptation_factor sets the step size, while sigma_min and sigma_max are the
  // limits for the result.
  m.def<&ev::adapt_mutation_sigma>(
      "adapt_mutation_sigma",
      {arg("current_sigma"), arg("success_count"), arg("total_count"), arg("target_success_rate", 0.2),
       arg("adaptation_factor", 1.5), arg("sigma_min", 0.001), arg("sigma_max", 2.0)},
      "Adapt mutation sigma using Rechenberg's 1/5 success rule.\n\n"
      "If the success rate is above the target (default 0.2), increase sigma\n"
      "to explore more broadly. If below, decrease sigma to fine-tune.");
  // The work grows with the square of the population: 50 genomes make 50 * 49 / 2 = 1225 pairs.
  // The result can be passed as diversity to check_convergence, whose default threshold is 0.01.
  m.def<&ev::population_diversity>("population_diversity", {arg("population")},
                                   "Compute population diversity as the mean pairwise distance between genomes.\n\n"
                                   "Uses normalized L2 distance. Returns 0.0 for populations with fewer than\n"
                                   "2 individuals. Higher values indicate more diverse populations.");
  // Receives fitness values but no genomes, so a measure of genome spread has to come from
  // population_diversity.
  m.def<&ev::compute_generation_stats>("compute_generation_stats", {arg("generation"), arg("fitnesses")},
                                       "Compute per-generation statistics from fitness values.");
}

}  // namespace vt::py::reg
