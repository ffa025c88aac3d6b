// Python faces of the hive's enumerations and plain records.
#include "py/hive/records.h"

#include "hive/agent.h"
#include "hive/config.h"
#include "hive/enums.h"
#include "hive/genome.h"
#include "hive/records.h"
#include "py/hive/registry.h"

namespace H = vt::hive;

namespace vt::py {

namespace {

// Builds the Python key from a C string so the dict builders below can list plain literals. Python
// dicts keep insertion order, so the order of the put calls is the order a caller sees when
// iterating or printing the result.
void put(PyObject* d, const char* key, PyObject* v) { dict_set(d, checked(PyUnicode_FromString(key)), v); }

// Gives each enum its own function with a fixed signature, so that value_of<E> can be named as a
// template argument to getter. The text is returned as a std::string whatever value_text itself
// returns.
template <class E>
std::string value_of(const E& v) {
  return H::value_text(v);
}
// Severity is the exception among the enums with a "value" attribute: it yields an int32_t, where
// the others yield text through value_of. Python code that compares Severity values is comparing
// numbers.
int32_t severity_value_of(const H::Severity& v) { return H::severity_value(v); }

// The str() texts of an enum whose codes run from 0 to count - 1.
template <class E>
std::vector<std::string> texts_of(unsigned count) {
  // The result is indexed by enum code: entry i holds the text of the enumerator whose code is i.
  // texts_of<E>(5) casts 0, 1, 2, 3 and 4 to E, so the codes must be contiguous from 0 and count
  // must equal the number of enumerators. A larger count would hand value_text a code that has no
  // enumerator; a smaller one leaves the last codes without an entry.
  std::vector<std::string> out;
  for (unsigned i = 0; i < count; ++i) out.emplace_back(H::value_text(static_cast<E>(i)));
  return out;
}

// A parameter whose default is built by the callee: the marker object stands
// for "omitted", so an explicit None is converted (and refused) like any value.
PyObject* omitted_marker() {
  // A bare object() is created on the first call and its reference is kept for the life of the
  // process, so its address stays unique and a pointer comparison is enough to recognize it. The
  // call can fail and yield null, which is returned as it is for the caller to check.
  static PyObject* marker = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
  return marker;
}
// Describes an argument that may be left out but whose real default is not known to the binding.
// What the callee receives is the marker, so a function bound with this spec must take a raw
// Object and compare it with omitted_marker() before converting, as make_agent does.
ArgSpec arg_built_default(const char* name) {
  ArgSpec a;
  a.name = name;
  a.has_default = true;
  a.make_default = [] {
    PyObject* m = omitted_marker();
    // A failed object() call has already set a Python error, so there is nothing to add to it; the
    // C++ exception just unwinds from here.
    if (!m) throw_set();
    // Hands out a new reference because the static pointer keeps its own. Returning the bare
    // pointer would let a receiver that releases its default drop the reference that keeps the
    // marker alive.
    return Py_NewRef(m);
  };
  // Shown in the signature in place of the marker, whose own repr would be a meaningless object
  // address. The class docstring has to say in words what the default is.
  a.text = "...";
  return a;
}

// --- HiveAgent -------------------------------------------------------------

// The genome is converted (or the default one built) before the lifecycle.
H::HiveAgent make_agent(Object genome, Object lifecycle) {
  // Both arguments arrive as raw objects, so conversion happens in this body and not in the
  // binder. The specs are rebuilt here with just a name, so that convert_arg knows which argument
  // it is working on.
  ArgSpec genome_spec, lifecycle_spec;
  genome_spec.name = "genome";
  lifecycle_spec.name = "lifecycle";
  // The test is by identity, so None or any other object goes to convert_arg and just the marker
  // leads to make(). Building the genome here, during the call, gives each agent made without one
  // a genome of its own rather than one shared default.
  H::StrategyGenome g = genome.ptr == omitted_marker() ? H::StrategyGenome::make()
                                                        : convert_arg<H::StrategyGenome>(genome.ptr, genome_spec);
  // This must stay after the genome line: when both arguments are bad, the genome's error is the
  // one raised. Declaring the parameter as H::AgentLifecycle would move its conversion ahead of
  // this body and reverse that.
  auto lc = convert_arg<H::AgentLifecycle>(lifecycle.ptr, lifecycle_spec);
  // The genome is moved into the agent, so g must not be read after this point.
  return H::HiveAgent::make(std::move(g), lc);
}

// Forwards to hive_agent_dict, which is defined outside the unnamed namespace and can therefore be
// called from other source files too. Change the keys there, and both routes stay the same.
Ref agent_to_dict(const H::HiveAgent& a) { return hive_agent_dict(a); }
// The age is worked out by the agent when asked, not bound as a stored field, so two reads of one
// agent can differ. In the units the docstrings give, 43200 seconds is 0.5 days.
double agent_age_seconds(const H::HiveAgent& a) { return a.age_seconds(); }
double agent_age_days(const H::HiveAgent& a) { return a.age_days(); }

// --- StrategyGenome --------------------------------------------------------

std::tuple<uint8_t, uint8_t, uint8_t, uint8_t> genome_cell(const H::StrategyGenome& g) {
  // Flattens the cell into a plain Python tuple in the order hp, db, vp, af. Callers unpack it by
  // position, so the order is part of the interface. A tuple of integers is hashable and can serve
  // directly as a dict key; each entry fits in 0 to 255.
  H::BehaviorCell c = g.behavior_cell();
  return {c.hp, c.db, c.vp, c.af};
}

// --- HiveDecision ----------------------------------------------------------

Ref decision_to_dict(const H::HiveDecision& d) {
  // Holds seven of the decision's fields. The attributes regime, user_approved, outcome and
  // was_correct are not among the keys, so a caller that needs them reads them from the object.
  // The Ref owns the new dict while it is filled, so an exception from a put releases the partly
  // built dict.
  Ref out(checked(PyDict_New()));
  put(out.get(), "decision_id", Conv<std::string>::to(d.decision_id));
  put(out.get(), "timestamp", Conv<double>::to(d.timestamp));
  // Uses the same value_text as the enum's "value" attribute and its display texts, so the dict
  // entry equals decision.decision_type.value. It is a plain string, not a DecisionType, which
  // keeps the result easy to serialize.
  put(out.get(), "decision_type", Conv<std::string>::to(H::value_text(d.decision_type)));
  put(out.get(), "action_taken", Conv<std::string>::to(d.action_taken));
  put(out.get(), "reasoning", Conv<std::string>::to(d.reasoning));
  put(out.get(), "confidence", Conv<double>::to(d.confidence));
  put(out.get(), "autonomy_mode", Conv<std::string>::to(H::value_text(d.autonomy_mode)));
  return out;
}

// --- Pheromone and consensus records ---------------------------------------

H::ChannelConfig make_channel_config(double evaporation_rate, int32_t diffusion_radius, double saturation,
                                     double deposit_weight) {
  // Brace initialization fills the struct by position, so this list must follow the declaration
  // order in ChannelConfig. Swapping the int32_t with a double is rejected as a narrowing
  // conversion, but swapping two doubles, such as saturation and deposit_weight, compiles and
  // silently exchanges their values.
  return H::ChannelConfig{evaporation_rate, diffusion_radius, saturation, deposit_weight};
}

// All nine parameters are doubles, so the compiler cannot notice a wrong order. The sequence has
// to agree in three places: the struct's declaration, this function and the arg list in
// MarketPheromones below.
H::MarketPheromones make_pheromones(double bullish, double bearish, double volatility, double crowding,
                                    double opportunity, double toxicity, double liquidity, double regime_trend,
                                    double regime_mr) {
  return H::MarketPheromones{bullish, bearish, volatility, crowding, opportunity,
                             toxicity, liquidity, regime_trend, regime_mr};
}
// The map is returned by value, so changes a Python caller makes to the resulting dict do not
// reach the record. To change a level, assign the attribute instead.
H::FloatMap pheromones_as_dict(const H::MarketPheromones& p) { return p.as_dict(); }
// Reads one level by enum member, which suits code that has a PheromoneChannel in a variable;
// as_dict is keyed by text and the attributes need a name fixed in advance.
double pheromones_get_channel(const H::MarketPheromones& p, H::PheromoneChannel c) { return p.get_channel(c); }

// The stake is stored as given and is not derived from probability and confidence here, unlike
// submit_view, whose docstring computes it. The string is taken by value and moved, which avoids a
// second copy.
H::ConsensusView make_consensus_view(std::string agent_id, double probability, double confidence, double stake) {
  return H::ConsensusView{std::move(agent_id), probability, confidence, stake};
}

// --- Criticality and causal records ----------------------------------------

H::FloatMap report_to_dict(const H::CriticalityReport& r) { return r.to_dict(); }
// Counting is left to the report itself, so that warning_count and is_critical can share one set
// of warning levels in the C++ class instead of having them repeated in the binding.
uint32_t report_warning_count(const H::CriticalityReport& r) { return r.warning_count(); }
// The threshold counts indicators; it is not a level of stress. By the docstring's rule a report
// with 3 warnings is critical at thresholds 1 to 3 but not at 4, and a threshold of 0 is met by
// any report.
bool report_is_critical(const H::CriticalityReport& r, uint32_t threshold) { return r.is_critical(threshold); }

// Filled by position, with two risky neighbours: source and target are both strings, and
// granger_pvalue and transfer_entropy are both doubles. Exchanging either pair still compiles, and
// the first exchange reverses the direction of the edge.
H::CausalEdge make_causal_edge(std::string source, std::string target, double granger_pvalue,
                               double transfer_entropy, int32_t lag, double weight) {
  return H::CausalEdge{std::move(source), std::move(target), granger_pvalue, transfer_entropy, lag, weight};
}

// --- Execution and imprint records -----------------------------------------

uint64_t plan_n_slices(const H::ExecutionPlan& p) { return p.n_slices(); }

// Parameter order follows the arg list in ImprintAction below, where the two required arguments
// come first and those with defaults after them.
H::ImprintAction make_imprint_action(double timestamp, std::string action_type, H::TextMap action_params,
                                     H::FloatMap feed_snapshots, double pnl, std::string regime, double volatility,
                                     double time_of_day, uint8_t day_of_week) {
  // Assigning by name makes this independent of the order in which the struct declares its fields,
  // unlike the brace-initialized records above. A field added to the struct keeps whatever the
  // struct gives it until a line is added here.
  H::ImprintAction a;
  a.timestamp = timestamp;
  a.action_type = std::move(action_type);
  a.action_params = std::move(action_params);
  a.feed_snapshots = std::move(feed_snapshots);
  a.pnl = pnl;
  a.regime = std::move(regime);
  a.volatility = volatility;
  a.time_of_day = time_of_day;
  a.day_of_week = day_of_week;
  return a;
}

// --- SwarmStatus -----------------------------------------------------------

H::SwarmStatus make_swarm_status() { return H::SwarmStatus{}; }

// --- HiveConfig ------------------------------------------------------------

H::HiveConfig make_hive_config(
    std::string host, uint16_t port, std::optional<std::string> auth_token, uint64_t max_agents,
    double total_capital, double max_capital_per_agent_pct, double max_drawdown_pct, uint64_t population_size,
    uint64_t generations_per_cycle, uint64_t island_count, uint64_t migration_interval, double migration_fraction,
    uint64_t gp_max_depth, uint64_t gp_tournament_size, double gp_crossover_rate, double gp_mutation_rate,
    double pheromone_tick_interval, H::AutonomyMode initial_mode, uint32_t graduation_cooldown_days,
    bool imprint_enabled, uint64_t imprint_min_actions, double imprint_train_interval_hours, double fitness_gamma,
    double diversity_tax_threshold, uint32_t age_cull_days, double min_sharpe_paper, double min_sharpe_shadow,
    double criticality_check_interval, double avalanche_reserve_pct, double avalanche_deploy_threshold,
    double pbt_interval_hours, double pbt_exploit_fraction, double pbt_explore_magnitude, bool dream_enabled,
    uint64_t dream_generations, bool consensus_prediction_market_enabled, double impact_gate_margin,
    bool internal_crossing_enabled, bool metamorphic_enabled, double metamorphic_size_jitter,
    double metamorphic_aggression_alpha, double metamorphic_aggression_beta, std::string db_path) {
  // Starts from the struct's own defaults and then overwrites a field for each parameter, so for a
  // config made from Python the defaults that count are those in the arg list of HiveConfig below.
  // Parameters match that list by position, and many neighbours share a type: swapping
  // max_capital_per_agent_pct with max_drawdown_pct would compile and exchange two limits. Values
  // are stored as given.
  H::HiveConfig c;
  c.host = std::move(host);
  c.port = port;
  // Remains an empty optional when the token is omitted or None, so "no token" stays distinct from
  // a token that is an empty string.
  c.auth_token = std::move(auth_token);
  c.max_agents = max_agents;
  c.total_capital = total_capital;
  c.max_capital_per_agent_pct = max_capital_per_agent_pct;
  c.max_drawdown_pct = max_drawdown_pct;
  c.population_size = population_size;
  c.generations_per_cycle = generations_per_cycle;
  c.island_count = island_count;
  c.migration_interval = migration_interval;
  c.migration_fraction = migration_fraction;
  c.gp_max_depth = gp_max_depth;
  c.gp_tournament_size = gp_tournament_size;
  c.gp_crossover_rate = gp_crossover_rate;
  c.gp_mutation_rate = gp_mutation_rate;
  c.pheromone_tick_interval = pheromone_tick_interval;
  // Already a converted enum, so a Python caller passes an AutonomyMode member here and not its
  // text.
  c.initial_mode = initial_mode;
  c.graduation_cooldown_days = graduation_cooldown_days;
  c.imprint_enabled = imprint_enabled;
  c.imprint_min_actions = imprint_min_actions;
  c.imprint_train_interval_hours = imprint_train_interval_hours;
  c.fitness_gamma = fitness_gamma;
  c.diversity_tax_threshold = diversity_tax_threshold;
  c.age_cull_days = age_cull_days;
  c.min_sharpe_paper = min_sharpe_paper;
  c.min_sharpe_shadow = min_sharpe_shadow;
  c.criticality_check_interval = criticality_check_interval;
  c.avalanche_reserve_pct = avalanche_reserve_pct;
  c.avalanche_deploy_threshold = avalanche_deploy_threshold;
  c.pbt_interval_hours = pbt_interval_hours;
  c.pbt_exploit_fraction = pbt_exploit_fraction;
  c.pbt_explore_magnitude = pbt_explore_magnitude;
  c.dream_enabled = dream_enabled;
  c.dream_generations = dream_generations;
  c.consensus_prediction_market_enabled = consensus_prediction_market_enabled;
  c.impact_gate_margin = impact_gate_margin;
  c.internal_crossing_enabled = internal_crossing_enabled;
  c.metamorphic_enabled = metamorphic_enabled;
  c.metamorphic_size_jitter = metamorphic_size_jitter;
  c.metamorphic_aggression_alpha = metamorphic_aggression_alpha;
  c.metamorphic_aggression_beta = metamorphic_aggression_beta;
  c.db_path = std::move(db_path);
  return c;
}

}  // namespace

// Flattens an agent and part of its genome into one level: genome_id, generation, archetype and
// source come from a.genome, the rest from the agent. Some names exist on both objects, and here
// sharpe, max_drawdown, fitness and num_trades are the agent's. Attributes such as birth_time,
// alpha, hyperparams and promotion_history are not included.
Ref hive_agent_dict(const H::HiveAgent& a) {
  Ref out(checked(PyDict_New()));
  // A borrowed pointer for the put calls; out keeps the ownership, so d is valid just as long as
  // out holds the dict. If a put throws, out releases what has been built so far.
  PyObject* d = out.get();
  put(d, "agent_id", Conv<std::string>::to(a.agent_id));
  put(d, "genome_id", Conv<std::string>::to(a.genome.genome_id));
  put(d, "lifecycle", Conv<std::string>::to(H::value_text(a.lifecycle)));
  put(d, "capital", Conv<double>::to(a.capital));
  // Converted into a new Python list of strings, so editing the list in the dict does not change
  // the agent's markets.
  put(d, "markets", Conv<std::vector<std::string>>::to(a.markets));
  put(d, "sharpe", Conv<double>::to(a.sharpe));
  put(d, "pnl", Conv<double>::to(a.pnl));
  put(d, "max_drawdown", Conv<double>::to(a.max_drawdown));
  put(d, "fitness", Conv<double>::to(a.fitness));
  put(d, "reputation", Conv<double>::to(a.reputation));
  put(d, "num_trades", Conv<uint32_t>::to(a.num_trades));
  // Computed when the dict is built, so two dicts of an otherwise unchanged agent can differ in
  // this entry. Leave it out when comparing them for changes.
  put(d, "age_days", Conv<double>::to(a.age_days()));
  put(d, "generation", Conv<uint32_t>::to(a.genome.generation));
  // The archetype is optional, and reading an empty optional would be undefined behaviour, hence
  // the test. Without an archetype the key is absent rather than None, so Python readers should
  // use d.get("archetype") and not d["archetype"].
  if (a.genome.archetype) put(d, "archetype", Conv<std::string>::to(H::value_text(*a.genome.archetype)));
  put(d, "source", Conv<std::string>::to(H::value_text(a.genome.source)));
  return out;
}

}  // namespace vt::py

