#include "core/builder/prepare.hpp"

#include "ostrel/src/optimizer.hpp"

namespace hlcy::prepare {

// Until the relaxation bridge is wired in, these steps leave the molecule as it is.
void embed(MoleculeTemplate& t) {
  const ostrel::VseprOptimizer embedding{.step = 0.15, .max_iterations = 1500};
  embedding.optimize(t.atoms, t.bonds);
}
void prerelax(MoleculeTemplate&) {}
void assign_charges(MoleculeTemplate&) {}
void relax_quick(System&) {}

Result<MoleculeTemplate> template_from_smiles(std::string_view) { return fail("SMILES templates are not available"); }


}  // namespace hlcy::prepare
