// Module entry: the initialiser of _vantrel, called by PyInit__vantrel (entry/), and
// the one-time registration.
#include <atomic>
#include <mutex>

#include "py/bind.h"
#include "py/registry.h"
#include "util/log.h"

namespace vt::py {
void install_signal_check();
namespace reg {
void install_exit_shutdown();
}
namespace {

PyModuleDef g_moduledef = {
    PyModuleDef_HEAD_INIT,
    "_vantrel",
    "Vantrel \xe2\x80\x94 Prediction Market Trading SDK (native core written in C++20)",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

std::atomic<int64_t> g_owner{-1};
PyObject* g_module = nullptr;

// The log's lines still queued at exit go out before the interpreter finalizes (and
// before a Ctrl-C ends the process by its signal, which skips the C library's exit
// handlers). Registered before the engines' exit shutdown, so it runs after it and
// writes that shutdown's lines too.
PyObject* flush_log_at_exit(PyObject*, PyObject*) {
  return trampoline([]() -> PyObject* {
    vt::log::flush(true);
    Py_RETURN_NONE;
  });
}

PyMethodDef g_flush_def = {"_flush_log_at_exit", &flush_log_at_exit, METH_NOARGS,
                           "Writes the log lines still queued (registered with atexit)."};

// Whether file descriptor 1 was open when the interpreter started: it leaves
// sys.__stdout__ None otherwise, and a descriptor 1 seen now is then some file the
// program opened since, which must receive no log line.
bool stdout_open_at_start() {
  PyObject* out = PySys_GetObject("__stdout__");  // borrowed
  return out != nullptr && out != Py_None;
}

void set_up_logging() {
  static std::once_flag log_once;
  std::call_once(log_once, [] { vt::log::init_logging(stdout_open_at_start()); });
  static bool flush_registered = false;
  if (flush_registered) return;
  Ref fn(checked(PyCFunction_New(&g_flush_def, nullptr)));
  Ref atexit(checked(PyImport_ImportModule("atexit")));
  Ref done(checked(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())));
  flush_registered = true;
}

void module_init(Module& m) {
  set_up_logging();
#define VT_RUN_STEP(name) \
  if (reg::name) reg::name(m);
  VT_CORE_STEPS(VT_RUN_STEP)
  VT_REGISTRATION_STEPS(VT_RUN_STEP)
#undef VT_RUN_STEP
  install_signal_check();
  reg::install_exit_shutdown();
}

}  // namespace

PyObject* init_vantrel() {
  return trampoline([]() -> PyObject* {
    PyInterpreterState* is = PyInterpreterState_Get();
    int64_t id = PyInterpreterState_GetID(is);
    if (id == -1) {
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      throw_set();
    }
    int64_t expected = -1;
    if (!g_owner.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_SetString(PyExc_ImportError,
                      "_vantrel does not yet support sub-interpreters; it can only be imported once per process, "
                      "in the main interpreter");
      throw_set();
    }
    if (g_module) return Py_NewRef(g_module);
    PyObject* mod = PyModule_Create2(&g_moduledef, 1013);
    if (!mod) throw_set();
    Module m(mod);
    try {
      module_init(m);
    } catch (...) {
      Py_DECREF(mod);
      throw;
    }
    if (g_module) {
      Py_DECREF(mod);
    } else {
      g_module = mod;
    }
    return Py_NewRef(g_module);
  });
}

}  // namespace vt::py
