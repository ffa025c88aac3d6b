// Python faces of the swarm coordinator and the agent factory.
#include "hive/coordinator.h"
#include "hive/factory.h"
#include "py/hive/records.h"
#include "py/hive/registry.h"

namespace vt::py {
namespace {

namespace H = vt::hive;

// --- SwarmCoordinator ------------------------------------------------------

H::SwarmCoordinator make_coordinator(uint64_t max_agents, double total_capital, double max_capital_per_agent_pct,
                                     double max_drawdown_pct, double fitness_gamma, uint32_t age_cull_days,
                                     double min_sharpe_paper, double min_sharpe_shadow,
                                     double avalanche_reserve_pct) {
  // Settings are filled in by name because seven of the nine arguments are doubles, and a
  // positional call with two of them swapped would compile unnoticed. The same danger remains
  // between this parameter list and the argument list in the registration, so change both
  // together.
  H::CoordinatorSettings s;
  s.max_agents = max_agents;
  s.total_capital = total_capital;
  // The pct settings are fractions and not percentages: the default of 0.15 stands for 15 percent,
  // so passing 15 would mean fifteen times the base amount.
  s.max_capital_per_agent_pct = max_capital_per_agent_pct;
  s.max_drawdown_pct = max_drawdown_pct;
  s.fitness_gamma = fitness_gamma;
  s.age_cull_days = age_cull_days;
  s.min_sharpe_paper = min_sharpe_paper;
  s.min_sharpe_shadow = min_sharpe_shadow;
  s.avalanche_reserve_pct = avalanche_reserve_pct;
  return H::SwarmCoordinator(s);
}

// The agent is only lent by its Python object and is not moved from, so the caller still holds a
// usable agent after the call.
void add_agent(H::SwarmCoordinator& c, Loan<H::HiveAgent> agent) { c.add_agent(*agent); }

// The reason is accepted but not passed on, so it affects neither the result nor the coordinator.
// The registration lists it without a default and under the name _reason, which is the name a
// keyword call must use.
bool kill_agent(H::SwarmCoordinator& c, std::string agent_id, std::string /*reason*/) {
  return c.kill_agent(agent_id);
}

// Unlike kill_agent, this hands the agent itself back, and an empty optional stands for an unknown
// ID. The reason is dropped here too.
std::optional<H::HiveAgent> remove_agent(H::SwarmCoordinator& c, std::string agent_id, std::string /*reason*/) {
  return c.remove_agent(agent_id);
}

// False covers more than an unknown ID: the registered help promises true only if the agent was
// found and could be paused.
bool pause_agent(H::SwarmCoordinator& c, std::string agent_id, std::string /*reason*/) {
  return c.pause_agent(agent_id);
}

// Builds the Python list inside the callback, while the ranked vector is at hand by reference.
// Only the finished list leaves the callback, so no reference to the agents outlives
// with_ranked_agents.
Ref agent_ranking(const H::SwarmCoordinator& c) {
  return c.with_ranked_agents([](const std::vector<H::HiveAgent>& ranked) {
    // The list is created at its full size with empty slots, so each slot must be filled before
    // Python code can see it.
    Ref list(checked(PyList_New(Py_ssize_t(ranked.size()))));
    // Filling by index keeps the coordinator's ranking order. PyList_SET_ITEM steals the
    // reference, hence the release() on each dict. If hive_agent_dict throws partway, the list is
    // freed with the remaining slots still null, which list deallocation allows.
    for (size_t i = 0; i < ranked.size(); ++i)
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), hive_agent_dict(ranked[i]).release());
    return list;
  });
}

// Turns the C string into a Python key and gives both references to dict_set. The value is not
// held in a Ref here, so it must be a new reference that the caller no longer needs.
void put(PyObject* d, const char* key, PyObject* value) { dict_set(d, Conv<std::string>::to(key), value); }

