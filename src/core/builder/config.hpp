// The build recipe: the records a YAML recipe file maps onto, and the reader that fills them.
//
// Mapping rules: keys match field names exactly and case-sensitively; keys no field claims are
// skipped with their whole value; a key given twice in one mapping, a missing required key, an
// enumeration spelling that is not exact, a cell_shape that is not three numbers and a size that
// is negative or fractional are errors; an optional field given as null is absent.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace hlcy {

// YAML spellings "polymer", "molecule", "ion"; debug names "Polymer", "Molecule", "Ion".
enum class ComponentRole { Polymer, Molecule, Ion };
// YAML spellings "isotactic", "syndiotactic", "atactic"; debug names capitalised.
enum class Tacticity { Isotactic, Syndiotactic, Atactic };

std::string_view debug_name(ComponentRole role);
std::string_view debug_name(Tacticity tacticity);

struct SystemConfig {
  double density = 0.0;                           // g/cm³
  std::optional<std::array<double, 3>> cell_shape;  // orthogonal cell edges, Å
  std::optional<double> temperature;              // kept, never read
};

struct InputSource {
  std::optional<std::string> smiles;
  std::optional<std::string> file;    // relative to the recipe's directory
  std::optional<std::string> format;  // kept, never read (the extension decides)
};

struct PolymerParams {
  std::size_t degree = 0;    // monomers per chain
  std::size_t n_chains = 0;
  // 0-based indices into the monomer template's atoms
  std::optional<std::size_t> head_index;
  std::optional<std::size_t> tail_index;
  std::optional<std::size_t> head_leaving_index;
  std::optional<std::size_t> tail_leaving_index;
  std::optional<Tacticity> tacticity;  // absent behaves as isotactic
};

struct ComponentConfig {
  std::string name;
  ComponentRole role = ComponentRole::Molecule;
  InputSource input;
  std::optional<std::size_t> count;  // absent means one copy
  std::optional<PolymerParams> polymer_params;
};

struct Recipe {
  SystemConfig system;
  std::vector<ComponentConfig> components;

  // Reads and maps the recipe file. Errors: "Failed to read recipe file: {:?}" and
  // "Failed to parse YAML in recipe: {:?}\nPlease check if all required fields (system,
  // components, role, input) are present.", each with the detailed cause in its context; then
  // the message of check_density for a density that is negative, NaN or infinite, or 0 without
  // a cell_shape, and "Two different components are named {:?}" for two components of one
  // name whose inputs differ (the same input twice is allowed).
  static Result<Recipe> from_yaml(const std::filesystem::path& path);
};

// The tacticity of a YAML spelling, matched exactly ("isotactic", "syndiotactic", "atactic").
std::optional<Tacticity> tacticity_named(std::string_view name);

// Fails with "Density must be a positive number of g/cm³, got {}" unless the density (g/cm³) is
// above 0 and finite.
Result<void> check_density(double density);

// Whether two components take their template from the same place.
bool same_input(const InputSource& a, const InputSource& b);

// Maps YAML text onto a recipe; the message is the detailed reason (which key, which line).
Result<Recipe> parse_recipe_yaml(std::string_view text);

}  // namespace hlcy
