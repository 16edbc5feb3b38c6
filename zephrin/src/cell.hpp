// The optional periodic cell: nearest-image separations and wrapping into the cell.
#pragma once

#include <cmath>  // std::abs, std::copysign, std::round
#include <variant>

#include "zephrin/src/vec.hpp"

namespace zephrin::cell {

using hlcy::Mat3;
using hlcy::Vec3;

inline constexpr Mat3 kIdentity{{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};

struct NoCell {};
struct Triclinic {
  Mat3 matrix;  // lattice vectors as rows, Å
};
using CellKind = std::variant<NoCell, Triclinic>;

struct UnitCell {
  CellKind kind = NoCell{};
  Mat3 matrix = kIdentity;   // rows a, b, c (Å); identity and unread for kind none
  Mat3 inverse = kIdentity;  // inverse of `matrix`

  static UnitCell none() { return UnitCell{}; }
  // No singularity check: a singular matrix gives a non-finite inverse.
  static UnitCell new_triclinic(const Mat3& matrix);

  bool is_periodic() const { return std::holds_alternative<Triclinic>(kind); }

  // a − b reduced to its nearest image in fractional coordinates (halves round away from zero);
  // for strongly skewed cells this need not be the shortest Cartesian image.
  Vec3 distance_vector(const Vec3& a, const Vec3& b) const {
    Vec3 d = a - b;
    if (!is_periodic()) return d;
    return minimum_image(d);
  }

  // The fractional reduction of distance_vector for a difference already taken.
  Vec3 minimum_image(const Vec3& d) const {
    Vec3 s = hlcy::mul(d, inverse);
    for (double& x : s) x -= round_half_away(x);
    return hlcy::mul(s, matrix);
  }

  // std::round, bit for bit, without the library call: the hot loop of the pair search runs it.
  static double round_half_away(double x) {
    if (!(std::abs(x) < 4.5e15)) return std::round(x);  // integral already, or not finite
    double t = static_cast<double>(static_cast<long long>(x));  // truncation towards zero
    double frac = x - t;                                        // exact
    if (frac >= 0.5) return t + 1.0;
    if (frac <= -0.5) return t - 1.0;
    return t == 0.0 ? std::copysign(0.0, x) : t;
  }

  // p mapped into the cell: each fractional component fmod(s, 1), plus 1 when negative.
  Vec3 wrap_vector(const Vec3& p) const;
};

}  // namespace zephrin::cell

namespace zephrin {
using cell::UnitCell;
}
