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

// One bond stretch: its atoms and the entry of pos_i − pos_j (i's entry in j's list).
struct BondTerm {
  std::uint32_t i = 0, j = 0, entry = 0;
  interactions::BondConstants constants;
};
// One angle i–j–k about centre j: the entries of pos_i − pos_j and pos_k − pos_j, and its row in
// the angle table.
struct AngleTerm {
  std::uint32_t i = 0, j = 0, k = 0;
  std::uint32_t u = 0, w = 0;
  std::uint32_t constant = 0;
};
// One dihedral i–j–k–l about bond `bond`: the entries of b1 = pos_j − pos_i, b2 = pos_k − pos_j,
// b3 = pos_l − pos_k.
struct TorsionTerm {
  std::uint32_t i = 0, j = 0, k = 0, l = 0;
  std::uint32_t b1 = 0, b2 = 0, b3 = 0;
  std::uint32_t bond = 0;
};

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

  // The bonded terms as flat lists in the order the evaluation adds them, each with its atoms,
  // the neighbour entries of its separations and its constants, so that a step walks no
  // neighbour lists and tests no parameter rows: the terms of an atom without a row are left out.
  // They depend on types and bond orders alone, so a relaxation builds them once, not per step.
  // bond_entry[2b] is bond b's entry in bond.i's list, bond_entry[2b + 1] the one in bond.j's.
  std::vector<std::size_t> bond_entry;
  // bond b's term (if any) is bond_terms[bond_term_start[b] .. [b + 1])
  std::vector<std::uint32_t> bond_term_start;
  std::vector<BondTerm> bond_terms;
  // centre j's angles are angle_terms[angle_term_start[j] .. [j + 1]), its pairs of neighbour
  // entries p < q in order; their constants angle_table[constant] (shared by angles of the same
  // three kinds)
  std::vector<std::uint32_t> angle_term_start;
  std::vector<AngleTerm> angle_terms;
  std::vector<interactions::AngleConstants> angle_table;
  // the dihedrals about bond b are torsion_terms[torsion_term_start[b] .. [b + 1]), their
  // barrier barriers[b]
  std::vector<std::uint32_t> torsion_term_start;
  std::vector<TorsionTerm> torsion_terms;
  std::vector<interactions::TorsionBarrier> barriers;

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
