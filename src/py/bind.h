#pragma once
// The binding layer: one declarative way to put core functions, records, enums
// and methods in front of Python. A callable is declared once (name, parameters,
// defaults, docstring); argument binding with its exact messages, conversions,
// the text signature, borrow checks and error mapping all follow from it.
//
//   m.def<&lob_imbalance>("lob_imbalance", {arg("bids"), arg("asks"), arg("levels", 5)}, "doc");
//   Class<Quote>(m_ctx, "Quote", "A quote (bid + ask at a size).")
//       .ctor<&make_quote>({arg("bid"), arg("ask"), arg("size")})
//       .field<&Quote::bid>("bid")
//       .method<&Quote::spread>("spread", {}, "doc")
//       .repr<&quote_repr>()
//       .finish(m);
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/generated.h"
#include "util/interrupt.h"
#include "util/row_matrix.h"

namespace vt::py {

// ---------------------------------------------------------------------------
// Errors

// Thrown when a Python exception is already set.
struct PyErrSet {};
[[noreturn]] inline void throw_set() { throw PyErrSet{}; }
// A broken invariant: surfaces as the panic exception.
[[noreturn]] void panic(const std::string& msg);
// Reports a failed object creation: the interpreter's pending error (a MemoryError)
// propagates as itself; with none pending, a panic ("Python API call failed").
[[noreturn]] void api_failed();
inline PyObject* checked(PyObject* o) {
  if (!o) api_failed();
  return o;
}

// The name used in conversion messages: the type's qualified name.
std::string type_name(PyObject* o);
// Sets TypeError "'{}' object cannot be converted to '{}'" and throws.
[[noreturn]] void conversion_error(PyObject* o, const char* target);
// Rewords a pending TypeError as "argument '{}': {}".
void wrap_arg_error(const char* name);
// str() of an exception object, never failing (for panic texts).
std::string exception_text(PyObject* exc);
// A new str from UTF-8 text, any invalid sequence replaced by U+FFFD (null with the
// error set when even that fails). Texts from the core may quote what a peer sent:
// results, attributes and error messages all reach Python through here.
PyObject* utf8_str(std::string_view text);
// Maps a core error, a panic or any C++ exception to the Python exception.
void set_from_current_exception();
PyObject* panic_exception_type();

// Owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) { Py_XDECREF(p_); p_ = o.p_; o.p_ = nullptr; }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() { PyObject* p = p_; p_ = nullptr; return p; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// A borrowed Python object passed through to the core (callbacks).
struct Object {
  PyObject* ptr = nullptr;
};

// ---------------------------------------------------------------------------
// The interpreter lock at interpreter exit
//
// Once exit has begun (util/interrupt.h begin_exit), a thread other than the one running
// it never takes the interpreter lock back: the interpreter would end it inside that
// (pthread_exit, whose forced unwind no noexcept frame can pass). A thread in a venue
// call (without_gil) parks where it would take the lock back; a thread that gave the lock
// up in one of the core's waits (a wait for the store, util/interrupt.h Blocking) goes on
// without it, so that the core's locks it holds are given up as its call unwinds, and
// parks when the call is back in the binding layer (after_core). No thread parks while it
// holds a lock of the core.
//
// The exit waits for every thread that gave the lock up inside a call to have parked
// (settle_threads_at_exit), before the engines shut down and again before the
// interpreter finalizes, and a call another thread begins once exit has begun raises
// at once (exit_gate): when the interpreter finalizes and the process then tears the
// library's statics and the crypto library down, no thread but the exit's is inside
// the library's code.

// Parks the calling thread for good.
[[noreturn]] void park_at_exit();

// The interpreter finalizes (after the exit's atexit steps).
bool interpreter_finalizing();

// Takes the interpreter lock back for `held` (from PyEval_SaveThread); false, leaving it
// given up, once exit has begun (or the interpreter finalizes) and this thread does not
// run it. A thread past the check before exit began is waited for by the exit
// (settle_threads_at_exit), so none is still taking the lock back when the interpreter
// finalizes.
bool take_back_interpreter(PyThreadState* held);

// Gives the interpreter lock up for a venue call (without_gil). The thread is counted
// among those working in the core without the lock until it takes the lock back
// (take_back_after_venue_call) or parks.
PyThreadState* give_up_for_venue_call();
// Takes the lock back after the venue call; false (the thread still counted) once exit
// has begun: the thread then parks (park_after_venue_call).
bool take_back_after_venue_call(PyThreadState* held);
// A venue call is over and exit kept its thread from taking the lock back: it parks (it
// holds no lock of the core here).
[[noreturn]] void park_after_venue_call();

// The exit's side, after begin_exit, with the interpreter lock held: lets the threads
// already taking the lock back have it, then waits for those working on without it in the
// core (in a venue call or after a core wait) to park, until `until` at the latest.
// Returns how many are still working on.
int64_t settle_threads_at_exit(std::chrono::steady_clock::time_point until);

// The threads that gave the interpreter lock up in a core wait and have not taken it back.
int64_t threads_released_in_core_waits();

// A core wait gave the interpreter lock up and exit kept it from taking it back: the
// thread has finished its core work and parks (it holds no lock of the core here).
[[noreturn]] void park_after_core();

// Where the binding layer is back from the core with Python work to do: a thread that
// exit left without the interpreter lock parks here.
[[gnu::always_inline]] inline void after_core() {
  if (interrupt::exit_begun()) [[unlikely]] {
#if PY_VERSION_HEX >= 0x030D0000
    if (!PyThreadState_GetUnchecked()) park_after_core();
#else
    if (!_PyThreadState_UncheckedGet()) park_after_core();
#endif
  }
}

// Once exit has begun, a call that a thread other than the exit's begins raises
// interrupt::Interrupted (Exit) before it does anything: the exit's waits for the
// threads in the core end, and no new work comes after them.
void refuse_call_at_exit();
[[gnu::always_inline]] inline void exit_gate() {
  if (interrupt::exit_begun()) [[unlikely]]
    refuse_call_at_exit();
}

// Runs `body` (venue calls only, touching no Python object) with the interpreter lock
// released, and takes the lock back afterwards, whether the body returned or threw. The
// lock is taken back in plain code, never in a destructor, so that a thread the
// interpreter ends while it waits for the lock unwinds through frames that let it pass.
// Once exit has begun, a thread other than the exit's parks there instead: its body has
// returned, so it holds no lock of the core.
template <class F>
auto without_gil(F&& body) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  after_core();  // a thread that exit left without the lock does not release it again
  // The interpreter's last steps (an engine released as it finalizes) run on this thread
  // alone: the lock stays held, so no thread waiting for it wakes to be ended.
  if (interpreter_finalizing()) return body();
  PyThreadState* held = give_up_for_venue_call();
  std::exception_ptr failure;
  [[maybe_unused]] std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  try {
    if constexpr (std::is_void_v<R>) body();
    else out.emplace(body());
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!take_back_after_venue_call(held)) park_after_venue_call();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// Queues a reference release from a thread that does not hold the interpreter lock.
void defer_decref(PyObject* o);
// Set while releases are queued; every entry from Python drains them first.
inline std::atomic<bool> g_decrefs_pending{false};
void drain_deferred_decrefs();

// ---------------------------------------------------------------------------
// The call trampoline: every entry from Python runs through it.

// What a signal handler raised while a wait of this thread's call ran its check
// (util/interrupt.h): the call's entry raises it in place of its own outcome. Read
// after every call, so in static TLS like the call state (interrupt::detail::tl_calls).
extern constinit thread_local PyObject* tl_interrupt __attribute__((tls_model("initial-exec")));
// Drops `result` and raises tl_interrupt (with the call's own exception, if any, as
// its context); returns null.
PyObject* raise_interrupt(PyObject* result);

// Every entry from Python is a call whose blocking waits signals and interpreter
// exit may end.
struct EntryGuard {
  interrupt::CallScope call;
  EntryGuard() {
    if (g_decrefs_pending.load(std::memory_order_acquire)) drain_deferred_decrefs();
  }
};

template <class Fn>
PyObject* trampoline(Fn&& fn) {
  EntryGuard g;
  PyObject* r;
  try {
    exit_gate();
    r = fn();
  } catch (const abi::__forced_unwind&) {
    throw;  // the interpreter ends this thread: the unwind must pass
  } catch (...) {
    after_core();
    set_from_current_exception();
    r = nullptr;
  }
  if (tl_interrupt) [[unlikely]]
    return raise_interrupt(r);
  return r;
}

template <class Fn>
int trampoline_int(Fn&& fn) {
  EntryGuard g;
  int r;
  try {
    exit_gate();
    r = fn();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    after_core();
    set_from_current_exception();
    r = -1;
  }
  if (tl_interrupt) [[unlikely]] {
    raise_interrupt(nullptr);
    return -1;
  }
  return r;
}

// ---------------------------------------------------------------------------
// Instances and borrows

constexpr uint64_t kExclusive = ~uint64_t(0);

template <class T>
struct Inst {
  // The interpreter's allocator guarantees 16-byte alignment and no more.
  static_assert(alignof(T) <= 16, "a bound class cannot need more than 16-byte alignment");
  PyObject_HEAD
  uint64_t borrow;
  T value;  // placement-constructed after allocation
};

template <class T>
struct ClassInfo {
  static inline PyTypeObject* type = nullptr;
  static inline const char* name = nullptr;
};

template <class T>
inline Inst<T>* inst(PyObject* o) {
  return reinterpret_cast<Inst<T>*>(o);
}

class Borrow {
 public:
  Borrow() = default;
  Borrow(uint64_t& counter, bool exclusive) : c_(&counter), excl_(exclusive) {
    if (exclusive) {
      if (counter != 0) throw vt::RuntimeError("Already borrowed");
      counter = kExclusive;
    } else {
      if (counter == kExclusive) throw vt::RuntimeError("Already mutably borrowed");
      ++counter;
    }
  }
  Borrow(Borrow&& o) noexcept : c_(o.c_), excl_(o.excl_) { o.c_ = nullptr; }
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!c_) return;
    if (excl_) *c_ = 0;
    else --*c_;
  }

 private:
  uint64_t* c_ = nullptr;
  bool excl_ = false;
};

