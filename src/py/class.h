/*
 * Turns C++ types and functions into CPython heap types at compile time. Each bound function
 * becomes a template argument of a small struct whose static functions match the C signatures the
 * interpreter calls, and the builder chain only collects tables of pointers to them. build() then
 * turns those tables into one type per T and publishes it in ClassInfo<T>. At run time most entry
 * points go through the trampoline, take a shared or exclusive borrow on the instance, convert the
 * arguments, call the bound function and convert its result. The enum builder adds its own slots
 * and makes each member a class attribute.
 */
#pragma once
// Class and enum builders of the binding layer (included from bind.h).
#include <deque>
#include <memory>

namespace vt::py {

// Drops the first element of a tuple type: std::tuple<T&, int, double> becomes std::tuple<int,
// double>. MethodFn uses it to take the self parameter off a free function, leaving what Python
// has to supply.
template <class Tup> struct TupleTail { using type = std::tuple<>; };
template <class H, class... R>
struct TupleTail<std::tuple<H, R...>> { using type = std::tuple<R...>; };

// Splits a pointer to data member into the field type and its class. The primary template has no
// body, so other kinds of template argument fail to compile.
template <class M> struct MemberType;
template <class C, class F>
struct MemberType<F C::*> { using type = F; using cls = C; };

std::string compose_class_doc(const char* name, const std::string& sig, const char* doc, bool has_ctor);
PyTypeObject* create_type(const char* name, int basicsize, std::vector<PyType_Slot>& slots,
                          const std::string& doc, bool has_doc);
PyObject* no_ctor_new(PyTypeObject* type, PyObject*, PyObject*);

// The type pointer is read before the memory is released, because self can't be used after
// tp_free. Instances of a heap type own a reference to that type, taken by tp_alloc, and the last
// line gives it back. The destructor runs unconditionally, so an object must hold a constructed
// value by the time it can reach here.
template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  inst<T>(self)->value.~T();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Methods: F is a member function of T, or a free function whose first parameter is T& / const T&.
template <class T, auto F>
struct MethodFn {
  // The C entry points get no closure, so the parameter description and access mode live in
  // statics. There is one pair for each T and F, so binding the same F twice on T makes both names
  // share them.
  static inline CallDesc desc;
  static inline Access access = Access::Shared;
  using Tr = FnTraits<decltype(F)>;
  static constexpr bool member = std::is_member_function_pointer_v<decltype(F)>;
  using Args = std::conditional_t<member, typename Tr::Args, typename TupleTail<typename Tr::Args>::type>;
  using R = typename Tr::Ret;
  // Counts the parameters without self, so a free function f(T&, int) and a member function g(int)
  // both give 1.
  static constexpr size_t N = std::tuple_size_v<Args>;

  template <class Tup>
  static PyObject* apply(T& self, Tup& vals) {
    // The explicit return type keeps a reference result a reference; with a deduced type the
    // lambda would return a copy. The arguments are moved from the tuple, so vals can be used for
    // one call only.
    auto inv = [&](auto&... a) -> R {
      if constexpr (member) return (self.*F)(std::move(a)...);
      else return F(self, std::move(a)...);
    };
    if constexpr (std::is_void_v<R>) {
      std::apply(inv, vals);
      after_core();
      Py_RETURN_NONE;
    } else {
      // Binds to a returned reference or keeps a returned value alive, and the forward below then
      // passes the first as an lvalue and the second as an rvalue that may be moved from.
      auto&& r = std::apply(inv, vals);
      after_core();
      return to_python(std::forward<decltype(r)>(r));
    }
  }
  // The self check comes first because inst<T> reinterprets the object. The borrow is then held
  // through argument conversion, the call and the conversion of the result, so a result that
  // refers into the object is converted while the borrow still covers it. Failures leave as C++
  // exceptions for the trampoline to handle.
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return trampoline([&]() -> PyObject* {
      if (!is_instance<T>(self)) conversion_error(self, ClassInfo<T>::name);
      auto* in = inst<T>(self);
      Borrow b(in->borrow, access == Access::Exclusive);
      // An array can't have zero elements, hence the minimum of one. The entries start as null
      // before binding fills them.
      PyObject* slots[N > 0 ? N : 1] = {};
      bind_vector<N>(desc, args, nargs, kwnames, slots);
      auto vals = convert_all<Args>(slots, desc, std::make_index_sequence<N>{});
      return apply(in->value, vals);
    });
  }
  static PyObject* call_noargs(PyObject* self, PyObject*) {
    return trampoline([&]() -> PyObject* {
      if (!is_instance<T>(self)) conversion_error(self, ClassInfo<T>::name);
      auto* in = inst<T>(self);
      Borrow b(in->borrow, access == Access::Exclusive);
      // Class::method chooses between the two entry points with an ordinary if, so this function
      // is also instantiated for methods that have parameters. The constexpr branch lets those
      // compile, and the panic marks a path that the registration doesn't set up.
      if constexpr (N == 0) {
        std::tuple<> vals;
        return apply(in->value, vals);
      } else {
        panic("no-argument call of a method with parameters");
      }
    });
  }
};

