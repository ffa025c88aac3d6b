// Python faces of the MAP-Elites archive, the reputation system and the
// incident kill chain.
#include "hive/kill_chain.h"
#include "hive/map_elites.h"
#include "hive/reputation.h"
#include "py/hive/registry.h"

namespace vt::py::reg::hive_classes {

namespace {

namespace H = vt::hive;
using RS = H::ReputationSystem;
using Archive = H::MAPElitesArchive;

// --- MAPElitesArchive ---------------------------------------------------------

Archive make_archive() { return Archive(); }

// Needs a wrapper because the genome arrives as a Loan that has to be dereferenced; methods such
// as get and best_n are bound to the archive directly.
bool archive_add(Archive& a, Loan<H::StrategyGenome> genome) { return a.add(*genome); }

// Takes over the caller's reference to `value`, so pass a new reference, never a borrowed one. The
// value is wrapped before the key is made: if making the key throws, the value is still released.
void set_item(PyObject* d, const char* key, PyObject* value) {
  Ref v(value);
  Ref k(checked(PyUnicode_FromString(key)));
  // release() gives up both references to dict_set, so neither Ref drops them a second time.
  dict_set(d, k.release(), v.release());
}

// One dict per elite, keyed by the cell's text; built under the archive's lock.
Ref archive_snapshot(const Archive& a) {
  Ref out(checked(PyDict_New()));
  // The callback runs while the archive is locked, so it must not call back into the archive. If a
  // conversion throws, the exception leaves through for_each_elite and `out` is freed: the caller
  // gets a complete snapshot or none.
  a.for_each_elite([&](const H::BehaviorCell& cell, const H::StrategyGenome& g) {
    Ref inner(checked(PyDict_New()));
    // A borrowed pointer, good for as long as `inner` owns the dict; it must not be used after the
    // release at the end of the lambda.
    PyObject* d = inner.get();
    // These key strings are what a saved snapshot contains, so renaming one changes the stored
    // format.
    set_item(d, "genome_id", Conv<std::string>::to(g.genome_id));
    set_item(d, "fitness", Conv<double>::to(g.fitness));
    set_item(d, "sharpe", Conv<double>::to(g.sharpe));
    set_item(d, "max_drawdown", Conv<double>::to(g.max_drawdown));
    set_item(d, "holding_period", Conv<double>::to(g.holding_period));
    set_item(d, "directional_bias", Conv<double>::to(g.directional_bias));
    set_item(d, "volatility_pref", Conv<double>::to(g.volatility_pref));
    set_item(d, "asset_focus", Conv<std::string>::to(g.asset_focus));
    set_item(d, "generation", Conv<uint32_t>::to(g.generation));
    set_item(d, "num_trades", Conv<uint32_t>::to(g.num_trades));
    set_item(d, "complexity", Conv<uint32_t>::to(g.complexity));
    // The key is left out when the genome has no archetype, it is not set to None; readers have to
    // allow for its absence. `source` below is written for every elite.
    if (g.archetype) set_item(d, "archetype", checked(PyUnicode_FromString(H::value_text(*g.archetype))));
    set_item(d, "source", checked(PyUnicode_FromString(H::value_text(g.source))));
    // A cell holds at most one genome, so keys do not collide. In the documented hp_db_vp_af form,
    // bins 2, 4, 1 and 0 read "2_4_1_0".
    Ref key(Conv<std::string>::to(cell.text()));
    dict_set(out.get(), key.release(), inner.release());
  });
  return out;
}

// --- KillChain -----------------------------------------------------------------

using Chain = H::KillChain;

// Renders the pending Python exception as "{type qualname}: {str(exc)}" and clears it.
std::string take_exception_text() {
#if PY_VERSION_HEX >= 0x030C0000
  // Since Python 3.12 one call returns the exception, already normalised and with its traceback,
  // as an owned reference and clears the error state.
  Ref exc(PyErr_GetRaisedException());
#else
  // Before 3.12 the error comes as three owned references, each of which may be null.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // Until it is normalised, the value may be just the message: ValueError raised from C with the
  // text "x" can hold the str "x", which would be rendered as "str: x" and not as "ValueError: x".
  if (type) PyErr_NormalizeException(&type, &value, &tb);
  // The exception takes its own reference to the traceback, so ours is still dropped below.
  // `value` is not dropped there because `exc` takes it over.
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref exc(value);
#endif
  // With no error pending there is no object to describe, and the type lookup below would
  // dereference null.
  if (!exc) return "SystemError: attempted to fetch exception but none was set";
  std::string text;
  if (Ref qn{PyType_GetQualName(Py_TYPE(exc.get()))}) {
    const char* s = PyUnicode_AsUTF8(qn.get());
    if (s) text = s;
  }
  // Reached when the qualified name could not be had or encoded. The lookup's own error is cleared
  // first, then the type's C-level name stands in.
  if (text.empty()) {
    PyErr_Clear();
    text = Py_TYPE(exc.get())->tp_name;
  }
  // Runs the exception's own __str__, which is arbitrary Python code and may raise in its turn.
  Ref str(PyObject_Str(exc.get()));
  if (!str) {
    // The second error must go as well: this function returns normally, and an error left pending
    // would surface at some later, unrelated Python call.
    PyErr_Clear();
    return text + ": <exception str() failed>";
  }
  Py_ssize_t n = 0;
  // Asks for the length so that a message with an embedded NUL character is kept whole; the buffer
  // belongs to `str` and is copied before that is released.
  const char* s = PyUnicode_AsUTF8AndSize(str.get(), &n);
  if (s) return text + ": " + std::string(s, size_t(n));
  // Lone surrogates: replace what UTF-8 cannot carry.
  PyErr_Clear();
  // When encoding, "replace" writes a question mark for each character UTF-8 cannot carry: "a"
  // followed by a lone surrogate becomes "a?".
  Ref bytes(PyUnicode_AsEncodedString(str.get(), "utf-8", "replace"));
  if (!bytes) {
    PyErr_Clear();
    return text + ": <exception str() failed>";
  }
  return text + ": " + std::string(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get())));
}

