#include "zephrin/src/topology.hpp"

#include <algorithm>
#include <bit>  // std::bit_cast
#include <cmath>
#include <string_view>
#include <utility>

namespace zephrin::forcefield {
namespace {

// Centres that carry an inversion term (with exactly three neighbours).
bool is_trigonal(std::string_view type) { return type == "C_2" || type == "C_R" || type == "N_2" || type == "N_R"; }

// The constants of every bond, dihedral barrier and angle, by the expressions the terms use. They
// depend on the atoms' kinds (and a bond's order) alone, and a system has few kinds: each distinct
// combination is computed once (the transcendental calls cost more than the evaluation's terms).
void fill_term_constants(const System& system, Topology& t) {
  const std::size_t n = system.atoms.size();
  const std::size_t kinds = t.num_kinds;
  struct BondMemo {
    bool set = false;
    std::uint32_t order_bits = 0;
    interactions::BondConstants constants;
    interactions::TorsionBarrier barrier;
  };
  // Per pair of kinds, the constants of the order last seen (a kind pair mostly has one order).
  std::vector<BondMemo> bond_memo(kinds <= 64 ? kinds * kinds : 0);
  t.bond_constants.assign(system.bonds.size(), {});
  t.barriers.assign(system.bonds.size(), {});
  for (std::size_t b = 0; b < system.bonds.size(); ++b) {
    const auto& bond = system.bonds[b];
    const auto* pi = t.params[bond.i];
    const auto* pj = t.params[bond.j];
    if (pi == nullptr || pj == nullptr) continue;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(bond.order);
    BondMemo* memo = bond_memo.empty() ? nullptr : &bond_memo[t.kind[bond.i] * kinds + t.kind[bond.j]];
    if (memo == nullptr || !memo->set || memo->order_bits != bits) {
      BondMemo fresh{true, bits, interactions::bond_constants(bond.order, *pi, *pj),
                     interactions::torsion_barrier(*pi, *pj, bond.order)};
      if (memo == nullptr) memo = &fresh;
      else *memo = fresh;
      t.bond_constants[b] = memo->constants;
      t.barriers[b] = memo->barrier;
      continue;
    }
    t.bond_constants[b] = memo->constants;
    t.barriers[b] = memo->barrier;
  }
  t.angle_start.assign(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t d = t.neighbor_start[j + 1] - t.neighbor_start[j];
    t.angle_start[j + 1] = t.angle_start[j] + (d < 2 ? 0 : d * (d - 1) / 2);
  }
  // Per triple of kinds (i, centre, k) one table entry, where the kinds are few enough for a
  // table of every triple; otherwise one entry per angle.
  const bool by_kinds = kinds <= 16;
  t.angle_constant.assign(t.angle_start[n], 0);
  t.angle_table.clear();
  std::vector<std::uint32_t> slot_of(by_kinds ? kinds * kinds * kinds : 0, UINT32_MAX);
  for (std::size_t j = 0; j < n; ++j) {
    auto list = t.neighbors_of(j);
    if (list.size() < 2 || t.params[j] == nullptr) continue;
    std::size_t a = t.angle_start[j];
    for (std::size_t p = 0; p < list.size(); ++p)
      for (std::size_t q = p + 1; q < list.size(); ++q, ++a) {
        const auto* pi = t.params[list[p]];
        const auto* pk = t.params[list[q]];
        if (pi == nullptr || pk == nullptr) continue;
        std::uint32_t* slot = nullptr;
        if (by_kinds) {
          slot = &slot_of[(t.kind[list[p]] * kinds + t.kind[j]) * kinds + t.kind[list[q]]];
          if (*slot != UINT32_MAX) {
            t.angle_constant[a] = *slot;
            continue;
          }
        }
        t.angle_constant[a] = static_cast<std::uint32_t>(t.angle_table.size());
        if (slot != nullptr) *slot = t.angle_constant[a];
        t.angle_table.push_back(interactions::angle_constants(*pi, *t.params[j], *pk));
      }
  }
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
  std::vector<std::size_t> fill(t.neighbor_start.begin(), t.neighbor_start.end() - 1);
  t.reverse.resize(t.neighbors.size());
  t.bond_entry.resize(2 * system.bonds.size());
  for (std::size_t k = 0; k < system.bonds.size(); ++k) {
    const auto& b = system.bonds[k];
    std::size_t ei = fill[b.i]++, ej = fill[b.j]++;
    t.neighbors[ei] = b.j;
    t.neighbors[ej] = b.i;
    t.reverse[ei] = ej;
    t.reverse[ej] = ei;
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
  fill_term_constants(system, t);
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
