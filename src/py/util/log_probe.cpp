// A private hook used by the logging tests: emits one record of each level under
// two targets, so the filter and the line format can be checked from a subprocess.
#include "py/bind.h"
#include "util/log.h"

namespace vt::py {

namespace {
PyObject* log_probe(PyObject*, PyObject*) {
  return trampoline([]() -> PyObject* {
    VT_TRACE("_vantrel::probe", "trace record");
    VT_DEBUG("_vantrel::probe", "debug record");
    VT_INFO("_vantrel::probe", "info record");
    VT_WARN("_vantrel::probe", "warn record", log::kv("k", "v"));
    VT_ERROR("_vantrel::probe", "error record bell\x07");
    VT_DEBUG("_vantrel::other", "debug record");
    VT_INFO("_vantrel::other", "info record");
    VT_WARN("_vantrel::other", "warn record");
    Py_RETURN_NONE;
  });
}
PyMethodDef g_probe{"_log_probe", &log_probe, METH_NOARGS, nullptr};
}  // namespace

// Installed as a hidden attribute (not in __all__) after the registration steps.
void install_log_probe(PyObject* module) {
  Ref f(PyCFunction_New(&g_probe, module));
  if (!f || PyObject_SetAttrString(module, "_log_probe", f.get()) < 0) throw_set();
}

}  // namespace vt::py
