#include "zephrin/src/cell.hpp"

#include <cmath>  // std::fmod

namespace zephrin::cell {

namespace {

// The adjugate divided by the determinant, entry by entry. Multiplying by a rounded 1/det instead
// can leave a separation of exactly half a cell a hair below one half in fractional terms, and it
// would then round towards the atom instead of away from zero.
Mat3 exact_inverse(const Mat3& c) {
  const Vec3 c0 = hlcy::cross(c[1], c[2]), c1 = hlcy::cross(c[2], c[0]), c2 = hlcy::cross(c[0], c[1]);
  const double det = hlcy::dot(c[2], c2);
  return {{{c0[0] / det, c1[0] / det, c2[0] / det},
           {c0[1] / det, c1[1] / det, c2[1] / det},
           {c0[2] / det, c1[2] / det, c2[2] / det}}};
}

}  // namespace

UnitCell UnitCell::new_triclinic(const Mat3& matrix) {
  return UnitCell{Triclinic{matrix}, matrix, exact_inverse(matrix)};
}

Vec3 UnitCell::wrap_vector(const Vec3& p) const {
  if (!is_periodic()) return p;
  Vec3 s = hlcy::mul(p, inverse);
  for (double& x : s) {
    x = std::fmod(x, 1.0);
    if (x < 0.0) x += 1.0;
  }
  return hlcy::mul(s, matrix);
}

}  // namespace zephrin::cell
