#include "core/builder/prepare.hpp"

namespace hlcy::prepare {

// Until the engines are wired in, the steps leave the molecule as it is.
void embed(MoleculeTemplate&) {}
void prerelax(MoleculeTemplate&) {}
void assign_charges(MoleculeTemplate&) {}
void relax_quick(System&) {}

Result<MoleculeTemplate> template_from_smiles(std::string_view) { return fail("SMILES templates are not available"); }


}  // namespace hlcy::prepare
