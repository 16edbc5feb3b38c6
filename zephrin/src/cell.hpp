// The optional periodic cell: nearest-image separations and wrapping into the cell, by the
// platform's rounding rules (platform/geometry/periodic.hpp).
#pragma once

#include <optional>
#include <variant>

#include "platform/geometry/periodic.hpp"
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
  static UnitCell new_triclinic(const Mat3& matrix) {
    return UnitCell{Triclinic{matrix}, matrix, hlcy::inverse_by_division(matrix)};
  }

  bool is_periodic() const { return std::holds_alternative<Triclinic>(kind); }

  // The platform's periodic cell, or nullopt for kind none: what the cell grid is built from, so
  // `CellList::build(positions, cell, cutoff)` takes the engine's cell as it is.
  operator std::optional<hlcy::PeriodicCell>() const {
    if (!is_periodic()) return std::nullopt;
    return hlcy::PeriodicCell{matrix, inverse};
  }

  // a − b reduced to its nearest image in fractional coordinates (halves round away from zero);
  // for strongly skewed cells this need not be the shortest Cartesian image.
  Vec3 distance_vector(const Vec3& a, const Vec3& b) const {
    Vec3 d = a - b;
    if (!is_periodic()) return d;
    return rounded_image(d);
  }

  // The fractional reduction of distance_vector for a difference already taken.
  Vec3 rounded_image(const Vec3& d) const { return hlcy::nearest_image(d, matrix, inverse); }

  // p mapped into the cell: each fractional component fmod(s, 1), plus 1 when negative.
  Vec3 wrap_vector(const Vec3& p) const {
    if (!is_periodic()) return p;
    return hlcy::wrap_into(p, matrix, inverse);
  }
};

}  // namespace zephrin::cell

namespace zephrin {
using cell::UnitCell;
}
