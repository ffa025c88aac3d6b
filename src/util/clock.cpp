#include "util/clock.h"

namespace vt::clock {

double now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 0) return 0.0;
  return double(us / 1000000) + double(us % 1000000) / 1e6;
}

int64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace vt::clock
