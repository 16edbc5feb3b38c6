/*
 * Assigns UFF labels from each atom's element and a summary of its bonds, builds bonded neighbour
 * lists, grades atom pairs for non-bonded exclusion, and picks a serial or pooled force
 * evaluation. System::make assigns the labels as it builds the system. Typing and neighbour lists
 * both call check_bonds first, so a bond with an out-of-range index fails before any vector is
 * indexed with it.
 */
#include "zephrin/src/forcefield.hpp"

#include <algorithm>
#include <cmath>  // std::fabs
#include <string>

#include "platform/base/error.hpp"
#include "platform/parallel/pool.hpp"
#include "zephrin/src/params.hpp"

namespace zephrin::forcefield {
namespace {

// Per-atom tally of its bonds: how many, whether any has order near 1.5 or near 2, and the sum of
// their orders.
struct BondSummary {
  std::size_t n = 0;
  bool aromatic = false;
  bool has_double = false;
  float sum = 0.0f;
};

// Tests the element first, then bond count and kinds. For example, a carbon with three bonds, one
// of order 1.5, gives C_R, and with three single bonds gives C_2. Elements with no case get their
// symbol plus an underscore.
std::string uff_label(std::size_t element, const BondSummary& b) {
  switch (element) {
    case 1: return "H_";
    case 6:
      if (b.n == 2) return "C_1";
      if (b.n == 3) return (b.aromatic || b.has_double) ? "C_R" : "C_2";
      return "C_3";
    case 7:
      if (b.n == 1) return "N_1";
      if (b.n == 2) return "N_2";
      if (b.n == 3 && b.aromatic) return "N_R";
      return "N_3";
    case 8:
      if (b.aromatic) return "O_R";
      if (b.n == 1 && b.has_double) return "O_2";
      return "O_3";
    case 9: return "F_";
    // For example, three bonds of orders 2, 1 and 1 sum to 4.0, which is not above 4, so P_3+3; a
    // fourth bond gives P_3+5.
    case 15: return (b.n > 3 || b.sum > 4.0f) ? "P_3+5" : "P_3+3";
    case 16:
      if (b.aromatic) return "S_R";
      if (b.n == 3) return "S_3+4";
      if (b.n == 1 && b.has_double) return "S_2";
      // The order of the tests decides ties: a sulfur with two double bonds (n 2, sum 4) lands
      // here as S_3+4, while any aromatic bond has already returned S_R.
      if (b.sum > 3.0f && b.sum < 5.0f) return "S_3+4";
      if (b.n > 3 || b.sum >= 5.0f) return "S_3+6";
      return "S_3+2";
    case 17: return "Cl";
    case 35: return "Br";
    case 53: return "I_";
    default: return std::string(params::element_symbol(element)) + "_";
  }
}

}  // namespace

System System::make(std::vector<atom::Atom> atoms, std::vector<atom::Bond> bonds, UnitCell cell) {
  System s{std::move(atoms), std::move(bonds), std::move(cell)};
  s.auto_assign_uff_types();
  return s;
}

void System::check_bonds() const {
  for (std::size_t b = 0; b < bonds.size(); ++b) {
    if (bonds[b].i >= atoms.size() || bonds[b].j >= atoms.size()) {
      hlcy::internal_failure("index out of range: bond {} joins atoms {} and {}, but the system has {} atoms", b,
                             bonds[b].i, bonds[b].j, atoms.size());
    }
  }
}

void System::auto_assign_uff_types() {
  check_bonds();
  // One summary per atom index, all starting at zero bonds.
  std::vector<BondSummary> summary(atoms.size());
  auto add = [](BondSummary& s, float order) {
    ++s.n;
    s.aromatic = s.aromatic || std::fabs(order - 1.5f) < 0.1f;
    s.has_double = s.has_double || std::fabs(order - 2.0f) < 0.1f;
    s.sum += order;
  };
  // Each bond counts for atom i, then for atom j; a bond from an atom to itself counts twice.
  for (const auto& b : bonds) {
    add(summary[b.i], b.order);
    add(summary[b.j], b.order);
  }
  for (std::size_t i = 0; i < atoms.size(); ++i) atoms[i].uff_type = uff_label(atoms[i].element, summary[i]);
}

std::vector<std::vector<std::size_t>> System::neighbor_lists() const {
  check_bonds();
  std::vector<std::vector<std::size_t>> lists(atoms.size());
  for (const auto& b : bonds) {
    lists[b.i].push_back(b.j);
    lists[b.j].push_back(b.i);
  }
  return lists;
}

std::optional<double> System::get_exclusion_scale(std::size_t i, std::size_t j,
                                                  const std::vector<std::vector<std::size_t>>& lists) {
  // The tests run from nearest to farthest, so the shortest bonded path wins. A pair that is both
  // bonded and 1-3 through a ring stays excluded. at() throws when an index has no list.
  if (i == j) return std::nullopt;
  const auto& li = lists.at(i);
  auto contains = [](const std::vector<std::size_t>& l, std::size_t x) {
    return std::find(l.begin(), l.end(), x) != l.end();
  };
  if (contains(li, j)) return std::nullopt;
  // 1-3: some neighbour k of i is bonded to j.
  for (std::size_t k : li)
    if (contains(lists.at(k), j)) return 0.1;
  // 1-4: a path i–k–l–j of two steps from i's neighbours.
  for (std::size_t k : li)
    for (std::size_t l : lists.at(k))
      if (contains(lists.at(l), j)) return 0.5;
  return 1.0;
}

EnergyTerms System::compute_forces_with_threads(std::size_t num_threads, double cutoff) {
  std::size_t workers = num_threads;
  // For example, 999 atoms with num_threads 0 run serially, and 1000 atoms use a pool of 4.
  if (num_threads == 0) workers = atoms.size() < kParallelFromAtoms ? 1 : kAutoWorkers;
  if (workers == 1) return compute_forces_serial(cutoff);
  // A pool of its own per evaluation: the process-wide pool serves the rest of the system.
  auto pool = hlcy::build_pool(workers);
  // A pool that cannot be built becomes an internal failure, not a silent fallback to serial.
  if (!pool) hlcy::internal_failure(pool.error().message);
  // The whole evaluation inside the pool, so its workers stay on between the passes.
  return pool->run([&] { return compute_forces_parallel(*pool, cutoff); });
}

}  // namespace zephrin::forcefield
