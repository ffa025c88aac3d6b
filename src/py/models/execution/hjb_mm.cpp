// Python surface of the HJB market-making solver.
#include "models/execution/hjb_mm.h"
#include "py/registry.h"

namespace {
using namespace vt::hjb_mm;
// Exposes the market-making solver to Python in two stages: solve_hjb turns an HJBConfig into an
// HJBSolution of precomputed grids, and hjb_quote reads one HJBQuote out of those grids. The solve
// is the separate, up-front step, so one solution can serve many lookups. The two wrappers take
// their objects as Loan and dereference them for the solver, and hjb_mm registers the classes and
// functions on the module.
HJBSolution solve(vt::py::Loan<HJBConfig> config) { return solve_hjb(*config); }
HJBQuote quote(vt::py::Loan<HJBSolution> solution, int32_t inventory, double time_fraction) {
  return hjb_quote(*solution, inventory, time_fraction);
}
}  // namespace

namespace vt::py::reg {

void hjb_mm(Module& m) {
  namespace h = vt::hjb_mm;
  // Construction goes through make_config, and the names pair with its parameters by position. The
  // int32_t and uint64_t casts give the integer defaults an explicit width, where a bare 10 or 100
  // would be int.
  Class<h::HJBConfig>("HJBConfig",
                      "Inputs of solve_hjb: inventory bound (+/- max_inventory, at least 1), time steps,\n"
                      "risk aversion gamma, volatility sigma, arrival decay kappa and intensity alpha\n"
                      "(arrivals alpha * exp(-kappa * delta)), and the horizon terminal_time.")
      .ctor<&h::make_config>({arg("max_inventory", int32_t(10)), arg("n_time_steps", uint64_t(100)),
                              arg("gamma", 0.1), arg("sigma", 0.3), arg("kappa", 1.5), arg("alpha", 0.01),
                              arg("terminal_time", 1.0)})
      .field<&h::HJBConfig::max_inventory>("max_inventory")
      .field<&h::HJBConfig::n_time_steps>("n_time_steps")
      .field<&h::HJBConfig::gamma>("gamma")
      .field<&h::HJBConfig::sigma>("sigma")
      .field<&h::HJBConfig::kappa>("kappa")
      .field<&h::HJBConfig::alpha>("alpha")
      .field<&h::HJBConfig::terminal_time>("terminal_time")
      .repr<&h::config_repr>()
      .finish(m);
  // The inventory index is shifted so that short positions fit: with max_inventory 10, inventory
  // -3 is column 7, flat is column 10, and a row covers 21 columns.
  Class<h::HJBSolution>("HJBSolution",
                        "What solve_hjb returns: optimal bid and ask distances from mid and the value\n"
                        "function, each indexed [time_step][inventory + max_inventory]. Read with hjb_quote.")
      .field<&h::HJBSolution::bid_deltas>("bid_deltas", "Optimal bid deltas: bid_deltas[time_step][inventory_index]")
      .field<&h::HJBSolution::ask_deltas>("ask_deltas", "Optimal ask deltas: ask_deltas[time_step][inventory_index]")
      .field<&h::HJBSolution::value_function>("value_function",
                                              "Value function: value_function[time_step][inventory_index]")
      .repr<&h::solution_repr>()
      .finish(m);
  // The spread is the full width, not a half: a bid_delta of 0.4 and an ask_delta of 0.5 give 0.9.
  Class<h::HJBQuote>("HJBQuote",
                     "What hjb_quote returns: the bid and ask distances from mid, their sum (spread) and\n"
                     "the value function at that time and inventory.")
      .field<&h::HJBQuote::bid_delta>("bid_delta")
      .field<&h::HJBQuote::ask_delta>("ask_delta")
      .field<&h::HJBQuote::spread>("spread")
      .field<&h::HJBQuote::value>("value")
      .repr<&h::quote_repr>()
      .finish(m);
  m.def<&solve>("solve_hjb", {arg("config")},
                "Solve the HJB equation for optimal market making via backward induction.");
  m.def<&quote>("hjb_quote", {arg("solution"), arg("inventory"), arg("time_fraction")},
                "Look up optimal quotes from a pre-solved HJB solution.");
  // Bound directly, since it takes plain numbers and needs no Loan. With kappa 1.5 and alpha 0.01,
  // a delta of 1.0 gives 0.01 * exp(-1.5), about 0.0022.
  m.def<&h::hjb_arrival_rate>("hjb_arrival_rate", {arg("delta"), arg("kappa"), arg("alpha")},
                              "Compute the arrival rate for a given delta.\n\n"
                              "Lambda(delta) = alpha * exp(-kappa * delta)");
}

}  // namespace vt::py::reg
