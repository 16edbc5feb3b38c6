// The three steps that tidy one molecule before the builder uses it: embedding in 3-D, the fixed
// pre-relaxation without a cell, and partial charges.
#pragma once

#include "core/builder/types.hpp"

namespace hlcy::prepare {

// VSEPR-style embedding with step 0.15 and 1500 iterations.
void embed(MoleculeTemplate& t);
// UFF relaxation with the fixed pre-relaxation settings (500 iterations, threshold 0.1, automatic
// threads, cutoff 6 Å, history 10, maximum step 0.5 Å, quiet), positions copied back.
void prerelax(MoleculeTemplate& t);
// Gasteiger–Marsili charges with the neutrality correction.
void assign_charges(MoleculeTemplate& t);

}  // namespace hlcy::prepare
