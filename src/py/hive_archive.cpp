// Python faces of the MAP-Elites archive, the reputation system and the
// incident kill chain.
#include "hive/reputation.h"
#include "py/hive_registry.h"

namespace vt::py::reg::hive_classes {

namespace {

using RS = vt::hive::ReputationSystem;

// Wraps the default constructor in a free function, because C++ gives no pointer to a constructor
// and ctor<> needs one as its template argument. It takes no parameters, which is why its argument
// list is empty.
RS make_reputation() { return RS(); }

}  // namespace

// The function's name has to match its entry in VT_HIVE_CLASSES: the declarations there are weak,
// so a mismatched name would still link, and the class would be missing from the module without an
// error. Inside this namespace ReputationSystem means this function, so the C++ type is reached
// through the alias RS.
void ReputationSystem(Module& m) {
  // Decay shrinks only the part of alpha and beta above 1. With alpha 5, beta 3 and dt_seconds
  // equal to halflife, the factor is 0.5, giving alpha 3 and beta 2, so the mean falls from 0.625
  // to 0.6. Both times need the same unit, and halflife is a divisor. Call detect_style_drift
  // before update_fingerprint for the same stats, since the update moves the baseline they are
  // compared with.
  Class<RS>(
      "ReputationSystem",
      "Bayesian reputation tracker for swarm agents.\n\n"
      "Maintains Beta posterior per agent, computes capital and pheromone weights,\n"
      "and detects style drift via fingerprint statistics.")
      .ctor<&make_reputation>({})
      .method<&RS::update>(
          "update", {arg("agent_id"), arg("success"), arg("magnitude")},
          "Record a success or failure for an agent.\n\n"
          "The increment is |magnitude| capped at 1.0; a success adds it to alpha,\n"
          "a failure to beta.")
      .method<&RS::get>("get", {arg("agent_id")},
                                      "Get (score, confidence) for an agent. Returns (0.5, 0.0) if unknown.")
      .method<&RS::decay>(
          "decay", {arg("dt_seconds"), arg("halflife")},
          "Exponential decay toward 0.5 for all agents.\n\n"
          "decay_factor = exp(-ln(2) * dt_seconds / halflife)\n"
          "alpha' = 1 + (alpha - 1) * decay_factor\n"
          "beta'  = 1 + (beta  - 1) * decay_factor")
      .method<&RS::capital_weight>("capital_weight", {arg("agent_id")},
                                                 "Capital allocation weight: score^2 clamped to [0.1, 2.0].")
      .method<&RS::pheromone_weight>(
          "pheromone_weight", {arg("agent_id")},
          "Pheromone deposit weight: score * (1 + confidence) clamped to [0.5, 2.0].")
      .method<&RS::detect_style_drift>(
          "detect_style_drift", {arg("agent_id"), arg("current_stats"), arg("threshold")},
          "Detect if agent's current stats deviate from fingerprint by > threshold * std.\n\n"
          "Returns true if ANY stat deviates beyond the threshold.")
      .method<&RS::update_fingerprint>(
          "update_fingerprint", {arg("agent_id"), arg("stats")},
          "Update behavioral fingerprint using EMA (alpha=0.1) and Welford online variance.")
      .method<&RS::ranking>(
          "ranking", {}, "Return all agents sorted by score descending: [(agent_id, score, confidence), ...].")
      .method<&RS::top_agents>("top_agents", {arg("fraction")}, "Top fraction of agents by score.")
      .method<&RS::bottom_agents>("bottom_agents", {arg("fraction")},
                                                "Bottom fraction of agents by score.")
      .finish(m);
}

}  // namespace vt::py::reg::hive_classes
