// The binding layer over the Python C API: owned references, argument matching by text signature,
// argument and result conversion, the per-object borrow flag, classes and the one guarded call path.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.hpp"

namespace hlcy::py {

// ---- owned references and Python errors ----

// Thrown inside the call path once a Python exception is set; the guard returns NULL for it.
struct PythonError {
  // A ValueError about the argument's own shape (a sequence of the wrong length): an argument's
  // conversion puts the argument's name in front of it, as it does for every TypeError.
  bool about_argument = false;
};

[[noreturn]] void throw_python_error();

// An owned (strong) reference; releases it when it goes out of scope.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference; a null one means a Python error is set.
  static Ref steal(PyObject* o) {
    if (o == nullptr) throw_python_error();
    return Ref(o);
  }
  // Takes over a reference that may be null.
  static Ref adopt(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : p_(r.p_) { r.p_ = nullptr; }
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) {
      Py_XDECREF(p_);
      p_ = r.p_;
      r.p_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* o = p_;
    p_ = nullptr;
    return o;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// The exception families native failures map to.
enum class ErrorKind { type, value, os, runtime, import, overflow, memory };

// Sets the exception of that family with the message and throws PythonError.
[[noreturn]] void raise(ErrorKind kind, const std::string& message);

template <class A, class... Args>
[[noreturn]] void raise(ErrorKind kind, fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  raise(kind, fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...));
}

// The one place a native failure becomes a Python exception: the value of a successful Result,
// else `kind` raised with the error's outermost message, after "{prefix}: " when a prefix is given.
template <class T>
T value_or_raise(Result<T> r, ErrorKind kind, std::string_view prefix = {}) {
  if (!r) {
    if (prefix.empty()) raise(kind, r.error().message);
    raise(kind, "{}: {}", prefix, r.error().message);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ValueError "expected a sequence of length {expected} (got {got})", named after the argument.
[[noreturn]] void raise_wrong_length(std::size_t expected, std::size_t got);

// The type name Python shows for an object ("str", "NoneType", "PosixPath").
std::string type_name(PyObject* o);

// ---- borrowing ----

// Written into an object once its native record is built. PyPy lets object.__new__(Builder) hand
// out an object whose record was never made; without the mark it is refused before it is read.
inline constexpr std::uint64_t kMadeMark = 0x686c63792e6f626aULL;  // "hlcy.obj"

// The head every object of the module's classes starts with: the Python header, the mark and the
// borrow flag (0 free, n > 0 shared n times, -1 exclusive).
struct ObjectHead {
  PyObject_HEAD
  std::uint64_t made;
  std::atomic<std::intptr_t> borrow_flag;
};

// TypeError unless the object carries the mark: its native record was made by this module.
void check_made(PyObject* o);

template <class T>
struct Object : ObjectHead {
  T value;
};

enum class Borrow { none, shared, exclusive };

// Holds one borrow of an object for as long as it lives.
class BorrowGuard {
 public:
  BorrowGuard() = default;
  // Raises RuntimeError "Already borrowed" / "Already mutably borrowed" on a conflict.
  BorrowGuard(PyObject* o, Borrow kind);
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& g) noexcept : head_(g.head_), kind_(g.kind_) { g.head_ = nullptr; }
  BorrowGuard& operator=(BorrowGuard&& g) noexcept {
    if (this != &g) {
      release();
      head_ = g.head_;
      kind_ = g.kind_;
      g.head_ = nullptr;
    }
    return *this;
  }
  ~BorrowGuard() { release(); }

 private:
  void release() noexcept;

  ObjectHead* head_ = nullptr;
  Borrow kind_ = Borrow::none;
};

// A class instance received as an argument, borrowed shared for the call.
template <class T>
class Shared {
 public:
  Shared(PyObject* o) : guard_(o, Borrow::shared), obj_(o) {}
  const T& operator*() const { return reinterpret_cast<Object<T>*>(obj_)->value; }
  const T* operator->() const { return &**this; }
  PyObject* object() const { return obj_; }

 private:
  BorrowGuard guard_;
  PyObject* obj_;
};

// ---- classes ----

// Per native record T: the Python class name, and the class object once registered.
template <class T>
struct ClassOf;  // specialised with `static constexpr const char* name`

template <class T>
inline PyTypeObject* g_type = nullptr;

template <class T>
PyTypeObject* type_of() {
  if (g_type<T> == nullptr) throw_python_error();
  return g_type<T>;
}

// A new Python object of T's class holding the record.
template <class T>
PyObject* wrap(T value) {
  PyTypeObject* tp = type_of<T>();
  PyObject* o = tp->tp_alloc(tp, 0);
  if (o == nullptr) throw_python_error();
  auto* obj = reinterpret_cast<Object<T>*>(o);
  new (&obj->borrow_flag) std::atomic<std::intptr_t>(0);
  try {
    new (&obj->value) T(std::move(value));
  } catch (...) {
    // Never let the destructor run on a value that was not made.
    tp->tp_free(o);
    Py_DECREF(tp);
    throw;
  }
  obj->made = kMadeMark;
  return o;
}

template <class T>
bool is_instance(PyObject* o) {
  return g_type<T> != nullptr && PyObject_TypeCheck(o, g_type<T>);
}

// ---- signatures and calls ----

// One parameter of a text signature.
struct Param {
  std::string name;
  bool required = true;
  // The default shown in the signature, as a Python object. Owned for the rest of the process and
  // never released: these records are static and outlive the interpreter.
  PyObject* default_value = nullptr;
};

struct Signature {
  std::string function;  // "Class.method" or "function", as messages name it
  std::vector<Param> params;
};

class Call;
using Body = PyObject* (*)(Call&);

enum class Kind {
  static_method,  // no object
  method,         // the object, then the parameters
  getter,         // a read-only attribute
  function,       // a module function
  constructor,    // a class's constructor
};

// One entry of a method table: the text signature ("name($self, a, b=None)"; for a getter just
// the name), the docstring, the entry kind, the borrow of the object, and the body.
struct Method {
  const char* text_signature;
  const char* doc;
  Kind kind;
  Borrow borrow;
  Body body;
  Signature sig{};  // parsed from text_signature when the entry is registered
};

constexpr std::size_t kMaxParams = 12;

// One call in progress: the object, the arguments matched to the parameters (defaults filled in).
class Call {
 public:
  Call(const Signature& sig, PyObject* self) : sig_(sig), self_(self) {}

  // Matches positional and keyword arguments to the parameters; TypeError on a mismatch.
  void match(PyObject* args, PyObject* kwargs);

  PyObject* raw(std::size_t i) const { return args_[i]; }
  PyObject* self_object() const { return self_; }

  template <class T>
  const T& self() const {
    return reinterpret_cast<Object<T>*>(self_)->value;
  }
  template <class T>
  T& self_mut() const {
    return reinterpret_cast<Object<T>*>(self_)->value;
  }

  // Argument i converted to T; a TypeError, or a ValueError for a wrong length, becomes
  // "argument '{name}': {message}" of the same type.
  template <class T>
  T get(std::size_t i) const;

  const Signature& signature() const { return sig_; }

 private:
  [[noreturn]] void rethrow_for_argument(std::size_t i, bool about_argument) const;

  const Signature& sig_;
  PyObject* self_;
  std::array<PyObject*, kMaxParams> args_{};  // borrowed
};

// ---- argument conversion ----

// From<T>::convert(o) turns a Python object into T or raises (TypeError for the wrong kind).
template <class T>
struct From;

template <>
struct From<std::string> {
  static std::string convert(PyObject* o);
};
// A file path: what os.fspath gives for the object (str, bytes, pathlib.Path), without NUL
// characters, which the operating system would cut the path at (ValueError "embedded null byte",
// as Python's own open() says).
struct Path {
  std::string text;
};
template <>
struct From<Path> {
  static Path convert(PyObject* o);
};

template <>
struct From<bool> {
  static bool convert(PyObject* o);
};
template <>
struct From<double> {
  static double convert(PyObject* o);
};
template <>
struct From<std::size_t> {
  static std::size_t convert(PyObject* o);
};
template <>
struct From<PyObject*> {
  static PyObject* convert(PyObject* o) { return o; }
};

// None, or the value.
template <class T>
struct From<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return From<T>::convert(o);
  }
};

