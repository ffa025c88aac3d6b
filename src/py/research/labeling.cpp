// Python surface of event selection and labelling.
#include "research/labeling.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {
// Gives the binding one plain function with a fixed signature to take as a template argument; the
// text itself comes from vt::labeling.
std::string label_repr(const vt::labeling::BarrierLabel& l) { return vt::labeling::repr(l); }
}  // namespace

// Exposes the labelling pipeline to Python: volatility estimate, event sampling, barrier labels or
// meta labels, then removal of rare classes. Data passes between the steps as indices into one
// price series, so all steps must be given the same unshifted prices. Both labelling functions
// yield BarrierLabel records, which the last step takes back as its input.
void labeling(Module& m) {
  namespace lb = vt::labeling;
  // No constructor is registered, unlike for SimPosition, so scripts get these records from the
  // labelling functions. The field strings are the Python attribute names, and renaming one breaks
  // scripts that read it.
  Class<lb::BarrierLabel>("BarrierLabel",
                          "Result of triple barrier labeling for a single event.\n"
                          "\n"
                          "Fields:\n"
                          "- event_idx: index of the event (entry) in the price series\n"
                          "- label: -1, 0 or +1 (0 or 1 for meta labels)\n"
                          "- ret: log return from the entry price to the price at touch_idx\n"
                          "- barrier: which barrier was touched first: \"pt\", \"sl\" or \"vb\"\n"
                          "- touch_idx: index in the price series where the barrier was touched")
      .field<&lb::BarrierLabel::event_idx>("event_idx")
      .field<&lb::BarrierLabel::label>("label")
      .field<&lb::BarrierLabel::ret>("ret")
      .field<&lb::BarrierLabel::barrier>("barrier")
      .field<&lb::BarrierLabel::touch_idx>("touch_idx")
      .repr<&label_repr>()
      .finish(m);

  // Output index i belongs to price i. The leading 0.0 stands for a price with no earlier one to
  // form a return from, not for a measured calm.
  m.def<&lb::get_daily_vol>("get_daily_vol", {arg("prices"), arg("span")},
                            "Compute exponentially weighted daily volatility from a price series.\n"
                            "\n"
                            "# Arguments\n"
                            "* `prices` - raw price series\n"
                            "* `span` - lookback for EWM (e.g., 20 for ~20-day half-life)\n"
                            "\n"
                            "Returns one volatility value per price (the first is 0.0).");
  // With threshold 2, prices 100, 101, 102 give an event at index 2, as the summed change reaches
  // 2. Being in price units, the same threshold is a 2% move at 100 but 10% at 20.
  m.def<&lb::cusum_filter>("cusum_filter", {arg("prices"), arg("threshold")},
                           "Symmetric CUSUM filter: sample events where cumulative price changes\n"
                           "since the last event reach `threshold` in either direction.\n"
                           "\n"
                           "# Arguments\n"
                           "* `prices` - raw price series\n"
                           "* `threshold` - CUSUM trigger threshold (in price units)\n"
                           "\n"
                           "Returns indices where structural breaks occurred.");
  // With `min_ret` 0.01, a touch at a return of 0.004 is labelled 0 and one at -0.02 is labelled
  // -1. No argument has a default, so callers must choose each barrier explicitly, passing 0 to
  // switch one off.
  m.def<&lb::triple_barrier_labels>(
      "triple_barrier_labels",
      {arg("prices"), arg("timestamps"), arg("events"), arg("pt_sl"), arg("min_ret"), arg("max_holding"),
       arg("vol_span")},
      "Label events by the first barrier touched: profit-taking, stop-loss or vertical.\n"
      "\n"
      "# Arguments\n"
      "* `prices` - raw price series\n"
      "* `timestamps` - timestamp for each price (same length as prices; used for alignment)\n"
      "* `events` - indices from cusum_filter or user-provided event indices\n"
      "* `pt_sl` - [profit_taking_multiplier, stop_loss_multiplier]; 0.0 = disabled\n"
      "* `min_ret` - minimum absolute return to assign +1/-1 (below this, label = 0)\n"
      "* `max_holding` - vertical barrier in bars (0 = no vertical barrier)\n"
      "* `vol_span` - lookback span for daily vol estimation");
  // The side comes from the primary model, so the label only says whether to take the bet: a
  // signal (50, -1) followed by a fall to its barrier gives 1. There is no `min_ret` here.
  m.def<&lb::meta_labels>(
      "meta_labels",
      {arg("prices"), arg("timestamps"), arg("primary_signals"), arg("pt_sl"), arg("max_holding"), arg("vol_span")},
      "Meta-label a primary model's bets: 1 when the bet made money, else 0.\n"
      "\n"
      "# Arguments\n"
      "* `prices` - raw price series\n"
      "* `timestamps` - timestamp for each price (same length as prices)\n"
      "* `primary_signals` - list of (event_idx, side) where side is +1 or -1\n"
      "* `pt_sl` - [profit_taking_multiplier, stop_loss_multiplier]; 0.0 = disabled\n"
      "* `max_holding` - vertical barrier in bars (0 = no vertical barrier)\n"
      "* `vol_span` - lookback span for daily vol estimation");
  // The limit is a fraction, not a percentage: among 100 labels with `min_pct` 0.05, a class with
  // 3 members goes and one with 5 stays.
  m.def<&lb::drop_labels>("drop_labels", {arg("labels"), arg("min_pct")},
                          "Drop labels whose class is rarer than `min_pct` of all labels.\n"
                          "\n"
                          "# Arguments\n"
                          "* `labels` - a list of `BarrierLabel` records from `triple_barrier_labels` or "
                          "`meta_labels`\n"
                          "* `min_pct` - minimum fraction of total (e.g., 0.05 = 5%). Must be in [0, 1].");
}

}  // namespace vt::py::reg
