// Double-precision 3-vectors and 3×3 matrices (row vectors; rows of a cell are lattice vectors).
#pragma once

#include <array>
#include <cmath>

namespace hlcy {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// The arithmetic is componentwise.
inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Vec3 operator-(const Vec3& a) { return {-a[0], -a[1], -a[2]}; }
inline Vec3 operator*(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline Vec3 operator*(double s, const Vec3& a) { return a * s; }
inline Vec3 operator/(const Vec3& a, double s) { return {a[0] / s, a[1] / s, a[2] / s}; }
// Each compound form builds the whole result before assigning, so a += a doubles a correctly.
inline Vec3& operator+=(Vec3& a, const Vec3& b) { a = a + b; return a; }
inline Vec3& operator-=(Vec3& a, const Vec3& b) { a = a - b; return a; }
inline Vec3& operator*=(Vec3& a, double s) { a = a * s; return a; }

inline double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Right-handed: (1,0,0) × (0,1,0) gives (0·0 − 0·1, 0·0 − 1·0, 1·1 − 0·0) = (0,0,1).
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double norm2(const Vec3& a) { return dot(a, a); }
inline double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }

// Row vector times matrix: r_j = Σ_k v_k · m[k][j].
inline Vec3 mul(const Vec3& v, const Mat3& m) {
  // Example: v = (1,0,0) gives row 0 of m, so the fractional point (1,0,0) maps to lattice vector
  // a.
  return {v[0] * m[0][0] + v[1] * m[1][0] + v[2] * m[2][0],
          v[0] * m[0][1] + v[1] * m[1][1] + v[2] * m[2][1],
          v[0] * m[0][2] + v[1] * m[1][2] + v[2] * m[2][2]};
}

// Adjugate over the determinant r2 · (r0 × r1); no check for a singular matrix.
inline Mat3 inverse(const Mat3& c) {
  // c0, c1 and c2 become the columns of the result: each is perpendicular to the two rows it is
  // built from, so row i times column j is zero off the diagonal and det on it.
  Vec3 c0 = cross(c[1], c[2]), c1 = cross(c[2], c[0]), c2 = cross(c[0], c[1]);
  double inv_det = 1.0 / dot(c[2], c2);
  return {{{c0[0] * inv_det, c1[0] * inv_det, c2[0] * inv_det},
           {c0[1] * inv_det, c1[1] * inv_det, c2[1] * inv_det},
           {c0[2] * inv_det, c1[2] * inv_det, c2[2] * inv_det}}};
}

// The same triple product as the inverse's divisor; it is negative for a left-handed basis, and
// its magnitude is the cell volume, 10·10·10 = 1000 for a cube of edge 10.
inline double determinant(const Mat3& c) { return dot(c[2], cross(c[0], c[1])); }

}  // namespace hlcy
