// The Python class Molecule: one named molecule template, made by the static constructors and
// changed only by relax and assign_partial_charges.
#pragma once

#include <optional>
#include <string>

#include "core/builder/config.hpp"
#include "core/model/types.hpp"
#include "python/binding.hpp"

namespace hlcy::py {

struct PyMolecule {
  MoleculeTemplate tmpl;  // the atoms and bonds, owned by value
  std::string name;       // also the key under which the builder stores the template
};

template <>
struct ClassOf<PyMolecule> {
  static constexpr const char* name = "Molecule";
};

// The tacticity argument of the chain makers: None is no tacticity; any text but the recipe's
// three exact spellings raises ValueError, as the recipe refuses it.
std::optional<Tacticity> tacticity_arg(const std::optional<std::string>& text);

// Registers the class Molecule in the module.
void add_molecule_class(PyObject* module);

}  // namespace hlcy::py
