// The test an embedded molecule must pass before it is used: no bond stretched beyond 1.25 times
// the length the embedding pulls it towards, and no two atoms that are neither bonded nor share a
// neighbour closer than 0.9 Å. A ring pulled through another ring, or a ring closure left open,
// shows as one or the other; no later relaxation undoes either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/src/traits.hpp"
#include "ostrel/src/vsepr.hpp"

namespace ostrel {

inline constexpr double kMaxBondStretch = 1.25;  // longest bond, times its target length
inline constexpr double kMinContact = 0.9;       // Å, closest approach of atoms further than 1–3

struct StretchedBond {
  std::size_t bond = 0;  // index into the bond list
  double length = 0.0;   // Å (not a number when an end has a non-finite position)
  double target = 0.0;   // Å
};

struct CloseContact {
  std::size_t a = 0, b = 0;  // a < b
  double distance = 0.0;     // Å
};

// What the check found: counts, and the worst case of each kind.
struct EmbeddingFaults {
  std::size_t stretched = 0;
  std::optional<StretchedBond> worst_bond;  // the largest length / target
  std::size_t contacts = 0;
  std::optional<CloseContact> closest;
  std::size_t non_finite = 0;  // atoms whose position is not finite

  bool ok() const { return stretched == 0 && contacts == 0 && non_finite == 0; }
};

// Checks plain data. Bonds with an end not below the atom count are passed over (callers reject
// such bonds before they embed).
EmbeddingFaults check_embedding(std::span<const std::uint32_t> atomic_numbers, std::span<const Bond> bonds,
                                std::span<const Vec3> positions);

// The same for any atom and bond lists.
template <std::ranges::random_access_range Atoms, std::ranges::forward_range Bonds>
  requires AtomLike<std::ranges::range_value_t<Atoms>> && BondLike<std::ranges::range_value_t<Bonds>>
EmbeddingFaults check_embedding(const Atoms& atoms, const Bonds& bonds) {
  const PlainGraph g = plain_graph(atoms, bonds);
  return check_embedding(g.atomic_numbers, g.bonds, g.positions);
}

}  // namespace ostrel
