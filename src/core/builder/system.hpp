// The periodic system: atoms, bonds and a cell whose rows are the lattice vectors, with the
// operations that change it as a whole (wrap, stack, unwrap).
#pragma once

#include <cstddef>
#include <vector>

#include "core/builder/types.hpp"
#include "platform/error.hpp"
#include "platform/vec3.hpp"

namespace hlcy {

struct System {
  std::vector<Atom> atoms;
  std::vector<BondTriple> bonds;
  Mat3 cell{};      // row i = lattice vector i, Å
  Mat3 inv_cell{};  // always the inverse of cell: every change of cell recomputes it

  // An empty system with the given cell. A singular cell is accepted; its inverse is not finite.
  static System new_system(const Mat3& cell);

  // Fractional and Cartesian coordinates of a point: f = p · inv_cell, p = f · cell.
  Vec3 to_fractional(const Vec3& p) const { return mul(p, inv_cell); }
  Vec3 to_cartesian(const Vec3& f) const { return mul(f, cell); }

  // Puts every atom inside the cell (fractional coordinates into [0, 1)).
  void wrap();
  // Appends a copy of `other` shifted along the Cartesian axis by this cell's diagonal entry and
  // grows that entry by other's. Fails with "Invalid axis" for an axis other than 0, 1, 2.
  Result<void> stack(const System& other, std::size_t axis);
  // Makes bonded molecules whole across the periodic boundaries (depth-first from each group's
  // lowest index). A bond naming a missing atom is a broken invariant.
  void unwrap();
};

// The nearest-image difference: each fractional component f becomes f − round(f).
Vec3 minimum_image(const Vec3& d, const Mat3& cell, const Mat3& inv_cell);

// Throws the internal-failure exception when a bond names an atom not below `n_atoms`.
void check_bond_indices(const std::vector<BondTriple>& bonds, std::size_t n_atoms);

}  // namespace hlcy
