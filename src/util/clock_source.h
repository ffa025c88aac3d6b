#pragma once
// Test-only: where clock::now_secs and clock::now_millis read the wall-clock time.
namespace vt::clock {
// A source of the wall-clock time (seconds since the epoch) in place of the system clock;
// nullptr restores the system clock. A test that drives an engine against a venue of its
// own through minutes of venue time sets it for its run (one source per process: never two
// such tests at once). Monotonic time (mono) stays the steady clock's.
using Source = double (*)();
void set_source(Source source);
}  // namespace vt::clock
