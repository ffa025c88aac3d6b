// Interpreter exit: every engine still alive shuts down (its last snapshot, the end of
// its run, cancel-all at its venues) before the interpreter finalises. An engine held
// by a thread blocked in a venue call is never released by the interpreter; the calls
// in progress are woken first (util/interrupt.h), so a hanging venue delays nothing, and
// the threads inside engine calls give up the engines' locks before the shutdowns need
// them (py/bind.h).
#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "net/concurrent.h"
#include "py/engine/engine_py.h"
#include "util/log.h"

namespace vt::py::reg {

namespace {

std::mutex g_mu;
std::vector<vt::Engine*> g_live;

// How long the exit waits in all for the threads that are taking the interpreter lock
// back, and for those finishing their core work without it (before the engines shut down,
// and again before the interpreter finalizes).
constexpr std::chrono::milliseconds kSettleThreads{3000};

// The exit's entry. Once the calls in progress are woken, the threads already taking the
// interpreter lock back have it, and those that gave it up in a store wait or for a venue
// call finish their core work (their journal rows, the store's lock) and park; then the
// interpreter lock stays held, so no other Python thread runs meanwhile, except where the
// shutdown itself waits for the store (a call begun then raises at once, py/bind.h
// exit_gate). After the shutdown the threads still in the core are waited for again:
// when the interpreter finalizes, and the process then tears down the library's statics
// and the crypto library, no other thread is running the library's code.
PyObject* shut_down_at_exit(PyObject*, PyObject*) {
  return trampoline([]() -> PyObject* {
    interrupt::begin_exit();
    const auto settled_by = std::chrono::steady_clock::now() + kSettleThreads;
    settle_threads_at_exit(settled_by);
    std::vector<vt::Engine*> engines;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      engines = g_live;
    }
    // Side by side, so that the engines share one shutdown deadline.
    net::run_concurrently(engines.size(), engines.size(), [&](size_t i) { engines[i]->shut_down(); });
    if (const int64_t working = settle_threads_at_exit(settled_by); working > 0)
      VT_ERROR("_vantrel::engine", "interpreter exit goes on while threads are still inside engine calls",
               log::kv("threads", working), log::kv("waited_ms", int64_t(kSettleThreads.count())));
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
