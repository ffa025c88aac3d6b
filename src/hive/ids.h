#pragma once
// Identifiers of hive records and the hive's clock.
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::hive {

// Seconds since the Unix epoch: whole seconds plus nanoseconds / 1e9; 0.0 before the epoch.
double now_secs();

// A nonzero number naming the calling thread for the life of the process.
uint64_t thread_number();

// `prefix` followed by the first `digits` (1..16) lower-case hex digits of the
// SipHash-1-3 (zero key) of the time `t` (binary64, little-endian) and `thread`
// (u64, little-endian).
std::string make_id_at(std::string_view prefix, unsigned digits, double t, uint64_t thread);

// The same, at the current time on the calling thread.
std::string make_id(std::string_view prefix, unsigned digits);

}  // namespace vt::hive
