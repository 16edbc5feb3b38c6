#include "ostrel/src/optimizer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/parallel/interrupt.hpp"
#include "platform/parallel/pool.hpp"

namespace ostrel {

Vec3 jitter(std::size_t i) {
  // (i·k mod 100) computed from i mod 100 so large indices cannot overflow.
  const std::size_t r = i % 100;
  auto part = [r](std::size_t k) { return (static_cast<double>(r * k % 100) / 100.0 - 0.5) * 0.01; };
  return {part(1337), part(7331), part(9973)};
}

Vec3 seed_position(std::size_t i) {
  const double t = static_cast<double>(i);
  return {std::cos(1.1 * t), std::sin(1.3 * t), std::cos(1.7 * t)};
}

void VseprOptimizer::optimize_positions(std::vector<std::uint32_t> atomic_numbers,
                                        std::vector<Bond> bonds, std::span<Vec3> positions) const {
  const std::size_t n = atomic_numbers.size();
  if (positions.size() != n)
    hlcy::internal_failure("embedding: {} positions for {} atoms", positions.size(), n);
  if (n == 0) return;
  Graph g = build_graph(std::move(atomic_numbers), std::move(bonds));

  for (std::size_t i = 0; i < n; ++i) {
    positions[i] += jitter(i);
    if (norm2(positions[i]) < 0.001) positions[i] = seed_position(i);
  }

  // Big molecules take the bond and angle terms atom by atom on a pool of the run's own (the
  // same bits as the passes, on any pool); the rest of the terms stay in series, after them, as
  // in the passes' order.
  const std::size_t workers =
      num_threads == 0 ? (n < kParallelFromAtoms ? 1 : kAutoWorkers) : num_threads;
  std::optional<hlcy::Pool> pool;
  Centres centres;
  if (workers > 1) {
    auto built = hlcy::build_pool(workers);
    if (!built) hlcy::internal_failure(built.error().message);
    pool.emplace(std::move(*built));
    centres = build_centres(g);
  }
  constexpr std::size_t kGrain = 512;

  std::vector<Vec3> disp(n);
  RepulsionList repulsion;
  const double total = static_cast<double>(max_iterations);
  for (std::size_t t = 0; t < max_iterations; ++t) {
    hlcy::poll_interrupt();
    std::span<const Vec3> pos(positions.data(), n);
    if (pool) {
      pool->run([&] {
        hlcy::parallel_for_ranges(*pool, g.bonds.size(), kGrain, [&](std::size_t begin, std::size_t end) {
          bond_pushes(g, pos, centres, begin, end);
        });
        hlcy::parallel_for_ranges(*pool, n, kGrain, [&](std::size_t begin, std::size_t end) {
          angle_pushes(g, pos, centres, begin, end);
        });
        hlcy::parallel_for_ranges(*pool, n, kGrain, [&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) disp[i] = bond_and_angle_proposals(g, centres, i);
        });
      });
    } else {
      std::fill(disp.begin(), disp.end(), Vec3{0.0, 0.0, 0.0});
      apply_bond_constraints(g, pos, disp);
      apply_angle_constraints(g, pos, disp);
    }
    apply_planarity_constraints(g, pos, disp);
    apply_torsion_constraints(g, pos, disp);
    apply_repulsion_constraints(g, pos, disp, repulsion);
    const double decay = std::exp(-3.0 * static_cast<double>(t) / total);
    auto move_atoms = [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Vec3 move = disp[i] * step * decay;
        // An atom with very many bonds sums so many proposals that the early, large steps
        // overshoot and grow without bound (16 ligands reach 1e19 Å, 40 overflow to NaN). Capping
        // the move keeps such runs finite until the shrinking step lets them settle; no ordinary
        // molecule (a ring of 300 atoms, a centre with 12 ligands) moves an atom this far in one
        // iteration, so they are unaffected.
        double length = norm(move);
        if (length > kMaxMove) move = move * (kMaxMove / length);
        positions[i] += move;
      }
    };
    if (pool) hlcy::parallel_for_ranges(*pool, n, kGrain, move_atoms);
    else move_atoms(0, n);
  }
}

}  // namespace ostrel
