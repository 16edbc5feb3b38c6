#include "zephrin/src/parallel.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "platform/error.hpp"

namespace zephrin::forcefield::parallel {
namespace {

using sequential::Accumulator;
using sequential::Topology;

// Per-worker scratch, indexed by the worker's slot in the current pool.
std::size_t slot_count() { return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()); }

std::size_t this_slot(std::size_t slots) {
  int s = tbb::this_task_arena::current_thread_index();
  if (s < 0 || static_cast<std::size_t>(s) >= slots) hlcy::internal_failure("worker slot {} outside its pool", s);
  return static_cast<std::size_t>(s);
}

// One zeroed force buffer per worker, made by the worker on first use so the zeroing is parallel too.
struct Buffers {
  std::size_t atoms = 0;
  std::vector<std::unique_ptr<Vec3[]>> force;
  std::vector<std::array<double, 4>> energy;  // bond, angle, torsion, vdw

  Buffers(std::size_t slots, std::size_t n) : atoms(n), force(slots), energy(slots, {0.0, 0.0, 0.0, 0.0}) {}

  Accumulator take(std::size_t slot) {
    if (!force[slot]) {
      force[slot] = std::make_unique<Vec3[]>(atoms);  // value-initialised: zero
    }
    return Accumulator{std::span<Vec3>(force[slot].get(), atoms), 0.0};
  }
};

template <class Pass>
void run_pass(std::size_t count, std::size_t grain, Buffers& buffers, int term, Pass&& pass) {
  if (count == 0) return;
  const std::size_t slots = buffers.force.size();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain), [&](const tbb::blocked_range<std::size_t>& r) {
    std::size_t slot = this_slot(slots);
    Accumulator acc = buffers.take(slot);
    pass(r.begin(), r.end(), acc);
    buffers.energy[slot][static_cast<std::size_t>(term)] += acc.energy;
  });
}

}  // namespace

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
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    auto& mine = scratch[this_slot(slots)];
    for (std::size_t i = chunk_begin(c), e = chunk_begin(c + 1); i < e; ++i) {
      std::size_t before = lists[c].size();
      sequential::exclusions_of(t, i, lists[c], mine);
      counts[i + 1] = lists[c].size() - before;
    }
  });
  for (std::size_t i = 0; i < n; ++i) counts[i + 1] += counts[i];
  t.exclusions.resize(counts[n]);
  tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    std::copy(lists[c].begin(), lists[c].end(),
              t.exclusions.begin() + static_cast<std::ptrdiff_t>(counts[chunk_begin(c)]));
  });
  t.exclusion_start = std::move(counts);
  sequential::set_exclusion_last(t);
}

}  // namespace zephrin::forcefield::parallel

namespace zephrin::forcefield {

EnergyTerms System::compute_forces_parallel(double cutoff) {
  using namespace parallel;
  const std::size_t n = atoms.size();
  for (auto& a : atoms) a.force = {0.0, 0.0, 0.0};
  sequential::Topology topo = sequential::prepare_topology(*this);
  Buffers buffers(slot_count(), n);
  const std::size_t nb = bonds.size();

  run_pass(nb, 256, buffers, 0, [&](std::size_t b, std::size_t e, sequential::Accumulator& acc) {
    sequential::bond_forces(*this, topo, b, e, acc);
  });
  run_pass(n, 256, buffers, 1, [&](std::size_t b, std::size_t e, sequential::Accumulator& acc) {
    sequential::angle_forces(*this, topo, b, e, acc);
  });
  run_pass(nb, 128, buffers, 2, [&](std::size_t b, std::size_t e, sequential::Accumulator& acc) {
    sequential::torsion_forces(*this, topo, b, e, acc);
  });
  run_pass(n, 512, buffers, 2, [&](std::size_t b, std::size_t e, sequential::Accumulator& acc) {
    sequential::inversion_forces(*this, topo, b, e, acc);
  });

  const double rc2 = cutoff * cutoff;
  if (!sequential::no_pairs_possible(rc2)) {
    fill_exclusions_parallel(topo);
    std::vector<Vec3> positions(n);
    for (std::size_t i = 0; i < n; ++i) positions[i] = atoms[i].position;
    spatial::CellList grid = spatial::CellList::build_parallel(positions, cell, cutoff);
    run_pass(grid.num_cells(), 1, buffers, 3, [&](std::size_t b, std::size_t e, sequential::Accumulator& acc) {
      sequential::non_bonded_forces(topo, grid, rc2, b, e, acc);
    });
  }

  // Element-wise sum of the workers' buffers, in slot order.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      Vec3 f{0.0, 0.0, 0.0};
      for (const auto& buf : buffers.force)
        if (buf) f += buf[i];
      atoms[i].force = f;
    }
  });

  EnergyTerms e;
  for (const auto& s : buffers.energy) {
    e.bond += s[0];
    e.angle += s[1];
    e.torsion += s[2];
    e.vdw += s[3];
  }
  e.total = e.bond + e.angle + e.torsion + e.vdw;
  return e;
}

}  // namespace zephrin::forcefield
