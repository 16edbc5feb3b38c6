#include "zephrin/src/sequential.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/base/error.hpp"
#include "zephrin/src/interactions.hpp"

namespace zephrin::forcefield::sequential {
namespace {

// Where the bonded loops take a neighbour entry's separation, neighbour − centre by the nearest
// image: the evaluation's table of every entry (entry_separations).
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

void entry_separations(const System& s, const Topology& t, std::size_t begin, std::size_t end, std::span<Vec3> out) {
  if (out.size() < t.neighbors.size() || end > s.atoms.size())
    hlcy::internal_failure("separations: a table of {} entries for {}", out.size(), t.neighbors.size());
  for (std::size_t c = begin; c < end; ++c)
    for (std::size_t k = t.neighbor_start[c]; k < t.neighbor_start[c + 1]; ++k)
      out[k] = s.cell.distance_vector(s.atoms[t.neighbors[k]].position, s.atoms[c].position);
}

void bond_forces(const System& s, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                 std::size_t end, Accumulator& acc) {
  bond_loop(s, t, begin, end, StoredSeparations{separations.data()}, acc);
}

void angle_forces(const System&, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                  std::size_t end, Accumulator& acc) {
  angle_loop(t, begin, end, StoredSeparations{separations.data()}, acc);
}

void torsion_forces(const System& s, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                    std::size_t end, Accumulator& acc) {
  torsion_loop(s, t, begin, end, StoredSeparations{separations.data()}, acc);
}

void inversion_forces(const System& s, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                      std::size_t end, Accumulator& acc) {
  inversion_loop(s, t, begin, end, StoredSeparations{separations.data()}, acc);
}

Topology prepare_serial_topology(const System& system, double cutoff) {
  Topology topo = prepare_topology(system);
  if (!no_pairs_possible(cutoff * cutoff)) fill_exclusions(topo);
  return topo;
}

EnergyTerms evaluate_serial(System& system, const Topology& topo, double cutoff, non_bonded::PairList* list) {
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
  entry_separations(system, topo, 0, n, by_entry);
  const StoredSeparations sep{by_entry.data()};
  bond_loop(system, topo, 0, bonds.size(), sep, acc);
  e.bond = std::exchange(acc.energy, 0.0);
  angle_loop(topo, 0, n, sep, acc);
  e.angle = std::exchange(acc.energy, 0.0);
  torsion_loop(system, topo, 0, bonds.size(), sep, acc);
  inversion_loop(system, topo, 0, n, sep, acc);
  e.torsion = std::exchange(acc.energy, 0.0);
  e.vdw = list ? non_bonded::from_list(*list, system, topo, cutoff, nullptr, forces)
               : non_bonded::from_search(system, topo, cutoff, forces);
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
