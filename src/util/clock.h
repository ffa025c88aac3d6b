#pragma once
#include <chrono>
#include <cstdint>

namespace vt::clock {
// Seconds since the Unix epoch with the sub-second fraction; 0.0 before the epoch.
double now_secs();
// Milliseconds since the Unix epoch.
int64_t now_millis();
// Monotonic time for intervals.
inline std::chrono::steady_clock::time_point mono() { return std::chrono::steady_clock::now(); }
}  // namespace vt::clock
