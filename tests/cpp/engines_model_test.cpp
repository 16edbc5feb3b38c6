// The embedding and charge engines instantiated with the model's own records (Atom, BondTriple).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/model/types.hpp"
#include "ostrel/src/optimizer.hpp"
#include "ostrel/src/vsepr.hpp"
#include "quelm/src/solver.hpp"

namespace hlcy {
namespace {

static_assert(ostrel::AtomLike<Atom>);
static_assert(ostrel::BondLike<BondTriple>);
static_assert(quelm::AtomLike<Atom>);
static_assert(quelm::BondLike<BondTriple>);

Atom atom(const char* element, Vec3 p, float formal = 0.0f) {
  Atom a;
  a.element = element;
  a.position = p;
  a.formal_charge = formal;
  return a;
}

// CH3–OH with a placeholder "R" on the carbon instead of one hydrogen.
MoleculeTemplate methanol_with_placeholder() {
  MoleculeTemplate t;
  t.atoms = {atom("C", {0, 0.1, 0}),   atom("O", {1.5, -0.2, 0.1}), atom("R", {-1.0, 0.0, 0.0}),
             atom("H", {0.0, 1.0, 0}), atom("H", {0.0, -1.0, 0}),   atom("H", {2.5, 0.1, -0.1})};
  t.bonds = {{0, 1, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}, {0, 4, 1.0}, {1, 5, 1.0}};
  for (std::size_t i = 0; i < t.atoms.size(); ++i) t.atoms[i].id = i;
  return t;
}

TEST(EnginesOnModelRecords, EmbeddingSizesBondsByElement) {
  MoleculeTemplate t = methanol_with_placeholder();
  ostrel::VseprOptimizer{.step = 0.15, .max_iterations = 1500}.optimize(t.atoms, t.bonds);
  auto d = [&](std::size_t a, std::size_t b) { return norm(t.atoms[a].position - t.atoms[b].position); };
  EXPECT_NEAR(d(0, 1), (76.0 + 66.0) / 100.0, 0.03);
  // "R" is not in the element table: atomic number 0, radius 150 pm.
  EXPECT_NEAR(d(0, 2), (76.0 + 150.0) / 100.0, 0.03);
  EXPECT_NEAR(d(0, 3), (76.0 + 31.0) / 100.0, 0.03);
  EXPECT_NEAR(d(1, 5), (66.0 + 31.0) / 100.0, 0.03);
  // Everything but the positions is untouched.
  EXPECT_EQ(t.atoms[2].element, "R");
  EXPECT_EQ(t.atoms[5].id, 5u);
}

TEST(EnginesOnModelRecords, StericNumberOfTheModelsAtoms) {
  MoleculeTemplate t = methanol_with_placeholder();
  EXPECT_EQ(ostrel::vsepr::calculate_steric_number(0, t.atoms, t.bonds), 4u);
  EXPECT_EQ(ostrel::vsepr::calculate_steric_number(1, t.atoms, t.bonds), 4u);  // O: 2 bonds, 2 lone pairs
  // Z = 0 counts 8 valence electrons: 1 bond + round(7 / 2) = 4 lone pairs.
  EXPECT_EQ(ostrel::vsepr::calculate_steric_number(2, t.atoms, t.bonds), 5u);
}

TEST(EnginesOnModelRecords, ChargesOfHydrogenChloride) {
  MoleculeTemplate t;
  t.atoms = {atom("H", {0, 0, 0}), atom("Cl", {1.3, 0, 0})};
  t.bonds = {{0, 1, 1.0}};
  auto q = quelm::GasteigerSolver{}.compute_charges(t.atoms, t.bonds, 1, 0.5);
  EXPECT_NEAR(q[0], 0.2342, 5e-5);
  EXPECT_DOUBLE_EQ(q[0], -q[1]);
}

TEST(EnginesOnModelRecords, ChargesStartFromFormalCharges) {
  MoleculeTemplate t;
  t.atoms = {atom("N", {0, 0, 0}, 1.0f), atom("H", {1, 0, 0}), atom("H", {-1, 0, 0}), atom("H", {0, 1, 0}),
             atom("H", {0, -1, 0}), atom("Xx", {5, 5, 5}, -1.0f)};
  t.bonds = {{0, 1, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}, {0, 4, 1.0}};
  auto q = quelm::GasteigerSolver{}.compute_charges(t.atoms, t.bonds, 6, 0.5);
  double sum = 0.0;
  for (std::size_t i = 0; i < 5; ++i) sum += q[i];
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_EQ(q[5], -1.0);  // not in the table: keeps its formal charge
}

}  // namespace
}  // namespace hlcy
