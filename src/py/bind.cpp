#include "py/bind.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/numtext.h"

namespace vt::py {

// ---------------------------------------------------------------------------
// Errors

[[noreturn]] void panic(const std::string& msg) { throw vt::Panic(msg); }

[[noreturn]] void api_failed() {
  // The interpreter's own error (a MemoryError while building a result) reaches the
  // caller as itself, catchable like any other.
  if (PyErr_Occurred()) throw_set();
  throw vt::Panic("Python API call failed");
}

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "vantrel.PanicException",
        "Raised when the native core detects a broken internal invariant. It derives from "
        "BaseException so that ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

std::string type_name(PyObject* o) {
  PyObject* qn = PyType_GetQualName(Py_TYPE(o));
  if (!qn) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  const char* s = PyUnicode_AsUTF8(qn);
  std::string r = s ? s : "<failed to extract type name>";
  if (!s) PyErr_Clear();
  Py_DECREF(qn);
  return r;
}

[[noreturn]] void conversion_error(PyObject* o, const char* target) {
  std::string msg = "'" + type_name(o) + "' object cannot be converted to '" + target + "'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw_set();
}

void wrap_arg_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* exc = PyErr_GetRaisedException();
  // Built by the interpreter from str(exc), so a message that is not valid UTF-8
  // (a lone surrogate) is carried over as it is.
  PyObject* msg = PyUnicode_FromFormat("argument '%s': %S", name, exc);
  PyObject* neu = msg ? PyObject_CallOneArg(PyExc_TypeError, msg) : nullptr;
  Py_XDECREF(msg);
  if (!neu) {
    // The new text could not be built: keep the original error.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return;
  }
  if (PyObject* cause = PyException_GetCause(exc)) PyException_SetCause(neu, cause);
  Py_DECREF(exc);
  PyErr_SetRaisedException(neu);
}

std::string exception_text(PyObject* exc) {
  if (!exc) return "<no exception>";
  PyObject* s = PyObject_Str(exc);
  const char* t = s ? PyUnicode_AsUTF8(s) : nullptr;
  std::string r = t ? t : "<unprintable exception>";
  if (!t) PyErr_Clear();
  Py_XDECREF(s);
  return r;
}

PyObject* utf8_str(std::string_view text) {
  // ASCII text (ids, most names) becomes the string the decoder would make, copied as it
  // stands; any other goes through the decoder.
  bool ascii = true;
  for (unsigned char c : text) ascii &= c < 0x80;
  if (!ascii) return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
  PyObject* s = PyUnicode_New(Py_ssize_t(text.size()), 127);
  if (s && !text.empty()) std::memcpy(PyUnicode_1BYTE_DATA(s), text.data(), text.size());
  return s;
}

