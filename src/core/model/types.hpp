// The molecular model: atoms, bonds, molecule templates, the element table and the two narrow
// interfaces through which the embedding and charge engines read and move atoms.
#pragma once

#include <span>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/elements.hpp"
#include "platform/geometry/vec3.hpp"

namespace hlcy {

struct Atom {
  std::size_t id = 0;            // 0-based position in its list
  std::string element;           // symbol as the producer gave it; "R" is an attachment placeholder
  std::string atom_type = "XX";  // force-field or Tripos type label; "XX" when untyped
  std::string res_name;
  std::uint32_t res_id = 0;      // 1-based residue number; 0 means unset
  Vec3 position{0.0, 0.0, 0.0};  // Å
  double charge = 0.0;           // partial charge, e
  float formal_charge = 0.0f;    // e
  std::size_t component_index = 0;

  // The attachment placeholder a SMILES "*" becomes: where a monomer joins its neighbours.
  bool is_placeholder() const { return element == "R"; }

  // AtomLike
  std::uint32_t atomic_number() const;
  const Vec3& get_position() const { return position; }
  void set_position(const Vec3& p) { position = p; }
  float get_formal_charge() const { return formal_charge; }
};

struct BondTriple {
  std::size_t a = 0;
  std::size_t b = 0;
  double order = 1.0;  // 1 single, 1.5 aromatic, 2 double, 3 triple; other values carried as given

  // BondLike
  std::pair<std::size_t, std::size_t> atoms() const { return {a, b}; }
  float get_order() const { return static_cast<float>(order); }
};

struct MoleculeTemplate {
  std::vector<Atom> atoms;
  std::vector<BondTriple> bonds;
};

// The rows H to Lr of the periodic table, through which atoms are weighed and numbered.
inline constexpr std::span<const ElementInfo> kElements = weighed_elements();

// Upper-cases the symbol and takes the first row of kElements whose upper-cased symbol equals it;
// nullptr when none does.
const ElementInfo* find_element(std::string_view symbol);
// Atomic number and mass, 0 for a symbol not in the table ("R", "X", "").
std::uint32_t atomic_number_of(std::string_view symbol);
double mass_of(std::string_view symbol);

// What the embedding and charge engines need from an atom and a bond.
template <class A>
concept AtomLike = requires(A a, const A ca, const Vec3& p) {
  { ca.atomic_number() } -> std::convertible_to<std::uint32_t>;
  { ca.get_position() } -> std::convertible_to<Vec3>;
  a.set_position(p);
  { ca.get_formal_charge() } -> std::convertible_to<float>;
};

template <class B>
concept BondLike = requires(const B b) {
  { b.atoms() } -> std::convertible_to<std::pair<std::size_t, std::size_t>>;
  { b.get_order() } -> std::convertible_to<float>;
};

static_assert(AtomLike<Atom>);
static_assert(BondLike<BondTriple>);

}  // namespace hlcy
