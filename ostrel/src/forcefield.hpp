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
// Per atom the centres of angle terms it takes part in (its neighbours with two or more
// neighbours), each once, in index order; and per centre its pairs' pushes of one iteration.
struct Centres {
  std::vector<std::size_t> start;  // atom x's centres are atoms[start[x] .. start[x + 1])
  std::vector<std::size_t> atoms;
  std::vector<std::size_t> pair_start;  // centre i's pairs (j, k), j < k, from pair_start[i] on
  std::vector<Vec3> pushes;             // a pair's push on its first atom (the second gets its negative)
  std::vector<std::uint8_t> applies;    // 0 where the pair's atoms coincide and it pushes nothing
  std::vector<Vec3> bond_pushes;        // per bond its push on bond.a (bond.b gets its negative)
  std::vector<std::uint8_t> bond_applies;
};
Centres build_centres(const Graph& g);
// Fills the pushes of the bonds, and of the centres, in [begin, end) at these positions.
void bond_pushes(const Graph& g, std::span<const Vec3> pos, Centres& centres, std::size_t begin, std::size_t end);
void angle_pushes(const Graph& g, std::span<const Vec3> pos, Centres& centres, std::size_t begin, std::size_t end);
// What the bond and angle passes add to atom x, with the same bits, from x alone (the bonds' and
// centres' pushes filled first): the passes' sum per atom, so that atoms can be taken in any order and on
// any number of threads.
Vec3 bond_and_angle_proposals(const Graph& g, const Centres& centres, std::size_t x);

// Trigonal centres with three neighbours towards the plane of those neighbours.
void apply_planarity_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);
// A sine term on every dihedral across a conjugated bond between trigonal centres: zero at 0° and
// 180°, and in between it turns the dihedral towards 180°. With two substituents on each end the
// cis and trans terms pull against each other, so the per-centre planarity does most of the work.
void apply_torsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);

// Molecules below this many atoms take the plain double loop over pairs.
inline constexpr std::size_t kGridThreshold = 100;
inline constexpr double kRepulsionRange = 1.2;  // Å

// Every pair (a, b), a < b, in index order: the candidates of small molecules.
template <class Visit>
void for_each_pair_all(std::size_t n, Visit&& visit) {
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b) visit(a, b);
}

// True when atoms a and b are neither bonded nor share a neighbour.
bool repulsion_applies(const Graph& g, std::size_t a, std::size_t b);
// True when a pair at squared distance q is inside the repulsion window (0.01 Å, 1.2 Å).
inline bool in_repulsion_window(double q) { return q > 1e-4 && q < kRepulsionRange * kRepulsionRange; }

// Candidates of the repulsion from kGridThreshold atoms on, kept from iteration to iteration: the
// non-bonded, non-1–3 pairs within kRepulsionRange + kRepulsionSkin of the positions of the last
// search (from the cell grid, in its order). The atoms move little per iteration, so a search
// serves many iterations; it is made again once two atoms could have closed the skin between
// them, so the list always holds every pair within range.
inline constexpr double kRepulsionSkin = 0.3;  // Å
struct RepulsionList {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::vector<Vec3> searched_at;  // the positions of the last search; empty before the first
};

// The pairs that repel at these positions, in the order the repulsion visits them; the plain
// loop below kGridThreshold atoms, the list (searched again when needed) from it.
std::vector<std::pair<std::size_t, std::size_t>> repulsion_pairs(const Graph& g, std::span<const Vec3> pos,
                                                                 RepulsionList& list);
std::vector<std::pair<std::size_t, std::size_t>> repulsion_pairs(const Graph& g,
                                                                 std::span<const Vec3> pos);

// Non-bonded, non-1–3 pairs closer than 1.2 Å pushed apart; `list` carries the candidates of
// large molecules from one iteration of a run to the next.
void apply_repulsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp,
                                 RepulsionList& list);
void apply_repulsion_constraints(const Graph& g, std::span<const Vec3> pos, std::span<Vec3> disp);

}  // namespace ostrel
