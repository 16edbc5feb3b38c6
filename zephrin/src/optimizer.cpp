#include "zephrin/src/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "platform/text/format.hpp"
#include "platform/io/out.hpp"
#include "platform/base/error.hpp"
#include "platform/parallel/interrupt.hpp"
#include "platform/parallel/pool.hpp"
#include "platform/text/text.hpp"
#include "zephrin/src/parallel.hpp"
#include "zephrin/src/sequential.hpp"
#include "zephrin/src/non_bonded.hpp"

namespace zephrin::optimizer {
namespace {

using hlcy::norm;
using hlcy::norm2;
using hlcy::pad_left;   // right-aligned
using hlcy::pad_right;  // left-aligned

// Atoms per task of a step's loops on a pool: small enough that a cell of a few thousand atoms
// keeps eight workers busy.
constexpr std::size_t kStepChunk = 1024;

// What one pass over the atoms gives a step: the largest squared force norm (0 with none; a NaN
// never wins) and the sum of them, for the convergence tests, and FIRE's power F·v from the
// velocities before they are mixed. The sums run in atom order without a pool; on one, per fixed
// chunk and the chunks in order, so they are the same on every pool.
struct StepSums {
  double max2 = 0.0;
  double sum2 = 0.0;
  double power = 0.0;
};

StepSums step_sums(hlcy::Pool* pool, const std::vector<atom::Atom>& atoms, const std::vector<Vec3>& velocities) {
  auto range = [&](StepSums& r, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const double f2 = norm2(atoms[i].force);
      if (f2 > r.max2) r.max2 = f2;
      r.sum2 += f2;
      r.power += hlcy::dot(atoms[i].force, velocities[i]);
    }
  };
  StepSums total;
  if (pool == nullptr) {
    range(total, 0, atoms.size());
    return total;
  }
  auto parts = hlcy::accumulate_chunks(
      *pool, hlcy::FixedChunks{atoms.size(), kStepChunk}, [](std::size_t, std::size_t, std::size_t) { return StepSums{}; },
      range);
  for (const StepSums& part : parts) {
    if (part.max2 > total.max2) total.max2 = part.max2;
    total.sum2 += part.sum2;
    total.power += part.power;
  }
  return total;
}

// The FIRE step from the power of the velocities before mixing: the adaptation, then one pass
// that mixes each velocity, stops it after an uphill step, and moves the atom.
void fire_move(FireState& st, forcefield::System& system, double max_step, hlcy::Pool* pool, double power) {
  auto& atoms = system.atoms;
  const std::size_t n = atoms.size();
  const double alpha = st.alpha;  // the mixing takes α from before this step's adaptation
  bool stop = false;
  if (power > 0.0) {
    ++st.positive_steps;
    if (st.positive_steps > 5) {
      st.dt = std::min(1.1 * st.dt, 0.2);
      st.alpha *= 0.99;
    }
  } else {
    // Uphill (or the first step, from rest): stop, shrink the step, mix strongly again.
    st.positive_steps = 0;
    st.dt *= 0.5;
    st.alpha = 0.1;
    stop = true;
  }
  const double dt = st.dt;
  hlcy::for_ranges(pool, n, kStepChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Vec3& f = atoms[i].force;
      Vec3& v = st.velocities[i];
      if (stop) {
        v = {0.0, 0.0, 0.0};
      } else {
        const double fn = norm(f);
        if (fn > 1e-9) v = v * (1.0 - alpha) + f * (alpha * norm(v) / fn);
      }
      v += f * dt;
      Vec3 s = v * dt;
      double len = norm(s);
      if (len > max_step) {
        s = s * (max_step / len);
        v = s / dt;
      }
      atoms[i].position = system.cell.wrap_vector(atoms[i].position + s);
    }
  });
}

// Width counts characters, not bytes: "Å" and "µ" take one column.
std::string centre(std::string_view s, std::size_t width, char fill) {
  std::size_t c = hlcy::char_count(s);
  if (c >= width) return std::string(s);
  std::size_t pad = width - c, before = pad / 2;
  std::string out(before, fill);
  out.append(s);
  out.append(pad - before, fill);
  return out;
}

std::string fixed(double v, int decimals) { return hlcy::format_fixed(v, decimals); }

const std::string kRule(80, '-');
constexpr std::string_view kClosing = "UFF force field, FIRE minimiser";

}  // namespace

void ConvergenceWindows::push(std::deque<double>& window, double value) const {
  if (!window.empty() && window.size() >= size) window.pop_front();
  window.push_back(value);
}

std::string_view ConvergenceWindows::test(double threshold) const {
  if (fmax.size() < size) return {};
  // The force means divide by the window length, so a zero length never passes them.
  const double n = static_cast<double>(size);
  double mean_fmax = std::accumulate(fmax.begin(), fmax.end(), 0.0) / n;
  double mean_frms = std::accumulate(frms.begin(), frms.end(), 0.0) / n;
  if (threshold > mean_fmax) return "Fmax-Conv";
  if (mean_fmax < 2.0 * threshold && mean_frms < 0.5 * threshold) return "FRMS-Conv";
  if (!energy_change.empty()) {
    double mean_de = std::accumulate(energy_change.begin(), energy_change.end(), 0.0) /
                     static_cast<double>(energy_change.size());
    if (1e-7 > mean_de) return "E-Stalled";
  }
  return {};
}

