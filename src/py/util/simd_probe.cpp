// A private hook for the tests of the vector kernels: runs the baseline build of every
// kernel even where the processor has AVX2, so that both builds can be compared.
#include "py/bind.h"
#include "util/simd.h"

namespace vt::py {

namespace {

bool force_simd_baseline(bool on) {
  bool was = simd::baseline_forced();
  simd::baseline_forced() = on;
  return was;
}

void install(Module& m) {
  m.def_private<&force_simd_baseline>("_force_simd_baseline", {arg("on")},
                                      "Test-only: run the baseline build of the vector kernels (True) or the "
                                      "widest the processor has (False); returns the previous setting.");
}

const PrivateHooks::Add hook(&install);

}  // namespace

}  // namespace vt::py
