// The binding's side of the core's blocking waits (util/interrupt.h): the check that
// runs the interpreter's pending signal handlers from a waiting call, the giving up of
// the interpreter lock while a wait blocks, and taking it back (bind.h: never once
// interpreter exit has begun, except on the thread that runs the exit).
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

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

// Threads that gave the interpreter lock up in a core wait and have not taken it back
// (at exit: those still finishing their core work without it, until they park).
std::atomic<int64_t> g_released{0};
// Threads in a venue call (without_gil) that have neither taken the lock back nor parked.
std::atomic<int64_t> g_venue_calls{0};
// Threads past the exit check of take_back_interpreter, taking the lock back.
std::atomic<int64_t> g_retaking{0};

// A blocking wait gives up the interpreter lock when this thread holds it (not while
// the interpreter finalizes: its last steps run on this thread alone).
void* release_interpreter() {
#if PY_VERSION_HEX >= 0x030D0000
  PyThreadState* ts = PyThreadState_GetUnchecked();
#else
  PyThreadState* ts = _PyThreadState_UncheckedGet();
#endif
  if (!ts || interpreter_finalizing()) return nullptr;
  g_released.fetch_add(1);
  return PyEval_SaveThread();
}

// Takes the lock back after the wait. Once exit has begun (for a thread other than the
// exit's) it is not: the thread finishes its core work without it, giving up the core's
// locks it holds as the call unwinds, and parks in the binding layer (after_core).
void retake_interpreter(void* held) {
  if (take_back_interpreter(static_cast<PyThreadState*>(held))) g_released.fetch_sub(1);
}

}  // namespace

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

void park_at_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

int64_t threads_released_in_core_waits() { return g_released.load(); }

void park_after_core() {
  g_released.fetch_sub(1);
  park_at_exit();
}

// Counted while the thread still holds the lock, so that the exit, which looks with the
// lock held, never misses a thread that gave it up.
PyThreadState* give_up_for_venue_call() {
  g_venue_calls.fetch_add(1);
  return PyEval_SaveThread();
}

bool take_back_after_venue_call(PyThreadState* held) {
  if (!take_back_interpreter(held)) return false;
  g_venue_calls.fetch_sub(1);
  return true;
}

void park_after_venue_call() {
  g_venue_calls.fetch_sub(1);
  park_at_exit();
}

void refuse_call_at_exit() {
  if (interrupt::on_exit_thread()) return;
  throw interrupt::Interrupted(interrupt::Reason::Exit);
}

bool take_back_interpreter(PyThreadState* held) {
  // Announced before the exit check, which the exit makes after announcing itself
  // (sequentially consistent on both sides): either this thread sees exit begun, or the
  // exit sees this thread and lets it finish taking the lock back before it goes on.
  g_retaking.fetch_add(1);
  if (!interrupt::on_exit_thread() && (interrupt::exit_begun() || interpreter_finalizing())) {
    g_retaking.fetch_sub(1);
    return false;
  }
  PyEval_RestoreThread(held);
  g_retaking.fetch_sub(1);
  return true;
}

int64_t settle_threads_at_exit(std::chrono::steady_clock::time_point until) {
  using clock = std::chrono::steady_clock;
  if (g_retaking.load() > 0) {
    PyThreadState* held = PyEval_SaveThread();
    while (g_retaking.load() > 0 && clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(held);
  }
  // Those that gave the lock up in a core wait or for a venue call finish their core work
  // without it and park.
  auto working = [] { return g_released.load() + g_venue_calls.load(); };
  while (working() > 0 && clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return working();
}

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