// Constructors. Calling the class goes through `vcall` (the type's vectorcall
// entry: arguments arrive as an array and keyword names as a tuple, so no
// argument tuple or dict is built); `T.__new__(T, ...)` goes through `call`.
// Both bind by the same rules and so give the same results and messages.
template <class T, auto F>
struct CtorFn {
  static inline CallDesc desc;
  using Args = typename FnTraits<decltype(F)>::Args;
  static constexpr size_t N = std::tuple_size_v<Args>;
  // The value is fully built before the Python object is allocated. If a conversion or F throws,
  // there is no object yet whose deallocation would destroy a value that was never constructed.
  // Both entry points end here, so they differ only in how they bind arguments.
  static PyObject* make(PyTypeObject* type, PyObject** slots) {
    auto vals = convert_all<Args>(slots, desc, std::make_index_sequence<N>{});
    T v = std::apply([](auto&... a) -> T { return F(std::move(a)...); }, vals);
    after_core();
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) throw_set();
    place_value<T>(o, std::move(v));
    return o;
  }
  static PyObject* call(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return trampoline([&]() -> PyObject* {
      PyObject* slots[N > 0 ? N : 1] = {};
      bind_tuple(desc, args, kwargs, slots);
      return make(type, slots);
    });
  }
  static PyObject* vcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return trampoline([&]() -> PyObject* {
      PyObject* slots[N > 0 ? N : 1] = {};
      bind_vector<N>(desc, args, Py_ssize_t(nargsf), kwnames, slots);
      return make(reinterpret_cast<PyTypeObject*>(type), slots);
    });
  }
};

template <class T, auto M>
struct FieldAccess {
  using FT = typename MemberType<decltype(M)>::type;
  static PyObject* get(PyObject* self, void*) {
    return trampoline([&]() -> PyObject* {
      // Holds a reference of its own until the conversion is done, so the object outlives the
      // borrow and the read of the field. It is declared before the borrow and therefore released
      // after it.
      Ref keep(Py_NewRef(self));
      auto* in = inst<T>(self);
      Borrow b(in->borrow, false);
      return Conv<FT>::to(in->value.*M);
    });
  }
  static int set(PyObject* self, PyObject* v, void* closure) {
    return trampoline_int([&]() -> int {
      // The interpreter calls a setter with a null value for `del obj.attr`.
      if (!v) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        throw_set();
      }
      // field_rw stores the attribute name as the closure, and it serves here as the argument name
      // for the conversion. The conversion is finished before the exclusive borrow and the
      // assignment, so a value that can't be converted leaves the field as it was.
      ArgSpec a;
      a.name = static_cast<const char*>(closure);
      FT nv = convert_arg<FT>(v, a);
      auto* in = inst<T>(self);
      Borrow b(in->borrow, true);
      in->value.*M = std::move(nv);
      return 0;
    });
  }
};

// The result is converted while the shared borrow is held, so F may return a reference into the
// value.
template <class T, auto F>
struct ComputedAccess {
  static PyObject* get(PyObject* self, void*) {
    return trampoline([&]() -> PyObject* {
      auto* in = inst<T>(self);
      Borrow b(in->borrow, false);
      if constexpr (std::is_member_function_pointer_v<decltype(F)>) return to_python((in->value.*F)());
      else return to_python(F(in->value));
    });
  }
};

template <class T, auto F>
struct TextSlot {
  static PyObject* call(PyObject* self) {
    return trampoline([&]() -> PyObject* {
      auto* in = inst<T>(self);
      Borrow b(in->borrow, false);
      std::string s;
      if constexpr (std::is_member_function_pointer_v<decltype(F)>) s = (in->value.*F)();
      else s = F(in->value);
      return Conv<std::string>::to(s);
    });
  }
};