namespace vt::py::reg::hive_classes {

// --- Enumerations ------------------------------------------------------------

void AutonomyMode(Module& m) {
  using E = H::AutonomyMode;
  // The pattern for the enums below: value() pairs a Python member name with its C++ enumerator,
  // display() supplies the str() texts indexed by code, the "value" getter returns the same text
  // as an attribute, and finish(m) comes last, once the members are in place.
  Enum<E> e("AutonomyMode", "Progressive autonomy levels.");
  // The 5 passed to texts_of must equal the number of members listed. Adding a sixth level means
  // adding its value() call and raising the count together, or the new code has no str() text.
  e.value("Observe", E::Observe).value("Suggest", E::Suggest).value("Supervised", E::Supervised)
      .value("Autonomous", E::Autonomous).value("Skynet", E::Skynet).display(texts_of<E>(5));
  e.getter<&value_of<E>>("value");
  e.finish(m);
}

void AgentLifecycle(Module& m) {
  using E = H::AgentLifecycle;
  // Nine members and a count of 9. The texts are also what HiveAgent.to_dict stores under
  // "lifecycle", so changing what value_text returns for a state changes str(), the "value"
  // attribute and that dict entry at once.
  Enum<E> e("AgentLifecycle", "Agent lifecycle states.");
  e.value("Spawned", E::Spawned).value("Initializing", E::Initializing).value("Paper", E::Paper)
      .value("Shadow", E::Shadow).value("Live", E::Live).value("Paused", E::Paused).value("Dying", E::Dying)
      .value("Mutating", E::Mutating).value("Terminated", E::Terminated).display(texts_of<E>(9));
  e.getter<&value_of<E>>("value");
  e.finish(m);
}

void SpawnSource(Module& m) {
  using E = H::SpawnSource;
  // Six members and a count of 6. Template is the member a StrategyGenome gets when no source is
  // passed, and the text form appears under "source" in an agent's dict.
  Enum<E> e("SpawnSource", "How an agent was created.");
  e.value("Evolution", E::Evolution).value("Template", E::Template).value("Clone", E::Clone)
      .value("User", E::User).value("Imprint", E::Imprint).value("Opportunistic", E::Opportunistic)
      .display(texts_of<E>(6));
  e.getter<&value_of<E>>("value");
  e.finish(m);
}

void PheromoneChannel(Module& m) {
  using E = H::PheromoneChannel;
  // Its nine members correspond by name to the nine attributes of MarketPheromones, for example
  // RegimeMR to regime_mr, and get_channel takes a member of this enum. A new channel therefore
  // needs a member here, a raised count and a field, parameter and arg in that record.
  Enum<E> e("PheromoneChannel", "Nine pheromone channels for stigmergic coordination.");
  e.value("Bullish", E::Bullish).value("Bearish", E::Bearish).value("Volatility", E::Volatility)
      .value("Crowding", E::Crowding).value("Opportunity", E::Opportunity).value("Toxicity", E::Toxicity)
      .value("Liquidity", E::Liquidity).value("RegimeTrend", E::RegimeTrend).value("RegimeMR", E::RegimeMR)
      .display(texts_of<E>(9));
  e.getter<&value_of<E>>("value");
  e.finish(m);
}

void Severity(Module& m) {
  using E = H::Severity;
  // Has no display() call, because the "value" attribute is a number here and texts_of is not
  // used. Code that wants a severity as text should not expect it from .value, as it can with the
  // other enums that have that attribute.
  Enum<E> e("Severity", "Incident severity levels.");
  e.value("Sev1Critical", E::Sev1Critical).value("Sev2High", E::Sev2High).value("Sev3Medium", E::Sev3Medium)
      .value("Sev4Low", E::Sev4Low);
  e.getter<&severity_value_of>("value");
  e.finish(m);
}

void StrategyArchetype(Module& m) {
  using E = H::StrategyArchetype;
  // Nine members and a count of 9. A genome may have no archetype at all; that is expressed by
  // None in the optional field, so there is no "unknown" member to test for.
  Enum<E> e("StrategyArchetype", "Strategy archetype templates.");
  e.value("Momentum", E::Momentum).value("MeanReversion", E::MeanReversion).value("MarketMaker", E::MarketMaker)
      .value("Arbitrage", E::Arbitrage).value("Volatility", E::Volatility).value("EventDriven", E::EventDriven)
      .value("Macro", E::Macro).value("Copy", E::Copy).value("Liquidation", E::Liquidation)
      .display(texts_of<E>(9));
  e.getter<&value_of<E>>("value");
  e.finish(m);
}

void DecisionType(Module& m) {
  using E = H::DecisionType;
  // With 15 members this is the longest list tied to a texts_of count, so it is the easiest to get
  // out of step. The same texts appear in HiveDecision.to_dict, for example "spawn_agent" for
  // SpawnAgent.
  Enum<E> e("DecisionType", "Decision types for audit.");
  e.value("SpawnAgent", E::SpawnAgent).value("KillAgent", E::KillAgent).value("PauseAgent", E::PauseAgent)
      .value("ResumeAgent", E::ResumeAgent).value("ScaleAgent", E::ScaleAgent)
      .value("PromoteAgent", E::PromoteAgent).value("MutateAgent", E::MutateAgent)
      .value("AllocateCapital", E::AllocateCapital).value("RegimePosture", E::RegimePosture)
      .value("EvolveGeneration", E::EvolveGeneration).value("DreamCycle", E::DreamCycle)
      .value("RiskOff", E::RiskOff).value("RiskOn", E::RiskOn).value("Graduation", E::Graduation)
      .value("InternalCross", E::InternalCross).display(texts_of<E>(15));
  e.getter<&value_of<E>>("value");
  e.finish(m);
}

void HiveEventType(Module& m) {
  using E = H::HiveEventType;
  // Registers names alone: no display texts and no "value" attribute, so Python code should
  // compare members directly and not read .value as on the enums above. InternalCross is also a
  // DecisionType member, but the two belong to different C++ enums and different Python classes
  // and do not stand for one another.
  Enum<E> e("HiveEventType", "Hive event types.");
  e.value("AgentSpawned", E::AgentSpawned).value("AgentTerminated", E::AgentTerminated)
      .value("AgentPromoted", E::AgentPromoted).value("AgentPaused", E::AgentPaused)
      .value("AgentMutated", E::AgentMutated).value("AgentScaled", E::AgentScaled)
      .value("TradeSubmitted", E::TradeSubmitted).value("TradeFilled", E::TradeFilled)
      .value("TradeCanceled", E::TradeCanceled).value("InternalCross", E::InternalCross)
      .value("RegimeChanged", E::RegimeChanged).value("RegimeApproaching", E::RegimeApproaching)
      .value("DrawdownBreach", E::DrawdownBreach).value("KillSwitch", E::KillSwitch)
      .value("VvarExceeded", E::VvarExceeded).value("CriticalityWarning", E::CriticalityWarning)
      .value("AvalancheDeploy", E::AvalancheDeploy).value("FactAdded", E::FactAdded)
      .value("OpportunitySurfaced", E::OpportunitySurfaced).value("CausalBreak", E::CausalBreak)
      .value("CrowdingAlert", E::CrowdingAlert).value("OpportunityDetected", E::OpportunityDetected)
      .value("GenerationComplete", E::GenerationComplete).value("NewSpecies", E::NewSpecies)
      .value("DreamComplete", E::DreamComplete).value("Suggestion", E::Suggestion)
      .value("ModelUpdated", E::ModelUpdated).value("GraduationProposed", E::GraduationProposed)
      .value("MarketResolved", E::MarketResolved).value("ViewShift", E::ViewShift)
      .value("ModeChanged", E::ModeChanged).value("GraduationApproved", E::GraduationApproved)
      .value("IncidentDetected", E::IncidentDetected).value("IncidentContained", E::IncidentContained)
      .value("IncidentResolved", E::IncidentResolved);
  e.finish(m);
}

// --- Pheromone and consensus records ---------------------------------------------

void ChannelConfig(Module& m) {
  using T = H::ChannelConfig;
  // The four arguments have no defaults, so a caller must give them all. The attributes are bound
  // with field, not field_rw as in MarketPheromones: this is a record set up as a whole by its
  // constructor. The arg order must match make_channel_config.
  Class<T>("ChannelConfig", "Configuration for a single pheromone channel.")
      .ctor<&make_channel_config>(
          {arg("evaporation_rate"), arg("diffusion_radius"), arg("saturation"), arg("deposit_weight")})
      .field<&T::evaporation_rate>("evaporation_rate")
      .field<&T::diffusion_radius>("diffusion_radius")
      .field<&T::saturation>("saturation")
      .field<&T::deposit_weight>("deposit_weight")
      .finish(m);
}

void MarketPheromones(Module& m) {
  using T = H::MarketPheromones;
  // With nine defaults of 0.0, MarketPheromones() is an empty reading and a caller can name just
  // the channels of interest: MarketPheromones(toxicity=0.4) leaves the other eight at zero.
  // Attributes use field_rw, so levels can be changed afterwards.
  Class<T>("MarketPheromones", "Pheromone readings for a single market.")
      .ctor<&make_pheromones>({arg("bullish", 0.0), arg("bearish", 0.0), arg("volatility", 0.0),
                               arg("crowding", 0.0), arg("opportunity", 0.0), arg("toxicity", 0.0),
                               arg("liquidity", 0.0), arg("regime_trend", 0.0), arg("regime_mr", 0.0)})
      .field_rw<&T::bullish>("bullish")
      .field_rw<&T::bearish>("bearish")
      .field_rw<&T::volatility>("volatility")
      .field_rw<&T::crowding>("crowding")
      .field_rw<&T::opportunity>("opportunity")
      .field_rw<&T::toxicity>("toxicity")
      .field_rw<&T::liquidity>("liquidity")
      .field_rw<&T::regime_trend>("regime_trend")
      .field_rw<&T::regime_mr>("regime_mr")
      .method<&pheromones_as_dict>("as_dict", {}, "The nine channels as a dict of channel name to level.")
      .method<&pheromones_get_channel>("get_channel", {arg("channel")}, "The level of one PheromoneChannel.")
      .finish(m);
}

// --- HiveConfig ----------------------------------------------------------------

void HiveConfig(Module& m) {
  using T = H::HiveConfig;
  // A setting appears in four places that must agree: the struct, a parameter and assignment in
  // make_hive_config, an arg at the same position here, and a field_rw entry. The integer defaults
  // are written with explicit types such as uint16_t(8780) to match the parameters. A third
  // argument to arg replaces the text in the signature, not the value: 0.2 is shown as 0.20. Keep
  // fractions on the scale of their defaults, so 0.15 and not 15.
  Class<T>("HiveConfig",
        "The hive's settings: capital and risk limits, evolution (population, islands, GP), autonomy,\n"
        "imprinting, criticality, population-based training, dreaming, consensus and metamorphic execution.\n"
        "Every field has a default and can be set. Defaults shown as ... in the signature: host \"0.0.0.0\",\n"
        "initial_mode AutonomyMode.Observe, db_path \"hive.db\".")
      .ctor<&make_hive_config>({
          arg("host", "0.0.0.0", "..."),
          arg("port", uint16_t(8780)),
          arg_none("auth_token"),
          arg("max_agents", uint64_t(50)),
          arg("total_capital", 100000.0),
          arg("max_capital_per_agent_pct", 0.15),
          arg("max_drawdown_pct", 0.2, "0.20"),
          arg("population_size", uint64_t(100)),
          arg("generations_per_cycle", uint64_t(10)),
          arg("island_count", uint64_t(5)),
          arg("migration_interval", uint64_t(50)),
          arg("migration_fraction", 0.05),
          arg("gp_max_depth", uint64_t(8)),
          arg("gp_tournament_size", uint64_t(5)),
          arg("gp_crossover_rate", 0.7),
          arg("gp_mutation_rate", 0.2),
          arg("pheromone_tick_interval", 1.0),
          arg("initial_mode", H::AutonomyMode::Observe),
          arg("graduation_cooldown_days", uint32_t(7)),
          arg("imprint_enabled", true),
          arg("imprint_min_actions", uint64_t(100)),
          arg("imprint_train_interval_hours", 24.0),
          arg("fitness_gamma", 1.5),
          arg("diversity_tax_threshold", 0.7),
          arg("age_cull_days", uint32_t(30)),
          arg("min_sharpe_paper", 1.0),
          arg("min_sharpe_shadow", 1.2),
          arg("criticality_check_interval", 60.0),
          arg("avalanche_reserve_pct", 0.15),
          arg("avalanche_deploy_threshold", 0.3, "0.30"),
          arg("pbt_interval_hours", 24.0),
          arg("pbt_exploit_fraction", 0.2),
          arg("pbt_explore_magnitude", 0.2),
          arg("dream_enabled", true),
          arg("dream_generations", uint64_t(10000)),
          arg("consensus_prediction_market_enabled", true),
          arg("impact_gate_margin", 0.5),
          arg("internal_crossing_enabled", true),
          arg("metamorphic_enabled", true),
          arg("metamorphic_size_jitter", 0.15),
          arg("metamorphic_aggression_alpha", 2.0),
          arg("metamorphic_aggression_beta", 5.0),
          arg("db_path", "hive.db", "..."),
      })
      .field_rw<&T::host>("host")
      .field_rw<&T::port>("port")
      .field_rw<&T::auth_token>("auth_token")
      .field_rw<&T::max_agents>("max_agents")
      .field_rw<&T::total_capital>("total_capital")
      .field_rw<&T::max_capital_per_agent_pct>("max_capital_per_agent_pct")
      .field_rw<&T::max_drawdown_pct>("max_drawdown_pct")
      .field_rw<&T::population_size>("population_size")
      .field_rw<&T::generations_per_cycle>("generations_per_cycle")
      .field_rw<&T::island_count>("island_count")
      .field_rw<&T::migration_interval>("migration_interval")
      .field_rw<&T::migration_fraction>("migration_fraction")
      .field_rw<&T::gp_max_depth>("gp_max_depth")
      .field_rw<&T::gp_tournament_size>("gp_tournament_size")
      .field_rw<&T::gp_crossover_rate>("gp_crossover_rate")
      .field_rw<&T::gp_mutation_rate>("gp_mutation_rate")
      .field_rw<&T::pheromone_tick_interval>("pheromone_tick_interval")
      .field_rw<&T::initial_mode>("initial_mode")
      .field_rw<&T::graduation_cooldown_days>("graduation_cooldown_days")
      .field_rw<&T::imprint_enabled>("imprint_enabled")
      .field_rw<&T::imprint_min_actions>("imprint_min_actions")
      .field_rw<&T::imprint_train_interval_hours>("imprint_train_interval_hours")
      .field_rw<&T::fitness_gamma>("fitness_gamma")
      .field_rw<&T::diversity_tax_threshold>("diversity_tax_threshold")
      .field_rw<&T::age_cull_days>("age_cull_days")
      .field_rw<&T::min_sharpe_paper>("min_sharpe_paper")
      .field_rw<&T::min_sharpe_shadow>("min_sharpe_shadow")
      .field_rw<&T::criticality_check_interval>("criticality_check_interval")
      .field_rw<&T::avalanche_reserve_pct>("avalanche_reserve_pct")
      .field_rw<&T::avalanche_deploy_threshold>("avalanche_deploy_threshold")
      .field_rw<&T::pbt_interval_hours>("pbt_interval_hours")
      .field_rw<&T::pbt_exploit_fraction>("pbt_exploit_fraction")
      .field_rw<&T::pbt_explore_magnitude>("pbt_explore_magnitude")
      .field_rw<&T::dream_enabled>("dream_enabled")
      .field_rw<&T::dream_generations>("dream_generations")
      .field_rw<&T::consensus_prediction_market_enabled>("consensus_prediction_market_enabled")
      .field_rw<&T::impact_gate_margin>("impact_gate_margin")
      .field_rw<&T::internal_crossing_enabled>("internal_crossing_enabled")
      .field_rw<&T::metamorphic_enabled>("metamorphic_enabled")
      .field_rw<&T::metamorphic_size_jitter>("metamorphic_size_jitter")
      .field_rw<&T::metamorphic_aggression_alpha>("metamorphic_aggression_alpha")
      .field_rw<&T::metamorphic_aggression_beta>("metamorphic_aggression_beta")
      .field_rw<&T::db_path>("db_path")
      .finish(m);
}

// --- StrategyGenome and HiveAgent ------------------------------------------------

void StrategyGenome(Module& m) {
  using T = H::StrategyGenome;
  // Binds the static T::make directly, so its parameter order is the one these args must follow.
  // Ten fields can be given at construction; others, such as lineage, the scores, complexity and
  // target_exchanges, are assigned afterwards through their attributes. The container defaults are
  // typed empty values, FloatMap, TextMap and a string vector, so that they match the parameters
  // of make.
  Class<T>("StrategyGenome",
        "The description of an agent's strategy: how it was made (source), its archetype and lineage,\n"
        "hyperparameters, behaviour (holding period, directional bias, volatility preference, asset focus)\n"
        "and its scores. Defaults shown as ... in the signature: source SpawnSource.Template, hyperparams {},\n"
        "asset_focus \"cross\", target_markets [], pipeline_config {}. A new genome gets a fresh genome_id.")
      .ctor<&T::make>({arg("source", H::SpawnSource::Template), arg_none("archetype"),
                       arg("generation", uint32_t(0)), arg("hyperparams", H::FloatMap{}),
                       arg("holding_period", 0.0), arg("directional_bias", 0.0), arg("volatility_pref", 0.5),
                       arg("asset_focus", "cross", "..."), arg("target_markets", std::vector<std::string>{}),
                       arg("pipeline_config", H::TextMap{})})
      .field_rw<&T::genome_id>("genome_id")
      .field_rw<&T::source>("source")
      .field_rw<&T::archetype>("archetype")
      .field_rw<&T::generation>("generation")
      .field_rw<&T::lineage>("lineage")
      .field_rw<&T::hyperparams>("hyperparams")
      .field_rw<&T::holding_period>("holding_period")
      .field_rw<&T::directional_bias>("directional_bias")
      .field_rw<&T::volatility_pref>("volatility_pref")
      .field_rw<&T::asset_focus>("asset_focus")
      .field_rw<&T::fitness>("fitness")
      .field_rw<&T::sharpe>("sharpe")
      .field_rw<&T::max_drawdown>("max_drawdown")
      .field_rw<&T::num_trades>("num_trades")
      .field_rw<&T::complexity>("complexity")
      .field_rw<&T::target_markets>("target_markets")
      .field_rw<&T::target_exchanges>("target_exchanges")
      .field_rw<&T::pipeline_config>("pipeline_config")
      .method<&genome_cell>("behavior_cell", {}, "Discretize behavioral descriptor for MAP-Elites grid.")
      .finish(m);
}

void HiveAgent(Module& m) {
  using T = H::HiveAgent;
  // The genome uses arg_built_default because a genome written here as an ordinary default would
  // be made once, at registration, and agents created without one would start from the same
  // genome_id. The lifecycle has an ordinary default, although make_agent converts it by hand.
  // Both the agent and its genome have hyperparams and scores such as sharpe; they are separate
  // fields, and assigning one does not update the other.
  Class<T>("HiveAgent",
        "One agent of the hive: its genome, lifecycle state, capital, markets and performance (P&L, Sharpe,\n"
        "drawdown, fitness, reputation). Defaults shown as ... in the signature: genome a new\n"
        "StrategyGenome(), lifecycle AgentLifecycle.Spawned. A new agent gets a fresh agent_id and birth_time\n"
        "now.")
      .ctor<&make_agent>({arg_built_default("genome"), arg("lifecycle", H::AgentLifecycle::Spawned)})
      .field_rw<&T::agent_id>("agent_id")
      .field_rw<&T::genome>("genome")
      .field_rw<&T::lifecycle>("lifecycle")
      .field_rw<&T::birth_time>("birth_time")
      .field_rw<&T::promotion_history>("promotion_history")
      .field_rw<&T::capital>("capital")
      .field_rw<&T::markets>("markets")
      .field_rw<&T::sharpe>("sharpe")
      .field_rw<&T::pnl>("pnl")
      .field_rw<&T::max_drawdown>("max_drawdown")
      .field_rw<&T::alpha>("alpha")
      .field_rw<&T::fitness>("fitness")
      .field_rw<&T::num_trades>("num_trades")
      .field_rw<&T::reputation>("reputation")
      .field_rw<&T::reputation_confidence>("reputation_confidence")
      .field_rw<&T::hyperparams>("hyperparams")
      .method<&agent_age_seconds>("age_seconds", {}, "Seconds since birth_time.")
      .method<&agent_age_days>("age_days", {}, "Days since birth_time (seconds / 86400).")
      .method<&agent_to_dict>("to_dict", {},
                               "The agent as a plain dict: ids, lifecycle as text (\"spawned\", ...), capital,\n"
                               "markets and scores.")
      .finish(m);
}

// --- Records ---------------------------------------------------------------------

void CriticalityReport(Module& m) {
  using T = H::CriticalityReport;
  // The constructor takes no arguments and the attributes are bound with field, not field_rw, so a
  // report with real readings has to come from C++ code. Besides the fifteen indicators there is a
  // timestamp, which the docstring does not count among them. is_critical has no default
  // threshold: the caller decides how many warnings are too many.
  Class<T>("CriticalityReport",
        "Fifteen market-stress indicators (correlation convergence, contagion, regime shift, Hurst exponent,\n"
        "noise, entropy, VPIN, liquidity, spreads, change points, tail risk) from\n"
        "CriticalityMonitor.compute_report; all zero when made directly.")
      .ctor<&T::make>({})
      .field<&T::correlation_convergence>("correlation_convergence")
      .field<&T::contagion_score>("contagion_score")
      .field<&T::regime_shift_detected>("regime_shift_detected")
      .field<&T::hurst_exponent>("hurst_exponent")
      .field<&T::vol_signature_noise>("vol_signature_noise")
      .field<&T::two_scale_vol_ratio>("two_scale_vol_ratio")
      .field<&T::market_entropy>("market_entropy")
      .field<&T::transfer_entropy_surge>("transfer_entropy_surge")
      .field<&T::vpin_aggregate>("vpin_aggregate")
      .field<&T::liquidity_score>("liquidity_score")
      .field<&T::spread_widening>("spread_widening")
      .field<&T::amihud_ratio>("amihud_ratio")
      .field<&T::bocpd_probability>("bocpd_probability")
      .field<&T::cusum_trigger_count>("cusum_trigger_count")
      .field<&T::vine_tail_risk>("vine_tail_risk")
      .field<&T::timestamp>("timestamp")
      .method<&report_to_dict>("to_dict", {},
                                   "The fifteen indicators as a dict of floats (the regime flag as 1.0 or 0.0).")
      .method<&report_warning_count>("warning_count", {},
                                         "How many indicators are past their warning level (for example contagion\n"
                                         "above 0.7, liquidity below 0.3, more than 5 CUSUM triggers).")
      .method<&report_is_critical>("is_critical", {arg("threshold")}, "warning_count() >= threshold.")
      .finish(m);
}

void HiveDecision(Module& m) {
  using T = H::HiveDecision;
  // The constructor covers what is known when a decision is taken. The attributes regime,
  // user_approved, outcome and was_correct are not arguments and are bound with field_rw, so they
  // can be filled in once the result is known. The default confidence is 0.0, so a caller that has
  // a figure must pass it.
  Class<T>("HiveDecision",
        "A decision the hive took or suggested, with its reasoning, confidence, autonomy mode and later\n"
        "outcome. Defaults shown as ... in the signature: decision_type DecisionType.SpawnAgent, action_taken\n"
        "\"\", reasoning \"\", autonomy_mode AutonomyMode.Observe.")
      .ctor<&T::make>({arg("decision_type", H::DecisionType::SpawnAgent), arg("action_taken", "", "..."),
                       arg("reasoning", "", "..."), arg("confidence", 0.0),
                       arg("autonomy_mode", H::AutonomyMode::Observe)})
      .field_rw<&T::decision_id>("decision_id")
      .field_rw<&T::timestamp>("timestamp")
      .field_rw<&T::decision_type>("decision_type")
      .field_rw<&T::action_taken>("action_taken")
      .field_rw<&T::reasoning>("reasoning")
      .field_rw<&T::confidence>("confidence")
      .field_rw<&T::regime>("regime")
      .field_rw<&T::autonomy_mode>("autonomy_mode")
      .field_rw<&T::user_approved>("user_approved")
      .field_rw<&T::outcome>("outcome")
      .field_rw<&T::was_correct>("was_correct")
      .method<&decision_to_dict>("to_dict", {},
                                  "The decision's fields as a plain dict (enum values as lower-case text such as\n"
                                  "\"spawn_agent\").")
      .finish(m);
}

void ConsensusView(Module& m) {
  using T = H::ConsensusView;
  // All four values are required, including the stake, which this constructor does not calculate.
  // By the formula documented for submit_view, a negative stake would mean a view below 0.5, so
  // keep its sign when building a view by hand.
  Class<T>("ConsensusView",
        "One agent's view in a consensus market: its probability, confidence and stake.")
      .ctor<&make_consensus_view>({arg("agent_id"), arg("probability"), arg("confidence"), arg("stake")})
      .field<&T::agent_id>("agent_id")
      .field<&T::probability>("probability")
      .field<&T::confidence>("confidence")
      .field<&T::stake>("stake")
      .finish(m);
}

void InternalMarket(Module& m) {
  using T = H::InternalMarket;
  // Takes just the question and the deadline; market_id, created_at and the resolution fields are
  // not arguments. Assigning resolved or outcome here sets attributes and nothing more, whereas
  // ConsensusEngine.resolve_market is the call documented to compute payouts.
  Class<T>("InternalMarket",
        "A question the hive's agents bet on among themselves, with its deadline, resolution and consensus\n"
        "probability.")
      .ctor<&T::make>({arg("question"), arg("deadline")})
      .field_rw<&T::market_id>("market_id")
      .field_rw<&T::question>("question")
      .field_rw<&T::deadline>("deadline")
      .field_rw<&T::resolved>("resolved")
      .field_rw<&T::outcome>("outcome")
      .field_rw<&T::created_at>("created_at")
      .field_rw<&T::consensus_probability>("consensus_probability")
      .finish(m);
}

void ImprintAction(Module& m) {
  using T = H::ImprintAction;
  // Timestamp and action_type are required and come first, as Python requires of positional
  // parameters without defaults. An omitted pnl, volatility or time_of_day is recorded as 0.0 and
  // day_of_week as 0, which cannot be told apart later from a measured zero, so pass the context
  // when it is known.
  Class<T>("ImprintAction",
        "One operator action recorded for imprinting: its type and parameters with the context (feed values,\n"
        "P&L, regime, volatility, time of day, day of week). Defaults shown as ... in the signature:\n"
        "action_params {}, feed_snapshots {}, regime \"\".")
      .ctor<&make_imprint_action>({arg("timestamp"), arg("action_type"), arg("action_params", H::TextMap{}),
                                   arg("feed_snapshots", H::FloatMap{}), arg("pnl", 0.0),
                                   arg("regime", "", "..."), arg("volatility", 0.0), arg("time_of_day", 0.0),
                                   arg("day_of_week", uint8_t(0))})
      .field<&T::timestamp>("timestamp")
      .field<&T::action_type>("action_type")
      .field<&T::action_params>("action_params")
      .field<&T::feed_snapshots>("feed_snapshots")
      .field<&T::pnl>("pnl")
      .field<&T::regime>("regime")
      .field<&T::volatility>("volatility")
      .field<&T::time_of_day>("time_of_day")
      .field<&T::day_of_week>("day_of_week")
      .finish(m);
}

void Incident(Module& m) {
  using T = H::Incident;
  // Every argument has a default, so Incident() is valid and starts at Sev4Low with no trigger
  // text and no affected agents. The state, root_cause and resolved_at attributes are not
  // arguments; they are bound with field_rw so that an incident can be updated as it moves on.
  Class<T>("Incident",
        "An incident of the kill chain: severity, trigger, affected agents, state, root cause and P&L impact.\n"
        "Defaults shown as ... in the signature: severity Severity.Sev4Low, trigger \"\", affected_agents []. A\n"
        "new incident gets a fresh incident_id.")
      .ctor<&T::make>({arg("severity", H::Severity::Sev4Low), arg("trigger", "", "..."),
                       arg("affected_agents", std::vector<std::string>{}), arg("pnl_impact", 0.0)})
      .field_rw<&T::incident_id>("incident_id")
      .field_rw<&T::severity>("severity")
      .field_rw<&T::trigger>("trigger")
      .field_rw<&T::affected_agents>("affected_agents")
      .field_rw<&T::state>("state")
      .field_rw<&T::root_cause>("root_cause")
      .field_rw<&T::pnl_impact>("pnl_impact")
      .field_rw<&T::created_at>("created_at")
      .field_rw<&T::resolved_at>("resolved_at")
      .finish(m);
}

void SwarmStatus(Module& m) {
  using T = H::SwarmStatus;
  // Python can create this without arguments, which gives a value-initialized record, but its
  // attributes are bound with field and not field_rw. Useful totals therefore come from C++ code
  // that fills the struct and returns it.
  Class<T>("SwarmStatus",
        "The hive's totals: agents by lifecycle stage, capital (total, allocated, reserve), P&L, Sharpe,\n"
        "drawdown and autonomy mode.")
      .ctor<&make_swarm_status>({})
      .field<&T::total_agents>("total_agents")
      .field<&T::active_agents>("active_agents")
      .field<&T::paper_agents>("paper_agents")
      .field<&T::shadow_agents>("shadow_agents")
      .field<&T::live_agents>("live_agents")
      .field<&T::total_capital>("total_capital")
      .field<&T::allocated_capital>("allocated_capital")
      .field<&T::reserve_capital>("reserve_capital")
      .field<&T::total_pnl>("total_pnl")
      .field<&T::aggregate_sharpe>("aggregate_sharpe")
      .field<&T::aggregate_drawdown>("aggregate_drawdown")
      .field<&T::autonomy_mode>("autonomy_mode")
      .finish(m);
}

void ExecutionSlice(Module& m) {
  using T = H::ExecutionSlice;
  // The six arguments are all required, is_decoy among them, so a caller has to state whether a
  // slice is a real order. The slice_id can be read but not passed in. Size and delay_seconds are
  // neighbours of the same kind; keyword arguments avoid mixing them up.
  Class<T>("ExecutionSlice",
        "One child order of a metamorphic ExecutionPlan: size, delay, aggression, venue, price offset, and\n"
        "whether it is a decoy.")
      .ctor<&T::make>({arg("size"), arg("delay_seconds"), arg("aggression"), arg("venue"), arg("price_offset"),
                       arg("is_decoy")})
      .field<&T::slice_id>("slice_id")
      .field<&T::size>("size")
      .field<&T::delay_seconds>("delay_seconds")
      .field<&T::aggression>("aggression")
      .field<&T::venue>("venue")
      .field<&T::price_offset>("price_offset")
      .field<&T::is_decoy>("is_decoy")
      .finish(m);
}

void ExecutionPlan(Module& m) {
  using T = H::ExecutionPlan;
  // n_slices is a getter, so Python reads plan.n_slices without parentheses, unlike the methods
  // warning_count() or age_days(). The total_size is an argument of its own, next to the slices;
  // this binding does not add up the slice sizes, so the caller supplies both.
  Class<T>("ExecutionPlan",
        "An order split into randomized ExecutionSlices (total size, urgency, slices; n_slices counts them).")
      .ctor<&T::make>({arg("market_id"), arg("side"), arg("total_size"), arg("urgency"), arg("slices")})
      .field<&T::plan_id>("plan_id")
      .field<&T::market_id>("market_id")
      .field<&T::side>("side")
      .field<&T::total_size>("total_size")
      .field<&T::urgency>("urgency")
      .field<&T::slices>("slices")
      .getter<&plan_n_slices>("n_slices")
      .finish(m);
}

void CausalEdge(Module& m) {
  using T = H::CausalEdge;
  // An edge runs from source to target, so the order of the first two arguments carries the
  // direction: CausalEdge("A", "B", ...) and CausalEdge("B", "A", ...) are different edges. None
  // of the six values has a default.
  Class<T>("CausalEdge",
        "A directed lead-lag link between two markets: Granger p-value, transfer entropy, lag and weight.")
      .ctor<&make_causal_edge>({arg("source"), arg("target"), arg("granger_pvalue"), arg("transfer_entropy"),
                                arg("lag"), arg("weight")})
      .field<&T::source>("source")
      .field<&T::target>("target")
      .field<&T::granger_pvalue>("granger_pvalue")
      .field<&T::transfer_entropy>("transfer_entropy")
      .field<&T::lag>("lag")
      .field<&T::weight>("weight")
      .finish(m);
}

void CausalGraph(Module& m) {
  using T = H::CausalGraph;
  // Edges and markets are passed separately, so a market without any edge can still be listed. The
  // built_at attribute can be read but is not an argument. All three attributes use field, not
  // field_rw: to change a graph, make a new one from new lists.
  Class<T>("CausalGraph",
        "A causal graph of markets: its CausalEdges, the markets and when it was built.")
      .ctor<&T::make>({arg("edges"), arg("markets")})
      .field<&T::edges>("edges")
      .field<&T::markets>("markets")
      .field<&T::built_at>("built_at")
      .finish(m);
}

}  // namespace vt::py::reg::hive_classes
