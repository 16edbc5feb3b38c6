/*
 * Implements the binding layer declared in the header, mostly the single path every call from
 * Python takes and the registration of classes and functions. call_path sets up the interrupt
 * check, verifies the object's mark, matches arguments to the signature parsed from the method's
 * text signature, takes the object's borrow and runs the body inside guarded. Any C++ exception
 * from those steps therefore reaches Python as a set exception and a NULL return. Registration
 * parses each Method once, builds "name(params)\n--\n\ndoc" texts and assembles heap types from
 * method and getset tables held in process-long stores. Under PyPy, instance methods are
 * republished afterwards through a custom descriptor type.
 */
#include "python/binding.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <string>

#include "platform/base/error.hpp"
#include "platform/parallel/interrupt.hpp"

namespace hlcy::py {
namespace {

// The PanicException class, made once by create_panic_exception and kept for the rest of the
// process; while it is null, internal failures are reported as SystemError instead.
PyObject* g_panic = nullptr;

// Docs and method tables must outlive the classes and functions that point into them.
std::deque<std::string>& doc_store() {
  // A deque keeps the addresses of its existing elements when new ones are appended at the end, so
  // c_str() and data() pointers taken from earlier entries stay valid as later entries are added.
  static std::deque<std::string> store;
  return store;
}
std::deque<std::vector<PyMethodDef>>& method_store() {
  static std::deque<std::vector<PyMethodDef>> store;
  return store;
}
std::deque<std::vector<PyGetSetDef>>& getset_store() {
  static std::deque<std::vector<PyGetSetDef>> store;
  return store;
}
std::deque<PyMethodDef>& function_store() {
  static std::deque<PyMethodDef> store;
  return store;
}

// Maps each ErrorKind to the interpreter's built-in exception class; a value outside the
// enumerators falls through the switch to RuntimeError.
PyObject* exception_type(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::type: return PyExc_TypeError;
    case ErrorKind::value: return PyExc_ValueError;
    case ErrorKind::os: return PyExc_OSError;
    case ErrorKind::runtime: return PyExc_RuntimeError;
    case ErrorKind::import: return PyExc_ImportError;
    case ErrorKind::overflow: return PyExc_OverflowError;
    case ErrorKind::memory: return PyExc_MemoryError;
  }
  return PyExc_RuntimeError;
}

// Strips only the space character, not tabs or newlines, so text signatures must separate their
// parts with plain spaces.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A default as written in a text signature: None, True, False, an int or a float literal.
Ref parse_default(std::string_view text) {
  // The three keywords must match exactly. Any other text holding '.', 'e' or 'E' is parsed as a
  // float, and everything else as a base-10 int: "1e-3" gives 0.001 and "-2" gives -2. Text
  // neither parser accepts, such as a quoted string, makes the Python call return null, and
  // Ref::steal then throws PythonError.
  if (text == "None") return Ref::borrow(Py_None);
  if (text == "True") return Ref::borrow(Py_True);
  if (text == "False") return Ref::borrow(Py_False);
  std::string s(text);
  if (s.find_first_of(".eE") != std::string::npos) {
    Ref str = Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    return Ref::steal(PyFloat_FromString(str.get()));
  }
  return Ref::steal(PyLong_FromString(s.c_str(), nullptr, 10));
}

// Example: "move($self, dx, dy=0.0)" with owner "Atom" and Kind::method gives function
// "Atom.move", a required dx and an optional dy whose default is the float 0.0. A getter's text
// has no parentheses, so it gets no parameters. A constructor is named by the class alone, so its
// messages read "Atom() takes ...".
Signature parse_signature(std::string_view text, std::string_view owner, Kind kind) {
  Signature sig;
  std::string_view name = text;
  std::string_view params;
  if (auto open = text.find('('); open != std::string_view::npos) {
    if (text.back() != ')') internal_failure("malformed text signature '{}'", text);
    name = text.substr(0, open);
    // Drops both parentheses: for "f(a)" the size is 4 and open is 1, so substr(2, 1) gives "a".
    params = text.substr(open + 1, text.size() - open - 2);
  }
  if (kind == Kind::constructor) {
    sig.function = std::string(owner);
  } else if (owner.empty()) {
    sig.function = std::string(name);
  } else {
    sig.function = fmt::format("{}.{}", owner, name);
  }
  // Each comma ends a parameter, so a default cannot itself contain a comma. Empty items, as in
  // "()" or after a trailing comma, are skipped, and so is "$self", which never becomes a
  // parameter that can be matched.
  while (!params.empty()) {
    auto comma = params.find(',');
    std::string_view item = trim(params.substr(0, comma));
    params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
    if (item.empty() || item == "$self") continue;
    Param p;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      p.name = std::string(trim(item.substr(0, eq)));
      p.required = false;
      // The default's reference is handed to the Param and never given back.
      p.default_value = parse_default(trim(item.substr(eq + 1))).release();
    } else {
      p.name = std::string(item);
    }
    sig.params.push_back(std::move(p));
  }
  // Checked after parsing so that a signature longer than Call's fixed args_ array fails at
  // registration and never writes past the array at call time.
  if (sig.params.size() > kMaxParams) internal_failure("too many parameters in '{}'", text);
  return sig;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
std::string quoted_list(const std::vector<std::string>& names) {
  // ["a"] gives "'a'", ["a", "b"] gives "'a' and 'b'", and ["a", "b", "c"] gives "'a', 'b', and
  // 'c'"; an empty list gives "".
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// str() of the object as UTF-8 with its length, so NUL characters are kept; a failing __str__ or
// encoding throws PythonError.
std::string str_of(PyObject* o) {
  Ref s = Ref::steal(PyObject_Str(o));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (p == nullptr) throw_python_error();
  return std::string(p, static_cast<std::size_t>(n));
}

#ifdef PYPY_VERSION
// PyPy's method descriptors publish no __text_signature__, so inspect.signature and help() cannot
// read an instance method there. Each instance method is published instead through this
// descriptor: unbound it carries the text signature, and bound it is a bound method of the object
// (PyPy's builtin functions show no __self__, so inspect would not drop "self" from one of those).
// Its instances live as long as their class.
struct MethodDescriptor {
  PyObject_HEAD
  std::uint64_t made;  // kMadeMark once filled in; Python code can make empty ones with object.__new__
  // The row in the class's instance-method table. Calls through the class run its ml_meth, and its
  // ml_doc supplies the unbound text signature that still includes "$self".
  PyMethodDef* def;
  PyMethodDef* bound;  // the same method with the text signature of its bound form
  // The class the method belongs to; applies_to refuses objects that are not instances of it or of
  // a subtype.
  PyTypeObject* owner;
  PyObject* qualname;  // "Class.method"
};

// Created lazily by method_descriptor_type and shared by the descriptors of every class.
PyTypeObject* g_method_descriptor = nullptr;

// The descriptor, or null with TypeError set for one the module did not fill in.
MethodDescriptor* as_descriptor(PyObject* o) {
  // The mark is read before any other field, and the other fields are used only when it is
  // present.
  auto* d = reinterpret_cast<MethodDescriptor*>(o);
  if (d->made == kMadeMark) return d;
  PyErr_SetString(PyExc_TypeError, "'method_descriptor' object was not made by hlcy and holds no method");
  return nullptr;
}

PyObject* refuse_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}

// PyObject_TypeCheck also accepts subtype instances; any other object gets the TypeError text the
// interpreter itself uses for method descriptors.
bool applies_to(MethodDescriptor* d, PyObject* o) {
  if (PyObject_TypeCheck(o, d->owner)) return true;
  PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%s' object", d->def->ml_name,
               d->owner->tp_name, Py_TYPE(o)->tp_name);
  return false;
}

