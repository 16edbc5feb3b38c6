// Module initialisation of hlcy: the worker pool, the classes, the version and the functions, in
// that order; any failure fails the import.
#include <cstdlib>
#include <string_view>

#include "platform/parallel/pool.hpp"
#include "python/binding.hpp"
#include "platform/text/unicode.hpp"  // is_valid_utf8
#include "platform/base/version.hpp"
#include "python/builder.hpp"
#include "python/functions.hpp"
#include "python/molecule.hpp"
#include "python/ndarray.hpp"
#include "python/system.hpp"

namespace {

// The module object of the first initialisation; later imports get it again.
PyObject* g_instance = nullptr;

// Multi-phase initialisation: every import, also one after the module left sys.modules, asks
// create_module for the module, so each gets the one object on every interpreter. (A single-phase
// module is kept by PyPy as a copy of its dictionary, and a re-import there made a new module.)
PyObject* create_module(PyObject* spec, PyModuleDef*);
int exec_module(PyObject* m);

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "hlcy",
    "Halcyra Toolkit: build periodic molecular simulation cells and analyse trajectories.",
    0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

// With the worker-count variable unset (or not text) the pool is made now, so the first parallel
// call does not pay for starting the workers; with it set, the pool sizes itself at first use.
void start_pool() {
  const char* value = std::getenv(hlcy::kThreadsEnv);
  if (value != nullptr && hlcy::is_valid_utf8(value)) return;
  (void)hlcy::build_global_pool_and_wait(0);  // an existing pool is fine
}

void init_body(PyObject* m) {
  using namespace hlcy::py;
  create_panic_exception();
  start_pool();
  init_numpy();
  add_builder_class(m);
  add_system_class(m);
  add_molecule_class(m);
  if (PyModule_AddStringConstant(m, "__version__", hlcy::kVersion) < 0) throw_python_error();
  add_functions(m);
  add_panic_exception(m);
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
  if (g_instance != nullptr) {
    Py_INCREF(g_instance);
    return g_instance;
  }
  hlcy::py::Ref name = hlcy::py::Ref::adopt(PyObject_GetAttrString(spec, "name"));
  return name ? PyModule_NewObject(name.get()) : nullptr;
}

// Runs the body once, on the first module; an import that finds it done has nothing to do.
int exec_module(PyObject* m) {
  if (m == g_instance) return 0;
  PyObject* done = hlcy::py::guarded([m]() -> PyObject* {
    init_body(m);
    return m;
  });
  if (done == nullptr) return -1;
  Py_INCREF(m);
  g_instance = m;
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_hlcy() { return PyModuleDef_Init(&g_module); }