namespace {
// PyErr_SetString, with invalid UTF-8 in the message replaced rather than turned
// into a UnicodeDecodeError that would hide the error's own type.
void set_error(PyObject* type, const char* text) {
  PyObject* message = utf8_str(text);
  if (!message) return;  // the interpreter's own error stays set
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void raise_panic(const char* text) {
  // When even the panic class cannot be made, the interpreter's own error stays set.
  if (PyObject* type = panic_exception_type()) set_error(type, text[0] ? text : "native core panicked");
}
}  // namespace

void set_from_current_exception() {
  try {
    throw;
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const interrupt::Interrupted& e) {
    // A computation ended by a signal: the handler's exception (tl_interrupt) is what
    // the call raises. Ended otherwise (interpreter exit), it is a RuntimeError.
    if (!tl_interrupt) set_error(PyExc_RuntimeError, e.what());
  } catch (const vt::Error& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.kind) {
      case ErrorKind::Value: type = PyExc_ValueError; break;
      case ErrorKind::Runtime: type = PyExc_RuntimeError; break;
      case ErrorKind::Key: type = PyExc_KeyError; break;
      case ErrorKind::Type: type = PyExc_TypeError; break;
      case ErrorKind::Overflow: type = PyExc_OverflowError; break;
      case ErrorKind::Memory: type = PyExc_MemoryError; break;
      case ErrorKind::Index: type = PyExc_IndexError; break;
      case ErrorKind::Attribute: type = PyExc_AttributeError; break;
      case ErrorKind::NotImplemented: type = PyExc_NotImplementedError; break;
    }
    set_error(type, e.what());
  } catch (const vt::Panic& e) {
    raise_panic(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("");
  }
}

constinit thread_local PyObject* tl_interrupt __attribute__((tls_model("initial-exec"))) = nullptr;

PyObject* raise_interrupt(PyObject* result) {
  Py_XDECREF(result);
  PyObject* exc = tl_interrupt;
  tl_interrupt = nullptr;
  if (PyObject* own = PyErr_GetRaisedException()) PyException_SetContext(exc, own);
  PyErr_SetRaisedException(exc);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Trampoline state

namespace {
std::mutex g_pending_mu;
std::vector<PyObject*> g_pending;
}  // namespace

void defer_decref(PyObject* o) {
  if (!o) return;
  std::lock_guard<std::mutex> lk(g_pending_mu);
  g_pending.push_back(o);
  g_decrefs_pending.store(true, std::memory_order_release);
}

void drain_deferred_decrefs() {
  std::vector<PyObject*> todo;
  {
    std::lock_guard<std::mutex> lk(g_pending_mu);
    todo.swap(g_pending);
    g_decrefs_pending.store(false, std::memory_order_release);
  }
  for (PyObject* o : todo) Py_DECREF(o);
}

// ---------------------------------------------------------------------------
// Sequences and dicts

void check_tuple(PyObject* o, Py_ssize_t n) {
  if (!PyTuple_Check(o)) conversion_error(o, "PyTuple");
  Py_ssize_t got = PyTuple_GET_SIZE(o);
  if (got != n) {
    std::string msg = "expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                      std::to_string(got);
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw_set();
  }
}

[[noreturn]] void sequence_length_error(Py_ssize_t want, Py_ssize_t got) {
  std::string msg = "expected a sequence of length " + std::to_string(want) + " (got " + std::to_string(got) + ")";
  PyErr_SetString(PyExc_ValueError, msg.c_str());
  throw_set();
}

namespace {

// A float object holding v: what PyFloat_FromDouble makes, allocated as PyObject_New
// allocates (the interpreter's free list of floats holds a hundred at most: a result of
// many floats finds it empty, and looking costs more than it saves).
inline PyObject* new_float(double v) {
  PyFloatObject* f = PyObject_New(PyFloatObject, &PyFloat_Type);
  if (f) f->ob_fval = v;
  return reinterpret_cast<PyObject*>(f);
}

}  // namespace

PyObject* float_list(const double* v, size_t n) {
  PyObject* l = checked(PyList_New(Py_ssize_t(n)));
  for (size_t i = 0; i < n; ++i) {
    PyObject* f = new_float(v[i]);
    if (!f) {
      Py_DECREF(l);  // the slots not yet filled are null, which a list's release skips
      api_failed();
    }
    PyList_SET_ITEM(l, Py_ssize_t(i), f);
  }
  return l;
}

PyObject* fresh_str(PyObject* s) {
  return PyUnicode_FromKindAndData(PyUnicode_KIND(s), PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s));
}

std::string PyStr::text() const {
  if (!p_) return {};
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(p_, &n);
  if (!s) throw_set();
  return std::string(s, size_t(n));
}

PyObject* row_matrix_list(const RowMatrix& m) {
  // Symmetric to the bit (a square matrix whose every entry has its mirror's bits)?
  const size_t n = m.rows;
  constexpr size_t B = 32;
  bool symmetric = m.rows == m.cols;
  for (size_t i0 = 0; symmetric && i0 < n; i0 += B)
    for (size_t j0 = 0; symmetric && j0 <= i0; j0 += B)
      for (size_t i = i0; symmetric && i < std::min(n, i0 + B); ++i)
        for (size_t j = j0; j < std::min(i, j0 + B); ++j)
          if (std::memcmp(&m.data[i * n + j], &m.data[j * n + i], sizeof(double)) != 0) {
            symmetric = false;
            break;
          }
  Ref out(checked(PyList_New(Py_ssize_t(m.rows))));
  if (!symmetric) {
    // Row after row: the floats of a row lie together, as the row's release meets them.
    for (size_t i = 0; i < m.rows; ++i)
      PyList_SET_ITEM(out.get(), Py_ssize_t(i), float_list(m.row(i), m.cols));  // owned by `out` from here
    return out.release();
  }
  // Every row list made first, its slots filled after (a list's release skips the empty
  // ones, should a float fail to be made).
  std::vector<PyObject**> items(n);
  for (size_t i = 0; i < n; ++i) {
    PyObject* row = checked(PyList_New(Py_ssize_t(n)));
    PyList_SET_ITEM(out.get(), Py_ssize_t(i), row);  // owned by `out` from here
    items[i] = reinterpret_cast<PyListObject*>(row)->ob_item;
  }
  // In square blocks, each above the diagonal with its mirror below, so that an entry and
  // its mirror are made and shared while both are in cache.
  for (size_t i0 = 0; i0 < n; i0 += B)
    for (size_t j0 = i0; j0 < n; j0 += B)
      for (size_t i = i0; i < std::min(n, i0 + B); ++i)
        for (size_t j = std::max(i, j0); j < std::min(n, j0 + B); ++j) {
          PyObject* f = new_float(m(i, j));
          if (!f) api_failed();
          items[i][j] = f;
          if (j != i) items[j][i] = Py_NewRef(f);
        }
  return out.release();
}

void for_each_item(PyObject* o, const std::function<void(PyObject*)>& f, Py_ssize_t* hint) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list");
    throw_set();
  }
  if (!PySequence_Check(o)) conversion_error(o, "Sequence");
  if (hint) {
    *hint = PySequence_Size(o);
    if (*hint < 0) PyErr_Clear();
  }
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // Fast path: items read in place (a list may change under a callback, so re-check the size).
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(o, i);
      Ref keep(Py_NewRef(item));
      f(item);
    }
    return;
  }
  Ref it(PyObject_GetIter(o));
  if (!it) throw_set();
  while (true) {
    Ref item(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) throw_set();
      break;
    }
    f(item.get());
  }
}