PyObject* descriptor_get(PyObject* self, PyObject* obj, PyObject*) {
  // Read through the class (no instance, or None), the descriptor returns itself, so help() and
  // inspect see the unbound signature. Read through an instance, it gives a builtin function bound
  // to that object, built from the `bound` row whose doc has "$self" removed.
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  MethodDescriptor* d = as_descriptor(self);
  if (d == nullptr || !applies_to(d, obj)) return nullptr;
  return PyCFunction_NewEx(d->bound, obj, nullptr);
}

// Called through the class (System.get_positions(s)): the object is the first argument.
PyObject* descriptor_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  MethodDescriptor* d = as_descriptor(self);
  if (d == nullptr) return nullptr;
  // The object arrives as the first positional argument. It is checked against the owner, and the
  // rest is sliced into a new tuple because the method's C function takes the object separately
  // from its arguments.
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  if (n < 1) {
    PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", d->qualname);
    return nullptr;
  }
  PyObject* obj = PyTuple_GET_ITEM(args, 0);
  if (!applies_to(d, obj)) return nullptr;
  PyObject* rest = PyTuple_GetSlice(args, 1, n);
  if (rest == nullptr) return nullptr;
  // Cast through a plain function pointer to the keywords calling form. The rows built by method()
  // and method_noargs() are all registered with METH_VARARGS | METH_KEYWORDS.
  PyObject* result = reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)()>(d->def->ml_meth))(
      obj, rest, kwargs);
  Py_DECREF(rest);
  return result;
}

