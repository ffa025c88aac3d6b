/*
 * Exposes the lead-lag statistics of vt::lead_lag to Python: asynchronous covariance,
 * cross-correlation over lags, a Granger test and a network over many series. All of them are
 * stateless functions over lists of numbers. The first two return plain numbers or tuples, while
 * the Granger test and the network return result types whose fields are described here. Direction
 * is the point to watch throughout, as swapping two series changes who is said to lead.
 */
#include "models/timeseries/lead_lag.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {

using namespace vt::lead_lag;

// The library's repr is called with three different types, so each wrapper selects one by its
// parameter and gives the binding an unambiguous address.
std::string repr_result(const LeadLagResult& r) { return vt::lead_lag::repr(r); }
std::string repr_network(const LeadLagNetwork& n) { return vt::lead_lag::repr(n); }
std::string repr_granger(const GrangerResult& g) { return vt::lead_lag::repr(g); }

}  // namespace

void lead_lag(Module& m) {
  Class<LeadLagResult>("LeadLagResult", "Result of a lead-lag analysis between two series.")
      .field<&LeadLagResult::correlation>("correlation", "Peak cross-correlation magnitude.")
      .field<&LeadLagResult::leader>("leader", "Name of the leading series.")
      .field<&LeadLagResult::lagger>("lagger", "Name of the lagging series.")
      .field<&LeadLagResult::lag_periods>("lag_periods", "Lag (in periods) at which peak correlation occurs.")
      .field<&LeadLagResult::p_value>("p_value", "Approximate p-value for the peak correlation.")
      .repr<&repr_result>()
      .finish(m);
  // With the 5% level, a p-value of 0.03 counts as significant and one of 0.08 does not. Scripts
  // that want another level should compare p_value themselves.
  Class<GrangerResult>("GrangerResult", "Result of a Granger causality test.")
      .field<&GrangerResult::f_statistic>("f_statistic", "F-statistic from the Granger causality F-test.")
      .field<&GrangerResult::p_value>("p_value", "Approximate p-value of the F-test.")
      .field<&GrangerResult::lag>("lag", "Lag order used in the test.")
      .field<&GrangerResult::is_significant>("is_significant", "Whether the test is significant at the 5% level.")
      .repr<&repr_granger>()
      .finish(m);
  // The rankings follow from edge counts. With edges A to B, A to C and B to C, A has two out and
  // none in and is a leader, C has two in and is a lagger, and B has one of each and appears in
  // neither list.
  Class<LeadLagNetwork>("LeadLagNetwork", "A network of lead-lag relationships.")
      .field<&LeadLagNetwork::edges>("edges", "Directed edges: (leader, lagger, correlation).")
      .field<&LeadLagNetwork::leaders>("leaders", "Names of series that tend to lead (more out-edges than in-edges).")
      .field<&LeadLagNetwork::laggers>("laggers", "Names of series that tend to lag (more in-edges than out-edges).")
      .repr<&repr_network>()
      .finish(m);

  // No resampling to a common clock is needed, because one return may enter several products. If A
  // is observed at 0, 2 and 4 and B at 1 and 3, the single return of B overlaps both returns of A
  // and is multiplied with each. Unsorted timestamps would make the intervals meaningless, hence
  // the ordering asked of the caller.
  m.def<&hayashi_yoshida>(
      "hayashi_yoshida", {arg("ts_a"), arg("prices_a"), arg("ts_b"), arg("prices_b")},
      "Hayashi-Yoshida asynchronous covariance estimator.\n\n"
      "Estimates the realized covariance of two non-synchronously observed price series\n"
      "by summing products of returns over overlapping intervals.\n\n"
      "Args:\n"
      "    ts_a: timestamps of series A (sorted ascending).\n"
      "    prices_a: prices of series A (same length as ts_a).\n"
      "    ts_b: timestamps of series B (sorted ascending).\n"
      "    prices_b: prices of series B (same length as ts_b).\n\n"
      "Returns:\n    The covariance estimate.");
  // A max_lag of 3 gives 7 tuples, from -3 to 3. The overlap shrinks as the lag grows: two series
  // of 100 values share 97 pairs at lag 3, so the outer lags rest on less data.
  m.def<&cross_correlation_lags>(
      "cross_correlation_lags", {arg("x"), arg("y"), arg("max_lag")},
      "Compute cross-correlation between two series at multiple lags.\n\n"
      "The correlation is computed for each lag from -max_lag to +max_lag, over the whole\n"
      "overlap of the two series at that lag. A positive lag means y is shifted forward\n"
      "(x leads y).\n\n"
      "Args:\n"
      "    x: first series.\n"
      "    y: second series (same length as x).\n"
      "    max_lag: maximum lag to consider (positive integer).\n\n"
      "Returns:\n    List of (lag, correlation) tuples sorted by lag.");
  // The test has a direction: x is the candidate cause and y the target, so checking the reverse
  // needs a second call with the two swapped. At lag order 2 the restricted model has 3
  // coefficients and the unrestricted one 5, and the F statistic asks whether the 2 extra ones
  // earn their place.
  m.def<&granger_causality>(
      "granger_causality", {arg("x"), arg("y"), arg("max_lag")},
      "Granger causality F-test.\n\n"
      "Tests whether past values of x help predict y beyond y's own past values. Fits the\n"
      "restricted model y_t = c + sum(a_i * y_{t-i}) + e_t and the unrestricted model\n"
      "y_t = c + sum(a_i * y_{t-i}) + sum(b_i * x_{t-i}) + e_t, and computes the F statistic\n"
      "for the joint significance of the b_i.\n\n"
      "Args:\n"
      "    x: the candidate cause.\n"
      "    y: the target series (same length as x).\n"
      "    max_lag: the largest lag order tested.\n\n"
      "Returns:\n    GrangerResult of the lag order with the lowest p-value.");
  // Pairs are examined once each, so 4 series mean 6 comparisons and the work grows with the
  // square of their number. The series come before the names in the argument list.
  m.def<&lead_lag_network>(
      "lead_lag_network", {arg("series"), arg("names"), arg("max_lag")},
      "Build a lead-lag network from pairwise cross-correlation analysis.\n\n"
      "For each pair of series, the cross-correlations at all lags give the dominant\n"
      "lead-lag relationship. Edges point from leader to lagger.\n\n"
      "Args:\n"
      "    series: the series, all of one length.\n"
      "    names: one name per series.\n"
      "    max_lag: the largest lag considered.\n\n"
      "Returns:\n    LeadLagNetwork with the directed edges and the leader and lagger rankings.");
}

}  // namespace vt::py::reg