enum class Access { Shared, Exclusive };

template <class T>
PyTypeObject* require_type() {
  if (!ClassInfo<T>::type) panic(std::string("failed to create type object for ") +
                                 (ClassInfo<T>::name ? ClassInfo<T>::name : "<unregistered class>"));
  return ClassInfo<T>::type;
}

// Makes the value of a freshly allocated instance `o` through make(T* place), which
// constructs it there; if that fails, `o` is freed (its value was never constructed, so
// the class's dealloc must not run on it).
template <class T, class Make>
void place_made(PyObject* o, Make&& make) {
  auto* in = inst<T>(o);
  in->borrow = 0;
  try {
    make(&in->value);
  } catch (...) {
    PyTypeObject* tp = Py_TYPE(o);
    tp->tp_free(o);
    Py_DECREF(tp);
    throw;
  }
}

// Moves `v` into a freshly allocated instance `o` (freed, as above, if that fails).
template <class T>
void place_value(PyObject* o, T&& v) {
  place_made<T>(o, [&](T* place) { new (place) T(std::move(v)); });
}

// Creates a new instance of a bound class holding `v`. The classes are neither
// collected nor subclassed, so an instance is the object header and its value: taken
// from the object allocator as the interpreter's own PyObject_New takes it (tp_alloc
// would clear the memory the value is about to be moved into).
template <class T>
PyObject* make_instance(T v) {
  PyTypeObject* tp = require_type<T>();
  PyObject* o = PyObject_New(PyObject, tp);
  if (!o) {
    if (PyErr_Occurred()) throw_set();  // the interpreter's error (a MemoryError) as itself
    panic(std::string("failed to create an instance of ") + ClassInfo<T>::name);
  }
  place_value<T>(o, std::move(v));
  return o;
}

