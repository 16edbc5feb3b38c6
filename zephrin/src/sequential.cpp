#include "zephrin/src/sequential.hpp"

#include <algorithm>
#include <bit>  // std::bit_cast
#include <cmath>
#include <string_view>
#include <utility>

#include "platform/error.hpp"
#include "zephrin/src/interactions.hpp"
#include "zephrin/src/verlet.hpp"

namespace zephrin::forcefield::sequential {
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

// Where the bonded loops take a neighbour entry's separation, neighbour − centre by the nearest
// image: computed on the spot (a loop over a sub-range), or read from the evaluation's table of
// every entry, which computes each bond's two separations once instead of once per term.
struct DirectSeparations {
  const System& s;
  const Topology& t;
  Vec3 operator()(std::size_t entry, std::size_t centre) const {
    return s.cell.distance_vector(s.atoms[t.neighbors[entry]].position, s.atoms[centre].position);
  }
};

struct StoredSeparations {
  const Vec3* by_entry;
  const Vec3& operator()(std::size_t entry, std::size_t) const { return by_entry[entry]; }
};

template <class Separation>
void bond_loop(const System& s, const Topology& t, std::size_t begin, std::size_t end, const Separation& sep,
               Accumulator& acc) {
  for (std::size_t b = begin; b < end; ++b) {
    const auto& bond = s.bonds[b];
    if (t.params[bond.i] == nullptr || t.params[bond.j] == nullptr) continue;
    // pos_i − pos_j: bond.i's entry in bond.j's list
    auto r = interactions::bond_kernel(sep(t.bond_entry[2 * b + 1], bond.j), t.bond_constants[b]);
    if (!r) continue;
    acc.energy += r->energy;
    acc.at(bond.i) += r->force_i;
    acc.at(bond.j) -= r->force_i;
  }
}

template <class Separation>
void angle_loop(const Topology& t, std::size_t begin, std::size_t end, const Separation& sep, Accumulator& acc) {
  for (std::size_t j = begin; j < end; ++j) {
    auto list = t.neighbors_of(j);
    if (list.size() < 2 || t.params[j] == nullptr) continue;
    const std::size_t first = t.neighbor_start[j];
    std::size_t a = t.angle_start[j];
    for (std::size_t p = 0; p < list.size(); ++p) {
      std::size_t i = list[p];
      if (t.params[i] == nullptr) {
        a += list.size() - 1 - p;
        continue;
      }
      const Vec3 u = sep(first + p, j);
      for (std::size_t q = p + 1; q < list.size(); ++q, ++a) {
        std::size_t k = list[q];
        if (t.params[k] == nullptr) continue;
        auto r = interactions::angle_kernel(u, sep(first + q, j), t.angle_table[t.angle_constant[a]]);
        if (!r) continue;
        acc.energy += r->energy;
        acc.at(i) += r->force_i;
        acc.at(j) += r->force_j;
        acc.at(k) += r->force_k;
      }
    }
  }
}

template <class Separation>
void torsion_loop(const System& s, const Topology& t, std::size_t begin, std::size_t end, const Separation& sep,
                  Accumulator& acc) {
  for (std::size_t bi = begin; bi < end; ++bi) {
    const auto& bond = s.bonds[bi];
    std::size_t j = bond.i, k = bond.j;
    if (t.params[j] == nullptr || t.params[k] == nullptr) continue;
    const Vec3 b2 = sep(t.bond_entry[2 * bi], j);  // pos_k − pos_j
    const interactions::TorsionBarrier& barrier = t.barriers[bi];
    for (std::size_t ej = t.neighbor_start[j], ej_end = t.neighbor_start[j + 1]; ej < ej_end; ++ej) {
      std::size_t i = t.neighbors[ej];
      if (i == k) continue;
      const Vec3 b1 = sep(t.reverse[ej], i);  // pos_j − pos_i
      for (std::size_t ek = t.neighbor_start[k], ek_end = t.neighbor_start[k + 1]; ek < ek_end; ++ek) {
        std::size_t l = t.neighbors[ek];
        // l == i closes a three-membered ring: no dihedral there.
        if (l == j || l == i) continue;
        auto r = interactions::torsion_kernel(b1, b2, sep(ek, k), barrier);
        if (!r) continue;
        acc.energy += r->energy;
        acc.at(i) += r->force_i;
        acc.at(j) += r->force_j;
        acc.at(k) += r->force_k;
        acc.at(l) += r->force_l;
      }
    }
  }
}

template <class Separation>
void inversion_loop(const System& s, const Topology& t, std::size_t begin, std::size_t end, const Separation& sep,
                    Accumulator& acc) {
  for (std::size_t c = begin; c < end; ++c) {
    if (!t.trigonal[c]) continue;
    auto list = t.neighbors_of(c);
    const Vec3& p1 = s.atoms[list[0]].position;
    Vec3 e1 = sep(t.neighbor_start[c], c);  // p1 − centre
    Vec3 e2 = s.cell.distance_vector(s.atoms[list[1]].position, p1);
    Vec3 e3 = s.cell.distance_vector(s.atoms[list[2]].position, p1);
    auto r = interactions::calculate_inversion(e1, e2, e3);
    if (!r) continue;
    acc.energy += r->energy;
    acc.at(c) += r->force_centre;
    for (std::size_t p : list) acc.at(p) += r->force_neighbour;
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

void bond_forces(const System& s, const Topology& t, std::size_t begin, std::size_t end, Accumulator& acc) {
  bond_loop(s, t, begin, end, DirectSeparations{s, t}, acc);
}

void angle_forces(const System& s, const Topology& t, std::size_t begin, std::size_t end, Accumulator& acc) {
  angle_loop(t, begin, end, DirectSeparations{s, t}, acc);
}

void torsion_forces(const System& s, const Topology& t, std::size_t begin, std::size_t end, Accumulator& acc) {
  torsion_loop(s, t, begin, end, DirectSeparations{s, t}, acc);
}

void inversion_forces(const System& s, const Topology& t, std::size_t begin, std::size_t end, Accumulator& acc) {
  inversion_loop(s, t, begin, end, DirectSeparations{s, t}, acc);
}

void non_bonded_forces(const Topology& t, const spatial::CellList& grid, double rc2, std::size_t begin,
                       std::size_t end, Accumulator& acc) {
  const std::size_t kinds = t.num_kinds;
  const interactions::LjCutoff cut = interactions::LjCutoff::from_squared(rc2);
  double energy = 0.0;
  if (acc.offset != 0 || acc.forces.size() < t.params.size())
    hlcy::internal_failure("non-bonded pass: a force buffer of {} atoms from {}", acc.forces.size(), acc.offset);
  Vec3* forces = acc.forces.data();
  const std::size_t* atoms = grid.atoms.data();
  grid.for_each_slot_pair(begin, end, rc2, [&](std::size_t ka, std::size_t kb, const Vec3& d, double r2) {
    if (!(r2 > 1e-12)) return;
    std::size_t a = atoms[ka], b = atoms[kb];
    std::uint32_t ia = t.kind[a], ib = t.kind[b];
    if (ia == kNoKind || ib == kNoKind) return;
    // Most pairs lie beyond the atom's last listed partner: no list to scan.
    double scale = b > t.exclusion_last[a] ? 1.0 : t.scale_of(a, b);
    if (scale == 0.0) return;
    std::size_t slot = ia * kinds + ib;
    auto r = interactions::lj_kernel(d, r2, t.xij[slot], t.dij[slot] * scale, cut);
    energy += r.energy;
    forces[a] += r.force_i;
    forces[b] -= r.force_i;
  });
  acc.energy += energy;
}

Topology prepare_serial_topology(const System& system, double cutoff) {
  Topology topo = prepare_topology(system);
  if (!no_pairs_possible(cutoff * cutoff)) fill_exclusions(topo);
  return topo;
}

double non_bonded_grid(const System& system, const Topology& topo, double cutoff, std::span<Vec3> forces) {
  const double rc2 = cutoff * cutoff;
  if (no_pairs_possible(rc2)) return 0.0;
  const std::size_t n = system.atoms.size();
  std::vector<Vec3> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = system.atoms[i].position;
  spatial::CellList grid = spatial::CellList::build(positions, system.cell, cutoff);
  Accumulator acc{forces, 0.0};
  non_bonded_forces(topo, grid, rc2, 0, grid.num_cells(), acc);
  return acc.energy;
}

EnergyTerms evaluate_serial(System& system, const Topology& topo, double cutoff, verlet::PairList* list) {
  auto& atoms = system.atoms;
  const auto& bonds = system.bonds;
  const std::size_t n = atoms.size();
  if (topo.params.size() != n)
    hlcy::internal_failure("force evaluation: a topology of {} atoms for {}", topo.params.size(), n);
  for (auto& a : atoms) a.force = {0.0, 0.0, 0.0};
  std::vector<Vec3> forces(n, Vec3{0.0, 0.0, 0.0});
  EnergyTerms e;
  Accumulator acc{forces, 0.0};
  // Every bond's two separations once, shared by its bond, angle, torsion and inversion terms.
  std::vector<Vec3> by_entry(topo.neighbors.size());
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t k = topo.neighbor_start[c]; k < topo.neighbor_start[c + 1]; ++k)
      by_entry[k] = system.cell.distance_vector(atoms[topo.neighbors[k]].position, atoms[c].position);
  const StoredSeparations sep{by_entry.data()};
  bond_loop(system, topo, 0, bonds.size(), sep, acc);
  e.bond = std::exchange(acc.energy, 0.0);
  angle_loop(topo, 0, n, sep, acc);
  e.angle = std::exchange(acc.energy, 0.0);
  torsion_loop(system, topo, 0, bonds.size(), sep, acc);
  inversion_loop(system, topo, 0, n, sep, acc);
  e.torsion = std::exchange(acc.energy, 0.0);
  e.vdw = list ? verlet::non_bonded(*list, system, topo, cutoff, nullptr, forces)
               : non_bonded_grid(system, topo, cutoff, forces);
  for (std::size_t i = 0; i < n; ++i) atoms[i].force = forces[i];
  e.total = e.bond + e.angle + e.torsion + e.vdw;
  return e;
}

}  // namespace zephrin::forcefield::sequential

namespace zephrin::forcefield {

EnergyTerms System::compute_forces_serial(double cutoff) {
  return sequential::evaluate_serial(*this, sequential::prepare_serial_topology(*this, cutoff), cutoff);
}

}  // namespace zephrin::forcefield