// ml_doc is "name(params)\n--\n\ndoc": the text signature is "(params)", the docstring the rest.
std::string_view doc_part(const char* doc, bool signature) {
  std::string_view text(doc);
  const auto dashes = text.find("\n--\n\n");
  // For "move($self, dx)\n--\n\nMoves." the signature part is "($self, dx)", taken from the '(' up
  // to the separator, and the doc part is "Moves."; the 5 skips the separator's five characters.
  if (signature) return text.substr(text.find('('), dashes - text.find('('));
  return text.substr(dashes + 5);
}

PyObject* text_or_none(std::string_view s) {
  // An empty part is reported as None rather than as an empty string.
  if (s.empty()) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* descriptor_text_signature(PyObject* self, void*) {
  MethodDescriptor* d = as_descriptor(self);
  return d ? text_or_none(doc_part(d->def->ml_doc, true)) : nullptr;
}
PyObject* descriptor_doc(PyObject* self, void*) {
  MethodDescriptor* d = as_descriptor(self);
  return d ? text_or_none(doc_part(d->def->ml_doc, false)) : nullptr;
}
PyObject* descriptor_name(PyObject* self, void*) {
  MethodDescriptor* d = as_descriptor(self);
  return d ? PyUnicode_FromString(d->def->ml_name) : nullptr;
}
PyObject* descriptor_qualname(PyObject* self, void*) {
  MethodDescriptor* d = as_descriptor(self);
  if (d == nullptr) return nullptr;
  Py_INCREF(d->qualname);
  return d->qualname;
}
PyObject* descriptor_objclass(PyObject* self, void*) {
  MethodDescriptor* d = as_descriptor(self);
  if (d == nullptr) return nullptr;
  Py_INCREF(d->owner);
  return reinterpret_cast<PyObject*>(d->owner);
}
PyObject* descriptor_repr(PyObject* self) {
  MethodDescriptor* d = as_descriptor(self);
  return d ? PyUnicode_FromFormat("<method '%s' of '%s' objects>", d->def->ml_name, d->owner->tp_name) : nullptr;
}

// Getters only, with no setters, so every attribute of the descriptor is read-only; the all-null
// row ends the table.
PyGetSetDef g_descriptor_getsets[] = {
    {"__text_signature__", &descriptor_text_signature, nullptr, nullptr, nullptr},
    {"__doc__", &descriptor_doc, nullptr, nullptr, nullptr},
    {"__name__", &descriptor_name, nullptr, nullptr, nullptr},
    {"__qualname__", &descriptor_qualname, nullptr, nullptr, nullptr},
    {"__objclass__", &descriptor_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* method_descriptor_type() {
  // Built on first use and cached. Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and
  // with refuse_new Python code cannot instantiate it directly.
  if (g_method_descriptor != nullptr) return g_method_descriptor;
  PyType_Slot slots[] = {
      {Py_tp_descr_get, reinterpret_cast<void*>(&descriptor_get)},
      {Py_tp_call, reinterpret_cast<void*>(&descriptor_call)},
      {Py_tp_repr, reinterpret_cast<void*>(&descriptor_repr)},
      {Py_tp_new, reinterpret_cast<void*>(&refuse_new)},
      {Py_tp_getset, g_descriptor_getsets},
      {0, nullptr},
  };
  PyType_Spec spec{"hlcy.method_descriptor", static_cast<int>(sizeof(MethodDescriptor)), 0, Py_TPFLAGS_DEFAULT, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) throw_python_error();
  g_method_descriptor = reinterpret_cast<PyTypeObject*>(type);
  return g_method_descriptor;
}

// Publishes each instance method of the class through a MethodDescriptor; `order` names every
// method in the order of the class's table, which its dictionary keeps. (The attributes stay where
// they are: PyPy crashes when a getset descriptor is handed to C code.)
void add_method_descriptors(PyTypeObject* owner, std::vector<PyMethodDef>& defs,
                            const std::vector<const char*>& order) {
  PyTypeObject* tp = method_descriptor_type();
  // A copy of the table kept for the rest of the process. Its rows get the "$self"-less docs, and
  // the descriptors point into it, so its storage must never be reallocated.
  std::vector<PyMethodDef>& bound = method_store().emplace_back(defs);
  std::vector<std::pair<std::string_view, Ref>> made;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    PyMethodDef& def = defs[i];
    // Stops at the all-null row that ends the table.
    if (def.ml_name == nullptr) break;
    // "name($self, a)" and "name($self)" become "name(a)" and "name()".
    std::string doc(def.ml_doc);
    const auto self = doc.find("$self");
    // "move($self, dx)" loses the seven characters "$self, " and becomes "move(dx)"; "size($self)"
    // loses five and becomes "size()".
    doc.erase(self, doc[self + 5] == ',' ? 7 : 5);
    bound[i].ml_doc = doc_store().emplace_back(std::move(doc)).c_str();
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", owner->tp_name, def.ml_name));
    // Each new descriptor stays owned by `made` until the loop below installs it on the class.
    Ref o = Ref::steal(tp->tp_alloc(tp, 0));
    auto* d = reinterpret_cast<MethodDescriptor*>(o.get());
    d->def = &def;
    d->bound = &bound[i];
    d->owner = owner;
    // The descriptor takes over the qualname reference.
    d->qualname = qualname.release();
    d->made = kMadeMark;
    made.emplace_back(def.ml_name, std::move(o));
  }
  // Each entry is taken out of the dictionary and put back, in table order.
  auto* type = reinterpret_cast<PyObject*>(owner);
  // The class's __dict__ is read-only here, so entries are removed and set through attribute
  // deletion and assignment on the type.
  Ref dict = Ref::steal(PyObject_GetAttrString(type, "__dict__"));
  // Names are walked in table order. An instance method is set to its new descriptor. Any other
  // name, such as a static method, is fetched, deleted and set again so that it moves to the end
  // of the insertion-ordered dictionary. Afterwards the dictionary holds every name in table
  // order.
  for (const char* name : order) {
    Ref value;
    for (auto& [made_name, descriptor] : made) {
      if (made_name == name) value = Ref::borrow(descriptor.get());
    }
    if (!value) {
      value = Ref::steal(PyMapping_GetItemString(dict.get(), name));
      if (PyObject_DelAttrString(type, name) < 0) throw_python_error();
    }
    if (PyObject_SetAttrString(type, name, value.get()) < 0) throw_python_error();
  }
}
#endif

}  // namespace

// Ensures some exception is set whenever PythonError propagates, so guarded never returns NULL
// without one.
void throw_python_error() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw PythonError{};
}

