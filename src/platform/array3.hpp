// A dense three-dimensional array of doubles, row-major: the analysis layer's positions
// (frames × atoms × 3) and cells (frames × 3 × 3).
#pragma once

#include <cstddef>
#include <vector>

#include "platform/error.hpp"
#include "platform/vec3.hpp"

namespace hlcy {

struct Array3 {
  std::size_t dim0 = 0;  // frames
  std::size_t dim1 = 0;  // atoms, or the 3 lattice vectors of a cell
  std::size_t dim2 = 0;  // 3 coordinates
  std::vector<double> values;  // dim0 · dim1 · dim2 entries, last index fastest

  // A zero-filled array; fails with "Cannot allocate an array of {} × {} × {} doubles" when the
  // size overflows or the memory cannot be had, so a huge count in a file is an error, not a crash.
  static Result<Array3> zeros(std::size_t d0, std::size_t d1, std::size_t d2);

  std::size_t size() const { return values.size(); }
  double& operator()(std::size_t i, std::size_t j, std::size_t k) { return values[(i * dim1 + j) * dim2 + k]; }
  double operator()(std::size_t i, std::size_t j, std::size_t k) const { return values[(i * dim1 + j) * dim2 + k]; }
  // The first entry of block i (e.g. frame i).
  double* block(std::size_t i) { return values.data() + i * dim1 * dim2; }
  const double* block(std::size_t i) const { return values.data() + i * dim1 * dim2; }
};

// Row j of block i as a 3-vector; the array must have dim2 == 3.
inline Vec3 vec3_at(const Array3& a, std::size_t i, std::size_t j) {
  const double* p = a.block(i) + j * 3;
  return {p[0], p[1], p[2]};
}

// Block i of a 3 × 3-per-block array (a cell, one lattice vector per row).
inline Mat3 mat3_at(const Array3& a, std::size_t i) {
  const double* p = a.block(i);
  return {{{p[0], p[1], p[2]}, {p[3], p[4], p[5]}, {p[6], p[7], p[8]}}};
}

}  // namespace hlcy
