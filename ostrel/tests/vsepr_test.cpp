// Covalent radii, steric numbers, steric classes and ideal angles.
#include "ostrel/src/vsepr.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "ostrel/src/traits.hpp"
#include "ostrel/tests/test_molecules.hpp"
#include "platform/base/error.hpp"

namespace ostrel {
namespace {

// Radii are compared with exact equality in picometres. Z = 0, 10, 11, 26 and 118 all expect the
// 150 pm default rather than a table entry.
TEST(CovalentRadius, TableAndDefault) {
  struct Case {
    std::uint32_t z;
    double pm;
  };
  const Case cases[] = {{1, 31}, {2, 28}, {3, 128}, {4, 96}, {5, 84}, {6, 76}, {7, 71}, {8, 66},
                        {9, 57}, {14, 111}, {15, 107}, {16, 105}, {17, 102}, {35, 120}, {50, 140},
                        {53, 139}, {82, 146}, {0, 150}, {10, 150}, {11, 150}, {26, 150}, {118, 150}};
  for (const Case& c : cases) EXPECT_EQ(traits::get_covalent_radius(c.z), c.pm) << "Z = " << c.z;
}

// Each case is a centre atom with one bonded neighbour per entry of orders, the steric number it
// should get, and the class steric_class should give for that number.
struct StericCase {
  const char* name;
  std::uint32_t z;
  std::vector<float> orders;  // bonds from atom 0 to atoms 1, 2, ...
  std::size_t steric;
  std::uint8_t cls;
};

class StericNumber : public ::testing::TestWithParam<StericCase> {};

// One expectation is checked through both entry points: calculate_steric_number over the test
// records, and steric_number over plain Bond copies. The two must agree with each other and with
// steric_class.
TEST_P(StericNumber, FromBondsAndLonePairs) {
  const StericCase& c = GetParam();
  testing::TestMolecule m;
  m.add(c.z, {0, 0, 0});
  // Every neighbour is a hydrogen at (1, 0, 0), so only the centre's element and the bond orders
  // vary between cases.
  for (float order : c.orders) m.bond(0, m.add(1, {1, 0, 0}), order);
  std::size_t s = vsepr::calculate_steric_number(0, m.atoms, m.bonds);
  EXPECT_EQ(s, c.steric);
  EXPECT_EQ(vsepr::steric_class(s), c.cls);
  std::vector<Bond> plain;
  for (const auto& b : m.bonds) plain.push_back({b.a, b.b, b.order});
  EXPECT_EQ(vsepr::steric_number(0, c.z, plain), c.steric);
}

// The name lambda turns each case's name field into the test name, so every name must be unique
// and a valid test identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, StericNumber,
    ::testing::Values(
        // V = 4, S = 4: no lone pairs.
        StericCase{"methane_carbon", 6, {1, 1, 1, 1}, 4, 2},
        // V = 6, S = 2: two lone pairs.
        StericCase{"ether_oxygen", 8, {1, 1}, 4, 2},
        StericCase{"alkene_carbon", 6, {2, 1, 1}, 3, 1},
        StericCase{"alkyne_carbon", 6, {3, 1}, 2, 0},
        // V = 5, S = 3: round(1) = 1 lone pair.
        StericCase{"amine_nitrogen", 7, {1, 1, 1}, 4, 2},
        // V = 5, S = 4 (1.5 + 1.5 + 1): round(0.5) = 1, half away from zero.
        StericCase{"pyrrole_like_nitrogen", 7, {1.5f, 1.5f, 1}, 4, 2},
        StericCase{"aromatic_carbon", 6, {1.5f, 1.5f, 1}, 3, 1},
        StericCase{"carbonyl_oxygen", 8, {2}, 3, 1},
        // V = 8 for an unknown element: 4 lone pairs.
        StericCase{"unknown_element_alone", 0, {}, 4, 2},
        StericCase{"hydrogen", 1, {1}, 1, 0},
        // S = 6 > V = 6: no lone pairs; six bonds, octahedral.
        StericCase{"sulfur_hexafluoride", 16, {1, 1, 1, 1, 1, 1}, 6, 4},
        // P with 5 bonds: trigonal bipyramidal.
        StericCase{"phosphorus_pentachloride", 15, {1, 1, 1, 1, 1}, 5, 3},
        // Iodine (Z = 53) counts 8 valence electrons: 7 bonds + round(0.5) = 1 lone pair.
        StericCase{"iodine_seven_bonds", 53, {1, 1, 1, 1, 1, 1, 1}, 8, 5},
        // Iron (Z = 26) counts 8 valence electrons.
        StericCase{"iron_two_bonds", 26, {1, 1}, 5, 3}),
    [](const ::testing::TestParamInfo<StericCase>& p) { return std::string(p.param.name); });

TEST(StericNumber, SelfBondCountsOnce) {
  std::vector<Bond> bonds{{0, 0, 1.0f}};
  // C: c = 1, S = 1, V − S = 3 → round(1.5) = 2 lone pairs.
  EXPECT_EQ(vsepr::steric_number(0, 6, bonds), 3u);
  // The batch form over a one-atom list must give the same count as the single-atom form.
  EXPECT_EQ(vsepr::steric_numbers(std::vector<std::uint32_t>{6}, bonds)[0], 3u);
}

// alkane(5) holds 17 atoms; the two extra bonds below add edge cases that the batch and per-atom
// paths must handle alike.
TEST(StericNumber, AllAtOnceMatchesOneByOne) {
  testing::TestMolecule m = testing::alkane(5);
  m.bond(0, 99, 2.0f);  // an end out of range still counts at the other end
  // A self-bond on the middle carbon, which counts once as in SelfBondCountsOnce.
  m.bond(3, 3, 1.0f);
  std::vector<std::uint32_t> z;
  for (const auto& a : m.atoms) z.push_back(a.z);
  std::vector<Bond> plain;
  for (const auto& b : m.bonds) plain.push_back({b.a, b.b, b.order});
  // The batch result holds one entry per atom in z order, which the loop compares one by one.
  std::vector<std::size_t> all = vsepr::steric_numbers(z, plain);
  for (std::size_t i = 0; i < z.size(); ++i)
    EXPECT_EQ(all[i], vsepr::calculate_steric_number(i, m.atoms, m.bonds)) << i;
}

TEST(StericNumber, NanOrderGivesNoLonePairs) {
  std::vector<Bond> bonds{{0, 1, std::nanf("")}};
  // Only the bond itself is counted, so the steric number is 1.
  EXPECT_EQ(vsepr::steric_number(0, 6, bonds), 1u);
}

TEST(StericNumber, HugeNegativeOrderSaturates) {
  std::vector<Bond> bonds{{0, 1, -1e30f}};
  // The expected result saturates at the largest size_t instead of wrapping, and that value still
  // maps to the top class, 5.
  EXPECT_EQ(vsepr::steric_number(0, 6, bonds), std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(vsepr::steric_class(std::numeric_limits<std::size_t>::max()), 5);
}

TEST(StericNumber, IndexBeyondTheAtomsIsAnInternalFailure) {
  testing::TestMolecule m;
  m.add(6, {0, 0, 0});
  // Index 1 is past the single atom and must throw hlcy::InternalFailure.
  EXPECT_THROW(vsepr::calculate_steric_number(1, m.atoms, m.bonds), hlcy::InternalFailure);
}

TEST(IdealAngle, PerClass) {
  constexpr double deg = std::numbers::pi / 180.0;
  EXPECT_DOUBLE_EQ(vsepr::ideal_angle(0), std::numbers::pi);
  EXPECT_DOUBLE_EQ(vsepr::ideal_angle(1), 120.0 * deg);
  EXPECT_DOUBLE_EQ(vsepr::ideal_angle(2), 109.4712 * deg);
  // The tetrahedral class uses the four-decimal 109.4712° literal, not the exact acos(−1/3), and
  // this check pins that choice.
  EXPECT_NE(vsepr::ideal_angle(2), std::acos(-1.0 / 3.0));
  EXPECT_DOUBLE_EQ(vsepr::ideal_angle(3), 90.0 * deg);
  EXPECT_DOUBLE_EQ(vsepr::ideal_angle(4), 90.0 * deg);
  EXPECT_DOUBLE_EQ(vsepr::ideal_angle(5), 72.0 * deg);
}

TEST(StericClass, Boundaries) {
  // Steric numbers 0–2 give class 0, 3 to 6 give classes 1 to 4, and 7 and above stay at 5.
  const std::uint8_t expected[] = {0, 0, 0, 1, 2, 3, 4, 5, 5, 5};
  for (std::size_t s = 0; s < std::size(expected); ++s) EXPECT_EQ(vsepr::steric_class(s), expected[s]) << s;
}

}  // namespace
}  // namespace ostrel