// Runs one coordinator tick and reports it as a dict. In the report, rebalanced is a yes or no
// flag, while the other entries are numbers.
Ref tick(H::SwarmCoordinator& c) {
  // The tick takes place before any Python object is made. If building the dict then fails, the
  // work of the tick has already been done, and calling again runs another tick instead of
  // repeating the report.
  H::TickReport r = c.tick();
  Ref d(checked(PyDict_New()));
  put(d.get(), "tick", Conv<uint64_t>::to(r.tick));
  put(d.get(), "fitness_updated", Conv<uint64_t>::to(r.fitness_updated));
  put(d.get(), "culled", Conv<uint64_t>::to(r.culled));
  put(d.get(), "promoted", Conv<uint64_t>::to(r.promoted));
  put(d.get(), "scaled", Conv<uint64_t>::to(r.scaled));
  put(d.get(), "rebalanced", Conv<bool>::to(r.rebalanced));
  put(d.get(), "total_agents", Conv<uint64_t>::to(r.total_agents));
  return d;
}

// Bound below as a getter, like agent_count, so Python reads it as an attribute without
// parentheses. Both take the coordinator as const, so reading them can't go through a method that
// changes it.
bool can_spawn(const H::SwarmCoordinator& c) { return c.can_spawn(); }
uint64_t agent_count(const H::SwarmCoordinator& c) { return c.agent_count(); }

// --- AgentFactory ----------------------------------------------------------

H::AgentFactory make_factory() { return H::AgentFactory(); }

// The archetype is passed on as plain text and not checked here; available_templates lists the
// names the factory offers.
H::HiveAgent spawn_from_template(H::AgentFactory& f, std::string archetype, std::vector<std::string> markets,
                                 double capital) {
  return f.spawn_from_template(archetype, markets, capital);
}

// The parent is borrowed and the new agent is returned by value, so the clone is a separate
// object. The magnitude has to be supplied even when mutate is false, as its registration gives no
// default.
H::HiveAgent spawn_from_clone(H::AgentFactory& f, Loan<H::HiveAgent> parent, bool mutate,
                              double mutation_magnitude) {
  // By the registered formula, a hyperparameter of 10 with a magnitude of 0.2 is multiplied by a
  // factor between 0.8 and 1.2 and so lands between 8 and 12.
  return f.spawn_from_clone(*parent, mutate, mutation_magnitude);
}

H::HiveAgent spawn_from_user(H::AgentFactory& f, std::vector<std::string> markets, double capital) {
  return f.spawn_from_user(markets, capital);
}

// The genome arrives by value and not as a Loan, so this function owns its copy and may give the
// contents away.
H::HiveAgent spawn_from_evolution(H::AgentFactory& f, H::StrategyGenome genome, std::vector<std::string> markets) {
  // std::move lets the factory take over the genome's storage instead of copying it, so genome
  // must not be read after this call. The evaluation order is harmless, since markets is a
  // separate object.
  return f.spawn_from_evolution(std::move(genome), markets);
}

std::vector<std::string> available_templates(const H::AgentFactory& f) { return f.available_templates(); }
// Returns the map by value, so editing the dict in Python does not alter the built-in template.
H::FloatMap template_config(const H::AgentFactory& f, std::string archetype) {
  return f.template_config(archetype);
}
uint64_t agents_spawned(const H::AgentFactory& f) { return f.agents_spawned(); }

}  // namespace