template <class T>
bool is_instance(PyObject* o) {
  return ClassInfo<T>::type && PyObject_TypeCheck(o, ClassInfo<T>::type);
}

// ---------------------------------------------------------------------------
// Converters: Conv<T>::from(PyObject*) -> T (throws PyErrSet), Conv<T>::to(T) -> new ref.

// Bound classes and enums (copied in and out); other types specialise below.
template <class T, class = void>
struct Conv {
  static_assert(std::is_class_v<T> || std::is_enum_v<T>, "no Python conversion for this type");
  static T from(PyObject* o) {
    if (!is_instance<T>(o)) conversion_error(o, ClassInfo<T>::name ? ClassInfo<T>::name : "?");
    auto* in = inst<T>(o);
    // An enum value has no writable attribute and no changing method, so nothing
    // ever borrows it exclusively and a shared borrow could not fail.
    if constexpr (std::is_enum_v<T>) {
      return in->value;
    } else {
      Borrow b(in->borrow, false);
      return in->value;
    }
  }
  static PyObject* to(const T& v) { return make_instance<T>(v); }
  static PyObject* to(T&& v) { return make_instance<T>(std::move(v)); }
};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <>
struct Conv<double> {
  static double from(PyObject* o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw_set();
    return d;
  }
  static PyObject* to(double v) { return checked(PyFloat_FromDouble(v)); }
};

template <>
struct Conv<bool> {
  static bool from(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    const char* tn = Py_TYPE(o)->tp_name;
    if (std::strcmp(tn, "numpy.bool") == 0 || std::strcmp(tn, "numpy.bool_") == 0) {
      int r = PyObject_IsTrue(o);
      if (r < 0) throw_set();
      return r == 1;
    }
    conversion_error(o, "PyBool");
  }
  static PyObject* to(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
};

template <>
struct Conv<std::string> {
  static std::string from(PyObject* o) {
    if (!PyUnicode_Check(o)) conversion_error(o, "PyString");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw_set();
    return std::string(s, size_t(n));
  }
  static PyObject* to(const std::string& v) {
    return checked(utf8_str(v));
  }
};

// A Python str held by a value of the binding layer: copies share the object (the
// binding layer runs with the interpreter lock held). A record that repeats a few texts
// many times over (a market identifier in every entry of a correlation matrix) holds
// them this way instead of as one C++ string per copy; reading the attribute still gives
// a new str, as reading a text attribute does.
// A new str with the text of the exact str s (the interpreter's own shared objects for
// the empty text and single Latin-1 characters, as for any text made).
PyObject* fresh_str(PyObject* s);

class PyStr {
 public:
  PyStr() = default;
  explicit PyStr(Ref s) : p_(s.release()) {}  // an exact str
  PyStr(const PyStr& o) : p_(Py_XNewRef(o.p_)) {}
  PyStr(PyStr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PyStr& operator=(PyStr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyStr() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  // The text, in UTF-8 (kept by the str object since conversion checked it).
  std::string text() const;

 private:
  PyObject* p_ = nullptr;
};

// A str is taken as Conv<std::string> takes it (the same refusals); an exact str is then
// held as it is, a str subclass as the exact str of its text (what reading a text back
// gives).
template <>
struct Conv<PyStr> {
  static PyStr from(PyObject* o) {
    if (!PyUnicode_Check(o)) conversion_error(o, "PyString");
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw_set();
    if (PyUnicode_CheckExact(o)) return PyStr(Ref(Py_NewRef(o)));
    return PyStr(Ref(checked(utf8_str(std::string_view(s, size_t(n))))));
  }
  static PyObject* to(const PyStr& v) { return checked(v.get() ? fresh_str(v.get()) : PyUnicode_New(0, 0)); }
};

template <class T>
struct IntConv {
  static T from(PyObject* o) {
    if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>) {
      if (PyLong_CheckExact(o)) {  // what the index protocol would hand back
        unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == (unsigned long long)-1 && PyErr_Occurred()) throw_set();
        return T(v);
      }
      PyObject* idx = PyNumber_Index(o);
      if (!idx) throw_set();
      unsigned long long v = PyLong_AsUnsignedLongLong(idx);
      Py_DECREF(idx);
      if (v == (unsigned long long)-1 && PyErr_Occurred()) throw_set();
      return T(v);
    } else {
      long v = PyLong_AsLong(o);
      if (v == -1 && PyErr_Occurred()) throw_set();
      if constexpr (sizeof(T) < sizeof(long)) {
        if (v < long(std::numeric_limits<T>::min()) || v > long(std::numeric_limits<T>::max())) {
          PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
          throw_set();
        }
      }
      return T(v);
    }
  }
  static PyObject* to(T v) {
    if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, unsigned long long>)
      return checked(PyLong_FromUnsignedLongLong(v));
    else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(long))
      return checked(PyLong_FromUnsignedLongLong(v));
    else
      return checked(PyLong_FromLong(long(v)));
  }
};
template <> struct Conv<uint64_t> : IntConv<uint64_t> {};
template <> struct Conv<unsigned long long> : IntConv<unsigned long long> {};
template <> struct Conv<int64_t> : IntConv<int64_t> {};
template <> struct Conv<long long> : IntConv<long long> {};
template <> struct Conv<uint32_t> : IntConv<uint32_t> {};
template <> struct Conv<int32_t> : IntConv<int32_t> {};
template <> struct Conv<uint16_t> : IntConv<uint16_t> {};
template <> struct Conv<int16_t> : IntConv<int16_t> {};
template <> struct Conv<uint8_t> : IntConv<uint8_t> {};
template <> struct Conv<int8_t> : IntConv<int8_t> {};