void raise(ErrorKind kind, const std::string& message) {
  // Messages quote the caller's input, which may hold NUL characters that a C string would cut off.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  PyErr_SetObject(exception_type(kind), text.get());
  throw PythonError{};
}

void raise_wrong_length(std::size_t expected, std::size_t got) {
  std::string text = fmt::format("expected a sequence of length {} (got {})", expected, got);
  PyErr_SetString(PyExc_ValueError, text.c_str());
  // The flag lets Call::get put "argument '{name}': " in front of this ValueError, as it does for
  // a TypeError.
  throw PythonError{.about_argument = true};
}

std::string type_name(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  // tp_name may carry the module ("numpy.ndarray"); Python shows the last part.
  const char* dot = std::strrchr(name, '.');
  // "numpy.ndarray" gives "ndarray", while a name without a dot such as "str" is returned whole.
  return dot ? std::string(dot + 1) : std::string(name);
}

void create_panic_exception() {
  // Idempotent: later calls reuse the class, whose reference is kept for the rest of the process.
  if (g_panic != nullptr) return;
  // Deriving from BaseException keeps a plain `except Exception` from swallowing an internal
  // failure.
  g_panic = PyErr_NewException("hlcy.PanicException", PyExc_BaseException, nullptr);
  if (g_panic == nullptr) throw_python_error();
}

void add_panic_exception(PyObject* module) {
  create_panic_exception();
  // PyModule_AddObject takes the reference only when it succeeds, hence the extra reference before
  // the call and its release on failure.
  Py_INCREF(g_panic);
  if (PyModule_AddObject(module, "PanicException", g_panic) < 0) {
    Py_DECREF(g_panic);
    throw_python_error();
  }
}

