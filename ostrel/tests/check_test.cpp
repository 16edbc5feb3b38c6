// The template check: stretched bonds against 1.25 times the embedding's own target length, and
// atoms further apart than 1–3 in the graph pressed closer than 0.9 Å.
#include "ostrel/src/check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ostrel/src/forcefield.hpp"
#include "ostrel/tests/test_molecules.hpp"

namespace ostrel {
namespace {

using testing::TestMolecule;

// Carbons along x, `spacing` apart, each bonded to the next (no hydrogens).
TestMolecule carbon_line(std::size_t n, double spacing) {
  TestMolecule m;
  for (std::size_t i = 0; i < n; ++i) {
    m.add(6, {spacing * static_cast<double>(i), 0.0, 0.0});
    if (i > 0) m.bond(i - 1, i);
  }
  return m;
}

// A regular hexagon of carbons with side `side` in the xy plane, bonds of `order`.
TestMolecule hexagon(double side, float order) {
  TestMolecule m;
  for (int i = 0; i < 6; ++i) {
    const double a = i * std::acos(-1.0) / 3.0;
    m.add(6, {side * std::cos(a), side * std::sin(a), 0.0});
  }
  for (std::size_t i = 0; i < 6; ++i) m.bond(i, (i + 1) % 6, order);
  return m;
}

TEST(Check, AWellShapedRingPasses) {
  const EmbeddingFaults f = check_embedding(hexagon(1.40, 1.5f).atoms, hexagon(1.40, 1.5f).bonds);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(f.stretched, 0u);
  EXPECT_EQ(f.contacts, 0u);
}

struct StretchCase {
  float order;
  double factor;  // bond length over the limit 1.25 · target
  bool passes;
};

TEST(Check, BondLimitIsAQuarterBeyondTheTarget) {
  const StretchCase cases[] = {
      {1.0f, 0.999, true}, {1.0f, 1.001, false}, {2.0f, 0.999, true},
      {2.0f, 1.001, false}, {3.0f, 1.001, false}, {1.5f, 0.999, true},
  };
  for (const StretchCase& c : cases) {
    const double limit = kMaxBondStretch * bond_target_length(6, 6, c.order);
    TestMolecule m;
    m.add(6, {0.0, 0.0, 0.0});
    m.add(6, {c.factor * limit, 0.0, 0.0});
    m.bond(0, 1, c.order);
    const EmbeddingFaults f = check_embedding(m.atoms, m.bonds);
    EXPECT_EQ(f.ok(), c.passes) << "order " << c.order << " factor " << c.factor;
    if (!c.passes) {
      ASSERT_TRUE(f.worst_bond);
      EXPECT_EQ(f.worst_bond->bond, 0u);
      EXPECT_DOUBLE_EQ(f.worst_bond->length, c.factor * limit);
      EXPECT_DOUBLE_EQ(f.worst_bond->target, bond_target_length(6, 6, c.order));
    }
  }
}

// The broken template the check exists for: a ring whose closing bond was left open (C–C at
// 2.4 Å, as a start on a line leaves it), with the worst of two stretched bonds reported.
TEST(Check, AnOpenRingClosureFails) {
  TestMolecule m = hexagon(1.54, 1.0f);
  m.atoms[0].pos = {2.4 + m.atoms[1].pos[0], m.atoms[1].pos[1], 0.0};  // far from atoms 1 and 5
  const EmbeddingFaults f = check_embedding(m.atoms, m.bonds);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.stretched, 2u);
  ASSERT_TRUE(f.worst_bond);
  const std::size_t worst = f.worst_bond->bond;
  EXPECT_TRUE(worst == 0 || worst == 5);
  EXPECT_GT(f.worst_bond->length, 1.9);
}

// A bond of one ring threaded through another: a carbon of the thread 0.3 Å from a ring atom.
TEST(Check, AtomsPressedIntoEachOtherFail) {
  TestMolecule m = hexagon(1.54, 1.0f);
  const std::size_t a = m.add(6, {1.54, 0.3, 0.0});
  const std::size_t b = m.add(6, {1.54, 1.84, 0.0});
  m.bond(a, b);
  const EmbeddingFaults f = check_embedding(m.atoms, m.bonds);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.stretched, 0u);
  EXPECT_EQ(f.contacts, 1u);
  ASSERT_TRUE(f.closest);
  EXPECT_EQ(f.closest->a, 0u);
  EXPECT_EQ(f.closest->b, a);
  EXPECT_NEAR(f.closest->distance, 0.3, 1e-12);
}

