// The relaxation engine's own atom and bond records.
#pragma once

#include <cstddef>
#include <string>

#include "zephrin/src/vec.hpp"

namespace zephrin::atom {

using hlcy::Vec3;

struct Atom {
  std::size_t element = 0;        // atomic number; 0 and values above 103 are typed by the fallback rule
  Vec3 position{0.0, 0.0, 0.0};   // Å
  Vec3 force{0.0, 0.0, 0.0};      // kcal/mol/Å, from the last evaluation
  std::string uff_type = "Unknown";

  // An untyped atom with zero force (`new` in the engine's vocabulary).
  static Atom make(std::size_t element, const Vec3& position) {
    return Atom{element, position, {0.0, 0.0, 0.0}, "Unknown"};
  }
};

// One undirected bond, stored once; both indices must be below the atom count.
struct Bond {
  std::size_t i = 0;
  std::size_t j = 0;
  float order = 1.0f;  // 1 single, 1.5 aromatic, 2 double, 3 triple; other values used as given
};

}  // namespace zephrin::atom