template <>
struct Conv<Object> {
  static Object from(PyObject* o) { return Object{o}; }
  static PyObject* to(const Object& o) { return Py_NewRef(o.ptr ? o.ptr : Py_None); }
};

// An owned Python object returned as it is.
template <>
struct Conv<Ref> {
  static PyObject* to(Ref&& r) { return r.release(); }
};

template <class T>
struct Conv<std::optional<T>> {
  static std::optional<T> from(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return Conv<T>::from(o);
  }
  static PyObject* to(const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    return Conv<T>::to(*v);
  }
};

// Elements of lists: pairs and triples must be real tuples of the exact length.
template <class T>
struct Elem {
  static T from(PyObject* o) { return Conv<T>::from(o); }
};

void check_tuple(PyObject* o, Py_ssize_t n);  // "PyTuple" / "expected tuple of length {}, but got tuple of length {}"

template <class A, class B>
struct Elem<std::pair<A, B>> {
  static std::pair<A, B> from(PyObject* o) {
    check_tuple(o, 2);
    A a = Elem<A>::from(PyTuple_GET_ITEM(o, 0));
    B b = Elem<B>::from(PyTuple_GET_ITEM(o, 1));
    return {std::move(a), std::move(b)};
  }
};

template <class... Ts>
struct Elem<std::tuple<Ts...>> {
  static std::tuple<Ts...> from(PyObject* o) {
    check_tuple(o, sizeof...(Ts));
    return build(o, std::index_sequence_for<Ts...>{});
  }
  template <size_t... I>
  static std::tuple<Ts...> build(PyObject* o, std::index_sequence<I...>) {
    return std::tuple<Ts...>{Elem<Ts>::from(PyTuple_GET_ITEM(o, I))...};
  }
};

// A new list of the n floats at v, each float object holding the value's exact bits
// (NaN payloads, infinities and -0.0 included).
PyObject* float_list(const double* v, size_t n);

// Iterates a non-str sequence, calling f(item) for each element.
void for_each_item(PyObject* o, const std::function<void(PyObject*)>& f, Py_ssize_t* hint);

// Float arrays read from their memory. A sequence that offers the buffer protocol with
// native 64-bit floats (format "d") in the number of dimensions asked for (a numpy float64
// array, contiguous or strided, an array.array('d'), a memoryview of doubles) is copied
// from its buffer, no float object made per element; each returns false, with nothing
// set, for any other object (another dtype, another number of dimensions, no buffer),
// which is then read item by item with that path's own messages. The values are the same
// either way: a float64 element read as a Python float holds the same bits.
bool floats_from_buffer(PyObject* o, std::vector<double>& out);                    // 1-D
bool float_rows_from_buffer(PyObject* o, std::vector<std::vector<double>>& out);   // 2-D, row by row
bool float_columns_from_buffer(PyObject* o, FloatColumns& out);                    // 2-D, column-major
// 2-D, row-major: lent (the buffer held by out.keep) when each row lies contiguous and
// aligned in memory, rows a non-negative whole number of doubles apart; copied otherwise.
bool float_rows_from_buffer(PyObject* o, FloatRows& out);

template <class T>
struct Conv<std::vector<T>> {
  static std::vector<T> from(PyObject* o) {
    std::vector<T> out;
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
      // Items read in place. A converter may run Python code that changes the
      // list, so the size is read again for every item and the item is held
      // while it converts; an exact float runs no Python code.
      Py_ssize_t i = 0;
      if constexpr (std::is_same_v<T, double>) {
        // The leading run of exact floats, written straight into place.
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject* const* items = PySequence_Fast_ITEMS(o);
        out.resize(size_t(n));
        double* dst = out.data();
        for (; i < n && PyFloat_CheckExact(items[i]); ++i) dst[i] = PyFloat_AS_DOUBLE(items[i]);
        if (i == n) return out;
        out.resize(size_t(i));
      } else if (PySequence_Fast_GET_SIZE(o) > 0) {
        try {
          out.reserve(size_t(PySequence_Fast_GET_SIZE(o)));
        } catch (const std::exception&) {
        }
      }
      for (; i < PySequence_Fast_GET_SIZE(o); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(o, i);
        if constexpr (std::is_same_v<T, double>) {
          if (PyFloat_CheckExact(item)) {
            out.push_back(PyFloat_AS_DOUBLE(item));
            continue;
          }
        }
        Ref keep(Py_NewRef(item));
        out.push_back(Elem<T>::from(item));
      }
      return out;
    }
    if constexpr (std::is_same_v<T, double>) {
      if (floats_from_buffer(o, out)) return out;
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
      if (float_rows_from_buffer(o, out)) return out;
    }
    Py_ssize_t hint = -1;
    for_each_item(o, [&](PyObject* item) {
      if (hint > 0 && out.capacity() == 0) {
        // Only a hint: a sequence may report a length it never delivers.
        try {
          out.reserve(size_t(hint));
        } catch (const std::exception&) {
          hint = -1;
        }
      }
      out.push_back(Elem<T>::from(item));
    }, &hint);
    return out;
  }
  static PyObject* to(const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, double>) {
      return float_list(v.data(), v.size());
    } else {
      PyObject* l = checked(PyList_New(Py_ssize_t(v.size())));
      for (size_t i = 0; i < v.size(); ++i) {
        PyObject* item;
        try {
          item = Conv<T>::to(v[i]);
        } catch (...) {
          Py_DECREF(l);
          throw;
        }
        PyList_SET_ITEM(l, Py_ssize_t(i), item);
      }
      return l;
    }
  }
  // A vector handed over: its elements move into their objects.
  static PyObject* to(std::vector<T>&& v) {
    if constexpr (std::is_arithmetic_v<T>) {
      return to(static_cast<const std::vector<T>&>(v));
    } else {
      PyObject* l = checked(PyList_New(Py_ssize_t(v.size())));
      for (size_t i = 0; i < v.size(); ++i) {
        PyObject* item;
        try {
          item = Conv<T>::to(std::move(v[i]));
        } catch (...) {
          Py_DECREF(l);
          throw;
        }
        PyList_SET_ITEM(l, Py_ssize_t(i), item);
      }
      return l;
    }
  }
};