// Must run inside a catch handler, since the bare `throw;` rethrows the exception being handled;
// guarded calls it that way.
void set_python_error_from_current_exception() noexcept {
  auto panic = [](const char* message) {
    PyErr_SetString(g_panic != nullptr ? g_panic : PyExc_SystemError, message);
  };
  try {
    throw;
  } catch (const PythonError&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const InternalFailure& e) {
    panic(e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    panic(e.what());
  } catch (...) {
    panic("unknown internal failure");
  }
}

// ---- borrowing ----

void check_made(PyObject* o) {
  if (reinterpret_cast<ObjectHead*>(o)->made != kMadeMark) {
    raise(ErrorKind::type, "'{}' object was not made by hlcy and holds no data", type_name(o));
  }
}

BorrowGuard::BorrowGuard(PyObject* o, Borrow kind) {
  // Borrow::none touches nothing: static methods and constructors never reach this with a flag to
  // take.
  if (kind == Borrow::none) return;
  check_made(o);
  auto* head = reinterpret_cast<ObjectHead*>(o);
  if (kind == Borrow::exclusive) {
    std::intptr_t expected = 0;
    // Succeeds only when the flag is 0, with no borrow of either kind held, and sets it to -1.
    if (!head->borrow_flag.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
      raise(ErrorKind::runtime, "Already borrowed");
    }
  } else if (kind == Borrow::shared) {
    // On failure compare_exchange_weak reloads `current`, so the loop retries with the fresh value
    // and refuses once an exclusive borrow (-1) appears; a flag of 2 becomes 3.
    std::intptr_t current = head->borrow_flag.load(std::memory_order_relaxed);
    do {
      if (current < 0) raise(ErrorKind::runtime, "Already mutably borrowed");
    } while (!head->borrow_flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire));
  } else {
    return;
  }
  // Recorded only after the flag was taken, so a refused borrow leaves nothing for release to
  // undo.
  head_ = head;
  kind_ = kind;
}

void BorrowGuard::release() noexcept {
  // A null head_ belongs to a guard that holds nothing or was moved from, which makes a second
  // release a no-op.
  if (head_ == nullptr) return;
  if (kind_ == Borrow::exclusive) {
    head_->borrow_flag.store(0, std::memory_order_release);
  } else {
    head_->borrow_flag.fetch_sub(1, std::memory_order_release);
  }
  head_ = nullptr;
}

// ---- argument matching ----

void Call::match(PyObject* args, PyObject* kwargs) {
  // Example: for f(a, b=1) called with three positionals, required is 1 and n is 2, so the message
  // reads "f() takes from 1 to 2 positional arguments but 3 were given". When all parameters are
  // required it reads "takes 2".
  const std::size_t n = sig_.params.size();
  const std::size_t given = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
  if (given > n) {
    std::size_t required = 0;
    for (const Param& p : sig_.params) required += p.required ? 1 : 0;
    std::string takes = required == n ? fmt::format("{}", n) : fmt::format("from {} to {}", required, n);
    raise(ErrorKind::type, "{}() takes {} positional argument{} but {} {} given", sig_.function, takes,
          n == 1 ? "" : "s", given, given == 1 ? "was" : "were");
  }
  // Borrowed pointers into the caller's tuple, valid for the whole call; args_ starts all null,
  // which marks a slot as not yet given.
  for (std::size_t i = 0; i < given; ++i) args_[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Every parameter can be given positionally or by keyword. The name is found by a linear
    // search, and a slot already filled positionally gives the "multiple values" error.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise(ErrorKind::type, "{}() keywords must be strings", sig_.function);
      Py_ssize_t len = 0;
      const char* k = PyUnicode_AsUTF8AndSize(key, &len);
      if (k == nullptr) throw_python_error();
      std::string_view name(k, static_cast<std::size_t>(len));
      std::size_t i = 0;
      while (i < n && sig_.params[i].name != name) ++i;
      if (i == n) raise(ErrorKind::type, "{}() got an unexpected keyword argument '{}'", sig_.function, name);
      if (args_[i] != nullptr) raise(ErrorKind::type, "{}() got multiple values for argument '{}'", sig_.function, name);
      args_[i] = value;
    }
  }
  // Optional parameters left empty take their defaults, and missing required ones are collected in
  // parameter order. For f(a, b, c=0) called as f(), this gives "f() missing 2 required positional
  // arguments: 'a' and 'b'".
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (args_[i] != nullptr) continue;
    if (sig_.params[i].required) {
      missing.push_back(sig_.params[i].name);
    } else {
      args_[i] = sig_.params[i].default_value;
    }
  }
  if (!missing.empty()) {
    raise(ErrorKind::type, "{}() missing {} required positional argument{}: {}", sig_.function, missing.size(),
          missing.size() == 1 ? "" : "s", quoted_list(missing));
  }
}

