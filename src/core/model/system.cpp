/*
 * Creates and edits periodic systems, recomputing inv_cell as the inverse of cell whenever the
 * cell changes. stack appends a shifted copy of another system along one axis and renumbers its
 * ids and bonds. wrap moves atoms into the cell, and unwrap places bonded atoms next to each other
 * across periodic boundaries.
 */
#include "core/model/system.hpp"

namespace hlcy {

System System::new_system(const Mat3& cell) {
  System s;
  s.cell = cell;
  s.inv_cell = inverse(cell);
  return s;
}

// Stops at the first bond that names an atom index at or beyond n_atoms.
void check_bond_indices(const std::vector<BondTriple>& bonds, std::size_t n_atoms) {
  for (const BondTriple& b : bonds) {
    if (b.a >= n_atoms || b.b >= n_atoms) {
      internal_failure("bond ({}, {}) names an atom beyond the {} atoms", b.a, b.b, n_atoms);
    }
  }
}

void System::wrap() {
  for (Atom& atom : atoms) {
    atom.position = wrap_into(atom.position, cell, inv_cell);
  }
}

Result<void> System::stack(const System& other, std::size_t axis) {
  if (axis > 2) return fail("Invalid axis");
  const std::size_t n = atoms.size();
  // Shifts by the cell's diagonal entry on that axis. With cell[0][0] = 10, an atom of other at x
  // = 1 lands at x = 11, and the cell grows to 10 plus other's length.
  const double shift = cell[axis][axis];
  atoms.reserve(n + other.atoms.size());
  for (const Atom& a : other.atoms) {
    Atom copy = a;
    // Ids and bond indices move up by the current atom count so they name the appended atoms.
    copy.id += n;
    copy.position[axis] += shift;
    atoms.push_back(std::move(copy));
  }
  bonds.reserve(bonds.size() + other.bonds.size());
  for (const BondTriple& b : other.bonds) bonds.push_back({b.a + n, b.b + n, b.order});
  cell[axis][axis] += other.cell[axis][axis];
  inv_cell = inverse(cell);
  return {};
}

// Depth-first walk over the bond graph. Each newly reached atom moves to the image nearest the
// atom it was reached from, so every bonded component ends up whole. The first atom of each
// component keeps its position.
void System::unwrap() {
  if (atoms.empty()) return;
  // Checked before building the adjacency lists, which are indexed by bond atom.
  check_bond_indices(bonds, atoms.size());
  std::vector<std::vector<std::size_t>> adjacency(atoms.size());
  for (const BondTriple& b : bonds) {
    adjacency[b.a].push_back(b.b);
    adjacency[b.b].push_back(b.a);
  }
  std::vector<bool> visited(atoms.size(), false);
  std::vector<std::size_t> stack;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (visited[i]) continue;
    visited[i] = true;
    stack.push_back(i);
    while (!stack.empty()) {
      std::size_t c = stack.back();
      stack.pop_back();
      for (std::size_t m : adjacency[c]) {
        if (visited[m]) continue;
        Vec3 d = nearest_image(atoms[m].position - atoms[c].position, cell, inv_cell);
        atoms[m].position = atoms[c].position + d;
        visited[m] = true;
        stack.push_back(m);
      }
    }
  }
}

}  // namespace hlcy
