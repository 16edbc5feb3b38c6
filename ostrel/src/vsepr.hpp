// VSEPR bookkeeping: valence electrons, steric numbers, steric classes and their ideal bond angles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <ranges>
#include <span>
#include <vector>

#include "ostrel/src/traits.hpp"
#include "platform/base/error.hpp"

namespace ostrel {

// One bond as the engine keeps it: the two atom indices as given (either may be out of range)
// and the order in single precision.
struct Bond {
  std::size_t a = 0;
  std::size_t b = 0;
  float order = 1.0f;
};

// A molecule's atoms and bonds as plain arrays, the form the engine works on.
struct PlainGraph {
  std::vector<std::uint32_t> atomic_numbers;
  std::vector<Vec3> positions;
  std::vector<Bond> bonds;
};

template <std::ranges::forward_range Atoms, std::ranges::forward_range Bonds>
  requires AtomLike<std::ranges::range_value_t<Atoms>> && BondLike<std::ranges::range_value_t<Bonds>>
PlainGraph plain_graph(const Atoms& atoms, const Bonds& bonds) {
  PlainGraph g;
  if constexpr (std::ranges::sized_range<Atoms>) {
    g.atomic_numbers.reserve(std::ranges::size(atoms));
    g.positions.reserve(std::ranges::size(atoms));
  }
  for (const auto& atom : atoms) {
    g.atomic_numbers.push_back(static_cast<std::uint32_t>(atom.atomic_number()));
    g.positions.push_back(static_cast<Vec3>(atom.get_position()));
  }
  for (const auto& bond : bonds) {
    auto [a, b] = static_cast<std::pair<std::size_t, std::size_t>>(bond.atoms());
    g.bonds.push_back({a, b, static_cast<float>(bond.get_order())});
  }
  return g;
}

namespace vsepr {

// Steric classes: 0 linear, 1 trigonal planar, 2 tetrahedral, 3 trigonal bipyramidal,
// 4 octahedral, 5 pentagonal bipyramidal.
inline constexpr std::uint8_t kLinear = 0;
inline constexpr std::uint8_t kTrigonalPlanar = 1;
inline constexpr std::uint8_t kTetrahedral = 2;

// Ideal bond angle of each steric class, radians. The tetrahedral angle is the rounded decimal
// 109.4712° (not arccos(−1/3)) so the geometry matches the one the force field was tuned against.
inline constexpr std::array<double, 6> kIdealAngles{
    std::numbers::pi,
    2.0 * std::numbers::pi / 3.0,
    109.4712 * std::numbers::pi / 180.0,
    std::numbers::pi / 2.0,
    std::numbers::pi / 2.0,
    72.0 * std::numbers::pi / 180.0,
};
static_assert(std::size(kIdealAngles) == 6);

// Valence electrons of the neutral atom for the first rows; 8 (a full shell) for everything else,
// unknown elements (Z = 0) included.
constexpr std::uint32_t valence_electrons(std::uint32_t z) {
  if (z <= 2) return z == 0 ? 8 : z;
  if (z <= 10) return z - 2;
  if (z <= 18) return z - 10;
  if (z <= 25) return z - 18;
  return 8;
}

// Steric number from the bond count and the sum of bond orders at one atom:
// count + round(max(V − S, 0) / 2) lone pairs, saturating instead of overflowing.
std::size_t steric_number_from(std::uint32_t z, std::size_t bond_count, double order_sum);

// Steric number of atom `index` (atomic number z) over all bonds naming it at either end;
// a bond from the atom to itself counts once.
std::size_t steric_number(std::size_t index, std::uint32_t z, std::span<const Bond> bonds);

// Steric numbers of all atoms in one pass over the bonds.
std::vector<std::size_t> steric_numbers(std::span<const std::uint32_t> atomic_numbers,
                                        std::span<const Bond> bonds);

// Class 0 below steric number 3, s − 2 from 3 to 6, 5 above.
constexpr std::uint8_t steric_class(std::size_t steric_number) {
  if (steric_number < 3) return 0;
  if (steric_number <= 6) return static_cast<std::uint8_t>(steric_number - 2);
  return 5;
}

constexpr double ideal_angle(std::uint8_t steric_class) { return kIdealAngles.at(steric_class); }

// The steric number of one atom of any atom/bond lists. `index` must be below the atom count.
template <class Atoms, class Bonds>
std::size_t calculate_steric_number(std::size_t index, const Atoms& atoms, const Bonds& bonds) {
  if (index >= static_cast<std::size_t>(std::ranges::size(atoms)))
    hlcy::internal_failure("steric number of atom {} of {}", index, std::ranges::size(atoms));
  std::size_t count = 0;
  double sum = 0.0;
  for (const auto& bond : bonds) {
    auto [a, b] = static_cast<std::pair<std::size_t, std::size_t>>(bond.atoms());
    if (a == index || b == index) {
      ++count;
      sum += static_cast<double>(static_cast<float>(bond.get_order()));
    }
  }
  return steric_number_from(static_cast<std::uint32_t>(atoms[index].atomic_number()), count, sum);
}

}  // namespace vsepr
}  // namespace ostrel