// A list of records made one at a time (util/generated.h): each is made right inside its
// new instance, with no vector of them all in between.
template <class T>
struct Conv<Generated<T>> {
  static PyObject* to(Generated<T>&& g) {
    PyTypeObject* tp = require_type<T>();
    Ref l(checked(PyList_New(Py_ssize_t(g.count))));  // empty slots are null until filled
    for (size_t i = 0; i < g.count; ++i) {
      PyObject* o = PyObject_New(PyObject, tp);
      if (!o) throw_set();
      place_made<T>(o, g.next);
      PyList_SET_ITEM(l.get(), Py_ssize_t(i), o);
    }
    return l.release();
  }
};

template <>
struct Conv<std::vector<bool>> {
  static std::vector<bool> from(PyObject* o) {
    std::vector<bool> out;
    for_each_item(o, [&](PyObject* item) { out.push_back(Conv<bool>::from(item)); }, nullptr);
    return out;
  }
  static PyObject* to(const std::vector<bool>& v) {
    PyObject* l = checked(PyList_New(Py_ssize_t(v.size())));
    for (size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(l, Py_ssize_t(i), Conv<bool>::to(v[i]));
    return l;
  }
};

// A row-major matrix result: a list of row lists of floats. A matrix symmetric to the bit
// (every entry with its mirror's bits) makes one float object for an entry and its mirror
// (floats are immutable): half the objects.
PyObject* row_matrix_list(const RowMatrix& m);
template <>
struct Conv<RowMatrix> {
  static PyObject* to(const RowMatrix& m) { return row_matrix_list(m); }
};

// Reads `o` when it is an exact list or tuple of equally long exact lists or tuples of
// exact floats: resize(rows, cols) once, then put(i, j, value) for each entry; false (with
// some entries put) for anything else. No Python code runs, so a caller may give up
// part-way and convert again from the start. An empty `o` reads as nothing at all.
template <class Resize, class Put>
bool read_exact_rectangle(PyObject* o, Resize&& resize, Put&& put) {
  if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
  if (n == 0) return true;
  PyObject* first = PySequence_Fast_GET_ITEM(o, 0);
  if (!PyList_CheckExact(first) && !PyTuple_CheckExact(first)) return false;
  const Py_ssize_t cols = PySequence_Fast_GET_SIZE(first);
  resize(size_t(n), size_t(cols));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* row = PySequence_Fast_GET_ITEM(o, i);
    if ((!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) || PySequence_Fast_GET_SIZE(row) != cols) return false;
    PyObject** items = PySequence_Fast_ITEMS(row);
    for (Py_ssize_t j = 0; j < cols; ++j) {
      if (!PyFloat_CheckExact(items[j])) return false;
      put(size_t(i), size_t(j), PyFloat_AS_DOUBLE(items[j]));
    }
  }
  return true;
}

// Float rows into one column-major block. Lists (or tuples) of rows of exact floats are
// read in place, 2-D float64 arrays from their buffer; anything else goes through the
// list-of-lists conversion, with its messages.
template <>
struct Conv<FloatColumns> {
  static FloatColumns from(PyObject* o) {
    FloatColumns m;
    if (read_exact(o, m)) return m;
    m = FloatColumns{};
    if (float_columns_from_buffer(o, m)) return m;
    std::vector<std::vector<double>> rows = Conv<std::vector<std::vector<double>>>::from(o);
    m = FloatColumns{};
    m.rows = rows.size();
    m.cols = rows.empty() ? 0 : rows[0].size();
    for (const auto& r : rows)
      if (r.size() != m.cols) m.ragged = true;
    if (!m.ragged) {
      m.data.resize(m.rows * m.cols);
      for (size_t i = 0; i < m.rows; ++i)
        for (size_t j = 0; j < m.cols; ++j) m.data[j * m.rows + i] = rows[i][j];
    }
    return m;
  }

 private:
  // No Python code runs here (only exact lists, tuples and floats are touched), so
  // giving up part-way and converting again from the start is safe.
  static bool read_exact(PyObject* o, FloatColumns& m) {
    double* out = nullptr;
    return read_exact_rectangle(
        o,
        [&](size_t rows, size_t cols) {
          m.rows = rows;
          m.cols = cols;
          m.data.resize(rows * cols);
          out = m.data.data();
        },
        [&](size_t i, size_t j, double x) { out[j * m.rows + i] = x; });
  }
};