namespace {

// "d" with no byte-order mark or with one that means this machine's order and size.
bool native_double_format(const char* f) {
  if (!f) return false;  // no format given: unsigned bytes
  if (*f == '@' || *f == '=' || *f == (PY_LITTLE_ENDIAN ? '<' : '>') || (PY_BIG_ENDIAN && *f == '!')) ++f;
  return f[0] == 'd' && f[1] == '\0';
}

// The buffer of a sequence when it holds native doubles in `ndim` dimensions; released
// when it ends. Element (i, j) sits at at(i * stride(0) + j * stride(1)) (strides may be
// negative or zero, and the memory need not be aligned: values are copied out bytewise).
class DoubleBuffer {
 public:
  DoubleBuffer(PyObject* o, int ndim) {
    // A str is no buffer; an exporter that is no sequence keeps the sequence path's error.
    if (!PyObject_CheckBuffer(o) || !PySequence_Check(o)) return;
    if (PyObject_GetBuffer(o, &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
      // No such buffer (an array of objects, one that needs indirect access): read item by
      // item. An interrupt or a lack of memory ends the call.
      if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) throw_set();
      PyErr_Clear();
      return;
    }
    held_ = true;
    ok_ = view_.ndim == ndim && view_.itemsize == Py_ssize_t(sizeof(double)) && !view_.suboffsets &&
          native_double_format(view_.format);
  }
  ~DoubleBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  DoubleBuffer(const DoubleBuffer&) = delete;
  DoubleBuffer& operator=(const DoubleBuffer&) = delete;
  explicit operator bool() const { return ok_; }
  size_t shape(int d) const { return size_t(view_.shape[d]); }
  // The memory lies on a double's alignment (so elements may be read where they lie).
  bool aligned() const { return reinterpret_cast<uintptr_t>(view_.buf) % alignof(double) == 0; }
  const double* doubles() const { return static_cast<const double*>(view_.buf); }
  Py_ssize_t stride(int d) const { return view_.strides[d]; }
  double at(Py_ssize_t offset) const {
    double x;
    std::memcpy(&x, static_cast<const char*>(view_.buf) + offset, sizeof x);
    return x;
  }
  // n values from `offset` on, `step` bytes apart, into out[0 .. n).
  void copy(Py_ssize_t offset, Py_ssize_t step, size_t n, double* out) const {
    if (n == 0) return;
    const char* p = static_cast<const char*>(view_.buf) + offset;
    if (step == Py_ssize_t(sizeof(double))) {
      std::memcpy(out, p, n * sizeof(double));
      return;
    }
    for (size_t i = 0; i < n; ++i, p += step) std::memcpy(out + i, p, sizeof(double));
  }

 private:
  Py_buffer view_{};
  bool held_ = false, ok_ = false;
};

}  // namespace

bool floats_from_buffer(PyObject* o, std::vector<double>& out) {
  DoubleBuffer b(o, 1);
  if (!b) return false;
  out.resize(b.shape(0));
  b.copy(0, b.stride(0), out.size(), out.data());
  return true;
}

