// Interpreter exit: every engine still alive shuts down (its last snapshot, the end of
// its run, cancel-all at its venues) before the interpreter finalises. An engine held
// by a thread blocked in a venue call is never released by the interpreter; the calls
// in progress are woken first (util/interrupt.h), so a hanging venue delays nothing.
#include <algorithm>
#include <mutex>
#include <vector>

#include "net/concurrent.h"
#include "py/engine/engine_py.h"

namespace vt::py::reg {

namespace {

std::mutex g_mu;
std::vector<vt::Engine*> g_live;

// The exit's entry: the interpreter lock stays held throughout, so no other Python
// thread runs (or releases an engine) meanwhile; the woken calls park (AllowThreads).
PyObject* shut_down_at_exit(PyObject*, PyObject*) {
  return trampoline([]() -> PyObject* {
    interrupt::begin_exit();
    std::vector<vt::Engine*> engines;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      engines = g_live;
    }
    // Side by side, so that the engines share one shutdown deadline.
    net::run_concurrently(engines.size(), engines.size(), [&](size_t i) { engines[i]->shut_down(); });
    Py_RETURN_NONE;
  });
}

PyMethodDef g_exit_def = {"_shut_down_engines_at_exit", &shut_down_at_exit, METH_NOARGS,
                          "Shuts down every engine still alive (registered with atexit)."};

}  // namespace

void track_engine(vt::Engine* e) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_live.push_back(e);
}

void untrack_engine(vt::Engine* e) {
  std::lock_guard<std::mutex> lk(g_mu);
  std::erase(g_live, e);
}

void install_exit_shutdown() {
  Ref fn(checked(PyCFunction_New(&g_exit_def, nullptr)));
  Ref atexit(checked(PyImport_ImportModule("atexit")));
  Ref done(checked(PyObject_CallMethod(atexit.get(), "register", "O", fn.get())));
}

}  // namespace vt::py::reg
