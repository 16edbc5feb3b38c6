// The five geometric constraints of the embedding: each reads the positions of the start of an
// iteration and adds its proposed displacements (Å) into a displacement buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/src/traits.hpp"
#include "ostrel/src/vsepr.hpp"

namespace ostrel {

struct Neighbor {
  std::size_t atom = 0;
  std::size_t bond = 0;  // index into Graph::bonds
};

// Per atom its neighbours in bond order, all in one array so that the constraints' walks over
// neighbours of neighbours stay in nearby memory.
struct Adjacency {
  std::vector<std::size_t> start;  // atom i's neighbours are entries[start[i] .. start[i + 1])
  std::vector<Neighbor> entries;

  std::span<const Neighbor> operator[](std::size_t i) const {
    return {entries.data() + start[i], start[i + 1] - start[i]};
  }
};

// The bond graph of one run. Bonds keep their given order; a bond with an end not below the atom
// count stays in `bonds` (the bond constraint skips it) but is left out of the adjacency.
struct Graph {
  std::vector<std::uint32_t> atomic_numbers;
  std::vector<Bond> bonds;
  Adjacency adjacency;  // per atom, in bond order; both ends entered
  std::vector<std::uint8_t> steric_classes;

  std::size_t size() const { return atomic_numbers.size(); }
};

Graph build_graph(std::vector<std::uint32_t> atomic_numbers, std::vector<Bond> bonds);

// Bond-length factor for multiple bonds; the order is compared in single precision.
constexpr double bond_length_factor(float order) {
  if (order >= 3.0f) return 0.82;
  if (order >= 2.0f) return 0.88;
  if (order >= 1.5f) return 0.92;
  return 1.0;
}

// The length a bond is pulled towards, Å: the sum of the covalent radii, shortened for multiple
// bonds.
constexpr double bond_target_length(std::uint32_t za, std::uint32_t zb, float order) {
  return (traits::get_covalent_radius(za) + traits::get_covalent_radius(zb)) / 100.0 * bond_length_factor(order);
}

// Bond lengths towards the sum of covalent radii, shortened for multiple bonds.
void apply_bond_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);
// 1–3 distances towards the ideal VSEPR angle at each centre; the centre itself does not move.
void apply_angle_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);
// Trigonal centres with three neighbours towards the plane of those neighbours.
void apply_planarity_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);
// A sine term on every dihedral across a conjugated bond between trigonal centres: zero at 0° and
// 180°, and in between it turns the dihedral towards 180°. With two substituents on each end the
// cis and trans terms pull against each other, so the per-centre planarity does most of the work.
void apply_torsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);

// The cell search: atoms binned into cubic cells of edge kRepulsionRange over the bounding box of
// the finite positions. The buffers are reused from iteration to iteration; they hold atom indices
// and per occupied cell its grid coordinates rather than an entry per atom, since at a few hundred
// thousand atoms each iteration's sweeps over them are bound by memory.
struct PairScratch {
  struct Entry {
    std::int64_t ix = 0, iy = 0, iz = 0;
    std::size_t atom = 0;
  };
  struct Cell {
    std::int64_t ix = 0, iy = 0, iz = 0;
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  std::vector<std::size_t> atoms;  // atoms grouped by cell in cell-number order, index order within
  std::vector<std::size_t> cells;  // start of each occupied cell in `atoms`, plus the end
  std::vector<Cell> where;         // grid coordinates of each occupied cell
  // A bounding box of moderate size gets a dense table from cell number to occupied cell; a huge
  // one (pieces far apart) is searched by bisection over the occupied cells instead.
  bool dense = false;
  std::int64_t nx = 0, ny = 0, nz = 0;
  // dense: per grid cell its occupied-cell index, or kSlotNone (32 bits halve the memory each
  // iteration sweeps; the atom count is checked to fit)
  std::vector<std::uint32_t> slot;
  static constexpr std::uint32_t kSlotNone = static_cast<std::uint32_t>(-1);
  std::vector<std::size_t> number;  // dense: each atom's cell number, kNone without a cell
  std::vector<std::size_t> fill;
  std::vector<Entry> sorted;  // bisection: the atoms' cells, sorted

