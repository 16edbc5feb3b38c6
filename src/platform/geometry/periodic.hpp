// Periodic geometry: a cell (lattice vectors as rows) with its inverse, fractional and Cartesian
// coordinates, the rounding rules of the nearest image and of wrapping, and the shortest image of
// a separation in any cell.
//
// Points are row vectors: f = p · inverse, p = f · matrix. Two images are on offer: the rounded
// image (each fractional component f − round(f), halves away from zero), which is what the
// engines, the model and the geometry queries use, and the exact minimum image, which can differ
// from it in a strongly skewed cell where a neighbouring image is shorter.
#pragma once

#include <cmath>  // std::fabs, std::copysign, std::trunc, std::fmod, std::isfinite

#include "platform/geometry/vec3.hpp"

namespace hlcy {

// ---- rounding rules ----

// std::round (halves away from zero), bit for bit, without the library call and without
// branches, so pair loops stay inline and vectorise. Adding and removing 2^52 rounds a
// non-negative value below 2^52 to the nearest integer with ties to even; a tie that went down
// is then moved up.
[[gnu::always_inline]] inline double round_half_away(double x) {
  const double ax = std::fabs(x);
  double t = (ax + 0x1p52) - 0x1p52;
  t += (ax - t == 0.5) ? 1.0 : 0.0;  // the difference is exact
  t = ax < 0x1p52 ? t : ax;          // larger values are integral already; NaN and inf pass
  return std::copysign(t, x);
}

// The whole number nearest to x with halves toward zero (0.5 → 0, −0.5 → −0, 1.5 → 1): the
// unwrapping of frame-to-frame displacements rounds this way.
inline double round_half_toward_zero(double x) {
  double t = std::trunc(x);
  return std::fabs(x - t) > 0.5 ? t + std::copysign(1.0, x) : t;
}

// A fractional coordinate into [0, 1): fmod(f, 1), plus 1 when negative (a tiny negative can
// come out as exactly 1.0). Below 2^52 the fraction |f| − trunc(|f|) is exact, so with f's sign
// it is fmod's result (−0 for a negative whole number) without the library call, which kept the
// loops that wrap every atom from overlapping their work; larger values, infinities and NaN take
// fmod itself.
inline double wrap_unit(double f) {
  const double af = std::fabs(f);
  if (af < 0x1p52) {
    double t = (af + 0x1p52) - 0x1p52;  // the nearest whole number, ties to even
    t -= t > af ? 1.0 : 0.0;            // trunc(|f|)
    f = std::copysign(af - t, f);
  } else {
    f = std::fmod(f, 1.0);
  }
  if (f < 0.0) f += 1.0;
  return f;
}

// ---- inverses ----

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

// Every entry exactly zero: the convention for "no cell, no periodicity".
bool is_zero_cell(const Mat3& m);
bool all_finite(const Mat3& m);
inline bool all_finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// ---- the cell ----

struct PeriodicCell {
  Mat3 matrix{};   // rows a, b, c, Å
  Mat3 inverse{};  // inverse of matrix (by division, see inverse_by_division)

  static PeriodicCell from_matrix(const Mat3& m) { return {m, inverse_by_division(m)}; }
};

inline Vec3 to_fractional(const Vec3& p, const Mat3& inverse) { return mul(p, inverse); }
inline Vec3 to_cartesian(const Vec3& f, const Mat3& matrix) { return mul(f, matrix); }

// The rounded image of a separation d: each fractional component f − round(f).
inline Vec3 nearest_image(const Vec3& d, const Mat3& matrix, const Mat3& inverse) {
  Vec3 f = mul(d, inverse);
  for (double& x : f) x -= round_half_away(x);
  return mul(f, matrix);
}

// p mapped into the cell: each fractional component through wrap_unit.
inline Vec3 wrap_into(const Vec3& p, const Mat3& matrix, const Mat3& inverse) {
  Vec3 f = mul(p, inverse);
  for (double& x : f) x = wrap_unit(x);
  return mul(f, matrix);
}

// Distance between the two faces of the cell across axis k, for every k: 1 / |column k of the
// inverse|. A sphere of radius r fits in the cell's periodic images without touching itself when
// 2r is at most the smallest of them.
Vec3 face_widths(const Mat3& inverse);

// The lattice of `matrix` with a short, nearly orthogonal basis (pairwise reduced: no basis
// vector gets shorter by adding or subtracting another or the sum or difference of the other
// two). Around the rounded image in this basis, the 27 neighbouring images hold the shortest one.
PeriodicCell reduced_cell(const Mat3& matrix);

// The exact minimum image of d in the lattice `reduced` (made by reduced_cell): the shortest of
// the 27 images around its rounded image.
Vec3 shortest_image(const Vec3& d, const PeriodicCell& reduced);

}  // namespace hlcy