void fire_step(FireState& st, forcefield::System& system, double max_step) {
  fire_step(st, system, max_step, nullptr);
}

void fire_step(FireState& st, forcefield::System& system, double max_step, hlcy::Pool* pool) {
  auto& atoms = system.atoms;
  const std::size_t n = atoms.size();
  st.velocities.resize(n, Vec3{0.0, 0.0, 0.0});
  fire_move(st, system, max_step, pool, step_sums(pool, atoms, st.velocities).power);
}

// Appends the pieces in order; one growing string avoids GCC 12's false -Wrestrict on literal + string.
template <class... Parts>
void put(std::string& out, const Parts&... parts) {
  (out.append(std::string_view(parts)), ...);
}

std::string format_log_header(std::size_t atoms, std::size_t bonds, const UffOptimizer& o) {
  std::string h;
  put(h, "\n", centre(" zephrin v1.0.5 ", 80, '='), "\n");
  put(h, pad_right("Atoms:", 10), " ", pad_right(std::to_string(atoms), 10), " | ", pad_right("Bonds:", 10), " ",
      pad_right(std::to_string(bonds), 10), "\n");
  put(h, pad_right("Cutoff:", 10), " ", pad_right(fixed(o.cutoff, 1), 10), " | ", pad_right("Threshold:", 10), " ",
      pad_right(fixed(o.threshold, 4), 10), " kcal/mol/Å\n");
  std::string threads = o.num_threads == 0 ? std::string("Auto") : std::to_string(o.num_threads);
  put(h, pad_right("Max Iter:", 10), " ", pad_right(std::to_string(o.max_iterations), 10), " | ",
      pad_right("Threads:", 10), " ", pad_right(threads, 10), "\n");
  put(h, kRule, "\n");
  auto columns_line = [&h](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                           std::string_view e) {
    put(h, pad_right(a, 6), " | ", pad_right(b, 14), " | ", pad_right(c, 14), " | ", pad_right(d, 16), " | ",
        pad_right(e, 10), "\n");
  };
  columns_line("", "Fmax", "FRMS", "Total E", "");
  columns_line("Iter", "(kcal/mol/Å)", "(kcal/mol/Å)", "(kcal/mol)", "Status");
  put(h, kRule, "\n");
  return h;
}

std::string format_log_row(std::size_t iteration, double fmax, double frms, double energy, std::string_view status) {
  std::string r;
  put(r, pad_left(std::to_string(iteration), 6), " | ", pad_left(fixed(fmax, 4), 14), " | ",
      pad_left(fixed(frms, 4), 14), " | ", pad_left(fixed(energy, 4), 16), " | ", pad_right(status, 10), "\n");
  return r;
}

std::string format_log_summary(const LogSummary& s) {
  std::string out;
  put(out, kRule, "\n");
  put(out, "=== Optimization Finished ===\n");
  put(out, "Reason: ", pad_right(s.reason, 20), "\n");
  std::size_t k = std::max<std::size_t>(s.iterations, 1);
  auto avg = std::chrono::nanoseconds(s.elapsed.count() / static_cast<std::chrono::nanoseconds::rep>(k));
  put(out, "Total Time: ", pad_right(hlcy::format_duration(s.elapsed, 3), 10), " (Avg: ", hlcy::format_duration(avg, 3),
      " / step)\n");
  put(out, "Final Energy: ", pad_right(fixed(s.final_energy, 4), 15), " kcal/mol\n");
  put(out, "Final Fmax:   ", pad_right(fixed(s.final_fmax, 4), 15), " kcal/mol/Å\n");
  put(out, "Final FRMS:   ", pad_right(fixed(s.final_frms, 4), 15), " kcal/mol/Å\n");
  put(out, "Min Distance: ", pad_right(fixed(s.min_distance, 4), 15), " Å (Atoms ", std::to_string(s.atom_a), " and ",
      std::to_string(s.atom_b), ")\n");
  put(out, pad_left(kClosing, 80), "\n");
  put(out, kRule, "\n\n");
  return out;
}

