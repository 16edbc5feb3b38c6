// The Python class Builder: the scripting front end of the system builder, holding one core
// builder (recipe, templates, last built system) by value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/builder/model.hpp"
#include "platform/base/error.hpp"
#include "python/binding.hpp"
#include "python/system.hpp"

namespace hlcy::py {

struct PyBuilder {
  Builder builder;

  // A builder with an optional cell (exactly 3 edges, Å) and an optional density (g/cm³).
  static Result<PyBuilder> new_builder(const std::optional<std::vector<double>>& box_size,
                                       std::optional<double> density);
  // Replaces the recipe with the one read from the file; templates and system stay.
  Result<void> load_recipe(const std::string& path);
  // Makes the missing SMILES templates, resolves polymer indices and builds; a copy of the new
  // system. Errors carry the messages the Python layer raises as RuntimeError.
  Result<PySystem> build();
  // Fails with "Box size must be a list of 3 floats" unless there are exactly 3 edges.
  Result<void> set_cell(const std::vector<double>& box_size);

  Recipe& recipe();  // the recipe, made empty (density 0, no cell, no components) when absent

  // A name stands for one molecule. A template under a name that holds a different template is
  // refused ("A different molecule is already named {:?}: give each molecule its own name"); the
  // same template again is accepted. A template beside a SMILES component of its name stays
  // allowed in either order: the template is built, and the SMILES marks the polymer whose
  // indices are resolved on it.
  Result<void> check_template_name(const std::string& name, const MoleculeTemplate& t) const;
  // The same for a component whose input differs from that of a component of its name.
  Result<void> check_component_name(const ComponentConfig& comp) const;
  // Appends the component after check_component_name (ValueError when it fails).
  void add_component(ComponentConfig comp);
};

template <>
struct ClassOf<PyBuilder> {
  static constexpr const char* name = "Builder";
};

// Registers the class Builder in the module.
void add_builder_class(PyObject* module);

}  // namespace hlcy::py
