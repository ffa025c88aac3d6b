// The hive's registration step: its classes, in their fixed order.
#include "py/hive/registry.h"

namespace vt::py::reg {

void hive(Module& m) {
#define VT_RUN_HIVE_CLASS(name) \
  if (hive_classes::name) hive_classes::name(m);
  VT_HIVE_CLASSES(VT_RUN_HIVE_CLASS)
#undef VT_RUN_HIVE_CLASS
}

}  // namespace vt::py::reg
