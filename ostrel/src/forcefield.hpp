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

// The bond graph of one run. Bonds keep their given order; a bond with an end not below the atom
// count stays in `bonds` (the bond constraint skips it) but is left out of the adjacency.
struct Graph {
  std::vector<std::uint32_t> atomic_numbers;
  std::vector<Bond> bonds;
  std::vector<std::vector<Neighbor>> adjacency;  // per atom, in bond order; both ends entered
  std::vector<std::uint8_t> steric_classes;

  std::size_t size() const { return atomic_numbers.size(); }
};

Graph build_graph(std::vector<std::uint32_t> atomic_numbers, std::vector<Bond> bonds);

// Bond lengths towards the sum of covalent radii, shortened for multiple bonds.
void apply_bond_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);
// 1–3 distances towards the ideal VSEPR angle at each centre; the centre itself does not move.
void apply_angle_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);
// Trigonal centres with three neighbours towards the plane of those neighbours.
void apply_planarity_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);
// Dihedrals across conjugated bonds between trigonal centres towards 0° or 180°.
void apply_torsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);

// Reusable buffers of the cell search, so a run allocates them once rather than per iteration.
struct PairScratch {
  struct Entry {
    std::int64_t ix, iy, iz;
    std::size_t atom;
  };
  std::vector<Entry> entries;      // atoms sorted by cell, then index
  std::vector<std::size_t> cells;  // start of each occupied cell in `entries`, plus the end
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
  const auto& e = scratch.entries;
  const auto& cells = scratch.cells;
  const std::size_t n_cells = cells.empty() ? 0 : cells.size() - 1;
  auto key_less = [](const PairScratch::Entry& x, std::int64_t ix, std::int64_t iy, std::int64_t iz) {
    if (x.ix != ix) return x.ix < ix;
    if (x.iy != iy) return x.iy < iy;
    return x.iz < iz;
  };
  // Occupied cells in cell-number order (x outermost), each with its neighbour cells in offset
  // order: the visiting order of a dense grid, without allocating cells nobody occupies.
  for (std::size_t c = 0; c < n_cells; ++c) {
    const PairScratch::Entry& head = e[cells[c]];
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          std::int64_t jx = head.ix + dx, jy = head.iy + dy, jz = head.iz + dz;
          // Binary search over the occupied cells for (jx, jy, jz).
          std::size_t lo = 0, hi = n_cells;
          while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (key_less(e[cells[mid]], jx, jy, jz)) lo = mid + 1; else hi = mid;
          }
          if (lo == n_cells) continue;
          const PairScratch::Entry& other = e[cells[lo]];
          if (other.ix != jx || other.iy != jy || other.iz != jz) continue;
          for (std::size_t p = cells[c]; p < cells[c + 1]; ++p)
            for (std::size_t r = cells[lo]; r < cells[lo + 1]; ++r)
              if (e[p].atom < e[r].atom) visit(e[p].atom, e[r].atom);
        }
  }
}

}  // namespace ostrel
