// Molecule templates from SMILES (graph conversion, implicit hydrogens, embedding and UFF
// pre-relaxation) and the choice of a monomer's head, tail and leaving atoms.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/model/types.hpp"
#include "platform/base/error.hpp"

namespace hlcy::smiles {

// A 3-D template from one SMILES string: graph atoms in string order, then the added hydrogens
// grouped by parent; graph bonds first, then one bond per hydrogen. The wildcard `*` becomes an
// atom with element "R". Charges are left at 0.0 (callers run assign_partial_charges).
// Errors: "Failed to parse SMILES '{}': {:?}" and "Failed to build graph: {:?}".
Result<MoleculeTemplate> parse_smiles(std::string_view smiles);

// The first half of parse_smiles: the template with its hydrogens at their start positions (graph
// atom i at x = 1.5 i Å with y, z jittered; hydrogens 1.1 Å off their parent), before embedding
// and relaxation. Same errors; draws the same random numbers in the same order.
Result<MoleculeTemplate> smiles_start_template(std::string_view smiles);

// The atoms where a monomer joins its neighbours. Every index is an atom index of the template.
struct PolymerIndices {
  std::size_t head = 0;
  std::size_t tail = 0;
  std::optional<std::size_t> h_leaving;
  std::optional<std::size_t> t_leaving;
};

// Two "R" placeholders with non-hydrogen neighbours decide head and tail (the leaving atoms are the
// placeholders); otherwise the heavy atoms at the given positions (counted over heavy atoms only,
// default first and last) with the first hydrogen bonded to each. Errors: "No heavy atoms found in
// template", "Head/Tail index out of bounds. Found {} heavy atoms.".
Result<PolymerIndices> resolve_polymer_indices(const MoleculeTemplate& tmpl,
                                               std::optional<std::size_t> head,
                                               std::optional<std::size_t> tail);

}  // namespace hlcy::smiles
