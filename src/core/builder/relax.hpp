// The bridge between the model records and the engines: conversion to the UFF engine's system,
// whole-system relaxation from one settings record, the fixed pre-relaxation of single molecules,
// and Gasteiger–Marsili charges with a neutrality correction.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "core/model/system.hpp"
#include "core/model/types.hpp"
#include "zephrin/src/atom.hpp"
#include "zephrin/src/forcefield.hpp"
#include "zephrin/src/optimizer.hpp"

namespace hlcy {

// The settings of one whole-system relaxation; every caller fills all fields.
struct RelaxParams {
  // termination criteria
  std::size_t steps = 1000;       // largest number of FIRE iterations
  double threshold = 1.0;         // force convergence threshold, kcal/mol/Å
  std::size_t history_size = 10;  // length of the convergence windows
  // force evaluation
  std::size_t num_threads = 0;  // 0 = automatic
  double cutoff = 6.0;          // non-bonded cutoff, Å
  // output
  bool verbose = false;  // print the relaxation log
};

// The engine's system of a template (no periodic cell: kind none, identity matrices) and of a
// system (its cell as a triclinic cell, whatever its shape). The engine types the atoms at once.
// A template's placeholders ("R") enter as hydrogens, so that they follow their neighbours.
zephrin::forcefield::System as_uff_system(const MoleculeTemplate& tmpl);
zephrin::forcefield::System as_uff_system(const System& system);

// Atom i takes the position of the engine's atom i; every other field stays. The engine system
// must have as many atoms as the record (a broken invariant otherwise).
void update_positions(MoleculeTemplate& tmpl, const zephrin::forcefield::System& relaxed);
void update_positions(System& system, const zephrin::forcefield::System& relaxed);

// Gasteiger–Marsili charges (6 iterations, damping 0.5), then the difference to the total formal
// charge spread evenly over all atoms: overwrites every atom's `charge`.
void assign_partial_charges(MoleculeTemplate& tmpl);
void assign_partial_charges(System& system);

namespace relax {

// Index for index: atomic number from the element table (0 when unknown), order rounded to the
// nearest float.
std::pair<std::vector<zephrin::atom::Atom>, std::vector<zephrin::atom::Bond>> convert_to_uff_data(
    const std::vector<Atom>& atoms, const std::vector<BondTriple>& bonds);

// The optimiser settings of `params`, always with a 0.5 Å step cap.
zephrin::UffOptimizer optimizer_settings(const RelaxParams& params);

// Relaxes the system in its cell, in place. Positions come back wrapped into the cell; nothing
// is unwrapped. An empty system is left alone and prints nothing.
void minimize(System& system, const RelaxParams& params);

// The fixed settings that tidy one molecule before use: 500 iterations, threshold 0.1, automatic
// threads, cutoff 6.0 Å, history 10, step cap 0.5 Å, quiet.
inline constexpr zephrin::UffOptimizer kPreRelaxation{
    .max_iterations = 500,
    .threshold = 0.1,
    .history_size = 10,
    .num_threads = 0,
    .cutoff = 6.0,
    .max_step = 0.5,
    .verbose = false,
};

// Relaxes one molecule without a cell with kPreRelaxation and copies the positions back.
void pre_relax(MoleculeTemplate& tmpl);

}  // namespace relax
}  // namespace hlcy
