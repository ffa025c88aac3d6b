#pragma once
// The three float text styles used in messages, reprs and log lines.
#include <string>

namespace vt::num {

// "{}": shortest round-trip, positional, no ".0" for whole numbers, "NaN", "inf", "-inf", "-0".
std::string display(double v);
// "{:?}": shortest round-trip with ".0" for whole numbers; exponent form below 1e-4 and from 1e16.
std::string debug(double v);
// "{:.N}": fixed N decimals, correctly rounded from the exact binary value (ties to even).
std::string fixed(double v, int decimals);
// "true" / "false"
inline const char* boolean(bool b) { return b ? "true" : "false"; }

}  // namespace vt::num
