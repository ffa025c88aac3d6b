// Python surface of the Monte Carlo position simulation.
#include "py/registry.h"
#include "research/simulation.h"

namespace vt::py::reg {

namespace {

namespace sim = vt::simulation;

// Full Unicode lower-casing, as str.lower() does it.
std::string lower_text(const std::string& s) {
  // The length is passed explicitly, so a NUL inside the text does not cut it short. The bytes
  // must be valid UTF-8, or Python refuses to build the string.
  Ref text(checked(PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size()))));
  // The null format calls the method without arguments; Ref owns the new reference.
  Ref low(PyObject_CallMethod(text.get(), "lower", nullptr));
  // A null result means Python has already set an exception, which has to be passed on before the
  // pointer is used.
  if (!low) throw_set();
  // The returned std::string holds its own bytes, so it outlives both Python objects released
  // here.
  return Conv<std::string>::from(low.get());
}

// Constructor behind SimPosition in Python. The numbers go through the core's factory, while the
// two texts are filled in afterwards.
sim::SimPosition make_position(std::string market_id, std::string side, double size, double entry_price,
                               double current_price) {
  // Empty texts are passed on purpose: the factory sees only the three numbers here, and the real
  // market id and side replace the blanks below.
  sim::SimPosition checked_values = sim::make_position("", "", size, entry_price, current_price);
  checked_values.market_id = std::move(market_id);
  // "YES" and "Yes" are both stored as "yes", so Python reads the side back in lower case; the
  // market id keeps its case.
  checked_values.side = lower_text(side);
  return checked_values;
}

std::string position_repr(const sim::SimPosition& p) { return sim::repr(p); }
std::string result_repr(const sim::SimulationResult& r) { return sim::repr(r); }

}  // namespace

// Exposes the simulation in three parts: the position a script builds, the result it reads, and
// the function that turns a list of the first into one of the second.
void simulation(Module& m) {
  // Construction goes through make_position rather than filling the fields directly, which is what
  // makes the side lower-case.
  Class<sim::SimPosition>("SimPosition", "A simulated position for Monte Carlo analysis.")
      .ctor<&make_position>({arg("market_id"), arg("side"), arg("size"), arg("entry_price"), arg("current_price")})
      .field<&sim::SimPosition::market_id>("market_id")
      .field<&sim::SimPosition::side>("side")
      .field<&sim::SimPosition::size>("size")
      .field<&sim::SimPosition::entry_price>("entry_price")
      .field<&sim::SimPosition::current_price>("current_price")
      .repr<&position_repr>()
      .finish(m);

  // Has no constructor, so scripts obtain it from `monte_carlo`.
  Class<sim::SimulationResult>("SimulationResult", "Results of a Monte Carlo simulation.")
      .field<&sim::SimulationResult::mean_pnl>("mean_pnl")
      .field<&sim::SimulationResult::median_pnl>("median_pnl")
      .field<&sim::SimulationResult::std_dev>("std_dev")
      .field<&sim::SimulationResult::var_95>("var_95")
      .field<&sim::SimulationResult::var_99>("var_99")
      .field<&sim::SimulationResult::cvar_95>("cvar_95")
      .field<&sim::SimulationResult::max_loss>("max_loss")
      .field<&sim::SimulationResult::max_gain>("max_gain")
      .field<&sim::SimulationResult::win_probability>("win_probability")
      .field<&sim::SimulationResult::scenario_pnl>("scenario_pnl")
      .field<&sim::SimulationResult::percentiles>("percentiles")
      .repr<&result_repr>()
      .finish(m);

  // For size 10 and entry 0.4, a YES position earns 10 * (1 - 0.4) = 6 on outcome 1 and loses 4 on
  // outcome 0; a NO position has these swapped, so its entry price is that of the NO side. The
  // current price plays no part in the PnL formula, only in drawing the outcome. Matrix and seed
  // may be left as None.
  m.def<&sim::monte_carlo>(
      "monte_carlo",
      {arg("positions"), arg("scenarios", uint64_t(10000)), arg_none("correlation_matrix"), arg_none("seed")},
      "Run a Monte Carlo simulation over a portfolio of prediction market positions.\n"
      "\n"
      "Algorithm:\n"
      "1. For each scenario, draw correlated normal random variables (one per position)\n"
      "2. Threshold via normal_cdf to get a probability, compare to current_price for Bernoulli outcome\n"
      "3. Compute PnL: YES side = size * (outcome - entry_price), NO side = size * ((1 - outcome) - entry_price)\n"
      "4. Aggregate statistics across all scenarios\n"
      "\n"
      "Args:\n"
      "    positions: List of SimPosition\n"
      "    scenarios: Number of Monte Carlo scenarios (default 10000)\n"
      "    correlation_matrix: Optional N\u00d7N correlation matrix (list of lists of floats)\n"
      "    seed: Optional PRNG seed for reproducibility");
}

}  // namespace vt::py::reg