// Float rows as one row-major block. Lists (or tuples) of rows of exact floats are read
// in place, 2-D float64 arrays from their buffer (where it lies, when its rows allow);
// anything else goes through the list-of-lists conversion, with its messages.
template <>
struct Conv<FloatRows> {
  static FloatRows from(PyObject* o) {
    FloatRows m;
    if (read_exact(o, m)) return m;
    m = FloatRows{};
    if (float_rows_from_buffer(o, m)) return m;
    std::vector<std::vector<double>> rows = Conv<std::vector<std::vector<double>>>::from(o);
    m = FloatRows{};
    m.rows = rows.size();
    m.cols = m.stride = rows.empty() ? 0 : rows[0].size();
    for (const auto& r : rows)
      if (r.size() != m.cols) m.ragged = true;
    if (!m.ragged) {
      m.own.resize(m.rows * m.cols);
      for (size_t i = 0; i < m.rows; ++i) std::copy(rows[i].begin(), rows[i].end(), m.own.data() + i * m.cols);
      m.values = m.own.data();
    }
    return m;
  }

 private:
  // As FloatColumns' (no Python code runs, so giving up part-way is safe).
  static bool read_exact(PyObject* o, FloatRows& m) {
    double* out = nullptr;
    const bool read = read_exact_rectangle(
        o,
        [&](size_t rows, size_t cols) {
          m.rows = rows;
          m.cols = m.stride = cols;
          m.own.resize(rows * cols);
          out = m.own.data();
        },
        [&](size_t i, size_t j, double x) { out[i * m.cols + j] = x; });
    if (read) m.values = m.own.data();
    return read;
  }
};

// Float rows of any lengths. Lists (or tuples) of rows of exact floats are read in place
// into one block, 2-D float64 arrays from their buffer (where it lies, when its rows
// allow); anything else goes through the list-of-lists conversion, with its messages.
bool float_row_list_from_buffer(PyObject* o, FloatRowList& out);
template <>
struct Conv<FloatRowList> {
  static FloatRowList from(PyObject* o) {
    FloatRowList m;
    if (read_exact(o, m)) return m;
    m = FloatRowList{};
    if (float_row_list_from_buffer(o, m)) return m;
    std::vector<std::vector<double>> rows = Conv<std::vector<std::vector<double>>>::from(o);
    m = FloatRowList{};
    size_t total = 0;
    for (const auto& r : rows) total += r.size();
    m.own.resize(total);
    double* out = m.own.data();
    for (const auto& r : rows) {
      m.starts.push_back(out);
      m.lengths.push_back(r.size());
      out = std::copy(r.begin(), r.end(), out);
    }
    return m;
  }

 private:
  // No Python code runs here (only exact lists, tuples and floats are touched), so
  // giving up part-way and converting again from the start is safe.
  static bool read_exact(PyObject* o, FloatRowList& m) {
    if (!PyList_CheckExact(o) && !PyTuple_CheckExact(o)) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    size_t total = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* row = PySequence_Fast_GET_ITEM(o, i);
      if (!PyList_CheckExact(row) && !PyTuple_CheckExact(row)) return false;
      total += size_t(PySequence_Fast_GET_SIZE(row));
    }
    m.own.resize(total);
    m.starts.resize(size_t(n));
    m.lengths.resize(size_t(n));
    double* out = m.own.data();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* row = PySequence_Fast_GET_ITEM(o, i);
      const Py_ssize_t len = PySequence_Fast_GET_SIZE(row);
      PyObject** items = PySequence_Fast_ITEMS(row);
      m.starts[size_t(i)] = out;
      m.lengths[size_t(i)] = size_t(len);
      for (Py_ssize_t j = 0; j < len; ++j, ++out) {
        if (!PyFloat_CheckExact(items[j])) return false;
        *out = PyFloat_AS_DOUBLE(items[j]);
      }
    }
    return true;
  }
};

// A top-level pair parameter: any sequence of length exactly 2.
template <class A, class B>
struct Conv<std::pair<A, B>> {
  static std::pair<A, B> from(PyObject* o);
  static PyObject* to(const std::pair<A, B>& v) {
    Ref a(Conv<A>::to(v.first));
    Ref b(Conv<B>::to(v.second));
    PyObject* t = checked(PyTuple_New(2));
    PyTuple_SET_ITEM(t, 0, a.release());
    PyTuple_SET_ITEM(t, 1, b.release());
    return t;
  }
};
[[noreturn]] void sequence_length_error(Py_ssize_t want, Py_ssize_t got);
template <class A, class B>
std::pair<A, B> Conv<std::pair<A, B>>::from(PyObject* o) {
  // Unlike a list parameter, a str is not refused up front: it is a sequence like any other.
  if (!PySequence_Check(o)) conversion_error(o, "Sequence");
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw_set();
  if (n != 2) sequence_length_error(2, n);
  Ref i0(PySequence_GetItem(o, 0));
  if (!i0) throw_set();
  A a = Conv<A>::from(i0.get());
  Ref i1(PySequence_GetItem(o, 1));
  if (!i1) throw_set();
  B b = Conv<B>::from(i1.get());
  return {std::move(a), std::move(b)};
}

template <class... Ts>
struct Conv<std::tuple<Ts...>> {
  static std::tuple<Ts...> from(PyObject* o) { return Elem<std::tuple<Ts...>>::from(o); }
  static PyObject* to(const std::tuple<Ts...>& v) {
    return build(v, std::index_sequence_for<Ts...>{});
  }
  template <size_t... I>
  static PyObject* build(const std::tuple<Ts...>& v, std::index_sequence<I...>) {
    std::array<Ref, sizeof...(Ts)> items{Ref(Conv<std::decay_t<Ts>>::to(std::get<I>(v)))...};
    PyObject* t = checked(PyTuple_New(Py_ssize_t(sizeof...(Ts))));
    for (size_t i = 0; i < sizeof...(Ts); ++i) PyTuple_SET_ITEM(t, Py_ssize_t(i), items[i].release());
    return t;
  }
};

