/*
 * Always fails: no SMILES string yields a template here.
 */
#include "core/builder/prepare.hpp"

namespace hlcy::prepare {

Result<MoleculeTemplate> template_from_smiles(std::string_view) { return fail("SMILES templates are not available"); }

}  // namespace hlcy::prepare
