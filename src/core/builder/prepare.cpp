#include "core/builder/prepare.hpp"

namespace hlcy::prepare {

// Until the engines are wired in, the steps leave the molecule as it is.
void embed(MoleculeTemplate&) {}
void prerelax(MoleculeTemplate&) {}
void assign_charges(MoleculeTemplate&) {}

}  // namespace hlcy::prepare