template <class T>
class Class {
 public:
  // Only the pointer to the name is kept, here and in ClassInfo<T>, so it must stay valid for as
  // long as the type is in use; a string literal does. ClassInfo has the name from this point on,
  // before the type itself exists. A null doc counts as empty.
  Class(const char* name, const char* doc = "") : name_(name), doc_(doc ? doc : "") {
    ClassInfo<T>::name = name;
  }

  template <auto M>
  Class& field(const char* name, const char* doc = "") {
    // A null setter makes the attribute read-only: Python raises AttributeError on assignment.
    getsets_.push_back({name, &FieldAccess<T, M>::get, nullptr, intern_text(doc ? doc : ""), nullptr});
    return *this;
  }
  template <auto M>
  Class& field_rw(const char* name, const char* doc = "") {
    getsets_.push_back({name, &FieldAccess<T, M>::get, &FieldAccess<T, M>::set, intern_text(doc ? doc : ""),
                        const_cast<char*>(name)});
    return *this;
  }
  // A read-only attribute computed by F(const T&) or a const member function.
  template <auto F>
  Class& getter(const char* name, const char* doc = "") {
    getsets_.push_back({name, &ComputedAccess<T, F>::get, nullptr, intern_text(doc ? doc : ""), nullptr});
    return *this;
  }
  template <auto F>
  Class& ctor(std::vector<ArgSpec> args) {
    using C = CtorFn<T, F>;
    // The argument list is checked against the C++ signature when the module is set up, not when
    // Python first calls. A function with seven parameters needs exactly seven entries, in the
    // same order, since they are matched by position.
    if (args.size() != C::N) panic(std::string("constructor parameters of ") + name_ + " do not match");
    C::desc.init(name_, "__new__", std::move(args));
    sig_ = C::desc.signature(false);
    has_ctor_ = true;
    new_fn_ = reinterpret_cast<void*>(&C::call);
    vectorcall_fn_ = &C::vcall;
    return *this;
  }
  template <auto F>
  Class& method(const char* name, std::vector<ArgSpec> args, const char* doc = "",
                Access access = Access::Shared) {
    using MF = MethodFn<T, F>;
    if (args.size() != MF::N) panic(std::string("parameter list of ") + name_ + "." + name + " does not match");
    MF::desc.init(name_, name, std::move(args));
    MF::access = access;
    // The "\n--\n\n" marker is CPython's convention for splitting a docstring: the signature
    // before it becomes __text_signature__ and the rest becomes __doc__.
    std::string full = std::string(name) + MF::desc.signature(true) + "\n--\n\n" + (doc ? doc : "");
    PyMethodDef d{};
    d.ml_name = name;
    // With METH_NOARGS the interpreter itself rejects any arguments, so call_noargs has nothing to
    // bind.
    if (MF::N == 0) {
      d.ml_meth = reinterpret_cast<PyCFunction>(+&MF::call_noargs);
      d.ml_flags = METH_NOARGS;
    } else {
      d.ml_meth = reinterpret_cast<PyCFunction>(+&MF::call);
      d.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    }
    d.ml_doc = intern_text(full);
    methods_.push_back(d);
    return *this;
  }
  template <auto F>
  Class& repr() {
    slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&TextSlot<T, F>::call)});
    return *this;
  }
  template <auto F>
  Class& str() {
    slots_.push_back({Py_tp_str, reinterpret_cast<void*>(&TextSlot<T, F>::call)});
    return *this;
  }
  // Any other type slot (rich comparison, hashing, number or sequence protocol).
  Class& slot(int id, void* fn) {
    // Nothing checks that fn has the signature the slot id calls for, as the pointer is untyped;
    // the caller must match them.
    slots_.push_back({id, fn});
    return *this;
  }
  // A class attribute, set once the type exists.
  Class& class_attr(const char* name, std::function<PyObject*()> make) {
    // The callback runs in build(), after the type has been created. It must return a new
    // reference, which build() releases, or fail with a Python error set or a C++ exception.
    class_attrs_.emplace_back(name, std::move(make));
    return *this;
  }

  PyTypeObject* finish(Module& m) {
    PyTypeObject* tp = build();
    m.add_object(name_, reinterpret_cast<PyObject*>(tp));
    return tp;
  }

  PyTypeObject* build() {
    // One type exists for each T, so a repeated build returns the first one and ignores what this
    // builder has collected.
    if (ClassInfo<T>::type) return ClassInfo<T>::type;
    std::vector<PyType_Slot> slots = slots_;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc_instance<T>)});
    // Without a constructor the slot must still be filled. Left out, the type would inherit
    // object's __new__, which would make an instance whose value was never constructed.
    slots.push_back({Py_tp_new, has_ctor_ ? new_fn_ : reinterpret_cast<void*>(&no_ctor_new)});
    if (!getsets_.empty()) {
      // The extra zeroed element ends the table for CPython: nine entries need an array of ten.
      // The type keeps pointing into these arrays, so they are not freed here, and the vectors
      // can't be used directly because they go away with the builder.
      auto* gs = new PyGetSetDef[getsets_.size() + 1]();
      for (size_t i = 0; i < getsets_.size(); ++i) gs[i] = getsets_[i];
      slots.push_back({Py_tp_getset, gs});
    }
    if (!methods_.empty()) {
      auto* md = new PyMethodDef[methods_.size() + 1]();
      for (size_t i = 0; i < methods_.size(); ++i) md[i] = methods_[i];
      slots.push_back({Py_tp_methods, md});
    }
    std::string doc = compose_class_doc(name_, sig_, doc_.c_str(), has_ctor_);
    bool has_doc = has_ctor_ || !doc_.empty();
    PyTypeObject* tp = create_type(name_, int(sizeof(Inst<T>)), slots, doc, has_doc);
    if (!tp) throw_set();
    // The classes cannot be subclassed, so the entry is only ever used for T itself.
    if (vectorcall_fn_) tp->tp_vectorcall = vectorcall_fn_;
    // Published before the attributes are made, because a callback may create instances of T
    // itself, as the enum members do.
    ClassInfo<T>::type = tp;
    for (auto& [name, make] : class_attrs_) {
      PyObject* v = nullptr;
      try {
        v = make();
      } catch (...) {
        set_from_current_exception();  // reported through the wrapping below
      }
      if (!v || PyObject_SetAttrString(reinterpret_cast<PyObject*>(tp), name, v) < 0) {
        // A value that could not be made names the attribute; one that could not be
        // stored names the class dictionary.
        std::string where = v ? "__dict__" : name;
        Py_XDECREF(v);
        PyObject *t, *val, *tb;
        // Takes the pending error aside so that the calls below start without one. It becomes the
        // cause of the inner RuntimeError, which becomes the cause of the outer one.
        // PyException_SetCause takes over the reference it is given, which is why val gets an
        // extra one and inner is not released after being attached.
        PyErr_Fetch(&t, &val, &tb);
        PyErr_NormalizeException(&t, &val, &tb);
        std::string msg = std::string("An error occurred while initializing `") + name_ + "." + where + "`";
        PyObject* inner = PyObject_CallFunction(PyExc_RuntimeError, "s", msg.c_str());
        if (inner && val) PyException_SetCause(inner, Py_NewRef(val));
        std::string outer_msg = std::string("An error occurred while initializing class ") + name_;
        PyObject* outer = PyObject_CallFunction(PyExc_RuntimeError, "s", outer_msg.c_str());
        if (outer && inner) PyException_SetCause(outer, inner);
        Py_XDECREF(t); Py_XDECREF(val); Py_XDECREF(tb);
        // Withdraws the published type before dropping the reference, so that a later build()
        // starts again instead of returning a type that failed halfway.
        ClassInfo<T>::type = nullptr;
        Py_DECREF(tp);
        if (outer) PyErr_SetObject(PyExc_RuntimeError, outer);
        Py_XDECREF(outer);
        throw_set();
      }
      // The type's dictionary holds its own reference, so the one from the callback is released.
      Py_DECREF(v);
    }
    return tp;
  }

 protected:
  const char* name_;
  std::string doc_;
  std::string sig_;
  bool has_ctor_ = false;
  void* new_fn_ = nullptr;
  vectorcallfunc vectorcall_fn_ = nullptr;
  std::vector<PyGetSetDef> getsets_;
  std::vector<PyMethodDef> methods_;
  std::vector<PyType_Slot> slots_;
  std::vector<std::pair<const char*, std::function<PyObject*()>>> class_attrs_;
};

