// What a force evaluation derives from bonds and types alone: neighbour lists, parameter rows,
// the pair constants per kind, the exclusion lists and the per-term constants. Built once per
// evaluation, or once per relaxation, and read by every evaluation path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zephrin/src/forcefield.hpp"
#include "zephrin/src/interactions.hpp"
#include "zephrin/src/params.hpp"

namespace zephrin::forcefield {

// Exclusion level of a pair with a < b, stored in a's list; pairs not listed have scale 1.
struct Exclusion {
  std::size_t partner = 0;
  double scale = 0.0;  // 0 means excluded (1-2 pair)
};

// The kind of an atom whose label has no parameter row: it takes part in no pair.
inline constexpr std::uint32_t kNoKind = 0xffffffffu;

// Everything an evaluation derives from bonds and types, built once per evaluation.
struct Topology {
  // neighbour lists, flattened: atom i's neighbours are neighbors[neighbor_start[i] .. [i + 1])
  std::vector<std::size_t> neighbor_start;
  std::vector<std::size_t> neighbors;
  // each atom's parameter row, nullptr when its label has none
  std::vector<const params::UffParams*> params;
  // pair constants per distinct row: kind[i] indexes the kinds, xij and dij are kinds × kinds
  std::vector<std::uint32_t> kind;
  std::size_t num_kinds = 0;
  std::vector<double> xij;  // √(x1_i·x1_j)
  std::vector<double> dij;  // √(d1_i·d1_j)
  // exclusions, flattened like the neighbour lists, partners ascending, only partners above i
  std::vector<std::size_t> exclusion_start;
  std::vector<Exclusion> exclusions;
  std::vector<std::size_t> exclusion_last;  // largest listed partner of i (i itself when none)
  // atoms of an inversion type with exactly three neighbours
  std::vector<char> trigonal;

  // Per-term constants, which depend on types and bond orders alone: a relaxation computes them
  // once rather than at every step. Entries whose atoms lack a parameter row are left zero.
  // Neighbour entries: reverse[e] is the entry of the same bond in the other atom's list, and
  // bond b sits at bond_entry[2b] in bond.i's list and at bond_entry[2b + 1] in bond.j's.
  std::vector<std::size_t> reverse;
  std::vector<std::size_t> bond_entry;
  std::vector<interactions::BondConstants> bond_constants;  // per bond
  std::vector<interactions::TorsionBarrier> barriers;       // per bond, for its dihedrals
  // per angle i–j–k, centre by centre, each centre's pairs of neighbour entries p < q in order:
  // its constants, angle_table[angle_constant[a]] (angles of the same three kinds share an entry)
  std::vector<std::size_t> angle_start;  // centre j's angles begin at angle_start[j]
  std::vector<std::uint32_t> angle_constant;
  std::vector<interactions::AngleConstants> angle_table;

  std::span<const std::size_t> neighbors_of(std::size_t i) const {
    return {neighbors.data() + neighbor_start[i], neighbor_start[i + 1] - neighbor_start[i]};
  }
  // Scale of pair a < b: 0 when excluded.
  double scale_of(std::size_t a, std::size_t b) const {
    for (std::size_t k = exclusion_start[a], e = exclusion_start[a + 1]; k < e; ++k) {
      if (exclusions[k].partner == b) return exclusions[k].scale;
      if (exclusions[k].partner > b) break;
    }
    return 1.0;
  }
};

// Neighbour lists and parameters; exclusions are filled by fill_exclusions.
Topology prepare_topology(const System& system);
// Appends atom i's exclusion entries (partners above i, ascending) to out.
void exclusions_of(const Topology& topo, std::size_t i, std::vector<Exclusion>& out,
                   std::vector<std::uint64_t>& scratch);
void fill_exclusions(Topology& topo);
// exclusion_last from the filled lists.
void set_exclusion_last(Topology& topo);

// The non-bonded search can find nothing: a cutoff of zero, or not a number.
inline bool no_pairs_possible(double rc2) { return !(rc2 > 1e-12); }

}  // namespace zephrin::forcefield
