// The vector kernels' builds: run the baseline build even where the processor has
// AVX2, so that tests can compare both builds' results.
#include "py/testing/hooks.h"
#include "util/simd.h"

namespace vt::py::testing {

namespace {
bool force_simd_baseline(bool on) {
  bool was = simd::baseline_forced();
  simd::set_baseline_forced(on);
  return was;
}
}  // namespace

void add_simd_hooks(Module& m) {
  m.def<&force_simd_baseline>("force_simd_baseline", {arg("on")},
                              "Run the baseline build of the vector kernels (True) or the widest the processor "
                              "has (False); returns the previous setting.");
}

}  // namespace vt::py::testing
