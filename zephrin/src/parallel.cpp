#include "zephrin/src/parallel.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "platform/tsan_sync.hpp"
#include <tbb/task_arena.h>

#include "platform/error.hpp"

namespace zephrin::forcefield::parallel {
namespace {

using sequential::Accumulator;
using sequential::Topology;

std::size_t slot_count() { return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()); }

std::size_t current_slot(std::size_t slots) {
  int s = tbb::this_task_arena::current_thread_index();
  if (s < 0 || static_cast<std::size_t>(s) >= slots) hlcy::internal_failure("worker slot {} outside its pool", s);
  return static_cast<std::size_t>(s);
}

enum Term : std::size_t { kBond = 0, kAngle = 1, kTorsion = 2, kVdw = 3 };

template <class Pass>
void run_pass(std::size_t count, std::size_t grain, WorkerBuffers& buffers, Term term, Pass&& pass) {
  if (count == 0) return;
  hlcy::tsan::Region region;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain), hlcy::tsan::task([&](const tbb::blocked_range<std::size_t>& r) {
    std::size_t slot = buffers.this_slot();
    hlcy::tsan::SlotUse use(&buffers.force[slot]);
    Accumulator acc = buffers.take(slot);
    pass(r.begin(), r.end(), acc);
    buffers.energy[slot][term] += acc.energy;
  }));
}

}  // namespace

WorkerBuffers::WorkerBuffers(std::size_t atom_count)
    : atoms(atom_count), force(slot_count()), energy(force.size(), {0.0, 0.0, 0.0, 0.0}) {}

Accumulator WorkerBuffers::take(std::size_t slot) {
  if (!force[slot]) force[slot] = std::make_unique<Vec3[]>(atoms);  // value-initialised: zero
  return Accumulator{std::span<Vec3>(force[slot].get(), atoms), 0.0};
}

std::size_t WorkerBuffers::this_slot() const { return current_slot(force.size()); }

void WorkerBuffers::add_into(std::vector<atom::Atom>& out) const {
  hlcy::tsan::Region region;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.size(), 1024), hlcy::tsan::task([&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      Vec3 f = out[i].force;
      for (const auto& buf : force)
        if (buf) f += buf[i];
      out[i].force = f;
    }
  }));
}

EnergyTerms WorkerBuffers::energies() const {
  EnergyTerms e;
  for (const auto& s : energy) {
    e.bond += s[kBond];
    e.angle += s[kAngle];
    e.torsion += s[kTorsion];
    e.vdw += s[kVdw];
  }
  e.total = e.bond + e.angle + e.torsion + e.vdw;
  return e;
}

void compute_bond_forces_parallel(const System& s, const Topology& t, WorkerBuffers& out) {
  run_pass(s.bonds.size(), 256, out, kBond,
           [&](std::size_t b, std::size_t e, Accumulator& acc) { sequential::bond_forces(s, t, b, e, acc); });
}

void compute_angle_forces_parallel(const System& s, const Topology& t, WorkerBuffers& out) {
  run_pass(s.atoms.size(), 256, out, kAngle,
           [&](std::size_t b, std::size_t e, Accumulator& acc) { sequential::angle_forces(s, t, b, e, acc); });
}

void compute_torsion_forces_parallel(const System& s, const Topology& t, WorkerBuffers& out) {
  run_pass(s.bonds.size(), 128, out, kTorsion,
           [&](std::size_t b, std::size_t e, Accumulator& acc) { sequential::torsion_forces(s, t, b, e, acc); });
  run_pass(s.atoms.size(), 512, out, kTorsion,
           [&](std::size_t b, std::size_t e, Accumulator& acc) { sequential::inversion_forces(s, t, b, e, acc); });
}

void compute_non_bonded_forces_parallel_cell_list(const System& s, Topology& t, double cutoff, WorkerBuffers& out) {
  const double rc2 = cutoff * cutoff;
  if (sequential::no_pairs_possible(rc2)) return;
  fill_exclusions_parallel(t);
  std::vector<Vec3> positions(s.atoms.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = s.atoms[i].position;
  spatial::CellList grid = spatial::CellList::build_parallel(positions, s.cell, cutoff);
  run_pass(grid.num_cells(), 1, out, kVdw, [&](std::size_t b, std::size_t e, Accumulator& acc) {
    sequential::non_bonded_forces(t, grid, rc2, b, e, acc);
  });
}

void fill_exclusions_parallel(Topology& t) {
  const std::size_t n = t.params.size();
  const std::size_t slots = slot_count();
  // Fixed chunks of atoms, each listing its atoms' entries once; the flat layout is then a prefix
  // sum over chunks and a parallel copy.
  const std::size_t chunks = std::min<std::size_t>(std::max<std::size_t>(1, n / 64), 8 * slots);
  std::vector<std::vector<sequential::Exclusion>> lists(chunks);
  std::vector<std::size_t> counts(n + 1, 0);
  std::vector<std::vector<std::uint64_t>> scratch(slots);
  auto chunk_begin = [&](std::size_t c) { return n * c / chunks; };
  {
    hlcy::tsan::Region region;
    tbb::parallel_for(std::size_t{0}, chunks, hlcy::tsan::task([&](std::size_t c) {
      auto& mine = scratch[current_slot(slots)];
      hlcy::tsan::SlotUse use(&mine);
      for (std::size_t i = chunk_begin(c), e = chunk_begin(c + 1); i < e; ++i) {
        std::size_t before = lists[c].size();
        sequential::exclusions_of(t, i, lists[c], mine);
        counts[i + 1] = lists[c].size() - before;
      }
    }));
  }
  for (std::size_t i = 0; i < n; ++i) counts[i + 1] += counts[i];
  t.exclusions.resize(counts[n]);
  {
    hlcy::tsan::Region region;
    tbb::parallel_for(std::size_t{0}, chunks, hlcy::tsan::task([&](std::size_t c) {
      std::copy(lists[c].begin(), lists[c].end(),
                t.exclusions.begin() + static_cast<std::ptrdiff_t>(counts[chunk_begin(c)]));
    }));
  }
  t.exclusion_start = std::move(counts);
  sequential::set_exclusion_last(t);
}

}  // namespace zephrin::forcefield::parallel

namespace zephrin::forcefield {

EnergyTerms System::compute_forces_parallel(double cutoff) {
  for (auto& a : atoms) a.force = {0.0, 0.0, 0.0};
  sequential::Topology topo = sequential::prepare_topology(*this);
  parallel::WorkerBuffers buffers(atoms.size());
  parallel::compute_bond_forces_parallel(*this, topo, buffers);
  parallel::compute_angle_forces_parallel(*this, topo, buffers);
  parallel::compute_torsion_forces_parallel(*this, topo, buffers);
  parallel::compute_non_bonded_forces_parallel_cell_list(*this, topo, cutoff, buffers);
  buffers.add_into(atoms);
  return buffers.energies();
}

}  // namespace zephrin::forcefield