template <class T>
struct From<Shared<T>> {
  static Shared<T> convert(PyObject* o) {
    if (!is_instance<T>(o)) {
      raise(ErrorKind::type, "'{}' object cannot be converted to '{}'", type_name(o), ClassOf<T>::name);
    }
    return Shared<T>(o);
  }
};

// A sequence of items (a str is refused), held as a tuple while its items are converted.
class Sequence {
 public:
  explicit Sequence(PyObject* o);
  std::size_t size() const { return static_cast<std::size_t>(PyTuple_GET_SIZE(seq_.get())); }
  PyObject* operator[](std::size_t i) const { return PyTuple_GET_ITEM(seq_.get(), static_cast<Py_ssize_t>(i)); }

 private:
  Ref seq_;
};

template <class T>
struct From<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    Sequence seq(o);
    std::vector<T> out;
    out.reserve(seq.size());
    for (std::size_t i = 0; i < seq.size(); ++i) out.push_back(From<T>::convert(seq[i]));
    return out;
  }
};

// A sequence of exactly N items; ValueError for another length.
template <class T, std::size_t N>
struct From<std::array<T, N>> {
  static std::array<T, N> convert(PyObject* o) {
    Sequence seq(o);
    if (seq.size() != N) raise_wrong_length(N, seq.size());
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = From<T>::convert(seq[i]);
    return out;
  }
};