void Call::rethrow_for_argument(std::size_t i, bool about_argument) const {
  PyObject* kind = PyExc_TypeError;
  // Only a TypeError, or a ValueError flagged as about the argument, is wrapped; any other
  // exception, such as an OverflowError, propagates unchanged.
  if (about_argument && PyErr_ExceptionMatches(PyExc_ValueError)) {
    kind = PyExc_ValueError;
  } else if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
    throw PythonError{};
  }
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // After normalising, value is an exception instance, and the traceback fetched separately is
  // attached back to it below.
  PyErr_NormalizeException(&type, &value, &trace);
  Ref t = Ref::adopt(type), v = Ref::adopt(value), tb = Ref::adopt(trace);
  if (v && tb) PyException_SetTraceback(v.get(), tb.get());
  std::string message = v ? str_of(v.get()) : std::string();
  // Example: "argument 'positions': expected a sequence of length 3 (got 2)", raised as the same
  // class with the original exception as its __cause__.
  std::string text = fmt::format("argument '{}': {}", sig_.params[i].name, message);
  Ref outer = Ref::steal(PyObject_CallFunction(kind, "s", text.c_str()));
  if (v) PyException_SetCause(outer.get(), v.release());  // steals the cause
  PyErr_SetObject(kind, outer.get());
  throw PythonError{};
}

// ---- argument conversion ----

std::string From<std::string>::convert(PyObject* o) {
  // PyUnicode_Check also accepts str subclasses. A string that cannot be encoded to UTF-8, such as
  // one holding lone surrogates, makes the encoding call fail and throws PythonError.
  if (!PyUnicode_Check(o)) raise(ErrorKind::type, "'{}' object cannot be converted to 'str'", type_name(o));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) throw_python_error();
  return std::string(p, static_cast<std::size_t>(n));
}

Path From<Path>::convert(PyObject* o) {
  // What os.fspath accepts: str, bytes (the operating system's own bytes) and os.PathLike objects
  // such as pathlib.Path; anything else gets Python's own TypeError.
  Ref fs = Ref::steal(PyOS_FSPath(o));
  std::string s;
  // Bytes are taken as they are, while str goes through the UTF-8 conversion.
  if (PyBytes_Check(fs.get())) {
    s.assign(PyBytes_AS_STRING(fs.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(fs.get())));
  } else {
    s = From<std::string>::convert(fs.get());
  }
  if (s.find('\0') != std::string::npos) raise(ErrorKind::value, "embedded null byte");
  return Path{std::move(s)};
}

bool From<bool>::convert(PyObject* o) {
  // Only the two singletons and NumPy's boolean scalar, recognised by its type name, are accepted,
  // so the ints 0 and 1 get a TypeError.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  const char* name = Py_TYPE(o)->tp_name;
  if (std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0) {
    int r = PyObject_IsTrue(o);
    if (r < 0) throw_python_error();
    return r == 1;
  }
  raise(ErrorKind::type, "'{}' object cannot be converted to 'bool'", type_name(o));
}

double From<double>::convert(PyObject* o) {
  // Exact floats take the fast path. Other objects go through PyFloat_AsDouble, where -1.0 is a
  // valid result and counts as a failure only when an error is also set.
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) throw PythonError{};
  return v;
}

std::size_t From<std::size_t>::convert(PyObject* o) {
  static_assert(sizeof(std::size_t) == sizeof(unsigned long long));
  // Negative ints and ints above 2^64 - 1 raise OverflowError, which rethrow_for_argument lets
  // through unwrapped.
  if (PyLong_Check(o)) {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    return static_cast<std::size_t>(v);
  }
  // Objects usable as an index (NumPy integers); floats are refused here with a TypeError.
  Ref index = Ref::steal(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return static_cast<std::size_t>(v);
}

Sequence::Sequence(PyObject* o) {
  // A str is refused although it is a sequence, so "abc" is never read as three items.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(ErrorKind::type, "'{}' object cannot be converted to a sequence", type_name(o));
  }
  // Held as a tuple: converting an item can run Python code (__index__, __float__) that changes
  // a list, and the items read afterwards must still be there.
  seq_ = PyTuple_Check(o) ? Ref::borrow(o) : Ref::steal(PySequence_Tuple(o));
}

// ---- result conversion ----

PyObject* to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False).release(); }
// Each to_py returns a new reference; a failed allocation throws through Ref::steal instead of
// returning NULL.
PyObject* to_py(double v) { return Ref::steal(PyFloat_FromDouble(v)).release(); }
PyObject* to_py(std::size_t v) { return Ref::steal(PyLong_FromSize_t(v)).release(); }
PyObject* to_py(std::string_view v) {
  return Ref::steal(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()))).release();
}
PyObject* to_py(const std::vector<double>& v) {
  return list_of(v, [](double x) { return PyFloat_FromDouble(x); });
}
PyObject* to_py(const std::vector<std::string>& v) {
  return list_of(v, [](const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  });
}

