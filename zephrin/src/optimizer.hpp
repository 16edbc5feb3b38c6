// The FIRE minimiser that relaxes a force-field system in place, and its relaxation log.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "zephrin/src/vec.hpp"
#include "platform/parallel/pool.hpp"
#include "zephrin/src/forcefield.hpp"

namespace zephrin::optimizer {

using hlcy::Vec3;

// Atom count from which a relaxation keeps a pair list between its steps. Smaller systems search
// afresh at every step, so their relaxations keep the sums (and bits) they always had.
inline constexpr std::size_t kPairListFromAtoms = 1000;

struct UffOptimizer {
  // termination criteria
  std::size_t max_iterations = 500;  // force evaluations at most
  double threshold = 0.1;            // force convergence threshold, kcal/mol/Å
  std::size_t history_size = 10;     // length of the moving-average windows
  // force evaluation
  std::size_t num_threads = 0;  // 0 = automatic (serial below 1000 atoms, else 4 workers)
  double cutoff = 6.0;          // non-bonded cutoff, Å
  // step control
  double max_step = 0.5;  // largest displacement of one atom in one step, Å
  // output
  bool verbose = false;  // print the relaxation log on standard output

  // Relaxes the system in place; the reason for stopping is printed (when verbose), not returned.
  // A failing evaluation throws hlcy::InternalFailure, leaving the positions moved so far.
  void optimize(forcefield::System& system) const;
};

// ---- the pieces of one run, exposed for tests ----

// FIRE's working state: unit masses, time step and mixing factor adapted to the power F·v.
struct FireState {
  std::vector<Vec3> velocities;
  double dt = 0.02;
  double alpha = 0.1;
  std::size_t positive_steps = 0;
};

// One FIRE step from the forces in the atoms: mixing, dt and α adaptation, the capped move and
// wrapping into the cell.
void fire_step(FireState& state, forcefield::System& system, double max_step);
// The same on a pool (null: in series, as above): the power F·v is summed over fixed chunks of
// atoms in chunk order, so a parallel relaxation repeats on any pool.
void fire_step(FireState& state, forcefield::System& system, double max_step, hlcy::Pool* pool);

// The three first-in-first-out windows of the convergence tests.
struct ConvergenceWindows {
  std::size_t size = 10;
  std::deque<double> fmax, frms, energy_change;

  void push(std::deque<double>& window, double value) const;
  // "Fmax-Conv", "FRMS-Conv", "E-Stalled", or empty text when not converged (or too few values).
  std::string_view test(double threshold) const;
};

// The closest pair by nearest-image distance, the first pair in scan order (a ascending, then b)
// among equals; with fewer than two atoms the largest finite double and atoms 0 and 0.
struct ClosestPair {
  double distance;
  std::size_t a, b;
};
ClosestPair closest_pair(const forcefield::System& system);

// The log's parts, byte for byte.
std::string format_log_header(std::size_t atoms, std::size_t bonds, const UffOptimizer& settings);
std::string format_log_row(std::size_t iteration, double fmax, double frms, double energy, std::string_view status);

struct LogSummary {
  std::string_view reason;
  std::chrono::nanoseconds elapsed{0};
  std::size_t iterations = 1;  // iterations begun, at least 1
  double final_energy = 0.0;
  double final_fmax = 0.0;
  double final_frms = 0.0;
  double min_distance = 0.0;
  std::size_t atom_a = 1;  // 1-based
  std::size_t atom_b = 1;
};
std::string format_log_summary(const LogSummary& summary);

}  // namespace zephrin::optimizer

namespace zephrin {
using optimizer::UffOptimizer;
}
