// The steps the builder and the build command take from the engines and the SMILES layer: making
// a template from SMILES, embedding in 3-D, the fixed pre-relaxation, partial charges and the
// relaxation of a whole system.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/builder/system.hpp"
#include "core/builder/types.hpp"
#include "platform/error.hpp"

namespace hlcy::prepare {

// VSEPR-style embedding with step 0.15 and 1500 iterations.
void embed(MoleculeTemplate& t);
// UFF relaxation with the fixed pre-relaxation settings (500 iterations, threshold 0.1, automatic
// threads, cutoff 6 Å, history 10, maximum step 0.5 Å, quiet), positions copied back.
void prerelax(MoleculeTemplate& t);
// Gasteiger–Marsili charges with the neutrality correction.
void assign_charges(MoleculeTemplate& t);

Result<MoleculeTemplate> template_from_smiles(std::string_view smiles);


// The command's quick relaxation: 1000 steps, threshold 1.0, automatic threads, cutoff 6 Å,
// history 10, quiet; the system is not unwrapped.
void relax_quick(System& system);

}  // namespace hlcy::prepare
