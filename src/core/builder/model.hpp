// The system builder: polymer chains grown from a monomer, a cell sized from the target density,
// and every molecule of a recipe centred on its own point of a shuffled lattice, in the first of
// several random orientations that neither touches nor threads the molecules placed before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/builder/config.hpp"
#include "core/model/system.hpp"
#include "core/model/types.hpp"
#include "platform/error.hpp"
#include "platform/vec3.hpp"

namespace hlcy {

struct Builder {
  std::optional<Recipe> recipe;                         // what to build
  std::optional<System> system;                         // the last built system
  std::map<std::string, MoleculeTemplate> templates;   // one per component, keyed by its name

  // Grows a linear chain of `params.degree` monomers, joined tail to head, mirrored by the
  // tacticity, and pre-relaxes it, again where a join stereocentre came out of the relaxation
  // inverted or squashed. Charges are left to the caller. Fails when the head or tail index is
  // not below the monomer's atom count, or a monomer bond names a missing atom.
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

// How the builder tidies a component template before use: VSEPR-style embedding (step 0.15,
// 1500 iterations), then the fixed pre-relaxation without a cell.
void tidy_template(MoleculeTemplate& t);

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
