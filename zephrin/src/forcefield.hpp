// The force-field system (atoms, bonds, optional cell), its UFF typing and one force evaluation
// (serial, or on a worker pool created for that evaluation alone).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "zephrin/src/vec.hpp"
#include "zephrin/src/atom.hpp"
#include "zephrin/src/cell.hpp"
#include "zephrin/src/spatial.hpp"

namespace hlcy {
struct Pool;
}

namespace zephrin::forcefield {

using hlcy::Vec3;

// Energies of one evaluation, kcal/mol; inversion energy counts under `torsion`.
struct EnergyTerms {
  double bond = 0.0;
  double angle = 0.0;
  double torsion = 0.0;
  double vdw = 0.0;
  double total = 0.0;
};

// Atom count from which the automatic thread setting evaluates in parallel, and its pool size.
inline constexpr std::size_t kParallelFromAtoms = 1000;
inline constexpr std::size_t kAutoWorkers = 4;

struct System {
  std::vector<atom::Atom> atoms;  // index order fixed for the system's lifetime
  std::vector<atom::Bond> bonds;
  UnitCell cell;

  // Takes the three values and types the atoms (`new` in the engine's vocabulary). A bond index
  // at or beyond the atom count throws hlcy::InternalFailure.
  static System make(std::vector<atom::Atom> atoms, std::vector<atom::Bond> bonds, UnitCell cell);

  // Replaces every atom's uff_type by the label the typing rules give from elements and bonds.
  void auto_assign_uff_types();

  // 0: serial below kParallelFromAtoms atoms, else a pool of kAutoWorkers; 1: serial; n: a pool of
  // n workers, made for this evaluation and dropped after it. Sets every atom's force.
  EnergyTerms compute_forces_with_threads(std::size_t num_threads, double cutoff);
  EnergyTerms compute_forces_serial(double cutoff);
  // The parallel passes on `pool`; the result does not depend on the pool's size.
  EnergyTerms compute_forces_parallel(hlcy::Pool& pool, double cutoff);

  // One list per atom, in bond order: j appended to i's list, then i to j's.
  std::vector<std::vector<std::size_t>> neighbor_lists() const;
  // Excluded (nothing), or the well-depth scale of the pair: 1-2 excluded, 1-3 0.1, 1-4 0.5, else 1.
  static std::optional<double> get_exclusion_scale(std::size_t i, std::size_t j,
                                                   const std::vector<std::vector<std::size_t>>& lists);

  // Throws hlcy::InternalFailure when a bond names an atom at or beyond the atom count.
  void check_bonds() const;
};

}  // namespace zephrin::forcefield
