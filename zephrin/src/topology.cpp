#include "zephrin/src/topology.hpp"

#include <algorithm>
#include <bit>  // std::bit_cast
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace zephrin::forcefield {
namespace {

// Centres that carry an inversion term (with exactly three neighbours).
bool is_trigonal(std::string_view type) { return type == "C_2" || type == "C_R" || type == "N_2" || type == "N_R"; }

// The bonded terms with their constants, by the expressions the terms use. The constants depend
// on the atoms' kinds (and a bond's order) alone, and a system has few kinds: each distinct
// combination is computed once (the transcendental calls cost more than the evaluation's terms).
// `reverse[e]` is the entry of the same bond in the other atom's list.
void fill_terms(const System& system, const std::vector<std::size_t>& reverse, Topology& t) {
  const std::size_t n = system.atoms.size();
  const std::size_t kinds = t.num_kinds;
  auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
  // The term lists index their terms in 32 bits: count the most angles and dihedrals there can be
  // first (a centre of d neighbours has d(d − 1)/2 angles, a bond (d_j − 1)(d_k − 1) dihedrals).
  auto degree = [&](std::size_t a) { return t.neighbor_start[a + 1] - t.neighbor_start[a]; };
  std::size_t most_angles = 0, most_torsions = 0;
  for (std::size_t j = 0; j < n; ++j) most_angles += degree(j) * (degree(j) - 1) / 2;  // 0 when d = 0
  for (const auto& bond : system.bonds) most_torsions += (degree(bond.i) - 1) * (degree(bond.j) - 1);
  if (most_angles > UINT32_MAX || most_torsions > UINT32_MAX)
    hlcy::internal_failure("topology: {} angles and {} dihedrals are more than it can index", most_angles,
                           most_torsions);
  struct BondMemo {
    bool set = false;
    std::uint32_t order_bits = 0;
    interactions::BondConstants constants;
    interactions::TorsionBarrier barrier;
  };
  // Per pair of kinds, the constants of the order last seen (a kind pair mostly has one order).
  std::vector<BondMemo> bond_memo(kinds <= 64 ? kinds * kinds : 0);
  t.bond_term_start.assign(system.bonds.size() + 1, 0);
  t.bond_terms.clear();
  t.barriers.assign(system.bonds.size(), {});
  for (std::size_t b = 0; b < system.bonds.size(); ++b) {
    const auto& bond = system.bonds[b];
    const auto* pi = t.params[bond.i];
    const auto* pj = t.params[bond.j];
    t.bond_term_start[b] = u32(t.bond_terms.size());
    if (pi == nullptr || pj == nullptr) continue;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(bond.order);
    BondMemo* memo = bond_memo.empty() ? nullptr : &bond_memo[t.kind[bond.i] * kinds + t.kind[bond.j]];
    BondMemo fresh;
    if (memo == nullptr || !memo->set || memo->order_bits != bits) {
      fresh = BondMemo{true, bits, interactions::bond_constants(bond.order, *pi, *pj),
                       interactions::torsion_barrier(*pi, *pj, bond.order)};
      if (memo == nullptr) memo = &fresh;
      else *memo = fresh;
    }
    t.bond_terms.push_back(BondTerm{u32(bond.i), u32(bond.j), u32(t.bond_entry[2 * b + 1]), memo->constants});
    t.barriers[b] = memo->barrier;
  }
  t.bond_term_start[system.bonds.size()] = u32(t.bond_terms.size());

  // Per triple of kinds (i, centre, k) one table entry, where the kinds are few enough for a
  // table of every triple; otherwise one entry per angle.
  const bool by_kinds = kinds <= 16;
  t.angle_term_start.assign(n + 1, 0);
  t.angle_terms.clear();
  t.angle_table.clear();
  std::vector<std::uint32_t> slot_of(by_kinds ? kinds * kinds * kinds : 0, UINT32_MAX);
  for (std::size_t j = 0; j < n; ++j) {
    t.angle_term_start[j] = u32(t.angle_terms.size());
    auto list = t.neighbors_of(j);
    if (list.size() < 2 || t.params[j] == nullptr) continue;
    const std::size_t first = t.neighbor_start[j];
    for (std::size_t p = 0; p < list.size(); ++p)
      for (std::size_t q = p + 1; q < list.size(); ++q) {
        const auto* pi = t.params[list[p]];
        const auto* pk = t.params[list[q]];
        if (pi == nullptr || pk == nullptr) continue;
        std::uint32_t* slot = nullptr;
        std::uint32_t constant = u32(t.angle_table.size());
        if (by_kinds) {
          slot = &slot_of[(t.kind[list[p]] * kinds + t.kind[j]) * kinds + t.kind[list[q]]];
          if (*slot != UINT32_MAX) constant = *slot;
        }
        if (constant == t.angle_table.size()) {
          if (slot != nullptr) *slot = constant;
          t.angle_table.push_back(interactions::angle_constants(*pi, *t.params[j], *pk));
        }
        t.angle_terms.push_back(
            AngleTerm{u32(list[p]), u32(j), u32(list[q]), u32(first + p), u32(first + q), constant});
      }
  }
  t.angle_term_start[n] = u32(t.angle_terms.size());

  // The dihedrals i–j–k–l about each bond j–k whose atoms have rows, i a neighbour of j other
  // than k and l one of k other than j; l == i closes a three-membered ring: no dihedral there.
  t.torsion_term_start.assign(system.bonds.size() + 1, 0);
  t.torsion_terms.clear();
  for (std::size_t b = 0; b < system.bonds.size(); ++b) {
    t.torsion_term_start[b] = u32(t.torsion_terms.size());
    const std::size_t j = system.bonds[b].i, k = system.bonds[b].j;
    if (t.params[j] == nullptr || t.params[k] == nullptr) continue;
    for (std::size_t ej = t.neighbor_start[j]; ej < t.neighbor_start[j + 1]; ++ej) {
      const std::size_t i = t.neighbors[ej];
      if (i == k) continue;
      for (std::size_t ek = t.neighbor_start[k]; ek < t.neighbor_start[k + 1]; ++ek) {
        const std::size_t l = t.neighbors[ek];
        if (l == j || l == i) continue;
        t.torsion_terms.push_back(TorsionTerm{u32(i), u32(j), u32(k), u32(l), u32(reverse[ej]),
                                              u32(t.bond_entry[2 * b]), u32(ek), u32(b)});
      }
    }
  }
  t.torsion_term_start[system.bonds.size()] = u32(t.torsion_terms.size());
}

}  // namespace

Topology prepare_topology(const System& system) {
  system.check_bonds();
  const std::size_t n = system.atoms.size();
  Topology t;

  t.neighbor_start.assign(n + 1, 0);
  for (const auto& b : system.bonds) {
    ++t.neighbor_start[b.i + 1];
    ++t.neighbor_start[b.j + 1];
  }
  for (std::size_t i = 0; i < n; ++i) t.neighbor_start[i + 1] += t.neighbor_start[i];
  t.neighbors.resize(t.neighbor_start[n]);
  // The term lists index atoms and entries in 32 bits, as the pair list does.
  if (t.neighbors.size() > UINT32_MAX || n > UINT32_MAX)
    hlcy::internal_failure("topology: {} atoms and {} neighbour entries are more than it can index", n,
                           t.neighbors.size());
  std::vector<std::size_t> fill(t.neighbor_start.begin(), t.neighbor_start.end() - 1);
  std::vector<std::size_t> reverse(t.neighbors.size());
  t.bond_entry.resize(2 * system.bonds.size());
  for (std::size_t k = 0; k < system.bonds.size(); ++k) {
    const auto& b = system.bonds[k];
    std::size_t ei = fill[b.i]++, ej = fill[b.j]++;
    t.neighbors[ei] = b.j;
    t.neighbors[ej] = b.i;
    reverse[ei] = ej;
    reverse[ej] = ei;
    t.bond_entry[2 * k] = ei;
    t.bond_entry[2 * k + 1] = ej;
  }

  // One table lookup per distinct label, not one per interaction.
  std::vector<std::pair<std::string_view, std::optional<std::size_t>>> seen;
  std::vector<std::size_t> kind_rows;
  t.params.resize(n);
  t.kind.resize(n);
  std::size_t last = 0;  // neighbouring atoms mostly share a label: try the last one first
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view label = system.atoms[i].uff_type;
    auto it = last < seen.size() && seen[last].first == label
                  ? seen.begin() + static_cast<std::ptrdiff_t>(last)
                  : std::find_if(seen.begin(), seen.end(), [&](const auto& e) { return e.first == label; });
    if (it == seen.end()) {
      seen.emplace_back(label, params::find_row(label));
      it = seen.end() - 1;
    }
    last = static_cast<std::size_t>(it - seen.begin());
    if (!it->second) {
      t.params[i] = nullptr;
      t.kind[i] = kNoKind;
      continue;
    }
    t.params[i] = &params::row_params(*it->second);
    auto k = std::find(kind_rows.begin(), kind_rows.end(), *it->second);
    if (k == kind_rows.end()) {
      kind_rows.push_back(*it->second);
      k = kind_rows.end() - 1;
    }
    t.kind[i] = static_cast<std::uint32_t>(k - kind_rows.begin());
  }
  t.num_kinds = kind_rows.size();
  t.xij.resize(t.num_kinds * t.num_kinds);
  t.dij.resize(t.num_kinds * t.num_kinds);
  for (std::size_t a = 0; a < t.num_kinds; ++a) {
    for (std::size_t b = 0; b < t.num_kinds; ++b) {
      const auto& pa = params::row_params(kind_rows[a]);
      const auto& pb = params::row_params(kind_rows[b]);
      t.xij[a * t.num_kinds + b] = std::sqrt(pa.x1 * pb.x1);
      t.dij[a * t.num_kinds + b] = std::sqrt(pa.d1 * pb.d1);
    }
  }
  t.trigonal.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    t.trigonal[i] = is_trigonal(system.atoms[i].uff_type) && t.neighbor_start[i + 1] - t.neighbor_start[i] == 3;
  }
  fill_terms(system, reverse, t);
  return t;
}