// A Python object registered for one phase. It is called with the interpreter
// lock held (the hive never releases it) and with no lock of the chain held.
class PyPhaseCallback final : public H::PhaseCallback {
 public:
  // Takes a strong reference of its own, so the callable lives as long as this object, whatever
  // the Python caller does with theirs.
  explicit PyPhaseCallback(PyObject* target) : target_(Py_NewRef(target)) {}
  // The last shared_ptr may be dropped on a thread without the interpreter lock, where changing a
  // reference count would corrupt it; in that case the decref is handed to defer_decref.
  ~PyPhaseCallback() override {
    if (PyGILState_Check()) Py_DECREF(target_);
    else defer_decref(target_);
  }
  // A copy would hold the same pointer without a reference of its own, and the two destructors
  // would drop it twice. Sharing goes through the shared_ptr made in register_phase.
  PyPhaseCallback(const PyPhaseCallback&) = delete;
  PyPhaseCallback& operator=(const PyPhaseCallback&) = delete;

  // Returns nothing on success and the rendered error on failure, so an exception raised by the
  // callback reaches the chain as text and does not propagate as a Python error.
  std::optional<std::string> invoke(const H::Incident& incident) override {
    // The callback gets a clone, so it may keep or change the incident without touching the
    // chain's record.
    Ref arg(make_instance<H::Incident>(incident.clone()));
    Ref result(PyObject_CallOneArg(target_, arg.get()));
    // Only a null result is a failure. Whatever the callback returns, False and None included,
    // counts as success and is dropped.
    if (result) return std::nullopt;
    // Fetching the text also clears the error, so no exception is pending when the next phase
    // calls into Python.
    return take_exception_text();
  }

 private:
  // Owned and never null: Py_NewRef in the constructor needs a real object.
  PyObject* target_;
};

// The phase is a template argument because the builder binds a function address and Python passes
// only the callback; each on_ method is thus its own instantiation.
template <H::Phase P>
void register_phase(Chain& chain, Object callback) {
  chain.set_callback(P, std::make_shared<PyPhaseCallback>(callback.ptr));
}

Chain make_chain() { return Chain(); }

// --- ReputationSystem ---------------------------------------------------------

RS make_reputation() { return RS(); }

}  // namespace