  std::size_t occupied() const { return cells.empty() ? 0 : cells.size() - 1; }

  // The occupied-cell index of grid cell (ix, iy, iz), or kNone.
  std::size_t find(std::int64_t ix, std::int64_t iy, std::int64_t iz) const {
    if (dense) {
      if (ix < 0 || iy < 0 || iz < 0 || ix >= nx || iy >= ny || iz >= nz) return kNone;
      std::uint32_t s = slot[static_cast<std::size_t>((ix * ny + iy) * nz + iz)];
      return s == kSlotNone ? kNone : s;
    }
    return find_sparse(ix, iy, iz);
  }

  // find() by bisection over the occupied cells.
  std::size_t find_sparse(std::int64_t ix, std::int64_t iy, std::int64_t iz) const {
    std::size_t lo = 0, hi = occupied();
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      const Cell& e = where[mid];
      bool less = e.ix != ix ? e.ix < ix : e.iy != iy ? e.iy < iy : e.iz < iz;
      if (less) lo = mid + 1; else hi = mid;
    }
    if (lo == occupied()) return kNone;
    const Cell& e = where[lo];
    return (e.ix == ix && e.iy == iy && e.iz == iz) ? lo : kNone;
  }
};

// Molecules below this many atoms take the plain double loop over pairs.
inline constexpr std::size_t kGridThreshold = 100;
inline constexpr double kRepulsionRange = 1.2;  // Å, also the cell edge

// Candidate pairs (a, b), a < b, of the all-pairs loop and of the cell search; the cell search
// reaches every pair closer than kRepulsionRange. `visit(a, b)` is called once per candidate.
template <class Visit>
void for_each_pair_all(std::size_t n, Visit&& visit) {
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) visit(a, b);
}
void build_cells(std::span<const Vec3> pos, PairScratch& scratch);
template <class Visit>
void for_each_pair_grid(std::span<const Vec3> pos, PairScratch& scratch, Visit&& visit);

// True when atoms a and b are neither bonded nor share a neighbour.
bool repulsion_applies(const Graph& g, std::size_t a, std::size_t b);
// True when a pair at squared distance q is inside the repulsion window (0.01 Å, 1.2 Å).
inline bool in_repulsion_window(double q) { return q > 1e-4 && q < kRepulsionRange * kRepulsionRange; }

// The pairs that repel at these positions, in the order the repulsion visits them; the plain
// loop below kGridThreshold atoms and the cell search from it.
std::vector<std::pair<std::size_t, std::size_t>> repulsion_pairs(const Graph& g,
                                                                 std::span<const Vec3> pos);

// Non-bonded, non-1–3 pairs closer than 1.2 Å pushed apart.
void apply_repulsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp,
                                 PairScratch& scratch);
void apply_repulsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);

template <class Visit>
void for_each_pair_grid(std::span<const Vec3> pos, PairScratch& scratch, Visit&& visit) {
  build_cells(pos, scratch);
  const auto& atoms = scratch.atoms;
  const auto& cells = scratch.cells;
  const std::size_t n_cells = scratch.occupied();
  // Occupied cells in cell-number order (x outermost), each with its neighbour cells in offset
  // order: the visiting order of a full grid, without walking the cells nobody occupies.
  for (std::size_t c = 0; c < n_cells; ++c) {
    const PairScratch::Cell head = scratch.where[c];
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          std::size_t other = scratch.find(head.ix + dx, head.iy + dy, head.iz + dz);
          if (other == PairScratch::kNone) continue;
          for (std::size_t p = cells[c]; p < cells[c + 1]; ++p)
            for (std::size_t r = cells[other]; r < cells[other + 1]; ++r)
              if (atoms[p] < atoms[r]) visit(atoms[p], atoms[r]);
        }
  }
}

}  // namespace ostrel
