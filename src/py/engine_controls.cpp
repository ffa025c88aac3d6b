// Python face of the engine's controls: positions, kill switch, contingent orders,
// events and netting, lifecycle, runtime parameters and amendment.
#include "py/engine_py.h"

namespace vt::py::reg {

void add_engine_control_methods(EngineClass& c) { (void)c; }

}  // namespace vt::py::reg
