// What the embedding engine reads from atoms and bonds, and the covalent radii it sizes bonds by.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/geometry/vec3.hpp"

namespace ostrel {

using hlcy::Vec3;
// Vec3 is a std::array, so argument-dependent lookup cannot find the platform's vector operators.
using hlcy::operator+;
using hlcy::operator-;
using hlcy::operator*;
using hlcy::operator/;
using hlcy::operator+=;
using hlcy::operator-=;
using hlcy::operator*=;
using hlcy::cross;
using hlcy::dot;
using hlcy::norm;
using hlcy::norm2;

// Any atom record with an atomic number (0 when unknown) and a position it lets us overwrite.
// The model's `hlcy::Atom` satisfies it; the engine needs no link to the model library.
template <class A>
concept AtomLike = requires(A a, const A ca, const Vec3& p) {
  { ca.atomic_number() } -> std::convertible_to<std::uint32_t>;
  { ca.get_position() } -> std::convertible_to<Vec3>;
  a.set_position(p);
};

// Any bond record with its two atom indices and a bond order in single precision.
template <class B>
concept BondLike = requires(const B b) {
  { b.atoms() } -> std::convertible_to<std::pair<std::size_t, std::size_t>>;
  { b.get_order() } -> std::convertible_to<float>;
};

namespace traits {

struct RadiusEntry {
  std::uint32_t atomic_number;
  double radius;  // pm
};

// Single-bond covalent radii (Cordero et al., Dalton Trans. 2008, rounded to pm) of the elements
// organic molecules mostly hold; every other element gets a generous 150 pm.
inline constexpr std::array<RadiusEntry, 17> kCovalentRadii{{
    {1, 31.0},   {2, 28.0},   {3, 128.0},  {4, 96.0},   {5, 84.0},   {6, 76.0},
    {7, 71.0},   {8, 66.0},   {9, 57.0},   {14, 111.0}, {15, 107.0}, {16, 105.0},
    {17, 102.0}, {35, 120.0}, {50, 140.0}, {53, 139.0}, {82, 146.0},
}};
static_assert(std::size(kCovalentRadii) == 17);

inline constexpr double kDefaultCovalentRadius = 150.0;  // pm

// Covalent radius in pm by atomic number.
constexpr double get_covalent_radius(std::uint32_t atomic_number) {
  for (const RadiusEntry& e : kCovalentRadii)
    if (e.atomic_number == atomic_number) return e.radius;
  return kDefaultCovalentRadius;
}

}  // namespace traits
}  // namespace ostrel
