#include "zephrin/src/sequential.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/parallel/clones.hpp"  // HLCY_TARGET_CLONES
#include "zephrin/src/interactions.hpp"

namespace zephrin::forcefield::sequential {
namespace {

// The bonded loops read each term's separations from the evaluation's table of every neighbour
// entry (entry_separations) and its atoms and constants from the topology's term lists.
void bond_loop(const Topology& t, std::size_t begin, std::size_t end, const Vec3* sep, Accumulator& acc) {
  const BondTerm* terms = t.bond_terms.data();
  for (std::size_t b = t.bond_term_start[begin], e = t.bond_term_start[end]; b < e; ++b) {
    const BondTerm& term = terms[b];
    auto r = interactions::bond_kernel(sep[term.entry], term.constants);
    if (!r) continue;
    acc.energy += r->energy;
    acc.at(term.i) += r->force_i;
    acc.at(term.j) -= r->force_i;
  }
}

// Terms per block of angle_lanes or torsion_lanes: enough lanes for any vector width, few enough
// that a block's arrays stay in the first-level cache.
constexpr std::size_t kLanes = 16;
using AngleBlock = interactions::AngleLanes<kLanes>;
using TorsionBlock = interactions::TorsionLanes<kLanes>;

// Lane l of a block's rows of force components.
template <class Rows>
Vec3 lane(const Rows& f, std::size_t l) {
  return Vec3{f[0][l], f[1][l], f[2][l]};
}

// One block on the widest vectors the processor has; the lanes' numbers are the same on each
// (no fused multiply-adds, each lane's operations as in the one-term kernel).
[[HLCY_TARGET_CLONES gnu::optimize("no-trapping-math", "fp-contract=off")]] void angle_block(AngleBlock& x) {
  interactions::angle_lanes(x);
}
[[HLCY_TARGET_CLONES gnu::optimize("no-trapping-math", "fp-contract=off")]] void torsion_block(TorsionBlock& x) {
  interactions::torsion_lanes(x);
}

// The angles about the centres [begin, end), block by block; each block's terms are added in
// their order, as one term at a time would add them.
void angle_loop(const Topology& t, std::size_t begin, std::size_t end, const Vec3* sep, Accumulator& acc) {
  const AngleTerm* terms = t.angle_terms.data();
  const interactions::AngleConstants* table = t.angle_table.data();
  AngleBlock x;
  for (std::size_t first = t.angle_term_start[begin], last = t.angle_term_start[end]; first < last; first += kLanes) {
    const std::size_t count = std::min(kLanes, last - first);
    for (std::size_t l = 0; l < kLanes; ++l) {
      // Lanes past the last term repeat it; they are computed and not added.
      const AngleTerm& term = terms[first + std::min(l, count - 1)];
      const Vec3& u = sep[term.u];
      const Vec3& w = sep[term.w];
      for (int k = 0; k < 3; ++k) x.u[k][l] = u[k], x.w[k][l] = w[k];
      const interactions::AngleConstants& c = table[term.constant];
      x.kk[l] = c.kk, x.c1[l] = c.c1, x.c2[l] = c.c2, x.cc0[l] = c.cc0, x.linear[l] = c.linear ? 1.0 : 0.0;
    }
    angle_block(x);
    for (std::size_t l = 0; l < count; ++l) {
      if (x.degenerate[l] != 0.0) continue;
      const AngleTerm& term = terms[first + l];
      acc.energy += x.energy[l];
      acc.at(term.i) += lane(x.fi, l);
      acc.at(term.j) += lane(x.fj, l);
      acc.at(term.k) += lane(x.fk, l);
    }
  }
}

// The dihedrals about the bonds [begin, end), block by block; each block's terms are added in
// their order, as one term at a time would add them.
void torsion_loop(const Topology& t, std::size_t begin, std::size_t end, const Vec3* sep, Accumulator& acc) {
  const TorsionTerm* terms = t.torsion_terms.data();
  const interactions::TorsionBarrier* barriers = t.barriers.data();
  TorsionBlock x;
  for (std::size_t first = t.torsion_term_start[begin], last = t.torsion_term_start[end]; first < last;
       first += kLanes) {
    const std::size_t count = std::min(kLanes, last - first);
    for (std::size_t l = 0; l < kLanes; ++l) {
      // Lanes past the last term repeat it; they are computed and not added.
      const TorsionTerm& term = terms[first + std::min(l, count - 1)];
      const Vec3& b1 = sep[term.b1];
      const Vec3& b2 = sep[term.b2];
      const Vec3& b3 = sep[term.b3];
      for (int k = 0; k < 3; ++k) x.b1[k][l] = b1[k], x.b2[k][l] = b2[k], x.b3[k][l] = b3[k];
      x.v[l] = barriers[term.bond].v;
      x.twofold[l] = barriers[term.bond].twofold ? 1.0 : 0.0;
    }
    torsion_block(x);
    for (std::size_t l = 0; l < count; ++l) {
      if (x.degenerate[l] != 0.0) continue;
      const TorsionTerm& term = terms[first + l];
      acc.energy += x.energy[l];
      acc.at(term.i) += lane(x.fi, l);
      acc.at(term.j) += lane(x.fj, l);
      acc.at(term.k) += lane(x.fk, l);
      acc.at(term.l) += lane(x.fl, l);
    }
  }
}

void inversion_loop(const System& s, const Topology& t, std::size_t begin, std::size_t end, const Vec3* sep,
                    Accumulator& acc) {
  for (std::size_t c = begin; c < end; ++c) {
    if (!t.trigonal[c]) continue;
    auto list = t.neighbors_of(c);
    const Vec3& p1 = s.atoms[list[0]].position;
    Vec3 e1 = sep[t.neighbor_start[c]];  // p1 − centre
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
  if (out.size() < t.neighbors.size() || end > s.bonds.size())
    hlcy::internal_failure("separations: a table of {} entries for {}", out.size(), t.neighbors.size());
  for (std::size_t b = begin; b < end; ++b) {
    const auto& bond = s.bonds[b];
    const Vec3 d = s.cell.distance_vector(s.atoms[bond.j].position, s.atoms[bond.i].position);
    out[t.bond_entry[2 * b]] = d;
    out[t.bond_entry[2 * b + 1]] = -d;
  }
}

void bond_forces(const System&, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                 std::size_t end, Accumulator& acc) {
  bond_loop(t, begin, end, separations.data(), acc);
}

void angle_forces(const System&, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                  std::size_t end, Accumulator& acc) {
  angle_loop(t, begin, end, separations.data(), acc);
}

void torsion_forces(const System&, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                    std::size_t end, Accumulator& acc) {
  torsion_loop(t, begin, end, separations.data(), acc);
}

void inversion_forces(const System& s, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                      std::size_t end, Accumulator& acc) {
  inversion_loop(s, t, begin, end, separations.data(), acc);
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
  std::vector<Vec3> forces(n, Vec3{0.0, 0.0, 0.0});
  EnergyTerms e;
  Accumulator acc{forces, 0.0};
  // Every bond's separation once, shared by its bond, angle, torsion and inversion terms. Every
  // entry is written, so the table starts uninitialised.
  const std::size_t entries = topo.neighbors.size();
  std::unique_ptr<Vec3[]> by_entry(new Vec3[entries]);
  entry_separations(system, topo, 0, bonds.size(), std::span<Vec3>(by_entry.get(), entries));
  const Vec3* sep = by_entry.get();
  bond_loop(topo, 0, bonds.size(), sep, acc);
  e.bond = std::exchange(acc.energy, 0.0);
  angle_loop(topo, 0, n, sep, acc);
  e.angle = std::exchange(acc.energy, 0.0);
  torsion_loop(topo, 0, bonds.size(), sep, acc);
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