bool float_rows_from_buffer(PyObject* o, std::vector<std::vector<double>>& out) {
  DoubleBuffer b(o, 2);
  if (!b) return false;
  const size_t rows = b.shape(0), cols = b.shape(1);
  out.resize(rows);
  for (size_t i = 0; i < rows; ++i) {
    out[i].resize(cols);
    b.copy(Py_ssize_t(i) * b.stride(0), b.stride(1), cols, out[i].data());
  }
  return true;
}

bool float_columns_from_buffer(PyObject* o, FloatColumns& out) {
  DoubleBuffer b(o, 2);
  if (!b) return false;
  // As the list of rows it stands for: no rows give no columns.
  out.rows = b.shape(0);
  out.cols = out.rows == 0 ? 0 : b.shape(1);
  out.ragged = false;
  out.data.resize(out.rows * out.cols);
  double* dst = out.data.data();
  const Py_ssize_t s0 = b.stride(0), s1 = b.stride(1);
  if (std::abs(s0) <= std::abs(s1)) {
    // Columns lie along memory (Fortran order, a transposed C array): one column at a time.
    for (size_t j = 0; j < out.cols; ++j) b.copy(Py_ssize_t(j) * s1, s0, out.rows, dst + j * out.rows);
  } else {
    // Rows lie along memory: read each row once, spreading it over the columns.
    for (size_t i = 0; i < out.rows; ++i) {
      const Py_ssize_t base = Py_ssize_t(i) * s0;
      for (size_t j = 0; j < out.cols; ++j) dst[j * out.rows + i] = b.at(base + Py_ssize_t(j) * s1);
    }
  }
  return true;
}

bool float_rows_from_buffer(PyObject* o, FloatRows& out) {
  auto b = std::make_shared<DoubleBuffer>(o, 2);
  if (!*b) return false;
  // As the list of rows it stands for: no rows give no columns.
  out.rows = b->shape(0);
  out.cols = out.rows == 0 ? 0 : b->shape(1);
  out.ragged = false;
  const Py_ssize_t s0 = b->stride(0), s1 = b->stride(1), size = Py_ssize_t(sizeof(double));
  if ((s1 == size || out.cols <= 1) && s0 >= 0 && s0 % size == 0 && b->aligned()) {
    out.stride = size_t(s0 / size);
    out.values = b->doubles();
    out.keep = std::move(b);
    return true;
  }
  out.stride = out.cols;
  out.own.resize(out.rows * out.cols);
  for (size_t i = 0; i < out.rows; ++i) b->copy(Py_ssize_t(i) * s0, s1, out.cols, out.own.data() + i * out.cols);
  out.values = out.own.data();
  return true;
}

bool float_row_list_from_buffer(PyObject* o, FloatRowList& out) {
  auto b = std::make_shared<DoubleBuffer>(o, 2);
  if (!*b) return false;
  const size_t rows = b->shape(0), cols = b->shape(1);
  const Py_ssize_t s0 = b->stride(0), s1 = b->stride(1), size = Py_ssize_t(sizeof(double));
  out.starts.resize(rows);
  out.lengths.assign(rows, cols);
  if ((s1 == size || cols <= 1) && b->aligned() && s0 % size == 0) {
    for (size_t i = 0; i < rows; ++i) out.starts[i] = b->doubles() + Py_ssize_t(i) * (s0 / size);
    out.keep = std::move(b);
    return true;
  }
  out.own.resize(rows * cols);
  for (size_t i = 0; i < rows; ++i) {
    out.starts[i] = out.own.data() + i * cols;
    b->copy(Py_ssize_t(i) * s0, s1, cols, out.own.data() + i * cols);
  }
  return true;
}

void dict_set(PyObject* d, PyObject* k, PyObject* v) {
  int rc = PyDict_SetItem(d, k, v);
  Py_DECREF(k);
  Py_DECREF(v);
  if (rc < 0) throw_set();  // the interpreter's error (a MemoryError) as itself
}

