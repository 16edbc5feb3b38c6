// Gasteiger–Marsili partial charges: damped, iterative equalisation of orbital electronegativity
// along the bonds of a molecule.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "quelm/src/parameters.hpp"

namespace quelm {

// Any atom record with an atomic number (0 when unknown) and a formal charge.
// The model's `hlcy::Atom` satisfies it.
template <class A>
concept AtomLike = requires(const A a) {
  { a.atomic_number() } -> std::convertible_to<std::uint32_t>;
  { a.get_formal_charge() } -> std::convertible_to<float>;
};

// Any bond record with its two atom indices.
template <class B>
concept BondLike = requires(const B b) {
  { b.atoms() } -> std::convertible_to<std::pair<std::size_t, std::size_t>>;
};

struct ChargeAtom {
  std::uint32_t atomic_number = 0;
  double formal_charge = 0.0;  // e
};

struct GasteigerSolver {
  // One charge per atom (e), in atom order; the start charges are the formal charges. Iteration
  // k (1-based) moves charge with the factor damping^(k−1). Bonds with an end not below the atom
  // count transfer nothing but still count towards the other end's class.
  template <std::ranges::forward_range Atoms, std::ranges::forward_range Bonds>
    requires AtomLike<std::ranges::range_value_t<Atoms>> &&
             BondLike<std::ranges::range_value_t<Bonds>>
  std::vector<double> compute_charges(const Atoms& atoms, const Bonds& bonds,
                                      std::size_t iterations, double damping) const {
    std::vector<ChargeAtom> plain_atoms;
    for (const auto& atom : atoms)
      plain_atoms.push_back({static_cast<std::uint32_t>(atom.atomic_number()),
                             static_cast<double>(static_cast<float>(atom.get_formal_charge()))});
    std::vector<std::pair<std::size_t, std::size_t>> plain_bonds;
    for (const auto& bond : bonds)
      plain_bonds.push_back(static_cast<std::pair<std::size_t, std::size_t>>(bond.atoms()));
    return compute_charges_plain(plain_atoms, plain_bonds, iterations, damping);
  }

  // The same on plain data.
  std::vector<double> compute_charges_plain(std::span<const ChargeAtom> atoms,
                                            std::span<const std::pair<std::size_t, std::size_t>> bonds,
                                            std::size_t iterations, double damping) const;
};

}  // namespace quelm