// A sequence of exactly as many items as the tuple has fields.
template <class... Ts>
struct From<std::tuple<Ts...>> {
  static std::tuple<Ts...> convert(PyObject* o) {
    Sequence seq(o);
    if (seq.size() != sizeof...(Ts)) raise_wrong_length(sizeof...(Ts), seq.size());
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<Ts...>{From<Ts>::convert(seq[I])...};
    }(std::index_sequence_for<Ts...>{});
  }
};

template <class T>
T Call::get(std::size_t i) const {
  try {
    return From<T>::convert(args_[i]);
  } catch (const PythonError& e) {
    rethrow_for_argument(i, e.about_argument);
  }
}

// ---- result conversion ----

inline PyObject* none() { Py_RETURN_NONE; }
PyObject* to_py(bool v);
PyObject* to_py(double v);
PyObject* to_py(std::size_t v);
PyObject* to_py(std::string_view v);
PyObject* to_py(const std::vector<double>& v);
PyObject* to_py(const std::vector<std::string>& v);

// A list from items, each made by make(item) (a new reference or NULL).
template <class Items, class F>
PyObject* list_of(const Items& items, F&& make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  Py_ssize_t i = 0;
  for (const auto& item : items) {
    PyObject* o = make(item);
    if (o == nullptr) throw_python_error();
    PyList_SET_ITEM(list.get(), i++, o);
  }
  return list.release();
}

// A tuple of the given new references (all non-null, or a Python error is set).
PyObject* tuple_of(std::initializer_list<PyObject*> items);

// ---- registration ----

// The call path every entry function hands its call to.
PyObject* call_path(Method& m, PyObject* self, PyObject* args, PyObject* kwargs);

// Entry functions, one instantiation per method.
template <Method& M>
PyObject* entry_varargs(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_path(M, self, args, kwargs);
}
template <Method& M>
PyObject* entry_getter(PyObject* self, void*) {
  return call_path(M, self, nullptr, nullptr);
}
template <Method& M>
PyObject* entry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_path(M, reinterpret_cast<PyObject*>(type), args, kwargs);
}

// A class's constructor: the body returns the new object.
template <Method& M>
newfunc constructor() {
  return &entry_new<M>;
}

// One row of a class's table: a method (PyMethodDef) or a read-only attribute (PyGetSetDef).
struct Entry {
  Method* method;
  PyCFunction function = nullptr;  // methods
  int flags = 0;
  getter get = nullptr;            // attributes
};

