// Python surface of the bar builders.
#include "research/bars.h"
#include "py/registry.h"

namespace vt::py::reg {

namespace {
// Gives .repr<> a named function with one fixed signature as its template argument; the text
// itself comes from vt::bars::repr.
std::string bar_repr(const vt::bars::Bar& b) { return vt::bars::repr(b); }

// Must stay a macro: the compiler joins adjacent string literals, which it would not do with a
// const char* constant. Each piece ends in \n, so the argument line that follows starts on its own
// line.
#define VT_TICK_ARGS                  \
  "* `prices` - tick prices\n"        \
  "* `volumes` - tick volumes\n"
}  // namespace

// Registers the Bar type, then the seven builders. The three plain ones close on a fixed
// threshold, the four others on an estimate that starts at initial_estimate.
void bars(Module& m) {
  namespace b = vt::bars;
  // No .ctor is given, so this registration offers Python the fields and a repr but no
  // constructor. The quoted names are what Python code reads, so changing one breaks callers even
  // if the C++ member stays.
  Class<b::Bar>("Bar", "A single OHLCV bar sampled from tick data.")
      .field<&b::Bar::timestamp>("timestamp")
      .field<&b::Bar::open>("open")
      .field<&b::Bar::high>("high")
      .field<&b::Bar::low>("low")
      .field<&b::Bar::close>("close")
      .field<&b::Bar::volume>("volume")
      .field<&b::Bar::vwap>("vwap")
      .field<&b::Bar::n_ticks>("n_ticks")
      .repr<&bar_repr>()
      .finish(m);

  m.def<&b::tick_bars>("tick_bars", {arg("timestamps"), arg("prices"), arg("volumes"), arg("threshold")},
                       "Sample a new bar every `threshold` ticks.\n"
                       "\n"
                       "# Arguments\n"
                       "* `timestamps` - tick timestamps (floats, e.g. Unix epoch seconds)\n" VT_TICK_ARGS
                       "* `threshold` - number of ticks per bar");
  // With a threshold of 100, volumes 40, 50 and 30 add up to 40, 90 and 120, so the third tick
  // closes the bar.
  m.def<&b::volume_bars>("volume_bars", {arg("timestamps"), arg("prices"), arg("volumes"), arg("threshold")},
                         "Sample a new bar every time cumulative volume exceeds `threshold`.\n"
                         "\n"
                         "# Arguments\n"
                         "* `timestamps` - tick timestamps\n" VT_TICK_ARGS
                         "* `threshold` - cumulative volume threshold per bar");
  // The threshold is in money, not units: 10 units at a price of 50 count as 500 towards it.
  m.def<&b::dollar_bars>("dollar_bars", {arg("timestamps"), arg("prices"), arg("volumes"), arg("threshold")},
                         "Sample a new bar every time cumulative dollar volume (price * volume) exceeds `threshold`.\n"
                         "\n"
                         "# Arguments\n"
                         "* `timestamps` - tick timestamps\n" VT_TICK_ARGS
                         "* `threshold` - cumulative dollar volume threshold per bar");
  // After an uptick, prices 11, 11, 10 following 10 are signed +1, +1, -1 and add +1 to the sum.
  // The estimate passed in governs the first bar; later bars use the updated E.
  m.def<&b::tick_imbalance_bars>(
      "tick_imbalance_bars", {arg("timestamps"), arg("prices"), arg("volumes"), arg("initial_estimate")},
      "Sample a new bar when the signed tick imbalance reaches its expected size.\n"
      "\n"
      "Each tick is signed by the direction of its price change (unchanged prices keep\n"
      "the previous sign); a bar closes once |sum of signs| >= E, and E is updated\n"
      "after every bar by an exponential average of the bar lengths.\n"
      "\n"
      "# Arguments\n"
      "* `timestamps` - tick timestamps\n" VT_TICK_ARGS
      "* `initial_estimate` - initial expected |imbalance| threshold (E_0[T])");
  // The estimate is in volume units, so a value tuned for tick_imbalance_bars does not carry over.
  m.def<&b::volume_imbalance_bars>(
      "volume_imbalance_bars", {arg("timestamps"), arg("prices"), arg("volumes"), arg("initial_estimate")},
      "Sample a new bar when the signed volume imbalance reaches its expected size.\n"
      "\n"
      "# Arguments\n"
      "* `timestamps` - tick timestamps\n" VT_TICK_ARGS
      "* `initial_estimate` - initial expected |volume imbalance| threshold");
  // Opposite ticks do not cancel here: 6 buys and 4 sells count as 6, where tick_imbalance_bars
  // would see 2.
  m.def<&b::tick_run_bars>(
      "tick_run_bars", {arg("timestamps"), arg("prices"), arg("volumes"), arg("initial_estimate")},
      "Sample a new bar when the larger of the buy and sell tick counts reaches its expected size.\n"
      "\n"
      "# Arguments\n"
      "* `timestamps` - tick timestamps\n" VT_TICK_ARGS
      "* `initial_estimate` - initial expected max run length");
  // The same rule measured in volume: buys of 300 and sells of 120 count as 300, so the estimate
  // needs that scale.
  m.def<&b::volume_run_bars>(
      "volume_run_bars", {arg("timestamps"), arg("prices"), arg("volumes"), arg("initial_estimate")},
      "Sample a new bar when the larger of the buy and sell volumes reaches its expected size.\n"
      "\n"
      "# Arguments\n"
      "* `timestamps` - tick timestamps\n" VT_TICK_ARGS
      "* `initial_estimate` - initial expected max volume run");
}

#undef VT_TICK_ARGS

}  // namespace vt::py::reg
