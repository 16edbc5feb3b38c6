// The system builder: polymer chains grown from a monomer, a cell sized from the target density,
// and every molecule of a recipe centred on its own point of a shuffled lattice, in the first of
// several random orientations that neither touches nor threads the molecules placed before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/builder/config.hpp"
#include "core/model/system.hpp"
#include "core/model/types.hpp"
#include "platform/base/error.hpp"
#include "platform/geometry/vec3.hpp"

namespace hlcy {

struct Builder {
  std::optional<Recipe> recipe;                         // what to build
  std::optional<System> system;                         // the last built system
  std::map<std::string, MoleculeTemplate> templates;   // one per component, keyed by its name

  // Grows a linear chain of `params.degree` monomers, joined tail to head, mirrored by the
  // tacticity, and pre-relaxes it, again where a join stereocentre came out of the relaxation
  // inverted or squashed. Charges are left to the caller. Fails when the head or tail index is
  // not below the monomer's atom count, or a monomer bond names a missing atom.
  // A relaxed chain that does not hold together (embed::check_template) starts again with each
  // monomer turned about the chain axis, every second time laid out from another shape of the
  // monomer; "Could not embed a chain of {} monomers: ..." when no start passes.
  static Result<MoleculeTemplate> generate_chain(const MoleculeTemplate& monomer,
                                                 const PolymerParams& params);

  // Sizes the cell, tidies each component template once, grows the polymer chains and places
  // every molecule. On success `system` holds the new system; on failure it is unchanged (the
  // recipe may have gained its computed `cell_shape`).
  Result<void> build();
};

// ---- the steps, exposed for callers that need one of them and for tests ----

// The chain as generate_chain lays it out, before its relaxation (same checks and errors).
Result<MoleculeTemplate> lay_out_chain(const MoleculeTemplate& monomer, const PolymerParams& params);

// What the pre-relaxation of a grown chain holds beside the chain, bytes per atom: the force-field
// system, its interaction lists and the minimiser's state. One-chain polystyrene builds peak at
// 1.25 kB an atom at degree 10^4 and 1.15 kB at 10^5 above the process's start (1.77 kB at 10^3,
// where fixed costs weigh in); less the chain and the placed system (about 370 bytes) that leaves
// about 800.
inline constexpr std::uint64_t kPreRelaxBytesPerAtom = 800;

// Refuses, with the message of check_memory, a chain whose growth and pre-relaxation would not
// fit in physical memory, before anything is allocated for it.
Result<void> check_chain_memory(const MoleculeTemplate& monomer, const PolymerParams& params);

// Another start for a chain whose relaxation left it broken, side groups of neighbouring monomers
// laid into each other: the positions `laid_out` (of lay_out_chain with this monomer and these
// parameters; the chain's residue numbers tell its monomers apart) with each monomer turned by its
// own random angle about the head-to-tail axis through its head.
// Heads, tails and link bonds stay where they are, and a turn keeps every stereocentre's
// handedness, so the tacticity is kept.
std::vector<Vec3> turned_monomers(const MoleculeTemplate& chain, std::span<const Vec3> laid_out,
                                  const MoleculeTemplate& monomer, const PolymerParams& params);

// How the builder tidies a component template before use: VSEPR-style embedding (step 0.15,
// 1500 iterations), then the fixed pre-relaxation without a cell, checked and started again
// until it holds together (embed::embed_template; `what` names the molecule in its error).
Result<void> tidy_template(MoleculeTemplate& t, std::string_view what);

// Sum of the element-table masses of the atoms, g/mol.
double template_mass(const MoleculeTemplate& t);

// Density in g/cm³ is mass in g/mol over (volume in Å³ × this factor).
inline constexpr double kDensityFactor = 0.602214076;
// Edge of the cube holding `mass` g/mol at `density` g/cm³, Å.
double cube_edge_for_density(double mass, double density);

// Lattice side n = ceil(N^(1/3)) (clamped to 32 bits) and the n³ points at the centres of the
// cells of an n × n × n grid over the box, i outermost and k innermost.
std::uint32_t lattice_side(std::size_t n_molecules);
std::vector<Vec3> lattice_points(std::size_t n_molecules, const Vec3& edges);

// A uniformly distributed rotation as a unit quaternion (vector part x, y, z, scalar part w),
// from three uniform numbers in [0, 1).
struct Quaternion {
  double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};
Quaternion rotation_from_uniforms(double u1, double u2, double u3);
Quaternion random_rotation();
// v rotated about the origin.
Vec3 rotate(const Quaternion& q, const Vec3& v);

}  // namespace hlcy
