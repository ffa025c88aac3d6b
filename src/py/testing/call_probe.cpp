// A class for the binding layer's tests and benchmark: methods that do nothing but
// bind and convert their arguments, so a call measures and exercises the call path
// alone.
#include "py/testing/hooks.h"

namespace vt::py::testing {

namespace {
struct CallProbe {};
CallProbe make_probe() { return {}; }
void probe_noop(const CallProbe&, uint64_t) {}
std::tuple<uint64_t, double, std::string> probe_echo(const CallProbe&, uint64_t a, double b, std::string c) {
  return {a, b, std::move(c)};
}
}  // namespace

void add_call_probe(Module& m) {
  Class<CallProbe>("CallProbe", "Methods that only bind their arguments.")
      .ctor<&make_probe>({})
      .method<&probe_noop>("noop", {arg("levels", uint64_t(5))}, "Binds `levels` and returns None.")
      .method<&probe_echo>("echo", {arg("count"), arg("scale", 2.0), arg("label", "c")},
                           "Returns its arguments as a tuple.")
      .finish(m);
}

}  // namespace vt::py::testing
