/*
 * Tests the element table and the System cell operations: construction, wrapping, stacking,
 * unwrapping across bonds and the minimum-image displacement. Each test builds a System from a
 * cell with new_system, adds atoms with atom_at, calls one operation and checks positions, cell
 * and inverse. The cells are 3×3 matrices whose rows are lattice vectors, and positions are
 * Cartesian.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/model/system.hpp"
#include "core/model/types.hpp"
#include "tests/cpp/support.hpp"

namespace hlcy {
namespace {

Mat3 cube(double a) { return {{{a, 0, 0}, {0, a, 0}, {0, 0, a}}}; }

// Sets only id, element, position and residue number and leaves every other field at its default,
// so a residue number of 1 is assumed unless one is given.
Atom atom_at(std::size_t id, const char* element, Vec3 p, std::uint32_t res_id = 1) {
  Atom a;
  a.id = id;
  a.element = element;
  a.position = p;
  a.res_id = res_id;
  return a;
}

using test::expect_near;

TEST(ElementTable, LookupIsCaseInsensitive) {
  struct Case {
    const char* symbol;
    std::uint32_t number;
    double mass;
  };
  // Case differences all find the same row. The placeholder "R", "X", the empty string and any
  // symbol with no row, including one longer than three letters, give 0 for both number and mass.
  const Case cases[] = {{"cl", 17, 35.45}, {"Cl", 17, 35.45}, {"CL", 17, 35.45}, {"H", 1, 1.008},
                        {"c", 6, 12.011},  {"Lr", 103, 262.0}, {"R", 0, 0.0},    {"X", 0, 0.0},
                        {"", 0, 0.0},      {"Cll", 0, 0.0},    {"Carbon", 0, 0.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(atomic_number_of(c.symbol), c.number) << c.symbol;
    EXPECT_EQ(mass_of(c.symbol), c.mass) << c.symbol;
  }
  // The table is ordered, so row r holds atomic number r + 1.
  for (std::size_t r = 0; r < kElements.size(); ++r) EXPECT_EQ(kElements[r].atomic_number, r + 1);
  Atom a = atom_at(0, "na", {0, 0, 0});
  EXPECT_EQ(a.atomic_number(), 11u);
  BondTriple b{0, 1, 1.5};
  EXPECT_EQ(b.get_order(), 1.5f);
}

TEST(SystemNew, InverseOfTriclinicCell) {
  Mat3 c{{{10, 0, 0}, {3, 9, 0}, {1, 2, 8}}};
  System s = System::new_system(c);
  EXPECT_TRUE(s.atoms.empty());
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double sum = 0;
      // The cell has off-diagonal terms, so inv_cell must be a full matrix inverse: cell times
      // inv_cell has to give the identity.
      for (int k = 0; k < 3; ++k) sum += c[i][k] * s.inv_cell[k][j];
      EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-15);
    }
}

TEST(SystemWrap, FractionalEdgeValues) {
  // Fractional inputs and where wrapping must put them.
  struct Case {
    double f, wrapped;
  };
  // Fractions land in [0, 1): -0.25 becomes 0.75, -3.5 becomes 0.5, and both 1.0 and -1.0 become
  // 0.0.
  const Case cases[] = {{1.0, 0.0}, {-0.25, 0.75}, {2.5, 0.5}, {0.3, 0.3}, {-1.0, 0.0}, {-3.5, 0.5}};
  for (const auto& c : cases) {
    System s = System::new_system(cube(10.0));
    s.atoms.push_back(atom_at(0, "C", {c.f * 10.0, 5.0, 5.0}));
    s.wrap();
    EXPECT_NEAR(s.atoms[0].position[0], c.wrapped * 10.0, 1e-12) << c.f;
    EXPECT_NEAR(s.atoms[0].position[1], 5.0, 1e-12);
  }
  // Wrapping an empty atom list must succeed and leave the list empty.
  System empty = System::new_system(cube(10.0));
  empty.wrap();
  EXPECT_TRUE(empty.atoms.empty());
}

TEST(SystemWrap, TriclinicGoesThroughFractions) {
  Mat3 c{{{10, 0, 0}, {5, 10, 0}, {0, 0, 10}}};
  System s = System::new_system(c);
  s.atoms.push_back(atom_at(0, "C", {-1.0, 11.0, 25.0}));
  s.wrap();
  Vec3 f = s.to_fractional(s.atoms[0].position);
  for (double x : f) {
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
  }
  // fractional of the input: y = 1.1, x = (-1 - 5.5)/10 = -0.65, z = 2.5
  expect_near(f, {0.35, 0.1, 0.5}, 1e-12);
}

class StackAxis : public ::testing::TestWithParam<std::size_t> {};

// Other's atoms follow s's own and take ids from 2. Its bonds are shifted by s's atom count, so
// {0, 1} becomes {2, 3}. Its positions are shifted by s's old edge along the axis, which is 10.
// That edge then grows by other's edge, 10 + 10 = 20, and inv_cell is recomputed.
TEST_P(StackAxis, AppendsShiftedCopyAndGrowsCell) {
  const std::size_t axis = GetParam();
  System s = System::new_system(cube(10.0));
  s.atoms.push_back(atom_at(0, "O", {1, 2, 3}, 1));
  s.atoms.push_back(atom_at(1, "H", {1.5, 2, 3}, 1));
  s.bonds.push_back({0, 1, 1.0});
  System other = s;
  other.atoms[0].res_id = 7;
  ASSERT_TRUE(s.stack(other, axis));
  ASSERT_EQ(s.atoms.size(), 4u);
  ASSERT_EQ(s.bonds.size(), 2u);
  EXPECT_EQ(s.bonds[1].a, 2u);
  EXPECT_EQ(s.bonds[1].b, 3u);
  EXPECT_EQ(s.atoms[2].id, 2u);
  EXPECT_EQ(s.atoms[2].res_id, 7u);  // residue numbers are copied, not renumbered
  Vec3 expect = other.atoms[0].position;
  expect[axis] += 10.0;
  expect_near(s.atoms[2].position, expect);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(s.cell[k][k], k == axis ? 20.0 : 10.0);
  EXPECT_NEAR(s.inv_cell[axis][axis], 1.0 / 20.0, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(EachAxis, StackAxis, ::testing::Values(0u, 1u, 2u));

// The cell still grows by other's edge, 10 + 4 = 14, even when other has no atoms.
TEST(SystemStack, EmptyOtherStillGrowsCell) {
  System s = System::new_system(cube(10.0));
  System other = System::new_system(cube(4.0));
  ASSERT_TRUE(s.stack(other, 1));
  EXPECT_EQ(s.cell[1][1], 14.0);
  EXPECT_TRUE(s.atoms.empty());
}

TEST(SystemStack, InvalidAxisChangesNothing) {
  System s = System::new_system(cube(10.0));
  s.atoms.push_back(atom_at(0, "C", {1, 1, 1}));
  System other = s;
  // Axis 3 is out of range, so stack returns an error and leaves both atoms and cell untouched.
  auto r = s.stack(other, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Invalid axis");
  EXPECT_EQ(s.atoms.size(), 1u);
  EXPECT_EQ(s.cell, cube(10.0));
}

// Unwrap keeps the lowest-index atom of a bonded group fixed. Atom 1 at 9.7 lies 9.2 from 0.5, so
// it moves by -10 to -0.3, which is 0.8 away.
TEST(SystemUnwrap, WalkOrderDecidesWhoMoves) {
  // Second atom one cell length away along x: it is moved next to the first.
  System s = System::new_system(cube(10.0));
  s.atoms.push_back(atom_at(0, "C", {0.5, 5, 5}));
  s.atoms.push_back(atom_at(1, "C", {9.7, 5, 5}));
  s.bonds.push_back({0, 1, 1.0});
  System swapped = s;
  s.unwrap();
  expect_near(s.atoms[0].position, {0.5, 5, 5});
  expect_near(s.atoms[1].position, {-0.3, 5, 5});
  // With the list order swapped, the lowest index is the other atom, so the other one moves.
  std::swap(swapped.atoms[0].position, swapped.atoms[1].position);
  swapped.unwrap();
  expect_near(swapped.atoms[0].position, {9.7, 5, 5});
  expect_near(swapped.atoms[1].position, {10.5, 5, 5});
}

// Atom 0 stays fixed. Atom 1 is 11 away, so it moves by -10 to 10.5. Atom 2 is then placed against
// the moved atom 1, going from -8.5 to 11.5, even though its bond is listed first.
TEST(SystemUnwrap, ChainAcrossSeveralImagesAndLoneAtoms) {
  System s = System::new_system(cube(10.0));
  s.atoms.push_back(atom_at(0, "C", {9.5, 1, 1}));
  s.atoms.push_back(atom_at(1, "C", {0.5 + 20.0, 1, 1}));  // two images away
  s.atoms.push_back(atom_at(2, "C", {1.5 - 10.0, 1, 1}));
  s.atoms.push_back(atom_at(3, "Ar", {-25.0, 1, 1}));      // no bonds: never moves
  s.bonds.push_back({1, 2, 1.0});
  s.bonds.push_back({0, 1, 1.0});
  s.unwrap();
  expect_near(s.atoms[1].position, {10.5, 1, 1});
  expect_near(s.atoms[2].position, {11.5, 1, 1});
  expect_near(s.atoms[3].position, {-25.0, 1, 1});
}

// Bond index 5 points past the single atom, so unwrap throws. Atom 0's position must be left as it
// was.
TEST(SystemUnwrap, BondBeyondAtomsIsAnInternalFailure) {
  System s = System::new_system(cube(10.0));
  s.atoms.push_back(atom_at(0, "C", {1, 1, 1}));
  s.bonds.push_back({0, 5, 1.0});
  EXPECT_THROW(s.unwrap(), InternalFailure);
  EXPECT_EQ(s.atoms[0].position, (Vec3{1, 1, 1}));
}

// A displacement of exactly half a cell rounds away from zero: 5/10 = 0.5 rounds to 1, giving 5 -
// 10 = -5. Likewise 14 becomes 4 and -6 becomes 4.
TEST(MinimumImage, HalvesRoundAwayFromZero) {
  Mat3 c = cube(10.0);
  Mat3 inv = inverse(c);
  expect_near(nearest_image({5.0, -5.0, 0.0}, c, inv), {-5.0, 5.0, 0.0});
  expect_near(nearest_image({14.0, 0.0, -6.0}, c, inv), {4.0, 0.0, 4.0});
}

}  // namespace
}  // namespace hlcy
