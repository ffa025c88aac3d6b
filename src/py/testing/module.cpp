// Entry of the test-only module _vantrel_testing. It imports _vantrel first, then
// checks that the type objects its hooks test arguments against are the ones the
// loaded _vantrel hands out: the binding layer's state is one copy in libvantrel.so,
// and a module that saw another copy (a build that did not share it) would refuse
// every engine passed to it. Then the hooks are added.
#include <string>

#include "py/engine/engine_py.h"
#include "py/testing/hooks.h"

namespace vt::py::testing {

namespace {

PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT,
    "_vantrel_testing",
    "Test-only hooks of the vantrel core; built by the test build, never installed.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;

template <class T>
void require_shared(PyObject* vantrel, const char* name) {
  Ref published(PyObject_GetAttrString(vantrel, name));
  if (!published) throw_set();
  if (published.get() != reinterpret_cast<PyObject*>(ClassInfo<T>::type)) {
    std::string msg = std::string("_vantrel_testing does not share the binding layer of the loaded _vantrel: "
                                  "its type object of ") +
                      name + " differs (both must use one libvantrel.so)";
    PyErr_SetString(PyExc_ImportError, msg.c_str());
    throw_set();
  }
}

PyObject* init() {
  return trampoline([]() -> PyObject* {
    if (g_module) return Py_NewRef(g_module);
    Ref vantrel(PyImport_ImportModule("_vantrel"));
    if (!vantrel) throw_set();
    require_shared<reg::EngineHolder>(vantrel.get(), "Engine");
    require_shared<vt::FeedSnapshot>(vantrel.get(), "FeedSnapshot");
    require_shared<vt::OrderRequest>(vantrel.get(), "OrderRequest");
    Ref mod(PyModule_Create2(&g_moduledef, 1013));
    if (!mod) throw_set();
    Module m(mod.get());
    add_net_hooks(m);
    add_ws_hooks(m);
    add_engine_hooks(m);
    add_polymarket_hooks(m);
    add_call_probe(m);
    add_log_probe(m);
    add_simd_hooks(m);
    add_store_hooks(m);
    g_module = mod.release();
    return Py_NewRef(g_module);
  });
}

}  // namespace

}  // namespace vt::py::testing

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vantrel_testing() {
  return vt::py::testing::init();
}
