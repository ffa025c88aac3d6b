/*
 * Reads wall-clock time as seconds or milliseconds, from an installed source function when there
 * is one and from the system clock otherwise, and clamps times before the epoch to zero.
 */
#include "util/clock.h"
#include "util/clock_source.h"

#include <atomic>
#include <cmath>

namespace vt::clock {

namespace {
std::atomic<Source> g_source{nullptr};
}  // namespace

void set_source(Source source) { g_source.store(source, std::memory_order_release); }

double now_secs() {
  if (Source s = g_source.load(std::memory_order_acquire)) {
    const double t = s();
    // A NaN from the source also fails this comparison, so it comes out as 0.0 too.
    return t > 0.0 ? t : 0.0;
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) return 0.0;
  return double(us / 1000000) + double(us % 1000000) / 1e6;
}

int64_t now_millis() {
  if (Source s = g_source.load(std::memory_order_acquire)) {
    const double t = s();
    return t > 0.0 ? int64_t(std::floor(t * 1000.0)) : 0;
  }
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace vt::clock