// Takes ownership of every item. The items are made before the call, so if any is null, all
// non-null ones are released and the error their maker set is thrown.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  bool ok = true;
  for (PyObject* o : items) ok = ok && o != nullptr;
  if (!ok) {
    for (PyObject* o : items) Py_XDECREF(o);
    throw_python_error();
  }
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
  if (t == nullptr) {
    for (PyObject* o : items) Py_DECREF(o);
    throw_python_error();
  }
  Py_ssize_t i = 0;
  // PyTuple_SET_ITEM steals each reference, so the tuple now owns the items.
  for (PyObject* o : items) PyTuple_SET_ITEM(t, i++, o);
  return t;
}

// ---- the call path ----

namespace {

#if defined(PYPY_VERSION)
// PyPy's PyErr_CheckSignals runs no handler: PyPy runs them when Python code next takes a loop's
// back edge. This function takes one.
PyObject* signal_probe() {
  // Defined once, on the first call, from a small Python function whose two-pass loop takes one
  // back edge. The function is kept for the rest of the process, hence the extra reference on the
  // borrowed dictionary value.
  static PyObject* probe = [] {
    Ref globals = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0) throw_python_error();
    Ref done = Ref::steal(
        PyRun_String("def probe():\n    for _ in (0, 1):\n        pass\n", Py_file_input, globals.get(), globals.get()));
    PyObject* f = PyDict_GetItemString(globals.get(), "probe");  // borrowed
    if (f == nullptr) internal_failure("the signal probe was not defined");
    Py_INCREF(f);
    return f;
  }();
  return probe;
}
#endif

// Asked by the long engines on the calling thread, which holds the interpreter lock: a pending
// Ctrl-C runs its handler now, and what the handler raises (KeyboardInterrupt) ends the call.
void check_signals() {
  // A handler that raises leaves an exception set and a negative result, which ends the engine's
  // call through PythonError.
  if (PyErr_CheckSignals() < 0) throw_python_error();
#if defined(PYPY_VERSION)
  Ref probed = Ref::steal(PyObject_CallObject(signal_probe(), nullptr));
#endif
}

}  // namespace

PyObject* call_path(Method& m, PyObject* self, PyObject* args, PyObject* kwargs) {
  // Steps run in this order: the interrupt check is installed, the mark is checked before any
  // argument is read, arguments are matched, and the borrow is taken last. Getters pass null args
  // and kwargs and skip matching. A method holding an exclusive borrow of its object that also
  // receives the same object as a Shared<T> argument gets "Already mutably borrowed" when the body
  // converts it.
  return guarded([&]() -> PyObject* {
    InterruptScope interrupts(&check_signals);
    Call call(m.sig, self);
    const bool on_object = m.kind == Kind::method || m.kind == Kind::getter;
    if (on_object) check_made(self);
    if (args != nullptr || kwargs != nullptr) call.match(args, kwargs);
    BorrowGuard guard(self, on_object ? m.borrow : Borrow::none);
    return m.body(call);
  });
}

// ---- registration ----

void prepare(Method& m, std::string_view owner) {
  // The parsed signature is stored in the Method, so each call reuses it without parsing again.
  m.sig = parse_signature(m.text_signature, owner, m.kind);
}

const char* doc_text(const Method& m) {
  // A constructor's text is put after the class name held in sig.function, so help() on the class
  // shows it under the class's own name.
  std::string text = m.kind == Kind::constructor ? fmt::format("{}{}", m.sig.function, m.text_signature)
                                                  : std::string(m.text_signature);
  text += "\n--\n\n";
  text += m.doc;
  return doc_store().emplace_back(std::move(text)).c_str();
}

