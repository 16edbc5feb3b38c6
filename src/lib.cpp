// Module initialisation of hlcy: the worker pool, the classes, the version and the functions, in
// that order; any failure fails the import.
#include <cstdlib>
#include <string_view>

#include "platform/pool.hpp"
#include "python/binding.hpp"
#include "platform/textfile.hpp"
#include "platform/version.hpp"
#include "python/builder.hpp"
#include "python/functions.hpp"
#include "python/molecule.hpp"
#include "python/ndarray.hpp"
#include "python/system.hpp"

namespace {

// m_size 0, not -1: for an import after the module left sys.modules, CPython then calls
// PyInit_hlcy again, which returns the one module object, instead of copying the module's
// dictionary into a new module. (PyPy copies the dictionary whatever m_size says.)
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "hlcy",
    "Halcyra Toolkit: build periodic molecular simulation cells and analyse trajectories.",
    0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module object of the first initialisation; later ones return it again.
PyObject* g_instance = nullptr;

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

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_hlcy() {
  if (g_instance != nullptr) {
    Py_INCREF(g_instance);
    return g_instance;
  }
  return hlcy::py::guarded([]() -> PyObject* {
    hlcy::py::Ref m = hlcy::py::Ref::steal(PyModule_Create(&g_module));
    init_body(m.get());
    g_instance = m.get();
    Py_INCREF(g_instance);
    return m.release();
  });
}
