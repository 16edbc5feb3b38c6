// Templates from SMILES for the build command, until the SMILES layer's full reader lands.
#pragma once

#include <string_view>

#include "core/builder/types.hpp"
#include "platform/error.hpp"

namespace hlcy::prepare {

Result<MoleculeTemplate> template_from_smiles(std::string_view smiles);

}  // namespace hlcy::prepare
