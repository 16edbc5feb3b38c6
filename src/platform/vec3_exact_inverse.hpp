// The inverse of a 3×3 matrix with every entry divided by the determinant, for the nearest-image
// searches that must round a separation of exactly half a cell the same way every time.
#pragma once

#include "platform/vec3.hpp"

namespace hlcy {

// The adjugate divided by the determinant r2 · (r0 × r1), entry by entry. Multiplying by a rounded
// 1/det instead (as `inverse` does) can leave a separation of exactly half a cell a hair below one
// half in fractional terms, and it would then round towards the atom instead of away from zero.
// No check for a singular matrix: it gives non-finite entries.
inline Mat3 inverse_by_division(const Mat3& c) {
  const Vec3 c0 = cross(c[1], c[2]), c1 = cross(c[2], c[0]), c2 = cross(c[0], c[1]);
  const double det = dot(c[2], c2);
  return {{{c0[0] / det, c1[0] / det, c2[0] / det},
           {c0[1] / det, c1[1] / det, c2[1] / det},
           {c0[2] / det, c1[2] / det, c2[2] / det}}};
}

}  // namespace hlcy
