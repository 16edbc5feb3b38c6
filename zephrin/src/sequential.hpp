// The bonded loops of one force evaluation over a range of bonds or atoms, and the serial
// evaluation. The serial path runs each loop over its whole range; the parallel path runs them over
// sub-ranges, each task into a private accumulator. The 12-6 pairs come from non_bonded.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/parallel/pool.hpp"  // ArrayWindow
#include "zephrin/src/forcefield.hpp"
#include "zephrin/src/non_bonded.hpp"
#include "zephrin/src/topology.hpp"

namespace zephrin::forcefield::sequential {

// Where one task adds its forces and energy: forces[k] belongs to atom offset + k, so a task that
// touches a stretch of atoms keeps a buffer of that stretch only. A task whose atoms lie in
// distant stretches (a chain whose hydrogens are numbered after all its carbons) keeps one buffer
// per stretch: atoms from `split` on belong to the buffers in `far`, which ascend by offset and
// do not overlap. One compare sends an atom of the first stretch to `forces`.
struct Accumulator {
  std::span<Vec3> forces;
  double energy = 0.0;
  std::size_t offset = 0;
  std::size_t split = SIZE_MAX;
  std::span<hlcy::ArrayWindow<Vec3>> far = {};

  Vec3& at(std::size_t atom) { return atom < split ? forces[atom - offset] : far_at(atom); }
  // The last buffer starting at or below `atom`; a task keeps a few, so a scan from the top.
  Vec3& far_at(std::size_t atom) {
    std::size_t k = far.size() - 1;
    while (k > 0 && far[k].offset > atom) --k;
    return far[k].values[atom - far[k].offset];
  }
};

// Each neighbour entry's separation, neighbour − centre by the nearest image, for the two entries
// of each of the bonds [begin, end): out[k] for entry k. The bonded loops read them from this
// table (one per topology.neighbors entry), so each bond's separation is computed once, not once
// per term; the entry in bond.j's list takes the negation of the one in bond.i's, the same number
// as its own nearest image (a − b and the image's rounding are symmetric under negation).
void entry_separations(const System& s, const Topology& t, std::size_t begin, std::size_t end, std::span<Vec3> out);
// The bonded loops over a range of bonds (bond, torsion) or atoms (angle, inversion), reading the
// table of entry_separations.
void bond_forces(const System& s, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                 std::size_t end, Accumulator& acc);
void angle_forces(const System& s, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                  std::size_t end, Accumulator& acc);
void torsion_forces(const System& s, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                    std::size_t end, Accumulator& acc);
void inversion_forces(const System& s, const Topology& t, std::span<const Vec3> separations, std::size_t begin,
                      std::size_t end, Accumulator& acc);
// Everything a serial evaluation at this cutoff reads (exclusions only when pairs can be found).
// It depends on bonds and types alone, so a minimiser that moves atoms prepares it once.
Topology prepare_serial_topology(const System& system, double cutoff);
// One serial evaluation (what compute_forces_serial does) on a topology prepared for this system's
// current bonds and types; sets every atom's force. The non-bonded pairs come from `list` when
// given (kept between the calls of a relaxation), else from a fresh grid search.
EnergyTerms evaluate_serial(System& system, const Topology& topo, double cutoff, non_bonded::PairList* list = nullptr);
}  // namespace zephrin::forcefield::sequential