// ---------------------------------------------------------------------------
// Enums: values as class attributes, repr "Cls.Name", optional display text,
// int(), equality with the same class or an int, no ordering, hash == hash(int).

template <class E>
struct EnumInfo {
  // Discriminants that were skipped leave empty strings in between.
  static inline std::vector<std::string> reprs;     // "Side.Yes" by discriminant
  static inline std::vector<std::string> displays;  // str() texts, empty when none
};

template <class E>
struct EnumSlots {
  static unsigned disc(PyObject* o) { return static_cast<unsigned>(inst<E>(o)->value); }
  static PyObject* repr(PyObject* self) {
    return trampoline([&]() -> PyObject* {
      unsigned d = disc(self);
      // A discriminant past the end of the table gives "?" instead of an out-of-bounds read.
      return Conv<std::string>::to(d < EnumInfo<E>::reprs.size() ? EnumInfo<E>::reprs[d] : "?");
    });
  }
  static PyObject* str(PyObject* self) {
    return trampoline([&]() -> PyObject* {
      unsigned d = disc(self);
      return Conv<std::string>::to(d < EnumInfo<E>::displays.size() ? EnumInfo<E>::displays[d] : "?");
    });
  }
  static PyObject* to_int(PyObject* self) { return PyLong_FromLong(long(disc(self))); }
  static Py_hash_t hash(PyObject* self) {
    // Equal to the hash of the equal int, so a dict keyed by a member finds the int.
    Py_hash_t h = Py_hash_t(disc(self));
    // CPython reserves -1 as the error result of a hash function, and Python's own hash(-1) is -2
    // as well.
    return h == -1 ? -2 : h;
  }
  // Ordering operators return NotImplemented, which Python turns into a TypeError when the other
  // side has no answer either. For a member with discriminant 1 compared with the int 1, eq is
  // true, so == yields True and != yields False.
  static PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long long mine = disc(self);
    long long theirs;
    if (is_instance<E>(other)) {
      theirs = disc(other);
    } else {
      theirs = PyLong_AsLongLong(other);
      // -1 is both a valid number and the error result, so only a pending exception tells them
      // apart. A str or an int too large for long long is cleared and answered with
      // NotImplemented, after which Python falls back to its default and == gives False.
      if (theirs == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
      }
    }
    bool eq = mine == theirs;
    return Py_NewRef((op == Py_EQ) == eq ? Py_True : Py_False);
  }
};

