// The binding's side of the core's blocking waits (util/interrupt.h): the check that
// runs the interpreter's pending signal handlers from a waiting call.
#include "py/bind.h"

namespace vt::py {

namespace {

unsigned long g_main_thread = 0;

// Only the main thread runs signal handlers: elsewhere there is nothing to check
// and the interpreter lock is left alone. On the main thread the lock is taken for
// the moment of the check (the thread may hold it already).
bool check_signals() {
  if (PyThread_get_thread_ident() != g_main_thread) return false;
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* prior = PyErr_GetRaisedException();
  const bool raised = PyErr_CheckSignals() < 0;
  if (raised) {
    Py_XDECREF(tl_interrupt);
    tl_interrupt = PyErr_GetRaisedException();
  }
  PyErr_SetRaisedException(prior);
  PyGILState_Release(state);
  return raised;
}

}  // namespace

void install_signal_check() {
  Ref threading(checked(PyImport_ImportModule("threading")));
  Ref main(checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
  Ref ident(checked(PyObject_GetAttrString(main.get(), "ident")));
  g_main_thread = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) throw_set();
  interrupt::set_signal_check(&check_signals);
}

}  // namespace vt::py
