// Python faces of the causal engine and the metamorphic executor.
#include "hive/causal.h"
#include "hive/metamorphic.h"
#include "py/hive/registry.h"

namespace vt::py::reg::hive_classes {

namespace {

using vt::hive::CausalEngine;
using vt::hive::MetamorphicExecutor;

// Dict items are set one at a time; a failed set drops the half-built dict.
void dict_set(PyObject* d, const char* key, PyObject* value) {
  // PyDict_SetItemString does not steal the value but takes a reference of its own. This function
  // therefore consumes the caller's reference, and v drops it on success and on failure alike, so
  // callers must pass a new reference and never a borrowed one.
  Ref v(value);
  // A negative result means that the Python error is already set, and throw_set carries it on as a
  // C++ exception.
  if (PyDict_SetItemString(d, key, v.get()) < 0) throw_set();
}

// ---------------------------------------------------------------------------
// CausalEngine

CausalEngine make_causal_engine() { return CausalEngine(); }

// Feeds one price into the engine. The order of calls matters for each market, since a return is
// worked out from the observation before it.
void causal_update_price(CausalEngine& e, std::string market_id, double price) { e.update_price(market_id, price); }

// Forwards to build_causal_graph with the thresholds for this one call. An empty markets optional
// is passed on as it is, so the engine and not this wrapper decides what leaving out the list
// means.
vt::hive::CausalGraph causal_build(CausalEngine& e, std::optional<std::vector<std::string>> markets,
                                   double granger_pvalue_threshold, double te_threshold, uint64_t min_observations) {
  // The two thresholds are neighbouring doubles, so swapping them would compile and quietly
  // exchange the p-value limit, 0.05 by default, with the transfer entropy limit, 0.01 by default.
  return e.build_causal_graph(markets, granger_pvalue_threshold, te_threshold, min_observations);
}

// Returns a list of names by value, so Python gets its own list and changing it leaves the
// engine's graph alone.
std::vector<std::string> causal_parents(CausalEngine& e, std::string market_id) { return e.causal_parents(market_id); }

// Converts the flow map by hand into a dict from source to a list of (target, weight) pairs. For
// example, a source A with a single target B of weight 0.2 becomes {"A": [("B", 0.2)]}.
Ref causal_flow_map(CausalEngine& e) {
  // Plain auto makes flows a local object, so the references taken in the loop stay valid until
  // the conversion ends.
  auto flows = e.information_flow_map();
  Ref d(checked(PyDict_New()));
  for (auto& [source, targets] : flows) {
    // The whole target list is converted before the dict is touched, so an error here leaves no
    // half-written entry for this source.
    Ref list(Conv<std::vector<std::pair<std::string, double>>>::to(targets));
    Ref key(Conv<std::string>::to(source));
    // PyDict_SetItem adds its own references to key and value, so both Refs keep theirs and drop
    // them at the end of each pass. Calling release() here, as the list code in agent_ranking
    // does, would leak both objects.
    if (PyDict_SetItem(d.get(), key.get(), list.get()) < 0) throw_set();
  }
  return d;
}

// The similarity limit comes in with each call, and its default of 0.5 is set in the registration.
// By the Jaccard measure named there, two edge sets that share 1 of 3 distinct edges score about
// 0.33, which is under 0.5 and counts as a break.
bool causal_break(CausalEngine& e, double jaccard_threshold) { return e.detect_causal_break(jaccard_threshold); }

// Copies one status snapshot into a new dict through the local dict_set, which takes its key as a
// C string and not as a Python object.
Ref causal_status(CausalEngine& e) {
  const auto s = e.status();
  Ref d(checked(PyDict_New()));
  // checked runs before dict_set is entered, so a failed integer allocation throws while d still
  // owns the dict, and d then releases it.
  dict_set(d.get(), "markets_tracked", checked(PyLong_FromUnsignedLongLong(s.markets_tracked)));
  dict_set(d.get(), "min_observations", checked(PyLong_FromUnsignedLongLong(s.min_observations)));
  dict_set(d.get(), "max_observations", checked(PyLong_FromUnsignedLongLong(s.max_observations)));
  // Py_True and Py_False are borrowed, but dict_set gives up one reference for each value it
  // stores. Py_NewRef supplies that reference; without it each call would release one that this
  // code never owned.
  dict_set(d.get(), "has_graph", Py_NewRef(s.has_graph ? Py_True : Py_False));
  dict_set(d.get(), "edge_count", checked(PyLong_FromUnsignedLongLong(s.edge_count)));
  dict_set(d.get(), "has_prev_graph", Py_NewRef(s.has_prev_graph ? Py_True : Py_False));
  return d;
}

// ---------------------------------------------------------------------------
// MetamorphicExecutor

MetamorphicExecutor make_metamorphic(double size_jitter, double aggression_alpha, double aggression_beta,
                                     bool enabled) {
  // The first three arguments are all doubles, so the compiler can't notice a wrong order. With
  // the default shape values of 2.0 and 5.0, a beta distribution has a mean of 2/7, about 0.29,
  // while swapping them would move it to about 0.71.
  return MetamorphicExecutor(size_jitter, aggression_alpha, aggression_beta, enabled);
}

// Passes a parent order on to the planner without changing or checking it. A slice count of 0, the
// default, and an empty venues optional both reach the executor as they are, so their meaning is
// settled there.
vt::hive::ExecutionPlan meta_create_plan(MetamorphicExecutor& x, std::string market_id, std::string side,
                                         double total_size, double urgency, uint64_t n_slices, bool add_decoys,
                                         std::optional<std::vector<std::string>> venues) {
  // market_id and side are both strings, and total_size and urgency both doubles, so a swap within
  // either pair would still compile.
  return x.create_plan(market_id, side, total_size, urgency, n_slices, add_decoys, venues);
}

double meta_entropy(MetamorphicExecutor& x) { return x.behavioral_entropy(); }
// The factor is handed on unchecked, here and in meta_decrease. The registered help describes the
// two as opposites: from a jitter of 0.15, a factor of 2 gives 0.30 when increasing and 0.075 when
// decreasing.
void meta_increase(MetamorphicExecutor& x, double factor) { x.increase_randomization(factor); }
void meta_decrease(MetamorphicExecutor& x, double factor) { x.decrease_randomization(factor); }
void meta_set_venues(MetamorphicExecutor& x, std::vector<std::string> venues) { x.set_venues(venues); }
// The map can hold only doubles, so a flag or a count in this status reaches Python as a float.
// That is also why it needs no dict building by hand, unlike causal_status.
std::map<std::string, double> meta_status(MetamorphicExecutor& x) { return x.status(); }

}  // namespace

// Has the same name as the engine class, which is why the class is written in full in the body, as
// in MetamorphicExecutor below.
void CausalEngine(Module& m) {
  // arg_none marks markets as an argument that may be None, which matches the optional in
  // causal_build. The numeric defaults exist only in this list, so changing one here changes it
  // for Python callers and for nobody else.
  Class<vt::hive::CausalEngine>("CausalEngine",
                                "Causal discovery engine for market return series.\n"
                                "\n"
                                "Maintains rolling price/return buffers for each market and builds directed\n"
                                "causal graphs via Granger causality F-tests, transfer entropy, and\n"
                                "cross-correlation lead-lag analysis.")
      .ctor<&make_causal_engine>({})
      .method<&causal_update_price>("update_price", {arg("market_id"), arg("price")},
                                    "Append a price observation for a market. Computes log-return from\n"
                                    "the previous observation and appends to the return buffer.")
      .method<&causal_build>("build_causal_graph",
                             {arg_none("markets"), arg("granger_pvalue_threshold", 0.05), arg("te_threshold", 0.01),
                              arg("min_observations", uint64_t(30))},
                             "Build a causal graph from return buffers.\n"
                             "\n"
                             "For each directed pair (X, Y), runs a Granger causality F-test,\n"
                             "computes transfer entropy, and finds the optimal lead-lag. An edge\n"
                             "is added if either the Granger p-value < threshold OR the transfer\n"
                             "entropy > te_threshold.")
      .method<&causal_parents>("causal_parents", {arg("market_id")},
                               "Return the list of markets that Granger-cause the given market.")
      .method<&causal_flow_map>("information_flow_map", {},
                                "Return the full information flow map: source -> [(target, weight)].")
      .method<&causal_break>("detect_causal_break", {arg("jaccard_threshold", 0.5)},
                             "Detect a structural break in the causal graph.\n"
                             "\n"
                             "Compares the edge set of the current graph vs the previous graph\n"
                             "using Jaccard similarity. Returns true if similarity < threshold\n"
                             "(i.e., the graph has changed significantly).")
      .method<&causal_status>("status", {}, "Return engine status as a dict.")
      .finish(m);
}

void MetamorphicExecutor(Module& m) {
  // Each method is bound to a meta_ wrapper, so the argument lists must follow the wrapper
  // signatures and not those of the executor class. The order of the four constructor defaults
  // must likewise match make_metamorphic.
  Class<vt::hive::MetamorphicExecutor>(
      "MetamorphicExecutor",
      "Anti-fingerprint execution engine with 6 randomization layers.\n"
      "\n"
      "Generates ExecutionPlans that slice a parent order into multiple child\n"
      "orders with randomized size, timing, aggression, venue, and price offsets.\n"
      "Optional decoy orders add noise to the execution footprint.")
      .ctor<&make_metamorphic>({arg("size_jitter", 0.15), arg("aggression_alpha", 2.0), arg("aggression_beta", 5.0),
                                arg("enabled", true)})
      .method<&meta_create_plan>("create_plan",
                                 {arg("market_id"), arg("side"), arg("total_size"), arg("urgency", 1.0),
                                  arg("n_slices", uint64_t(0)), arg("add_decoys", false), arg_none("venues")},
                                 "Generate a metamorphic execution plan.\n"
                                 "\n"
                                 "Slices `total_size` into `n_slices` child orders, each with randomized\n"
                                 "size (uniform jitter), timing (exponential), aggression (beta),\n"
                                 "venue (round-robin), and price offset (Gaussian). Optionally adds\n"
                                 "1-3 small decoy orders.")
      .method<&meta_entropy>("behavioral_entropy", {},
                             "Shannon entropy of recent execution patterns.\n"
                             "\n"
                             "Bins the entropy_history values and computes H = -sum(p * log2(p)).\n"
                             "Higher entropy means more unpredictable execution.")
      .method<&meta_increase>("increase_randomization", {arg("factor")},
                              "Multiply the size jitter by a factor (increase randomization).")
      .method<&meta_decrease>("decrease_randomization", {arg("factor")},
                              "Divide the size jitter by a factor (decrease randomization).")
      .method<&meta_set_venues>("set_venues", {arg("venues")}, "Set the venue list for round-robin assignment.")
      .method<&meta_status>("status", {}, "Return executor status as a dict of numeric metrics.")
      .finish(m);
}

}  // namespace vt::py::reg::hive_classes
