/*
 * Keeps one process-wide flag that has_avx2() consults; relaxed order suffices, as it publishes no
 * other data.
 */
#include "util/simd.h"

#include <atomic>

namespace vt::simd {

namespace {
std::atomic<bool> g_baseline_forced{false};
}  // namespace

bool baseline_forced() { return g_baseline_forced.load(std::memory_order_relaxed); }
void set_baseline_forced(bool on) { g_baseline_forced.store(on, std::memory_order_relaxed); }

}  // namespace vt::simd
