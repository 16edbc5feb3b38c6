// A dense three-dimensional array of doubles, row-major: the analysis layer's positions
// (frames × atoms × 3) and cells (frames × 3 × 3).
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/geometry/vec3.hpp"

namespace hlcy {

// An allocator that leaves doubles added by resize uninitialised: an array about to be written
// whole (a trajectory parsed frame by frame on many threads) is not zeroed first in one serial
// pass, and its pages are first touched by the threads that fill them.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

struct Array3 {
  std::size_t dim0 = 0;  // frames
  std::size_t dim1 = 0;  // atoms, or the 3 lattice vectors of a cell
  std::size_t dim2 = 0;  // 3 coordinates
  std::vector<double, DefaultInitAllocator<double>> values;  // dim0 · dim1 · dim2 entries, last index fastest

  // A zero-filled array; fails with "Cannot allocate an array of {} × {} × {} doubles" when the
  // size overflows or the memory cannot be had, so a huge count in a file is an error, not a crash.
  static Result<Array3> zeros(std::size_t d0, std::size_t d1, std::size_t d2);
  // The same with its values left unset, for a caller that writes every one of them.
  static Result<Array3> for_overwrite(std::size_t d0, std::size_t d1, std::size_t d2);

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