// Parses the method's text signature and builds the interpreter's doc text
// "name(params)\n--\n\ndoc", kept for the rest of the process; `owner` is the class name or empty.
void prepare(Method& m, std::string_view owner);
const char* doc_text(const Method& m);

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A method with parameters (static or on the object).
template <Method& M>
Entry method() {
  int flags = METH_VARARGS | METH_KEYWORDS | (M.kind == Kind::static_method ? METH_STATIC : 0);
  return Entry{&M, as_cfunction(&entry_varargs<M>), flags, nullptr};
}
// A method on the object without parameters. Its arguments are matched like any other's, so an
// extra argument is refused with a message naming the class on every interpreter (PyPy's own
// message for METH_NOARGS names only the method).
template <Method& M>
Entry method_noargs() {
  return Entry{&M, as_cfunction(&entry_varargs<M>), METH_VARARGS | METH_KEYWORDS, nullptr};
}
template <Method& M>
Entry attribute() {
  return Entry{&M, nullptr, 0, &entry_getter<M>};
}

struct ClassSpec {
  const char* name;
  Method* constructor;  // nullptr: the class has none
  newfunc new_function;  // the constructor's entry, or the "No constructor defined" one
  std::vector<Entry> entries;
  std::size_t basic_size;
  destructor dealloc;
  PyCFunction refuse_subclass;  // the class's __init_subclass__ where the interpreter needs one
  PyCFunction refuse_pickle;    // the class's __reduce_ex__ where the interpreter needs one
};

// __init_subclass__ of T's class: PyPy ignores that the classes are not base types and lets Python
// code derive from them, so the derived class is refused as CPython refuses it.
template <class T>
PyObject* refuse_subclass(PyObject*, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type", ClassOf<T>::name);
  return nullptr;
}

// __reduce_ex__ of T's class: PyPy's default would let copy.copy(builder) make an empty Builder
// by calling the constructor, a copy that silently lost everything; refused as CPython does.
template <class T>
PyObject* refuse_pickle(PyObject*, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", ClassOf<T>::name);
  return nullptr;
}

template <class T>
void dealloc(PyObject* o) {
  auto* obj = reinterpret_cast<Object<T>*>(o);
  // An object the module did not make holds no record to destroy.
  if (obj->made == kMadeMark) {
    obj->value.~T();
    obj->made = 0;
  }
  PyTypeObject* tp = Py_TYPE(o);
  tp->tp_free(o);
  // Instances of heap types hold a reference to their type.
  Py_DECREF(tp);
}

PyTypeObject* make_class(ClassSpec spec);

template <class T>
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", ClassOf<T>::name);
  return nullptr;
}

// Creates T's class on first use and adds it to the module under its name. `ctor` is the
// constructor's method entry and `ctor_entry` its entry function (both null for none).
template <class T>
void add_class(PyObject* module, std::vector<Entry> entries, Method* ctor = nullptr, newfunc ctor_entry = nullptr) {
  if (g_type<T> == nullptr) {
    g_type<T> = make_class(ClassSpec{ClassOf<T>::name, ctor, ctor_entry ? ctor_entry : &no_constructor<T>,
                                     std::move(entries), sizeof(Object<T>), &dealloc<T>,
                                     as_cfunction(&refuse_subclass<T>), as_cfunction(&refuse_pickle<T>)});
  }
  Py_INCREF(g_type<T>);
  if (PyModule_AddObject(module, ClassOf<T>::name, reinterpret_cast<PyObject*>(g_type<T>)) < 0) {
    Py_DECREF(g_type<T>);
    throw_python_error();
  }
}

// Adds a module function.
void add_function(PyObject* module, Method& m, PyCFunction entry);

template <Method& M>
void add_function(PyObject* module) {
  add_function(module, M, as_cfunction(&entry_varargs<M>));
}

// Creates hlcy.PanicException (once), raised for an internal failure and derived from
// BaseException; adds it to the module.
void create_panic_exception();
void add_panic_exception(PyObject* module);

// Translates the exception being handled into a Python exception: PythonError is already set,
// the internal-failure exception becomes the panic exception, anything else too.
void set_python_error_from_current_exception() noexcept;

// Runs f inside the guard; NULL with the Python exception set when it throws.
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace hlcy::py
