// The parallel passes of one force evaluation: every pass splits its range into tasks, each task
// adds into the private force buffer of the worker running it, and the buffers are added up
// element by element at the end, so no two tasks ever write the same memory. The passes run on
// the pool (task arena) they are called in.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "zephrin/src/forcefield.hpp"
#include "zephrin/src/sequential.hpp"

namespace zephrin::forcefield::parallel {

// One force buffer and one set of energy sums per worker of the current pool. A worker zeroes its
// buffer on first use, so the zeroing is parallel too; workers that never run leave none.
struct WorkerBuffers {
  std::size_t atoms = 0;
  std::vector<std::unique_ptr<Vec3[]>> force;
  std::vector<std::array<double, 4>> energy;  // bond, angle, torsion (with inversion), vdw

  explicit WorkerBuffers(std::size_t atom_count);
  // The calling worker's accumulator over its own buffer.
  sequential::Accumulator take(std::size_t slot);
  // The calling worker's slot in the pool.
  std::size_t this_slot() const;
  // Every atom's force: the sum of the workers' buffers, in slot order.
  void add_into(std::vector<atom::Atom>& atoms) const;
  EnergyTerms energies() const;
};

void compute_bond_forces_parallel(const System& s, const sequential::Topology& t, WorkerBuffers& out);
void compute_angle_forces_parallel(const System& s, const sequential::Topology& t, WorkerBuffers& out);
// Torsions, then inversions; both count under `torsion`.
void compute_torsion_forces_parallel(const System& s, const sequential::Topology& t, WorkerBuffers& out);
// Fills the exclusion lists, builds the grid and evaluates the 12-6 pairs over grid cells.
void compute_non_bonded_forces_parallel_cell_list(const System& s, sequential::Topology& t, double cutoff,
                                                  WorkerBuffers& out);

// The exclusion lists of every atom, computed over atoms in parallel.
void fill_exclusions_parallel(sequential::Topology& topo);

}  // namespace zephrin::forcefield::parallel
