/*
 * Builds a triclinic cell together with its inverse, and wraps a point into the cell through its
 * fractional coordinates.
 */
#include "zephrin/src/cell.hpp"

#include <cmath>  // std::fmod

#include "platform/vec3_exact_inverse.hpp"

namespace zephrin::cell {

UnitCell UnitCell::new_triclinic(const Mat3& matrix) {
  return UnitCell{Triclinic{matrix}, matrix, hlcy::inverse_by_division(matrix)};
}

Vec3 UnitCell::wrap_vector(const Vec3& p) const {
  if (!is_periodic()) return p;
  Vec3 s = hlcy::mul(p, inverse);
  for (double& x : s) {
    // fmod keeps the sign of x, so −1.25 gives −0.25, which the next line turns into 0.75.
    x = std::fmod(x, 1.0);
    if (x < 0.0) x += 1.0;
  }
  return hlcy::mul(s, matrix);
}

}  // namespace zephrin::cell
