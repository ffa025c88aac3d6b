// Python faces of the criticality monitor and the self-impact model.
#include "hive/criticality.h"
#include "hive/impact.h"
#include "py/hive/registry.h"

namespace vt::py::reg::hive_classes {

namespace {

using Impact = vt::hive::SelfImpactModel;
using Monitor = vt::hive::CriticalityMonitor;

// Three doubles in a row, so only their order tells them apart. By the class help, the defaults
// set aside 0.15 of 100000.0, a reserve of 15000, and the threshold of 0.30 is a fraction of
// drawdown, not an amount of money.
Monitor make_monitor(double avalanche_reserve_pct, double avalanche_deploy_threshold, double total_capital) {
  return Monitor(avalanche_reserve_pct, avalanche_deploy_threshold, total_capital);
}

// Both values go on by position. A double and a bool convert to each other silently, so a swapped
// call would still compile: 0.5 would turn crossing on and true would become a margin of 1.0.
Impact make_impact(double impact_gate_margin, bool internal_crossing) {
  return Impact(impact_gate_margin, internal_crossing);
}

}  // namespace

// The alias Monitor stands for the class, since this function has taken the class's own name.
void CriticalityMonitor(Module& m) {
  // Everything but the constructor binds straight to Monitor, with no wrapper in between. Each
  // default is written twice, as a value and as text, and the two must be changed together. The
  // last three inputs of compute_report default to 0.0, so a call with only the three series is
  // valid.
  Class<Monitor>("CriticalityMonitor",
        "Computes CriticalityReports from price, volume and spread series, and keeps the avalanche reserve:\n"
        "avalanche_reserve_pct (default 0.15) of total_capital (default 100000.0), deployed once a market\n"
        "drawdown passes avalanche_deploy_threshold (default 0.30).")
      .ctor<&make_monitor>({arg("avalanche_reserve_pct", 0.15, "0.15"),
                            arg("avalanche_deploy_threshold", 0.30, "0.30"),
                            arg("total_capital", 100000.0, "100000.0")})
      .method<&Monitor::compute_report>(
          "compute_report",
          {arg("price_series"), arg("volume_series"), arg("feed_spreads"), arg("vpin_aggregate", 0.0, "0.0"),
           arg("bocpd_probability", 0.0, "0.0"), arg("vine_tail_risk", 0.0, "0.0")},
          "Compute a full 15-indicator criticality report.")
      .method<&Monitor::avalanche_check>("avalanche_check", {arg("market_drawdown")},
                                         "Check if avalanche reserve should be deployed.\n"
                                         "Returns the amount to deploy (0.0 if below threshold).")
      .method<&Monitor::replenish_reserve>("replenish_reserve", {arg("amount")},
                                           "Replenish the avalanche reserve by the given amount.")
      .method<&Monitor::reserve_remaining>("reserve_remaining", {},
                                           "Return the current avalanche reserve remaining.")
      .finish(m);
}

void SelfImpactModel(Module& m) {
  // By the help texts, a margin of 0.5 and an alpha_estimate of 0.01 put the limit at 0.005: a
  // predicted impact of 0.006 is rejected, while exactly 0.005 passes because the comparison is
  // strict. submit_for_crossing returns the crossed part and not the rest, so if 30 of an order of
  // 100 are netted, the caller still has 70 to send to market. Pending orders are dropped by
  // flush_stale after 300 seconds unless another age is given.
  Class<Impact>("SelfImpactModel",
        "Learns the hive's own market impact from its fills (IS = alpha + beta * sqrt(V/ADV) + gamma * sigma\n"
        "* T), gates orders whose predicted impact exceeds impact_gate_margin (default 0.5) times their\n"
        "expected alpha, and crosses opposite orders internally when internal_crossing is on (default True).")
      .ctor<&make_impact>({arg("impact_gate_margin", 0.5, "0.5"), arg("internal_crossing", true, "True")})
      .method<&Impact::record_fill>(
          "record_fill",
          {arg("market_id"), arg("size"), arg("expected_price"), arg("actual_price"), arg("adv"), arg("volatility")},
          "Record a fill observation for calibration.")
      .method<&Impact::calibrate>("calibrate", {},
                                           "Calibrate the impact model: IS = alpha + beta*sqrt(V/ADV) + gamma*sigma*T\n"
                                           "Uses Cramer's rule for the 3x3 OLS normal equations.")
      .method<&Impact::predict_impact>("predict_impact", {arg("market_id"), arg("size")},
                                                "Predict market impact (cost fraction) for a given order.")
      .method<&Impact::gate_order>("gate_order", {arg("market_id"), arg("size"), arg("alpha_estimate")},
                                            "Gate an order: reject if predicted impact > margin * alpha_estimate.\n"
                                            "Returns true if the order should proceed, false if rejected.")
      .method<&Impact::submit_for_crossing>(
          "submit_for_crossing", {arg("market_id"), arg("side"), arg("size")},
          "Submit an order for internal crossing. Returns the amount that was\n"
          "crossed (netted) internally. The remainder should go to market.")
      .method<&Impact::flush_stale>("flush_stale", {arg("max_age_seconds", 300.0, "300.0")},
                                             "Remove stale pending orders older than max_age_seconds.")
      .method<&Impact::status>("status", {},
                                        "Return model status: coefficients, fill count, crossing stats.")
      .finish(m);
}

}  // namespace vt::py::reg::hive_classes
