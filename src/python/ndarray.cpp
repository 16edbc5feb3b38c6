/*
 * Wraps NumPy's C API at the module boundary; init_numpy must succeed before any other function
 * here is called. New arrays are made native float64 with PyArray_SimpleNew and either filled by
 * the caller or copied into. read_float64_2d accepts only two-dimensional float64 arrays and
 * returns a strided view that holds a reference to the array it reads. For a byte-swapped float64
 * array, that array is a native-order copy.
 */
#include "python/ndarray.hpp"

#include <numpy/arrayobject.h>

namespace hlcy::py {

void init_numpy() {
  // On failure _import_array leaves a Python error set, and throw_python_error turns it into an
  // exception.
  if (_import_array() < 0) throw_python_error();
}

PyObject* new_array_2d(std::size_t rows, std::size_t cols, double** data) {
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* a = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
  if (a == nullptr) throw_python_error();
  *data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)));
  return a;
}

PyObject* new_array_1d(std::span<const double> values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  PyObject* a = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
  if (a == nullptr) throw_python_error();
  // An empty span may have a null data pointer, and memcpy with a null pointer is undefined even
  // for zero bytes.
  if (!values.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a)), values.data(), values.size() * sizeof(double));
  }
  return a;
}

Float64View2D read_float64_2d(PyObject* o) {
  if (!PyArray_Check(o)) {
    raise(ErrorKind::type, "'{}' object cannot be converted to a 2-dimensional float64 array", type_name(o));
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  Ref native;
  // Only an array that is otherwise acceptable but byte-swapped gets a copy. Other shapes and
  // dtypes fall through to the error below.
  if (PyArray_NDIM(a) == 2 && PyArray_TYPE(a) == NPY_DOUBLE && !PyArray_ISNOTSWAPPED(a)) {
    // Float64 in the other byte order (">f8" written on this machine, or read from a file) holds
    // the same numbers: read a native-order copy of it.
    native = Ref::steal(PyArray_FromArray(a, PyArray_DescrFromType(NPY_DOUBLE), NPY_ARRAY_NOTSWAPPED));
    o = native.get();
    a = reinterpret_cast<PyArrayObject*>(o);
  }
  // This is checked again after any copy, so the view below always reads native float64.
  if (PyArray_NDIM(a) != 2 || PyArray_TYPE(a) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(a)) {
    Ref dtype_name = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    const char* name = PyUnicode_AsUTF8(dtype_name.get());
    if (name == nullptr) throw_python_error();
    raise(ErrorKind::type, "expected a 2-dimensional float64 array, got a {}-dimensional {} array", PyArray_NDIM(a),
          name);
  }
  Float64View2D v;
  // The view holds its own reference. When a copy was made, o is that copy, and it outlives the
  // local native Ref through the view.
  v.array = Ref::borrow(o);
  v.data = static_cast<const char*>(PyArray_DATA(a));
  v.rows = static_cast<std::size_t>(PyArray_DIM(a, 0));
  v.cols = static_cast<std::size_t>(PyArray_DIM(a, 1));
  // Strides are in bytes and may be negative or unaligned; at() reads each value with memcpy for
  // that reason.
  v.row_stride = PyArray_STRIDE(a, 0);
  v.col_stride = PyArray_STRIDE(a, 1);
  return v;
}

}  // namespace hlcy::py