namespace reg::hive_classes {

// The wrappers sit in the unnamed namespace of vt::py, which encloses this one, so they are found
// without a qualifier. The alias T avoids a clash between this function's name and the class.
void AgentFactory(Module& m) {
  using T = H::AgentFactory;
  // Each factory method goes through a free wrapper, whose first parameter stands for self and
  // therefore doesn't appear in the argument list.
  Class<T>("AgentFactory",
           "Agent spawning from 6 sources (template, clone, user, evolution,\n"
           "imprint, opportunistic) with 9 built-in archetype templates.")
      .ctor<&make_factory>({})
      .method<&spawn_from_template>("spawn_from_template", {arg("archetype"), arg("markets"), arg("capital")},
                                    "Spawn an agent from one of the 9 archetype templates.")
      .method<&spawn_from_clone>("spawn_from_clone", {arg("parent"), arg("mutate"), arg("mutation_magnitude")},
                                 "Clone an agent, optionally mutating hyperparameters.\n\n"
                                 "When `mutate` is true, each hyperparameter is perturbed by\n"
                                 "`value * uniform(1 - magnitude, 1 + magnitude)`.")
      .method<&spawn_from_user>("spawn_from_user", {arg("markets"), arg("capital")},
                                "Spawn a user-created agent (blank slate).")
      .method<&spawn_from_evolution>("spawn_from_evolution", {arg("genome"), arg("markets")},
                                     "Spawn from an evolved StrategyGenome (from the evolutionary engine).")
      .method<&available_templates>("available_templates", {}, "List available archetype template names.")
      .method<&template_config>("template_config", {arg("archetype")},
                                "Get the hyperparameter dictionary for a given archetype template.")
      .method<&agents_spawned>("agents_spawned", {}, "Total number of agents spawned by this factory.")
      .finish(m);
}

void SwarmCoordinator(Module& m) {
  using T = H::SwarmCoordinator;
  // Methods that need no adapting are bound through T directly, while those that borrow an agent,
  // drop a reason or build a dict use the wrappers above. The constructor list must keep the order
  // of make_coordinator, and the text "0.20" beside the drawdown default has to change along with
  // the number.
  Class<T>("SwarmCoordinator",
           "Fleet management: lifecycle promotion, selection pressure, capital allocation.\n\n"
           "The `tick()` method is the main loop driver:\n"
           "1. Collect metrics (compute fitness for all agents)\n"
           "2. Selection pressure (cull underperformers)\n"
           "3. Process nursery (promote agents through Paper -> Shadow -> Live)\n"
           "4. Enforce risk budget (scale down if over-allocated)\n"
           "5. Rebalance capital (every 60 ticks, fitness-weighted power allocation)")
      .ctor<&make_coordinator>({arg("max_agents", uint64_t(50)), arg("total_capital", 100000.0),
                                arg("max_capital_per_agent_pct", 0.15), arg("max_drawdown_pct", 0.20, "0.20"),
                                arg("fitness_gamma", 1.5), arg("age_cull_days", uint32_t(30)),
                                arg("min_sharpe_paper", 1.0), arg("min_sharpe_shadow", 1.2),
                                arg("avalanche_reserve_pct", 0.15)})
      .method<&add_agent>("add_agent", {arg("agent")}, "Add an agent to the swarm.")
      .method<&T::get_agent>("get_agent", {arg("agent_id")}, "Get a clone of an agent by ID.")
      .method<&T::all_agents>("all_agents", {}, "All agents (active + inactive).")
      .method<&T::active_agents>("active_agents", {}, "Active agents: Paper, Shadow, or Live lifecycle.")
      .method<&kill_agent>("kill_agent", {arg("agent_id"), arg("_reason")},
                           "Kill an agent by ID with a reason. Returns true if found.")
      .method<&remove_agent>("remove_agent", {arg("agent_id"), arg("_reason")},
                             "Remove an agent and archive its genome. Returns the agent if found.")
      .method<&pause_agent>("pause_agent", {arg("agent_id"), arg("_reason")},
                            "Pause an agent. Returns true if found and successfully paused.")
      .method<&T::resume_agent>("resume_agent", {arg("agent_id")},
                                "Resume a paused agent back to Paper. Returns true if found and resumed.")
      .method<&T::scale_agent>("scale_agent", {arg("agent_id"), arg("new_capital")},
                               "Scale an agent's capital. Returns true if found.")
      .method<&T::deploy_reserves>("deploy_reserves", {arg("amount")},
                                   "Deploy capital from reserves. Returns the amount actually deployed\n"
                                   "(capped to available reserves).")
      .method<&T::swarm_status>("swarm_status", {}, "Build a SwarmStatus snapshot.")
      .method<&agent_ranking>("agent_ranking", {}, "Agents sorted by fitness descending, each as a dict.")
      .method<&tick>("tick", {}, "Main tick loop.\n\nReturns a status dict with counts of actions taken.")
      .getter<&can_spawn>("can_spawn", "Whether new agents can be spawned (under max_agents limit).")
      .getter<&agent_count>("agent_count", "Current number of agents.")
      .finish(m);
}

}  // namespace reg::hive_classes
}  // namespace vt::py
