/*
 * Geometry on cell matrices: face widths from the inverse's columns, a pairwise basis reduction
 * that keeps the lattice, and the exact minimum image. shortest_image expects a cell made by
 * reduced_cell and searches the 27 images around the rounded image in that basis.
 */
#include "platform/geometry/periodic.hpp"

#include <limits>

namespace hlcy {

bool is_zero_cell(const Mat3& m) {
  for (const Vec3& r : m)
    for (double x : r)
      if (x != 0.0) return false;
  return true;
}

bool all_finite(const Mat3& m) {
  for (const Vec3& r : m)
    for (double x : r)
      if (!std::isfinite(x)) return false;
  return true;
}

Vec3 face_widths(const Mat3& inverse) {
  Vec3 w{};
  for (std::size_t k = 0; k < 3; ++k) {
    Vec3 col{inverse[0][k], inverse[1][k], inverse[2][k]};
    // Column k of the inverse is perpendicular to the other two lattice vectors and has length 1 /
    // width; a cube of edge 10 has columns of length 0.1, so its width is 10.
    w[k] = 1.0 / norm(col);
  }
  return w;
}

PeriodicCell reduced_cell(const Mat3& matrix) {
  Mat3 b = matrix;
  // Each step shortens a basis vector by a clear margin while keeping the lattice, so the loop
  // ends; the bound only guards against a non-finite input.
  for (int round = 0; round < 200; ++round) {
    bool changed = false;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t j = (i + 1) % 3, k = (i + 2) % 3;
      const Vec3 options[] = {b[j], -b[j], b[k], -b[k], b[j] + b[k], b[j] - b[k], -b[j] + b[k], -b[j] - b[k]};
      for (const Vec3& v : options) {
        Vec3 t = b[i] + v;
        // The relative margin accepts only a real shortening, so rounding noise cannot switch b[i]
        // back and forth between equal lengths.
        if (norm2(t) < norm2(b[i]) * (1.0 - 1e-12)) {
          b[i] = t;
          changed = true;
        }
      }
    }
    if (!changed) break;
  }
  return PeriodicCell::from_matrix(b);
}

Vec3 shortest_image(const Vec3& d, const PeriodicCell& reduced) {
  const Vec3 base = nearest_image(d, reduced.matrix, reduced.inverse);
  Vec3 best = base;
  double best2 = norm2(base);
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      for (int k = -1; k <= 1; ++k) {
        // The base is already the first candidate; the strict < below keeps it when an image ties
        // with it.
        if (i == 0 && j == 0 && k == 0) continue;
        Vec3 t = base + reduced.matrix[0] * static_cast<double>(i) + reduced.matrix[1] * static_cast<double>(j) +
                 reduced.matrix[2] * static_cast<double>(k);
        double t2 = norm2(t);
        if (t2 < best2) {
          best2 = t2;
          best = t;
        }
      }
  return best;
}

}  // namespace hlcy