template <class E>
class Enum : public Class<E> {
 public:
  Enum(const char* name, const char* doc = "") : Class<E>(name, doc) {}
  Enum& value(const char* name, E v) {
    auto d = static_cast<size_t>(v);
    auto& reprs = EnumInfo<E>::reprs;
    // The table grows to the highest discriminant seen: registering 3 first makes four entries,
    // with 0 to 2 empty until they are registered. Discriminants should therefore be small and not
    // negative.
    if (reprs.size() <= d) reprs.resize(d + 1);
    reprs[d] = std::string(this->name_) + "." + name;
    // Deferred through a callback because an instance can't be made before build() has created the
    // type.
    this->class_attr(name, [v] { return make_instance<E>(v); });
    return *this;
  }
  // str() texts by discriminant (only for enums that define their own).
  Enum& display(std::vector<std::string> texts) {
    EnumInfo<E>::displays = std::move(texts);
    has_display_ = true;
    return *this;
  }
  // Hides the base finish() and is not virtual, so it must be called on the Enum itself. value()
  // and display() return Enum&, but inherited calls such as class_attr() return Class<E>&, and a
  // finish() chained after those would skip the slots added here.
  PyTypeObject* finish(Module& m) {
    this->slot(Py_tp_repr, reinterpret_cast<void*>(&EnumSlots<E>::repr));
    if (has_display_) this->slot(Py_tp_str, reinterpret_cast<void*>(&EnumSlots<E>::str));
    this->slot(Py_tp_richcompare, reinterpret_cast<void*>(&EnumSlots<E>::richcompare));
    // Needed beside the comparison: a type that defines rich comparison without a hash does not
    // inherit one and becomes unhashable.
    this->slot(Py_tp_hash, reinterpret_cast<void*>(&EnumSlots<E>::hash));
    this->slot(Py_nb_int, reinterpret_cast<void*>(&EnumSlots<E>::to_int));
    return Class<E>::finish(m);
  }

 private:
  bool has_display_ = false;
};

// The repr text of an enum value ("Side.Yes") and its bare name ("Yes").
template <class E>
const std::string& enum_repr(E v) {
  // Throws std::out_of_range for a discriminant beyond the registered ones, so the enum must be
  // registered before this is called. The reference points into the table and is invalidated if a
  // later value() makes it grow.
  return EnumInfo<E>::reprs.at(static_cast<size_t>(v));
}

}  // namespace vt::py
