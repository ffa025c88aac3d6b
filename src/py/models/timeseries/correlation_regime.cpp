/*
 * Exposes the correlation analysis of vt::correlation_regime to Python: pairwise matrices, regime
 * shifts, contagion and diversification. Matrix entries are instantiated with Python string
 * handles in place of C++ strings, so a few adapters bridge that type to the library. The
 * remaining functions are bound directly and return library result types or a tuple. No state is
 * held here; even the incremental update receives its running sums from the caller and hands them
 * back.
 */
#include "models/timeseries/correlation_regime.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

using namespace vt::correlation_regime;

// The Python class holds the market identifiers as the caller's str objects, shared by
// all the entries of a market.
using Entry = BasicCorrelationEntry<PyStr>;

// Brace initialisation fills the members by position, so the argument order must follow the
// declaration order of the entry. The two strings are taken by value and moved on, which avoids a
// second copy of each handle.
Entry make_entry(PyStr a, PyStr b, double corr, uint64_t n) { return Entry{std::move(a), std::move(b), corr, n}; }
// The library formats its own CorrelationEntry, not the PyStr variant, so a temporary is built
// from the text of both identifiers. That conversion is paid when an entry is printed, not when a
// matrix is computed.
std::string entry_repr(const Entry& e) {
  return vt::correlation_regime::repr(CorrelationEntry{e.market_a.text(), e.market_b.text(), e.correlation,
                                                       e.num_observations});
}
// Fixes the library template to PyStr so that the result holds Entry objects. The identifiers come
// by value because they are moved into the call; the returns are only read and stay a const
// reference.
Generated<Entry> live_matrix(std::vector<PyStr> ids, const FloatRowList& returns) {
  return live_correlation_matrix<PyStr>(std::move(ids), returns);
}
// The library's repr accepts several types, so its bare name does not identify one function. This
// wrapper and the two below choose by parameter type and have an address that can be bound.
std::string shift_repr(const RegimeShiftResult& r) { return vt::correlation_regime::repr(r); }
std::string alert_repr(const ContagionAlert& a) { return vt::correlation_regime::repr(a); }
std::string decor_repr(const DecorrelationResult& d) { return vt::correlation_regime::repr(d); }

}  // namespace

void correlation_regime(Module& m) {
  // The Python name CorrelationEntry belongs to the Entry alias, not to the library type of the
  // same name, which appears here solely as a temporary for formatting.
  Class<Entry>("CorrelationEntry", "A single entry in a correlation matrix.")
      .ctor<&make_entry>({arg("market_a"), arg("market_b"), arg("correlation"), arg("num_observations")})
      .field<&Entry::market_a>("market_a")
      .field<&Entry::market_b>("market_b")
      .field<&Entry::correlation>("correlation")
      .field<&Entry::num_observations>("num_observations")
      .repr<&entry_repr>()
      .finish(m);
  Class<RegimeShiftResult>("RegimeShiftResult", "Result of a regime shift detection.")
      .field<&RegimeShiftResult::shifted>("shifted")
      .field<&RegimeShiftResult::old_mean_corr>("old_mean_corr")
      .field<&RegimeShiftResult::new_mean_corr>("new_mean_corr")
      .field<&RegimeShiftResult::change_magnitude>("change_magnitude")
      .field<&RegimeShiftResult::confidence>("confidence")
      .repr<&shift_repr>()
      .finish(m);
  Class<ContagionAlert>("ContagionAlert", "Contagion alert for correlated market stress.")
      .field<&ContagionAlert::source_market>("source_market")
      .field<&ContagionAlert::affected_markets>("affected_markets")
      .field<&ContagionAlert::contagion_score>("contagion_score")
      .field<&ContagionAlert::avg_correlation>("avg_correlation")
      .repr<&alert_repr>()
      .finish(m);
  Class<DecorrelationResult>("DecorrelationResult", "Result of decorrelation analysis.")
      .field<&DecorrelationResult::market_id>("market_id")
      .field<&DecorrelationResult::avg_correlation>("avg_correlation")
      .field<&DecorrelationResult::max_correlation>("max_correlation")
      .field<&DecorrelationResult::diversification_score>("diversification_score")
      .repr<&decor_repr>()
      .finish(m);

  // Unique pairs mean that the result is a flat list without the diagonal or mirrored entries: 4
  // markets give 4 * 3 / 2 = 6 entries.
  m.def<&live_matrix>("live_correlation_matrix", {arg("market_ids"), arg("returns_matrix")},
                                  "Compute a live correlation matrix from return series.\n\n"
                                  "Args:\n"
                                  "    market_ids: one identifier per market.\n"
                                  "    returns_matrix: row i is the return series of market i.\n\n"
                                  "Returns:\n    List of CorrelationEntry for all unique pairs.");
  // The threshold is counted in z-score units, not in correlation: the default 2.0 asks for a
  // shift of about two standard errors.
  m.def<&detect_regime_shift>("detect_regime_shift",
                              {arg("historical_corrs"), arg("recent_corrs"), arg("threshold", 2.0)},
                              "Detect a regime shift by comparing recent vs historical correlation levels.\n\n"
                              "Uses a simple z-score test on mean correlations.");
  m.def<&contagion_score>(
      "contagion_score",
      {arg("source_market"), arg("market_ids"), arg("correlations"), arg("price_changes"), arg("threshold", 0.5)},
      "Compute contagion score for a source market.\n\n"
      "Measures how strongly a market is correlated with others, weighted by the strength\n"
      "of recent price moves.");
  m.def<&find_decorrelated>("find_decorrelated", {arg("market_ids"), arg("returns_matrix"), arg("top_n", uint64_t(5))},
                            "Find markets with lowest average correlation (best diversifiers).");
  // The first six returned values are in the order of the first six parameters, so they can be
  // passed straight into the next call; the correlation at the end must be dropped. Starting from
  // zeros, the points (1, 2) and (3, 5) give n 2 and sums 4, 7, 17, 10 and 29, hence a correlation
  // of (34 - 28) / sqrt(4 * 9) = 1.
  m.def<&incremental_correlation_update>(
      "incremental_correlation_update",
      {arg("n"), arg("sum_x"), arg("sum_y"), arg("sum_xy"), arg("sum_x2"), arg("sum_y2"), arg("new_x"), arg("new_y")},
      "Incremental O(1) correlation update using Welford-style running stats.\n\n"
      "Given the existing statistics and a new data point (x, y), returns the updated\n"
      "(n, sum_x, sum_y, sum_xy, sum_x2, sum_y2, correlation).");
}

}  // namespace vt::py::reg
