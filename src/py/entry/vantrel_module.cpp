// The entry point of _vantrel. Everything else lives in libvantrel.so (beside this
// module in a build folder, in the package folder vantrel/ once installed), which
// holds the process's one copy of the core and the binding layer.
#include "py/bind.h"

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vantrel() { return vt::py::init_vantrel(); }
