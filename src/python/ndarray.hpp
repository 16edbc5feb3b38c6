// NumPy arrays at the boundary: new float64 arrays that own their data, and 2-D float64 arrays
// of any memory layout read in place (of the other byte order, from a copy). The only file that includes NumPy's C API.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

#include "python/binding.hpp"

namespace hlcy::py {

// Loads NumPy's C API; called once at import.
void init_numpy();

// A new C-ordered float64 array of shape (rows, cols); `data` receives its buffer to fill.
PyObject* new_array_2d(std::size_t rows, std::size_t cols, double** data);
// A new one-dimensional float64 array holding a copy of the values.
PyObject* new_array_1d(std::span<const double> values);

// A two-dimensional float64 array read in place, whatever its strides and alignment.
struct Float64View2D {
  Ref array;  // keeps the array alive while it is read
  const char* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;  // bytes
  std::ptrdiff_t col_stride = 0;  // bytes

  double at(std::size_t i, std::size_t j) const {
    double v;
    std::memcpy(&v, data + static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride,
                sizeof v);
    return v;
  }
};

// TypeError unless `o` is a NumPy array of float64 with two dimensions; one in the other byte order
// is read from a native-order copy.
Float64View2D read_float64_2d(PyObject* o);

template <>
struct From<Float64View2D> {
  static Float64View2D convert(PyObject* o) { return read_float64_2d(o); }
};

}  // namespace hlcy::py
