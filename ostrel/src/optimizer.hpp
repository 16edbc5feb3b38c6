// The embedding run: a deterministic jitter, then a fixed number of iterations in which the five
// constraints propose displacements that are applied with an exponentially shrinking step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "ostrel/src/forcefield.hpp"
#include "ostrel/src/traits.hpp"
#include "ostrel/src/vsepr.hpp"

namespace ostrel {

struct VseprOptimizer {
  double step = 0.15;                 // base step factor; the step at iteration t is step·exp(−3t/T)
  std::size_t max_iterations = 1500;  // T, the number of iterations run (there is no early stop)
  std::size_t num_threads = 0;        // 0: serial below kParallelFromAtoms atoms, else kAutoWorkers

  // Overwrites every atom's position with its embedded position. Bonds whose end is not below
  // the atom count are ignored. Works on any random-access atom list (vector, span, array).
  template <std::ranges::random_access_range Atoms, std::ranges::forward_range Bonds>
    requires AtomLike<std::ranges::range_value_t<Atoms>> &&
             BondLike<std::ranges::range_value_t<Bonds>>
  void optimize(Atoms&& atoms, const Bonds& bonds) const;

  // The same run on plain data: `positions` holds the start positions and receives the result.
  void optimize_positions(std::vector<std::uint32_t> atomic_numbers, std::vector<Bond> bonds,
                          std::span<Vec3> positions) const;
};

// Embedding threads when none are asked for: big molecules only, where the pool pays.
inline constexpr std::size_t kParallelFromAtoms = 1000;
inline constexpr std::size_t kAutoWorkers = 4;

// The longest move of one atom in one iteration, Å. Far above what any ordinary molecule needs:
// the first iterations of a macrocycle laid out along a line move its ring-closing atoms by
// 0.18 Å per Å of excess bond length, tens of Å for rings of a few hundred atoms.
inline constexpr double kMaxMove = 100.0;

// The deterministic start offset of atom i (each component within ±0.005 Å).
Vec3 jitter(std::size_t i);
// Where an atom that starts (after jitter) at the origin is put instead, so atoms never coincide.
Vec3 seed_position(std::size_t i);

template <std::ranges::random_access_range Atoms, std::ranges::forward_range Bonds>
  requires AtomLike<std::ranges::range_value_t<Atoms>> &&
           BondLike<std::ranges::range_value_t<Bonds>>
void VseprOptimizer::optimize(Atoms&& atoms, const Bonds& bonds) const {
  const std::size_t n = static_cast<std::size_t>(std::ranges::size(atoms));
  if (n == 0) return;
  PlainGraph g = plain_graph(atoms, bonds);
  optimize_positions(std::move(g.atomic_numbers), std::move(g.bonds), g.positions);
  std::size_t i = 0;
  for (auto& atom : atoms) atom.set_position(g.positions[i++]);
}

}  // namespace ostrel
