// The binding's side of the core's blocking waits (util/interrupt.h): the check that
// runs the interpreter's pending signal handlers from a waiting call, and the giving
// up of the interpreter lock while a wait blocks.
#include <csignal>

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

// Whether Ctrl-C's handler is the interpreter's own, which raises KeyboardInterrupt.
bool default_sigint_handler() {
  PyObject* prior = PyErr_GetRaisedException();
  bool same = false;
  if (PyObject* signal = PyImport_ImportModule("signal")) {
    PyObject* handler = PyObject_CallMethod(signal, "getsignal", "i", SIGINT);
    PyObject* dflt = PyObject_GetAttrString(signal, "default_int_handler");
    same = handler && dflt && handler == dflt;
    Py_XDECREF(handler);
    Py_XDECREF(dflt);
    Py_DECREF(signal);
  }
  PyErr_Clear();
  PyErr_SetRaisedException(prior);
  return same;
}

// A pending Ctrl-C that will raise KeyboardInterrupt, seen without running any
// handler: the signal is made pending again at once, so the interpreter handles it
// as the call returns. A Ctrl-C whose handler is the program's own does not end the
// wait (its handler runs after the call, as it would).
bool peek_signals() {
  if (PyThread_get_thread_ident() != g_main_thread) return false;
  PyGILState_STATE state = PyGILState_Ensure();
  bool ends = false;
  if (PyOS_InterruptOccurred()) {
    ends = default_sigint_handler();
    PyErr_SetInterruptEx(SIGINT);
  }
  PyGILState_Release(state);
  return ends;
}

// A blocking wait gives up the interpreter lock when this thread holds it (not while
// the interpreter finalizes: its last steps run on this thread alone).
void* release_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* ts = PyThreadState_GetUnchecked();
  const bool finalizing = Py_IsFinalizing();
#else
  PyThreadState* ts = _PyThreadState_UncheckedGet();
  const bool finalizing = _Py_IsFinalizing();
#endif
  if (!ts || finalizing) return nullptr;
  return PyEval_SaveThread();
}

// Takes the lock back as AllowThreads does: once interpreter exit has begun, a thread
// other than the one running the exit parks instead.
void retake_interpreter(void* held) {
  if (interrupt::exit_begun() && !interrupt::on_exit_thread()) [[unlikely]]
    park_at_exit();
  PyEval_RestoreThread(static_cast<PyThreadState*>(held));
}

}  // namespace

void install_signal_check() {
  Ref threading(checked(PyImport_ImportModule("threading")));
  Ref main(checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr)));
  Ref ident(checked(PyObject_GetAttrString(main.get(), "ident")));
  g_main_thread = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) throw_set();
  interrupt::set_signal_check(&check_signals);
  interrupt::set_signal_peek(&peek_signals);
  interrupt::set_blocking_hooks(&release_interpreter, &retake_interpreter);
}

}  // namespace vt::py