// Inside this namespace the function's name hides nothing of the core type, which is reached
// through the alias Archive. The grid size quoted in the text follows from its bins: 5 * 5 * 3 * 4
// = 300, so 30 filled cells are a coverage of 0.1. A change to the bins has to be carried into
// these texts.
void MAPElitesArchive(Module& m) {
  Class<Archive>("MAPElitesArchive",
                 "Quality-diversity archive using a 300-cell MAP-Elites grid.\n\n"
                 "Grid dimensions:\n"
                 "- holding_period: 5 bins (sub-hour to weekly)\n"
                 "- directional_bias: 5 bins (strong short to strong long)\n"
                 "- volatility_pref: 3 bins (low, medium, high)\n"
                 "- asset_focus: 4 bins (pm=0, crypto=1, equity=2, cross=3)\n\n"
                 "Each cell stores at most one genome \u2014 the highest-fitness individual\n"
                 "that maps to that behavioral niche.")
      .ctor<&make_archive>({})
      .method<&archive_add>("add", {arg("genome")},
                            "Insert a genome into the archive if the cell is empty or if the\n"
                            "genome's fitness exceeds the existing occupant. Returns true if inserted.")
      .method<&Archive::get>("get", {arg("hp"), arg("db"), arg("vp"), arg("af")},
                             "Retrieve the genome occupying a specific cell, if any.")
      .method<&Archive::get_best_for_regime>(
          "get_best_for_regime", {arg("regime")},
          "Get the highest-fitness genome suitable for a given regime.\n\n"
          "- \"trending\": directional bias bins 3-4 (strong directional)\n"
          "- \"mean_reverting\": directional bias bins 0-1 (counter-trend / neutral)\n"
          "- \"volatile\": volatility preference bin 2 (high vol)\n"
          "- \"quiet\": volatility preference bin 0 (low vol)")
      .method<&Archive::get_best_for_asset>("get_best_for_asset", {arg("asset_class")},
                                            "Get the highest-fitness genome for a given asset class.\n\n"
                                            "\"pm\" -> 0, \"crypto\" -> 1, \"equity\" -> 2, \"cross\" -> 3")
      .method<&Archive::get_all>("get_all", {}, "Return all genomes currently in the archive.")
      .method<&Archive::best_n>("best_n", {arg("n")}, "Return the top N genomes by fitness, descending.")
      .method<&Archive::coverage>("coverage", {}, "Fraction of cells occupied: cells_filled / 300.")
      .method<&Archive::cells_filled>("cells_filled", {}, "Number of occupied cells.")
      .method<&archive_snapshot>("snapshot", {},
                                 "Serialize the archive to a nested dict for persistence.\n\n"
                                 "Keys are \"hp_db_vp_af\" cell coordinates, values are genome attributes.")
      .method<&Archive::restore>("restore", {arg("data")},
                                 "Restore archive from a serialized dict (e.g., loaded from disk).\n\n"
                                 "Expects keys like \"hp_db_vp_af\" whose values map field names to floats.\n"
                                 "Reconstructs minimal StrategyGenome objects with the restored fitness\n"
                                 "and behavioral descriptors.")
      .method<&Archive::clear>("clear", {}, "Clear all genomes from the archive.")
      .finish(m);
}

// Phases with a callback each have an on_ method bound to one instantiation of register_phase;
// Detect has none, since it only creates the record. Callbacks have to be registered before
// trigger to take part in that incident.
void KillChain(Module& m) {
  Class<Chain>("KillChain",
               "Six-phase automated incident response pipeline.\n\n"
               "Detect -> Contain -> Preserve -> Diagnose -> Remediate -> Learn.\n"
               "Python callbacks are invoked at each phase to allow orchestration-layer\n"
               "actions (pause agents, snapshot state, notify, etc.).")
      .ctor<&make_chain>({})
      .method<&Chain::trigger>("trigger", {arg("severity"), arg("trigger"), arg("affected_agents"), arg("pnl_impact")},
                               "Trigger the 6-phase kill chain for a new incident.\n\n"
                               "1. **Detect**: create incident record\n"
                               "2. **Contain**: invoke on_contain callback\n"
                               "3. **Preserve**: invoke on_preserve callback\n"
                               "4. **Diagnose**: invoke on_diagnose callback\n"
                               "5. **Remediate** (SEV1/SEV2 only): invoke on_remediate callback\n"
                               "6. **Learn**: invoke on_learn callback, resolve incident")
      .method<&register_phase<H::Phase::Contain>>("on_contain", {arg("callback")},
                                                  "Register a callback for the Contain phase.")
      .method<&register_phase<H::Phase::Preserve>>("on_preserve", {arg("callback")},
                                                   "Register a callback for the Preserve phase.")
      .method<&register_phase<H::Phase::Diagnose>>("on_diagnose", {arg("callback")},
                                                   "Register a callback for the Diagnose phase.")
      .method<&register_phase<H::Phase::Remediate>>("on_remediate", {arg("callback")},
                                                    "Register a callback for the Remediate phase.")
      .method<&register_phase<H::Phase::Learn>>("on_learn", {arg("callback")},
                                                "Register a callback for the Learn phase.")
      .method<&Chain::blacklist_genome>("blacklist_genome", {arg("genome_id")},
                                        "Add a genome to the blacklist (will not be spawned again).")
      .method<&Chain::is_blacklisted>("is_blacklisted", {arg("genome_id")}, "Check if a genome is blacklisted.")
      .method<&Chain::active_incidents>("active_incidents", {}, "All currently active (unresolved) incidents.")
      .method<&Chain::incident_history>("incident_history", {arg("limit")},
                                        "Recent incident history (most recent first), limited to `limit` entries.")
      .method<&Chain::critical_count>("critical_count", {arg("days")},
                                      "Count of SEV1/SEV2 incidents in the last `days` days.")
      .method<&Chain::status>("status", {}, "Status snapshot.")
      .finish(m);
}

// The methods are bound straight to the core class, so the argument names here must keep the order
// of its parameters. By the documented formulas, one halflife gives a decay factor of 0.5, which
// takes an alpha of 5 to 1 + 4 * 0.5 = 3. An unknown agent, with score 0.5 and confidence 0.0,
// gets a capital weight of 0.25 and a pheromone weight of 0.5, the lower bound.
void ReputationSystem(Module& m) {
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