ClosestPair closest_pair(const forcefield::System& system) {
  const auto& atoms = system.atoms;
  const std::size_t n = atoms.size();
  ClosestPair best{std::numeric_limits<double>::max(), 0, 0};
  auto consider = [&](std::size_t a, std::size_t b) {
    double d = norm(system.cell.distance_vector(atoms[a].position, atoms[b].position));
    // The scan order's first pair among equals: the smallest (a, b).
    if (d < best.distance || (d == best.distance && (a < best.a || (a == best.a && b < best.b)))) best = {d, a, b};
  };
  // Relaxed systems have neighbours closer than a few Å: find them with the grid, and scan all
  // pairs only when none is that close.
  constexpr double kProbe = 3.0;
  if (n > 64) {
    std::vector<Vec3> positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = atoms[i].position;
    spatial::CellList grid = spatial::CellList::build(positions, system.cell, kProbe);
    grid.for_each_pair(0, grid.num_cells(), kProbe * kProbe,
                       [&](std::size_t a, std::size_t b, const Vec3&, double) { consider(a, b); });
    if (best.distance < kProbe * (1.0 - 1e-9)) return best;
    best = {std::numeric_limits<double>::max(), 0, 0};
  }
  for (std::size_t a = 0; a < n; ++a) {
    for (std::size_t b = a + 1; b < n; ++b) {
      double d = norm(system.cell.distance_vector(atoms[a].position, atoms[b].position));
      if (d < best.distance) best = {d, a, b};
    }
  }
  return best;
}

void UffOptimizer::optimize(forcefield::System& system) const {
  auto& atoms = system.atoms;
  const std::size_t n = atoms.size();
  if (system.cell.is_periodic() && n > 0) {
    for (auto& a : atoms) a.position = system.cell.wrap_vector(a.position);
  }
  FireState fire;
  fire.velocities.assign(n, Vec3{0.0, 0.0, 0.0});
  ConvergenceWindows windows;
  windows.size = history_size;
  const auto start = std::chrono::steady_clock::now();
  if (verbose) hlcy::out_write(format_log_header(n, system.bonds.size(), *this));

  // Steps move atoms only: the bond topology and exclusions are prepared once, not once per
  // evaluation (they were most of a small molecule's evaluation), and a big system keeps its
  // non-bonded pairs between steps.
  const std::size_t workers =
      num_threads == 0 ? (n < forcefield::kParallelFromAtoms ? 1 : forcefield::kAutoWorkers) : num_threads;
  const forcefield::Topology topo = forcefield::sequential::prepare_serial_topology(system, cutoff);
  std::optional<non_bonded::PairList> pairs;
  if (n >= kPairListFromAtoms) {
    pairs.emplace();
    pairs->one_topology = true;  // `topo` serves every step
  }
  non_bonded::PairList* list = pairs ? &*pairs : nullptr;
  // A pool of the run's own: the process-wide pool serves the rest of the system.
  std::optional<hlcy::Pool> own_pool;
  if (workers > 1) {
    auto built = hlcy::build_pool(workers);
    if (!built) hlcy::internal_failure(built.error().message);
    own_pool.emplace(std::move(*built));
  }
  hlcy::Pool* pool = own_pool ? &*own_pool : nullptr;
  // The bonded passes' buffers depend on the bonds alone: found once for the run.
  std::optional<forcefield::parallel::BondedLayout> layout;
  if (pool != nullptr) layout = pool->run([&] { return forcefield::parallel::bonded_layout(*pool, system, topo); });
  auto evaluate = [&] {
    if (pool == nullptr) return forcefield::sequential::evaluate_serial(system, topo, cutoff, list);
    // The whole evaluation inside the pool, so its workers stay on between the passes.
    return pool->run(
        [&] { return forcefield::parallel::evaluate_parallel(*pool, system, topo, cutoff, list, &*layout); });
  };

  double previous_energy = 0.0;
  std::string_view status;
  std::size_t begun = 0;
  const double count = static_cast<double>(n);
  for (std::size_t i = 0; i < max_iterations; ++i) {
    // A caller that stops the run stops it between whole steps.
    hlcy::poll_interrupt();
    begun = i + 1;
    double energy = evaluate().total;
    const auto [max2, sum2, power] = step_sums(pool, atoms, fire.velocities);
    double fmax = std::sqrt(max2);
    double frms = std::sqrt(sum2 / (3.0 * count));
    windows.push(windows.fmax, fmax);
    windows.push(windows.frms, frms);
    if (i > 0) windows.push(windows.energy_change, std::abs(energy - previous_energy) / count);
    previous_energy = energy;
    status = windows.test(threshold);
    bool converged = !status.empty();
    if (verbose && (i % 10 == 0 || converged)) hlcy::out_write(format_log_row(i, fmax, frms, energy, status));
    if (converged) break;
    if (pool == nullptr) fire_move(fire, system, max_step, nullptr, power);
    else pool->run([&] { fire_move(fire, system, max_step, pool, power); });
  }
  if (status.empty()) status = "Max-Iter";
  if (!verbose) return;

  LogSummary s;
  s.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  s.reason = status;
  s.iterations = std::max<std::size_t>(begun, 1);
  s.final_energy = evaluate().total;
  s.final_fmax = windows.fmax.empty() ? 0.0 : windows.fmax.back();
  s.final_frms = windows.frms.empty() ? 0.0 : windows.frms.back();
  ClosestPair closest = closest_pair(system);
  s.min_distance = closest.distance;
  s.atom_a = closest.a + 1;
  s.atom_b = closest.b + 1;
  hlcy::out_write(format_log_summary(s));
}

}  // namespace zephrin::optimizer