PyTypeObject* make_class(ClassSpec spec) {
  // Both tables live in the process-long stores because the type keeps pointing into them after
  // PyType_FromSpec returns.
  std::vector<PyMethodDef>& methods = method_store().emplace_back();
  std::vector<PyGetSetDef>& getsets = getset_store().emplace_back();
#ifdef PYPY_VERSION
  // Instance methods, which PyPy gets as descriptors of their own once the class exists, and the
  // order of all methods.
  std::vector<PyMethodDef>& instance_methods = method_store().emplace_back();
  std::vector<const char*> order;
#endif
  for (const Entry& e : spec.entries) {
    prepare(*e.method, spec.name);
    // A getter's text signature is just the attribute name; with no setter, the attribute is
    // read-only.
    if (e.get != nullptr) {
      getsets.push_back(PyGetSetDef{e.method->text_signature, e.get, nullptr, nullptr, nullptr});
    } else {
      std::string_view sig(e.method->text_signature);
      // The method name is the text before '(' and is kept in doc_store so its c_str() stays
      // valid.
      const char* name = doc_store().emplace_back(sig.substr(0, sig.find('('))).c_str();
#ifdef PYPY_VERSION
      order.push_back(name);
      // Static methods stay in the type's own table, while instance methods are collected for
      // add_method_descriptors.
      std::vector<PyMethodDef>& table = (e.flags & METH_STATIC) ? methods : instance_methods;
#else
      std::vector<PyMethodDef>& table = methods;
#endif
      table.push_back(PyMethodDef{name, e.function, e.flags, doc_text(*e.method)});
    }
  }
#ifdef PYPY_VERSION
  methods.push_back(PyMethodDef{"__init_subclass__", spec.refuse_subclass, METH_VARARGS | METH_KEYWORDS | METH_CLASS,
                                nullptr});
  methods.push_back(PyMethodDef{"__reduce_ex__", spec.refuse_pickle, METH_VARARGS | METH_KEYWORDS, nullptr});
#endif
  // The all-null rows end the tables.
  methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  getsets.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  // A class without a constructor gets an empty docstring.
  const char* doc = "";
  if (spec.constructor != nullptr) {
    prepare(*spec.constructor, spec.name);
    doc = doc_text(*spec.constructor);
  }
  std::vector<PyType_Slot> slots{
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
      {Py_tp_new, reinterpret_cast<void*>(spec.new_function)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_methods, methods.data()},
      {Py_tp_getset, getsets.data()},
      {0, nullptr},
  };
  PyType_Spec type_spec{spec.name, static_cast<int>(spec.basic_size), 0, Py_TPFLAGS_DEFAULT, slots.data()};
  // A bare type name makes newer interpreters warn that the type has no __module__; under
  // "-W error" that warning would fail the import, so it is silenced while the class is made.
  Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
  Ref guard = Ref::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
  Ref entered = Ref::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
  Ref ignored = Ref::adopt(PyObject_CallMethod(warnings.get(), "simplefilter", "sO", "ignore", PyExc_DeprecationWarning));
  // The type is created only when the filter was installed; otherwise the simplefilter error is
  // the one reported.
  PyObject* type = ignored ? PyType_FromSpec(&type_spec) : nullptr;
  PyObject *exc_type = nullptr, *exc_value = nullptr, *exc_trace = nullptr;
  // Any creation error is set aside so that __exit__ runs with no exception pending.
  PyErr_Fetch(&exc_type, &exc_value, &exc_trace);
  Ref exited = Ref::adopt(PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
  // The creation error wins over anything __exit__ raised. If only __exit__ failed, the type is
  // dropped and __exit__'s error is reported.
  if (exc_type != nullptr) {
    PyErr_Restore(exc_type, exc_value, exc_trace);
  } else if (!exited) {
    Py_XDECREF(type);
    type = nullptr;
  }
  if (type == nullptr) throw_python_error();
  // The type name stays bare; __module__ is what pydoc, help() and inspect use to find the class
  // in the module, and without it they take the class for one of builtins'.
  Ref owned = Ref::adopt(type);
  Ref module_name = Ref::steal(PyUnicode_FromString("hlcy"));
  if (PyObject_SetAttrString(type, "__module__", module_name.get()) < 0) throw_python_error();
#ifdef PYPY_VERSION
  // The sentinel row is appended only now because this table was never passed to PyType_FromSpec.
  instance_methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  add_method_descriptors(reinterpret_cast<PyTypeObject*>(type), instance_methods, order);
#endif
  return reinterpret_cast<PyTypeObject*>(owned.release());
}

void add_function(PyObject* module, Method& m, PyCFunction entry) {
  prepare(m, "");
  std::string_view sig(m.text_signature);
  // The row and its name live in the stores, since the function object points into them for the
  // rest of the process.
  PyMethodDef& def = function_store().emplace_back(PyMethodDef{
      doc_store().emplace_back(sig.substr(0, sig.find('('))).c_str(), entry, METH_VARARGS | METH_KEYWORDS, doc_text(m)});
  Ref name = Ref::steal(PyUnicode_FromString("hlcy"));
  // The third argument becomes the function's module, shown as __module__ "hlcy".
  Ref f = Ref::steal(PyCFunction_NewEx(&def, nullptr, name.get()));
  if (PyModule_AddObject(module, def.ml_name, f.get()) < 0) throw_python_error();
  // PyModule_AddObject took the reference on success, so the Ref lets it go; on failure the Ref
  // still drops it when the exception unwinds.
  f.release();
}

}  // namespace hlcy::py
