// Module initialisation of hlcy.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "hlcy",
    "Halcyra Toolkit: build periodic molecular simulation cells and analyse trajectories.",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_hlcy() {
  PyObject* m = PyModule_Create(&g_module);
  if (m == nullptr) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", "0.9.7") < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
