// Gasteiger–Marsili electronegativity parameters and the bond-count rule that picks an atom's row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quelm {

enum class Hybridization : std::uint8_t { sp, sp2, sp3 };

// χ(q) = a + b·q + c·q², in eV, for an atom carrying partial charge q.
struct GasteigerParams {
  double a = 0.0;
  double b = 0.0;
  double c = 0.0;

  double electronegativity(double q) const { return a + b * q + c * q * q; }
  // χ(+1): the scale of a transfer away from this atom.
  double cation_electronegativity() const { return a + b + c; }
};

namespace parameters {

struct Row {
  std::uint32_t atomic_number;
  std::optional<Hybridization> hybridization;  // none: the row holds for any class
  GasteigerParams params;
};

// Gasteiger & Marsili, Tetrahedron 36, 3219 (1980), and the sp/sp2/sp3 rows of the later
// tabulations. Oxygen sp3 uses a = 14.12, the value our relaxed charges were fitted with.
inline constexpr std::array<Row, 16> kRows{{
    {1, std::nullopt, {7.17, 6.24, -0.56}},
    {6, Hybridization::sp3, {7.98, 9.18, 1.88}},
    {6, Hybridization::sp2, {8.79, 9.32, 1.51}},
    {6, Hybridization::sp, {10.39, 9.45, 0.73}},
    {7, Hybridization::sp3, {11.54, 10.82, 1.36}},
    {7, Hybridization::sp2, {12.87, 11.15, 0.85}},
    {7, Hybridization::sp, {15.68, 11.70, -0.27}},
    {8, Hybridization::sp3, {14.12, 12.92, 1.39}},
    {8, Hybridization::sp2, {17.07, 13.79, 0.47}},
    {9, std::nullopt, {14.66, 13.85, 2.31}},
    {15, std::nullopt, {8.90, 8.12, 0.31}},
    {16, Hybridization::sp3, {10.14, 9.13, 1.38}},
    {16, Hybridization::sp2, {10.88, 9.47, 1.33}},
    {17, std::nullopt, {10.18, 9.38, 1.13}},
    {35, std::nullopt, {9.90, 8.29, 1.01}},
    {53, std::nullopt, {8.85, 7.17, 0.99}},
}};
static_assert(std::size(kRows) == 16);

// The parameters of an element in a hybridisation class; none for elements outside the table
// and for C, N, O, S without a class the table lists.
constexpr std::optional<GasteigerParams> get_params(std::uint32_t atomic_number,
                                                    std::optional<Hybridization> hybridization) {
  for (const Row& row : kRows) {
    if (row.atomic_number != atomic_number) continue;
    if (!row.hybridization || row.hybridization == hybridization) return row.params;
  }
  return std::nullopt;
}

// The class from the number of bonds naming the atom (bond orders are not used): C by
// >3 / 3 / fewer, N by ≥3 / 2 / fewer, O and S by <2 / ≥2, P always sp3; none for the rest.
constexpr std::optional<Hybridization> classify(std::uint32_t atomic_number, std::size_t bond_count) {
  switch (atomic_number) {
    case 6:
      return bond_count > 3 ? Hybridization::sp3 : bond_count == 3 ? Hybridization::sp2 : Hybridization::sp;
    case 7:
      return bond_count >= 3 ? Hybridization::sp3 : bond_count == 2 ? Hybridization::sp2 : Hybridization::sp;
    case 8:
    case 16:
      return bond_count < 2 ? Hybridization::sp2 : Hybridization::sp3;
    case 15:
      return Hybridization::sp3;
    default:
      return std::nullopt;
  }
}

}  // namespace parameters
}  // namespace quelm
