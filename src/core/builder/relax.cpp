/*
 * Converts template and system records into the UFF engine's system, runs its optimiser, copies
 * the relaxed positions back by index, and assigns Gasteiger charges shifted to the formal total.
 * Each relaxation goes as_uff_system, then optimize on the engine copy, then update_positions. The
 * records are never handed to the engine directly, so only positions come back. Both record kinds
 * share copy_positions and charge_atoms, which use only the atoms and bonds fields. The position
 * copy needs the engine's atom order to match the record's, with one engine atom per record atom.
 */
#include "core/builder/relax.hpp"

#include "platform/base/error.hpp"
#include "quelm/src/solver.hpp"

namespace hlcy {
namespace {

// Copies by index, so it depends on convert_to_uff_data keeping the record's atom order.
template <class Record>
void copy_positions(Record& record, const zephrin::forcefield::System& relaxed) {
  if (relaxed.atoms.size() != record.atoms.size()) {
    // A count mismatch means the engine system came from another record; raising here keeps
    // positions from landing on the wrong atoms.
    internal_failure("relaxed system has {} atoms, the record {}", relaxed.atoms.size(), record.atoms.size());
  }
  for (std::size_t i = 0; i < record.atoms.size(); ++i) record.atoms[i].position = relaxed.atoms[i].position;
}

template <class Record>
void charge_atoms(Record& record) {
  // Summed from the formal charges before the solver runs, with each float formal charge widened
  // to double.
  double formal_total = 0.0;
  for (const Atom& a : record.atoms) formal_total += static_cast<double>(a.formal_charge);
  std::vector<double> q = quelm::GasteigerSolver{}.compute_charges(record.atoms, record.bonds, 6, 0.5);
  // Checked after the solver call, so an empty record never reaches the division by the atom count
  // below.
  if (record.atoms.empty()) return;
  if (q.size() != record.atoms.size()) {
    internal_failure("charge solver returned {} charges for {} atoms", q.size(), record.atoms.size());
  }
  double sum = 0.0;
  for (double x : q) sum += x;
  // Spread the difference to the total formal charge over every atom, hydrogens included.
  const double correction = (formal_total - sum) / static_cast<double>(record.atoms.size());
  // Example: water with zero formal charges whose solver charges sum to 0.03 gets 0.01 subtracted
  // from each of its three atoms.
  for (std::size_t i = 0; i < record.atoms.size(); ++i) record.atoms[i].charge = q[i] + correction;
}

}  // namespace

namespace relax {

std::pair<std::vector<zephrin::atom::Atom>, std::vector<zephrin::atom::Bond>> convert_to_uff_data(
    const std::vector<Atom>& atoms, const std::vector<BondTriple>& bonds) {
  std::vector<zephrin::atom::Atom> out_atoms;
  out_atoms.reserve(atoms.size());
  for (const Atom& a : atoms) {
    out_atoms.push_back(zephrin::atom::Atom::make(atomic_number_of(a.element), a.position));
  }
  std::vector<zephrin::atom::Bond> out_bonds;
  out_bonds.reserve(bonds.size());
  // Order narrows from double to float, so 1.1 becomes its nearest float.
  for (const BondTriple& b : bonds) out_bonds.push_back({b.a, b.b, static_cast<float>(b.order)});
  return {std::move(out_atoms), std::move(out_bonds)};
}

zephrin::UffOptimizer optimizer_settings(const RelaxParams& params) {
  zephrin::UffOptimizer opt;
  opt.max_iterations = params.steps;
  opt.threshold = params.threshold;
  opt.num_threads = params.num_threads;
  opt.cutoff = params.cutoff;
  opt.history_size = params.history_size;
  // The step cap is fixed here rather than taken from params, and equals kPreRelaxation's.
  opt.max_step = 0.5;
  opt.verbose = params.verbose;
  return opt;
}

void minimize(System& system, const RelaxParams& params) {
  // Returns before any engine is built, so even a verbose run on an empty system prints nothing.
  if (system.atoms.empty()) return;
  auto engine = as_uff_system(system);
  optimizer_settings(params).optimize(engine);
  update_positions(system, engine);
}

void pre_relax(MoleculeTemplate& tmpl) {
  auto engine = as_uff_system(tmpl);
  kPreRelaxation.optimize(engine);
  update_positions(tmpl, engine);
}

}  // namespace relax

zephrin::forcefield::System as_uff_system(const MoleculeTemplate& tmpl) {
  auto [atoms, bonds] = relax::convert_to_uff_data(tmpl.atoms, tmpl.bonds);
  // The engine has no terms for a placeholder, so it would stay where the embedding put it while
  // its neighbour moves away: bonds stretched past the check, and a join direction that no longer
  // says which way the next monomer goes. As the one-bond stand-in it is, it relaxes as a hydrogen.
  for (std::size_t i = 0; i < tmpl.atoms.size(); ++i) {
    if (tmpl.atoms[i].is_placeholder()) atoms[i] = zephrin::atom::Atom::make(1, tmpl.atoms[i].position);
  }
  // No cell: a template is relaxed as an isolated molecule.
  return zephrin::forcefield::System::make(std::move(atoms), std::move(bonds), zephrin::UnitCell::none());
}

zephrin::forcefield::System as_uff_system(const System& system) {
  auto [atoms, bonds] = relax::convert_to_uff_data(system.atoms, system.bonds);
  return zephrin::forcefield::System::make(std::move(atoms), std::move(bonds),
                                           zephrin::UnitCell::new_triclinic(system.cell));
}

// Both overloads share copy_positions, so the count check and index-wise copy are the same for
// templates and systems.
void update_positions(MoleculeTemplate& tmpl, const zephrin::forcefield::System& relaxed) {
  copy_positions(tmpl, relaxed);
}

void update_positions(System& system, const zephrin::forcefield::System& relaxed) {
  copy_positions(system, relaxed);
}

void assign_partial_charges(MoleculeTemplate& tmpl) { charge_atoms(tmpl); }
void assign_partial_charges(System& system) { charge_atoms(system); }

}  // namespace hlcy
