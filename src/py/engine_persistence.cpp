// Python face of the engine's persistence: runs, feed ticks and state recovery.
#include "py/engine_py.h"

namespace vt::py::reg {

void add_engine_persistence_methods(EngineClass& c) { (void)c; }

}  // namespace vt::py::reg
