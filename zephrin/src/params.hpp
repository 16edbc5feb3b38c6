// The built-in UFF parameter table, the lookup from a type label to a row, and element symbols.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zephrin::params {

// One row of the table, all doubles.
struct UffParams {
  double r1 = 0.0;      // valence bond radius, Å
  double theta0 = 0.0;  // natural bond angle at this atom, degrees
  double x1 = 0.0;      // van der Waals distance, Å
  double d1 = 0.0;      // van der Waals well depth, kcal/mol
  double zeta = 0.0;    // van der Waals shape scale (held, not used)
  double z1 = 0.0;      // effective charge, e
  double xi = 0.0;      // GMP electronegativity, eV
  double v_sp3 = 0.0;   // sp3 torsional barrier, kcal/mol
};

// Index of the row a label resolves to: the row whose label equals it exactly; else, for a label
// of the form symbol + "_" (a symbol of the element table), the first row whose element part (its
// label up to the first "_" or digit, "Lw" standing for Lr) equals the symbol; else nothing.
// A prefix match would hand iodine indium's row and an empty label the dummy atom's, hence exact.
std::optional<std::size_t> find_row(std::string_view label);

// A copy of the values of the row `label` resolves to, or nothing.
std::optional<UffParams> get_uff_params(std::string_view label);

// The row's label and values by index (index below row_count()).
std::string_view row_label(std::size_t row);
const UffParams& row_params(std::size_t row);
std::size_t row_count();

// The standard symbol for atomic numbers 1 to 103; "X" for anything else.
std::string_view element_symbol(std::size_t atomic_number);

}  // namespace zephrin::params