void for_each_dict_item(PyObject* o, const std::function<void(PyObject*, PyObject*)>& f) {
  if (!PyDict_Check(o)) conversion_error(o, "PyDict");
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  Py_ssize_t size = PyDict_Size(o);
  Py_ssize_t left = size;
  while (PyDict_Next(o, &pos, &k, &v)) {
    // A converter may run Python code that edits the dict: refuse to read on.
    if (PyDict_Size(o) != size) panic("dictionary changed size during iteration");
    if (--left < 0) panic("dictionary keys changed during iteration");
    Ref kk(Py_NewRef(k)), vv(Py_NewRef(v));
    f(k, v);
  }
  if (PyDict_Size(o) != size) panic("dictionary changed size during iteration");
}

// ---------------------------------------------------------------------------
// Parameters and binding

PyObject* ArgSpec::default_object() const {
  if (!cached) {
    if (!make_default) panic(std::string("parameter '") + name + "' has no value");
    cached = make_default();
    if (!cached) throw_set();
  }
  return cached;
}

std::string py_float_repr(double v) {
  std::string s = num::debug(v);
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  int ex = std::atoi(s.c_str() + e + 1);
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", ex < 0 ? '-' : '+', ex < 0 ? -ex : ex);
  return mant + buf;
}

void CallDesc::init(const char* cls_name, const char* fn_name, std::vector<ArgSpec> a) {
  // One description per bound function: the same function under a second name would
  // silently take over the first one's name, parameters and defaults.
  if (fn[0] != '\0' && (std::strcmp(fn, fn_name) != 0 ||
                         std::string(cls ? cls : "") != std::string(cls_name ? cls_name : "")))
    panic(std::string("the function bound as ") + fn_name + " is already bound as " + fn);
  cls = cls_name;
  fn = fn_name;
  args = std::move(a);
  required = 0;
  while (required < args.size() && !args[required].has_default) ++required;
  for (size_t i = required; i < args.size(); ++i)
    if (!args[i].has_default) panic(std::string("required parameter after an optional one in ") + fn_name);
  full_name = cls ? std::string(cls) + "." + fn + "()" : std::string(fn) + "()";
  for (PyObject* o : interned) Py_XDECREF(o);
  interned.clear();
  for (auto& spec : args) {
    PyObject* o = PyUnicode_InternFromString(spec.name);
    if (!o) throw_set();
    interned.push_back(o);
  }
}

std::string CallDesc::signature(bool method) const {
  std::string s = "(";
  bool first = true;
  if (method) { s += "$self"; first = false; }
  for (auto& a : args) {
    if (!first) s += ", ";
    first = false;
    s += a.name;
    if (a.has_default) { s += "="; s += a.text; }
  }
  s += ")";
  return s;
}

namespace {

[[noreturn]] void bind_error(const std::string& msg) {
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  throw_set();
}

void too_many(const CallDesc& d, Py_ssize_t given) {
  std::string verb = given == 1 ? "was" : "were";
  if (d.required == d.args.size())
    bind_error(d.full_name + " takes " + std::to_string(d.args.size()) + " positional arguments but " +
               std::to_string(given) + " " + verb + " given");
  bind_error(d.full_name + " takes from " + std::to_string(d.required) + " to " + std::to_string(d.args.size()) +
             " positional arguments but " + std::to_string(given) + " " + verb + " given");
}

void put_keyword(const CallDesc& d, PyObject* key, PyObject* value, PyObject** slots) {
  for (size_t i = 0; i < d.interned.size(); ++i) {
    if (key == d.interned[i]) {
      if (slots[i]) bind_error(d.full_name + " got multiple values for argument '" + d.args[i].name + "'");
      slots[i] = value;
      return;
    }
  }
  Py_ssize_t n = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &n);
  if (!k) {
    // Not encodable (a lone surrogate), so it names no parameter.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", d.full_name.c_str(), key);
    throw_set();
  }
  std::string_view kv(k, size_t(n));
  for (size_t i = 0; i < d.args.size(); ++i) {
    if (kv == d.args[i].name) {
      if (slots[i]) bind_error(d.full_name + " got multiple values for argument '" + std::string(kv) + "'");
      slots[i] = value;
      return;
    }
  }
  bind_error(d.full_name + " got an unexpected keyword argument '" + std::string(kv) + "'");
}

void check_missing(const CallDesc& d, Py_ssize_t npos, PyObject** slots) {
  if (size_t(npos) >= d.required) return;
  std::vector<std::string> missing;
  for (size_t i = 0; i < d.required; ++i)
    if (!slots[i]) missing.push_back("'" + std::string(d.args[i].name) + "'");
  if (missing.empty()) return;
  std::string list;
  if (missing.size() == 1) list = missing[0];
  else if (missing.size() == 2) list = missing[0] + " and " + missing[1];
  else {
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i) list += ", ";
      if (i + 1 == missing.size()) list += "and ";
      list += missing[i];
    }
  }
  bind_error(d.full_name + " missing " + std::to_string(missing.size()) + " required positional " +
             (missing.size() == 1 ? "argument" : "arguments") + ": " + list);
}

}  // namespace