void exclusions_of(const Topology& t, std::size_t i, std::vector<Exclusion>& out,
                   std::vector<std::uint64_t>& scratch) {
  // Keys partner·4 + rank, rank 0: bonded (excluded), 1: 1-3 (0.1), 2: 1-4 (0.5). Sorted, the
  // first key of a partner holds its lowest rank, which wins: a pair that is both 1-3 and 1-4, as
  // in five-membered rings, takes 0.1.
  scratch.clear();
  auto key = [](std::size_t partner, std::uint64_t rank) { return static_cast<std::uint64_t>(partner) * 4 + rank; };
  for (std::size_t k : t.neighbors_of(i)) {
    if (k > i) scratch.push_back(key(k, 0));
    for (std::size_t l : t.neighbors_of(k)) {
      if (l > i) scratch.push_back(key(l, 1));
      for (std::size_t m : t.neighbors_of(l))
        if (m > i) scratch.push_back(key(m, 2));
    }
  }
  if (scratch.size() <= 32) {
    // A few dozen keys per atom in organic molecules: insertion sort beats the general sort.
    for (std::size_t a = 1; a < scratch.size(); ++a) {
      std::uint64_t v = scratch[a];
      std::size_t b = a;
      for (; b > 0 && scratch[b - 1] > v; --b) scratch[b] = scratch[b - 1];
      scratch[b] = v;
    }
  } else {
    std::sort(scratch.begin(), scratch.end());
  }
  static constexpr double kScale[3] = {0.0, 0.1, 0.5};
  std::uint64_t previous = ~std::uint64_t{0};
  for (std::uint64_t k : scratch) {
    std::uint64_t partner = k / 4;
    if (partner == previous) continue;
    previous = partner;
    out.push_back(Exclusion{static_cast<std::size_t>(partner), kScale[k % 4]});
  }
}

void set_exclusion_last(Topology& t) {
  const std::size_t n = t.params.size();
  t.exclusion_last.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t lo = t.exclusion_start[i], hi = t.exclusion_start[i + 1];
    t.exclusion_last[i] = lo == hi ? i : t.exclusions[hi - 1].partner;
  }
}

void fill_exclusions(Topology& t) {
  const std::size_t n = t.params.size();
  t.exclusion_start.assign(n + 1, 0);
  t.exclusions.clear();
  std::vector<std::uint64_t> scratch;
  for (std::size_t i = 0; i < n; ++i) {
    exclusions_of(t, i, t.exclusions, scratch);
    t.exclusion_start[i + 1] = t.exclusions.size();
  }
  set_exclusion_last(t);
}

}  // namespace zephrin::forcefield