void dict_set(PyObject* d, PyObject* k, PyObject* v);  // steals k and v; throws the interpreter's error
void for_each_dict_item(PyObject* o, const std::function<void(PyObject*, PyObject*)>& f);

// Dicts: keys and values converted one entry at a time; any map type.
template <class M>
struct MapConv {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  static M from(PyObject* o) {
    M out;
    for_each_dict_item(o, [&](PyObject* k, PyObject* v) {
      K key = Conv<K>::from(k);
      V val = Conv<V>::from(v);
      out.insert_or_assign(std::move(key), std::move(val));
    });
    return out;
  }
  static PyObject* to(const M& m) {
    Ref d(checked(PyDict_New()));
    for (auto& [k, v] : m) {
      Ref ko(Conv<K>::to(k));
      Ref vo(Conv<V>::to(v));
      dict_set(d.get(), ko.release(), vo.release());
    }
    return d.release();
  }
};
template <class K, class V, class H, class E, class A>
struct Conv<std::unordered_map<K, V, H, E, A>> : MapConv<std::unordered_map<K, V, H, E, A>> {};
template <class K, class V, class C, class A>
struct Conv<std::map<K, V, C, A>> : MapConv<std::map<K, V, C, A>> {};

// An instance lent to the core for one call (no copy), under a shared borrow.
// The loan keeps its own reference, so the instance outlives it even when it came
// from a container that Python code changes meanwhile.
template <class T>
class Loan {
 public:
  explicit Loan(PyObject* o) : keep_(Py_NewRef(o)), b_(inst<T>(o)->borrow, false) {}
  const T& operator*() const { return inst<T>(keep_.get())->value; }
  const T* operator->() const { return &inst<T>(keep_.get())->value; }

 private:
  Ref keep_;  // released after the borrow (members end in reverse order)
  Borrow b_;
};
template <class T>
struct Conv<Loan<T>> {
  static Loan<T> from(PyObject* o) {
    if (!is_instance<T>(o)) conversion_error(o, ClassInfo<T>::name ? ClassInfo<T>::name : "?");
    return Loan<T>(o);
  }
};

// ---------------------------------------------------------------------------
// Parameters

struct ArgSpec {
  const char* name = "";
  bool has_default = false;
  std::function<PyObject*()> make_default;  // new reference
  std::string text;                          // default as shown in the signature
  mutable PyObject* cached = nullptr;
  PyObject* default_object() const;
};

std::string py_float_repr(double v);

template <class T>
std::string default_text(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
  else if constexpr (std::is_floating_point_v<T>) return py_float_repr(double(v));
  else if constexpr (std::is_integral_v<T>) return std::to_string(v);
  else if constexpr (std::is_same_v<T, std::string>) return "\"" + v + "\"";
  else if constexpr (std::is_same_v<T, std::nullopt_t>) return "None";
  else return "...";
}

inline ArgSpec arg(const char* name) {
  ArgSpec a;
  a.name = name;
  return a;
}
// A parameter with a default. The signature shows the default as a Python literal,
// or `text` when given ("..." for a value built when the call runs).
template <class T>
ArgSpec arg(const char* name, T def, const char* text = nullptr) {
  ArgSpec a;
  a.name = name;
  a.has_default = true;
  if constexpr (std::is_same_v<T, std::nullopt_t>) {
    a.make_default = [] { return Py_NewRef(Py_None); };
    a.text = "None";
  } else if constexpr (std::is_same_v<std::decay_t<T>, const char*> || std::is_same_v<std::decay_t<T>, char*>) {
    std::string s(def);
    a.make_default = [s] { return Conv<std::string>::to(s); };
    a.text = "\"" + s + "\"";
  } else {
    a.make_default = [def] { return Conv<T>::to(def); };
    a.text = default_text(def);
  }
  if (text) a.text = text;
  return a;
}
inline ArgSpec arg_none(const char* name) { return arg(name, std::nullopt); }

struct CallDesc {
  const char* cls = nullptr;  // owning class, or null for a module function
  const char* fn = "";
  std::vector<ArgSpec> args;
  // The parameter names as interned strings: keyword names written in Python
  // source arrive interned, so most keywords are matched by identity.
  std::vector<PyObject*> interned;
  size_t required = 0;
  std::string full_name;  // "f()" or "Cls.f()"
  void init(const char* cls_name, const char* fn_name, std::vector<ArgSpec> a);
  std::string signature(bool method) const;  // "(a, b=1)" or "($self, a, b=1)"
};

// Fills slots[i] (borrowed) for each parameter; null where omitted.
void bind_fast(const CallDesc& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
void bind_tuple(const CallDesc& d, PyObject* args, PyObject* kwargs, PyObject** slots);

// bind_fast for a vectorcall with N parameters (the size of `slots`, all null on entry),
// with the usual calls bound in place: positionals within range, and keywords that are
// the interned parameter names (as Python source writes them), each given once, leaving
// no required parameter out. Any other call, and every error, goes through bind_fast,
// with its rules and messages.
template <size_t N>
[[gnu::always_inline]] inline void bind_vector(const CallDesc& d, PyObject* const* args, Py_ssize_t nargsf,
                                               PyObject* kwnames, PyObject** slots) {
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (size_t(nargs) <= N) {
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    bool bound = true;
    if (kwnames) {
      const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
      for (Py_ssize_t j = 0; j < nk && bound; ++j) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, j);
        size_t i = 0;
        while (i < N && d.interned[i] != key) ++i;
        if (i == N || slots[i]) bound = false;
        else slots[i] = args[nargs + j];
      }
    }
    for (size_t i = size_t(nargs); bound && i < d.required; ++i) bound = slots[i] != nullptr;
    if (bound) [[likely]]
      return;
    for (size_t i = 0; i < N; ++i) slots[i] = nullptr;
  }
  bind_fast(d, args, nargsf, kwnames, slots);
}