void bind_fast(const CallDesc& d, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  nargs = PyVectorcall_NARGS(nargs);
  if (size_t(nargs) > d.args.size()) too_many(d, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j) put_keyword(d, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], slots);
  }
  check_missing(d, nargs, slots);
}

void bind_tuple(const CallDesc& d, PyObject* args, PyObject* kwargs, PyObject** slots) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (size_t(nargs) > d.args.size()) too_many(d, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwargs, &pos, &k, &v)) put_keyword(d, k, v, slots);
  }
  check_missing(d, nargs, slots);
}

// ---------------------------------------------------------------------------
// Module

const char* intern_text(const std::string& s) {
  static std::mutex mu;
  static std::deque<std::string> store;
  std::lock_guard<std::mutex> lk(mu);
  store.push_back(s);
  return store.back().c_str();
}

void Module::add_object(const char* name, PyObject* obj) {
  Ref key(PyUnicode_FromString(name));
  if (!key) throw_set();
  Ref all(PyObject_GetAttrString(m_, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_set();
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(m_, "__all__", all.get()) < 0) throw_set();
  } else if (!PyList_Check(all.get())) {
    std::string msg = "'" + type_name(all.get()) + "' object cannot be converted to 'PyList'";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw_set();
  }
  if (PyList_Append(all.get(), key.get()) < 0) api_failed();
  if (PyObject_SetAttr(m_, key.get(), obj) < 0) throw_set();
}

void Module::add_function(const char* name, PyCFunction fn, int flags, const std::string& doc) {
  auto* def = new PyMethodDef{name, fn, flags, intern_text(doc)};
  Ref modname(PyModule_GetNameObject(m_));
  if (!modname) throw_set();
  Ref f(PyCMethod_New(def, m_, modname.get(), nullptr));
  if (!f) throw_set();
  Ref fname(PyObject_GetAttrString(f.get(), "__name__"));
  if (!fname) throw_set();
  if (!PyUnicode_Check(fname.get())) conversion_error(fname.get(), "PyString");
  add_object(PyUnicode_AsUTF8(fname.get()), f.get());
}

// ---------------------------------------------------------------------------
// Classes

std::string compose_class_doc(const char* name, const std::string& sig, const char* doc, bool has_ctor) {
  if (!has_ctor) return doc;
  return std::string(name) + sig + "\n--\n\n" + doc;
}

PyObject* no_ctor_new(PyTypeObject* type, PyObject*, PyObject*) {
  return trampoline([&]() -> PyObject* {
    const char* tn = type->tp_name ? type->tp_name : "?";
    const char* dot = std::strrchr(tn, '.');
    std::string msg = std::string("No constructor defined for ") + (dot ? dot + 1 : tn);
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw_set();
  });
}

PyTypeObject* create_type(const char* name, int basicsize, std::vector<PyType_Slot>& slots, const std::string& doc,
                          bool has_doc) {
  if (doc.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "class doc cannot contain nul bytes");
    PyObject* cause = PyErr_GetRaisedException();
    std::string msg = std::string("An error occurred while initializing class ") + name;
    PyObject* outer = PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str());
    if (outer) PyException_SetCause(outer, cause);
    PyErr_SetRaisedException(outer);
    return nullptr;
  }
  std::vector<PyType_Slot> all = slots;
  if (has_doc) all.push_back({Py_tp_doc, const_cast<char*>(intern_text(doc))});
  all.push_back({0, nullptr});
  std::string full = std::string("builtins.") + name;
  PyType_Spec spec{};
  spec.name = intern_text(full);
  spec.basicsize = basicsize;
  spec.itemsize = 0;
  spec.flags = Py_TPFLAGS_DEFAULT;
  spec.slots = all.data();
  PyObject* t = PyType_FromSpec(&spec);
  if (!t) {
    PyObject* cause = PyErr_GetRaisedException();
    std::string msg = std::string("An error occurred while initializing class ") + name;
    PyObject* outer = PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str());
    if (outer) PyException_SetCause(outer, cause);
    PyErr_SetRaisedException(outer);
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace vt::py
