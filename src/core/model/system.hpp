// The periodic system: atoms, bonds and a cell whose rows are the lattice vectors, with the
// operations that change it as a whole (wrap, stack, unwrap) and the read-only geometry queries.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "core/model/types.hpp"
#include "platform/base/error.hpp"
#include "platform/geometry/periodic.hpp"  // nearest_image, the image every query and unwrap uses
#include "platform/geometry/vec3.hpp"

namespace hlcy {

// One neighbour pair: i < j and their minimum-image distance (Å).
struct NeighborPair {
  std::size_t i = 0;
  std::size_t j = 0;
  double distance = 0.0;
  friend bool operator==(const NeighborPair&, const NeighborPair&) = default;
};

using IndexTriple = std::array<std::size_t, 3>;
using IndexQuadruple = std::array<std::size_t, 4>;

struct System {
  std::vector<Atom> atoms;
  std::vector<BondTriple> bonds;
  Mat3 cell{};      // row i = lattice vector i, Å
  Mat3 inv_cell{};  // always the inverse of cell: every change of cell recomputes it

  // An empty system with the given cell. A singular cell is accepted; its inverse is not finite.
  static System new_system(const Mat3& cell);

  // Fractional and Cartesian coordinates of a point: f = p · inv_cell, p = f · cell.
  Vec3 to_fractional(const Vec3& p) const { return hlcy::to_fractional(p, inv_cell); }
  Vec3 to_cartesian(const Vec3& f) const { return hlcy::to_cartesian(f, cell); }

  // Puts every atom inside the cell (fractional coordinates into [0, 1)).
  void wrap();
  // Appends a copy of `other` shifted along the Cartesian axis by this cell's diagonal entry and
  // grows that entry by other's. Fails with "Invalid axis" for an axis other than 0, 1, 2.
  Result<void> stack(const System& other, std::size_t axis);
  // Makes bonded molecules whole across the periodic boundaries (depth-first from each group's
  // lowest index). A bond naming a missing atom is a broken invariant.
  void unwrap();

  // ---- geometry queries (system_geometry.cpp); parallel loops run on the process-wide pool ----
  // A cell of all zeros means no periodicity: the nearest image is then the plain difference.

  // N·N distances, row-major (entry a·N + i), exactly 0 on the diagonal and bitwise symmetric;
  // with `mic` each difference is replaced by its nearest image. Empty for an empty system.
  std::vector<double> get_all_distances(bool mic) const;
  // Every pair i < j whose nearest-image distance is below |cutoff| (strictly), sorted by i then j.
  std::vector<NeighborPair> get_neighbor_list(double cutoff) const;
  // Angle at j of each (i, j, k) in degrees; NaN when j coincides with i or k. An index not below
  // the atom count is an internal failure.
  std::vector<double> get_angles(std::span<const IndexTriple> triples, bool mic) const;
  // Dihedral of each (i, j, k, l) in degrees, in (−180, 180]; the sign is opposite to IUPAC's.
  std::vector<double> get_dihedrals(std::span<const IndexQuadruple> quadruples, bool mic) const;
  // Element-table masses (g/mol); unknown elements weigh 0.
  double get_total_mass() const;
  // Mass-weighted mean of the stored positions (no wrapping); the origin when the mass is not positive.
  Vec3 get_center_of_mass() const;
  // |det cell|, Å³.
  double get_volume() const;
  // g/cm³; 0 when the volume is below 1e-9 Å³.
  double get_density() const;
};

// Throws the internal-failure exception when a bond names an atom not below `n_atoms`.
void check_bond_indices(const std::vector<BondTriple>& bonds, std::size_t n_atoms);

}  // namespace hlcy