// Bonded and 1–3 pairs may be close (their lengths and angles are the bonds' business); a 1–4
// pair may not.
TEST(Check, OnlyPairsBeyondOneThreeCount) {
  TestMolecule m;
  for (int i = 0; i < 4; ++i) m.add(6, {0.0, 0.0, 0.0});
  m.atoms[1].pos = {0.8, 0.0, 0.0};
  m.atoms[2].pos = {0.8, 0.8, 0.0};
  m.atoms[3].pos = {0.1, 0.8, 0.0};
  m.bond(0, 1);
  m.bond(1, 2);
  m.bond(2, 3);
  const EmbeddingFaults f = check_embedding(m.atoms, m.bonds);
  EXPECT_EQ(f.contacts, 1u);  // 0–2 at 1.13 Å is fine anyway; 0–3 (1–4) at 0.81 Å is not
  ASSERT_TRUE(f.closest);
  EXPECT_EQ(f.closest->a, 0u);
  EXPECT_EQ(f.closest->b, 3u);
  m.atoms[2].pos = {0.0, 0.5, 0.0};  // 1–3 pair 0–2 at 0.5 Å: not a contact
  m.atoms[3].pos = {0.0, 1.8, 0.0};
  EXPECT_TRUE(check_embedding(m.atoms, m.bonds).ok());
}

// From 100 atoms on the contacts come from the cell grid; it finds what the pair loop finds.
TEST(Check, LargeMoleculesFindTheSameContacts) {
  for (std::size_t n : {99u, 100u, 400u}) {
    TestMolecule m = carbon_line(n, 1.5);
    m.atoms[n - 1].pos = {0.2, 0.4, 0.0};  // bond (n-2, n-1) stretched, n-1 close to atom 0
    const EmbeddingFaults f = check_embedding(m.atoms, m.bonds);
    EXPECT_EQ(f.stretched, 1u) << n;
    EXPECT_EQ(f.contacts, 1u) << n;
    ASSERT_TRUE(f.closest);
    EXPECT_EQ(f.closest->a, 0u);
    EXPECT_EQ(f.closest->b, n - 1);
    EXPECT_NEAR(f.closest->distance, std::sqrt(0.2 * 0.2 + 0.4 * 0.4), 1e-12);
  }
}

TEST(Check, NonFinitePositionsFail) {
  TestMolecule m = carbon_line(3, 1.5);
  m.add(11, {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0});  // an ion, bonded to nothing
  EmbeddingFaults f = check_embedding(m.atoms, m.bonds);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.non_finite, 1u);
  m.atoms[1].pos[2] = std::numeric_limits<double>::infinity();
  f = check_embedding(m.atoms, m.bonds);
  EXPECT_EQ(f.non_finite, 2u);
  EXPECT_EQ(f.stretched, 2u);  // a bond of unknown length is not trusted
}

TEST(Check, EmptyAndSingleAtomsPass) {
  EXPECT_TRUE(check_embedding(TestMolecule{}.atoms, TestMolecule{}.bonds).ok());
  TestMolecule one;
  one.add(17, {0.0, 0.0, 0.0});
  EXPECT_TRUE(check_embedding(one.atoms, one.bonds).ok());
}

}  // namespace
}  // namespace ostrel