template <class T>
T convert_arg(PyObject* slot, const ArgSpec& a) {
  PyObject* o = slot ? slot : a.default_object();
  try {
    return Conv<T>::from(o);
  } catch (PyErrSet&) {
    wrap_arg_error(a.name);
    throw;
  } catch (vt::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
    wrap_arg_error(a.name);
    throw PyErrSet{};
  }
}

// ---------------------------------------------------------------------------
// Function traits

template <class F> struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
  static constexpr size_t arity = sizeof...(A);
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...)> {
  using Ret = R;
  using Self = C;
  using Args = std::tuple<A...>;
  static constexpr size_t arity = sizeof...(A);
};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) noexcept> : FnTraits<R (C::*)(A...)> {};
template <class R, class C, class... A>
struct FnTraits<R (C::*)(A...) const noexcept> : FnTraits<R (C::*)(A...)> {};

template <class R>
PyObject* to_python(R&& r) {
  using D = std::decay_t<R>;
  return Conv<D>::to(std::forward<R>(r));
}

// The conversions that call nothing and cannot fail, made in place: an exact float for
// a float, True or False for a bool, an exact int of one digit for an integer type whose
// range holds it. Gives what convert_arg gives for the same object.
template <class T>
[[gnu::always_inline]] inline bool convert_in_place(PyObject* o, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    if (PyFloat_CheckExact(o)) {
      out = PyFloat_AS_DOUBLE(o);
      return true;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (o == Py_True || o == Py_False) {
      out = o == Py_True;
      return true;
    }
  } else if constexpr (std::is_integral_v<T>) {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyLong_CheckExact(o) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) {
      const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o));
      bool fits;
      if constexpr (std::is_unsigned_v<T>) fits = v >= 0 && uint64_t(v) <= uint64_t(std::numeric_limits<T>::max());
      else fits = v >= int64_t(std::numeric_limits<T>::min()) && v <= int64_t(std::numeric_limits<T>::max());
      if (fits) {
        out = T(v);
        return true;
      }
    }
#endif
  }
  return false;
}

template <class T>
[[gnu::always_inline]] inline T take_arg(PyObject* slot, const ArgSpec& a) {
  if constexpr (std::is_same_v<T, double> || std::is_integral_v<T>) {
    T v;
    if (convert_in_place(slot ? slot : a.default_object(), v)) return v;
  }
  return convert_arg<T>(slot, a);
}

template <class Args, size_t... I>
auto convert_all(PyObject** slots, const CallDesc& d, std::index_sequence<I...>) {
  // Braced initialisation converts left to right, in declaration order.
  return std::tuple<std::decay_t<std::tuple_element_t<I, Args>>...>{
      take_arg<std::decay_t<std::tuple_element_t<I, Args>>>(slots[I], d.args[I])...};
}

template <auto F, class Tup>
PyObject* apply_free(Tup& vals) {
  using R = typename FnTraits<decltype(F)>::Ret;
  if constexpr (std::is_void_v<R>) {
    std::apply([](auto&... a) { F(std::move(a)...); }, vals);
    after_core();
    Py_RETURN_NONE;
  } else {
    auto&& r = std::apply([](auto&... a) -> R { return F(std::move(a)...); }, vals);
    after_core();
    return to_python(std::forward<decltype(r)>(r));
  }
}

// Module functions.
template <auto F>
struct FreeFn {
  static inline CallDesc desc;
  using Args = typename FnTraits<decltype(F)>::Args;
  static constexpr size_t N = std::tuple_size_v<Args>;
  static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&]() -> PyObject* {
      PyObject* slots[N > 0 ? N : 1] = {};
      bind_vector<N>(desc, args, nargs, kwnames, slots);
      auto vals = convert_all<Args>(slots, desc, std::make_index_sequence<N>{});
      return apply_free<F>(vals);
    });
  }
  static PyObject* call_noargs(PyObject*, PyObject*) {
    return trampoline([&]() -> PyObject* {
      if constexpr (N == 0) {
        std::tuple<> vals;
        return apply_free<F>(vals);
      } else {
        panic("no-argument call of a function with parameters");
      }
    });
  }
};

// ---------------------------------------------------------------------------
// Module

class Module {
 public:
  explicit Module(PyObject* m) : m_(m) {}
  PyObject* get() const { return m_; }
  // Adds a class under its name: appended to __all__ and set as attribute.
  void add_object(const char* name, PyObject* obj);
  template <auto F>
  void def(const char* name, std::vector<ArgSpec> args, const char* doc = "") {
    using FF = FreeFn<F>;
    if (args.size() != FF::N) panic(std::string("parameter list of ") + name + " does not match its function");
    FF::desc.init(nullptr, name, std::move(args));
    std::string full = std::string(name) + FF::desc.signature(false) + "\n--\n\n" + doc;
    add_function(name, FF::N == 0 ? reinterpret_cast<PyCFunction>(+&FF::call_noargs)
                                  : reinterpret_cast<PyCFunction>(+&FF::call),
                 FF::N == 0 ? METH_NOARGS : (METH_FASTCALL | METH_KEYWORDS), full);
  }

 private:
  void add_function(const char* name, PyCFunction fn, int flags, const std::string& doc);
  PyObject* m_;
};

// A process-lifetime C string (docstrings and names handed to CPython).
const char* intern_text(const std::string& s);

// The initialiser of _vantrel (lib.cpp): the module, built once per process.
PyObject* init_vantrel();

}  // namespace vt::py

#include "py/class.h"
