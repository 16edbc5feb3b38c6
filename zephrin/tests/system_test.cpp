// The system model: cell separations and wrapping, and the automatic UFF typing.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <vector>

#include "platform/base/error.hpp"
#include "zephrin/src/forcefield.hpp"

namespace zephrin {
namespace {

using atom::Atom;
using atom::Bond;
using forcefield::System;

const Mat3 kCube10{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}};

// Compares each component within tol, 1e-12 by default.
void expect_vec(const Vec3& got, const Vec3& want, double tol = 1e-12) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << "component " << k;
}

// distance_vector gives a minus b, less the lattice vector that std::round of the fractional
// difference picks.
TEST(UnitCell, NearestImageRoundsHalvesAwayFromZero) {
  UnitCell c = UnitCell::new_triclinic(kCube10);
  // 6 - 0 is 0.6 of a cell, which rounds to 1, so 6 - 10 gives -4.
  expect_vec(c.distance_vector({6, 0, 0}, {0, 0, 0}), {-4, 0, 0});
  // Exactly half a cell, 0.5, rounds away from zero to 1, giving -5; the reversed pair below gives
  // -0.5, rounding to -1, so +5, and the two results stay opposite.
  expect_vec(c.distance_vector({5, 0, 0}, {0, 0, 0}), {-5, 0, 0});
  expect_vec(c.distance_vector({0, 0, 0}, {5, 0, 0}), {5, 0, 0});
  // y: 1.95 cells round to 2, 19.5 - 20 = -0.5; z: -1.4 rounds to -1, -14 + 10 = -4.
  expect_vec(c.distance_vector({0.5, 19.5, -14}, {0, 0, 0}), {0.5, -0.5, -4});
  // Half a cube of side 9.25 Å is exactly half a cell only with the inverse taken as the adjugate
  // divided by the determinant; a rounded 1/det multiplied in gives 0.49999999999999994 and the
  // image flips to the wrong side.
  const double side = 9.25;
  // 4.625 over 9.25 must come out as exactly 0.5 in fractional terms, checked with exact equality
  // below.
  UnitCell odd = UnitCell::new_triclinic(Mat3{{{side, 0, 0}, {0, side, 0}, {0, 0, side}}});
  EXPECT_EQ(odd.distance_vector({side / 2, 0, 0}, {0, 0, 0}), (Vec3{-side / 2, 0, 0}));
  EXPECT_EQ(odd.distance_vector({0, 0, 0}, {0, side / 2, 0}), (Vec3{0, side / 2, 0}));
  // Without a cell the difference is returned unwrapped, even past half of any box.
  UnitCell none = UnitCell::none();
  expect_vec(none.distance_vector({6, 0, 0}, {0, 0, 0}), {6, 0, 0});
  expect_vec(none.distance_vector({5, 0, 0}, {0, 0, 0}), {5, 0, 0});
}

TEST(UnitCell, WrapsIntoTheCell) {
  UnitCell c = UnitCell::new_triclinic(kCube10);
  // -0.5 wraps to 9.5 and 10.5 to 0.5; 3 is already inside.
  expect_vec(c.wrap_vector({-0.5, 10.5, 3}), {9.5, 0.5, 3});
  expect_vec(UnitCell::none().wrap_vector({-0.5, 10.5, 3}), {-0.5, 10.5, 3});
  // A tilted cell: the wrapped point has fractional coordinates in [0, 1].
  Mat3 m{{{10, 0, 0}, {6, 9, 0}, {-3, 2, 8}}};
  UnitCell t = UnitCell::new_triclinic(m);
  Vec3 w = t.wrap_vector({-13.7, 25.1, -9.4});
  // Points are row vectors, so w times the inverse gives fractional coordinates; the bound is
  // inclusive of 1 to allow rounding at the far face.
  Vec3 s = hlcy::mul(w, t.inverse);
  for (double x : s) {
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 1.0);
  }
  // Same point up to a lattice translation.
  Vec3 diff = hlcy::mul(w - Vec3{-13.7, 25.1, -9.4}, t.inverse);
  // The wrapped point differs from the input by whole cells, so every fractional difference is an
  // integer.
  for (double x : diff) EXPECT_NEAR(x, std::round(x), 1e-12);
}

TEST(UnitCell, TriclinicCarriesItsMatrixAndExactInverse) {
  Mat3 m{{{10, 0, 0}, {6, 9, 0}, {-3, 2, 8}}};
  UnitCell t = UnitCell::new_triclinic(m);
  EXPECT_TRUE(t.is_periodic());
  // The matrix is stored both in the Triclinic variant and on the cell itself, and both must match
  // the input.
  EXPECT_EQ(std::get<cell::Triclinic>(t.kind).matrix, m);
  EXPECT_EQ(t.matrix, m);
  for (int i = 0; i < 3; ++i) {
    // Lattice row i times the inverse must give the unit vector e_i.
    Vec3 row = hlcy::mul(m[i], t.inverse);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(row[j], i == j ? 1.0 : 0.0, 1e-15);
  }
  // Adjugate over determinant, entry by entry: det = 720, adjugate column 0 = b × c = (72, −48, 39).
  EXPECT_EQ(t.inverse[0][0], 72.0 / 720.0);
  EXPECT_EQ(t.inverse[1][0], -48.0 / 720.0);
  EXPECT_EQ(t.inverse[2][0], 39.0 / 720.0);
  // With no cell, matrix and inverse are both the identity, so fractional and Cartesian
  // coordinates coincide.
  UnitCell none = UnitCell::none();
  EXPECT_FALSE(none.is_periodic());
  EXPECT_EQ(none.matrix, cell::kIdentity);
  EXPECT_EQ(none.inverse, cell::kIdentity);
}

TEST(Atom, StartsUntypedWithZeroForce) {
  // A new atom keeps its element and position, has zero force and carries "Unknown" until typed.
  Atom a = Atom::make(6, {1, 2, 3});
  EXPECT_EQ(a.element, 6u);
  EXPECT_EQ(a.position, (Vec3{1, 2, 3}));
  EXPECT_EQ(a.force, (Vec3{0, 0, 0}));
  EXPECT_EQ(a.uff_type, "Unknown");
}

struct TypingCase {
  std::size_t element;
  std::vector<float> orders;  // one bond to a hydrogen per order
  const char* label;
};

class Typing : public ::testing::TestWithParam<TypingCase> {};

// Puts the centre at the origin and one hydrogen per bond order along x, then checks the labels
// System::make assigns.
TEST_P(Typing, LabelOfTheCentre) {
  const auto& c = GetParam();
  std::vector<Atom> atoms{Atom::make(c.element, {0, 0, 0})};
  std::vector<Bond> bonds;
  for (float o : c.orders) {
    // The bond is added before its hydrogen, so atoms.size() is the index that hydrogen is about
    // to get.
    bonds.push_back({0, atoms.size(), o});
    atoms.push_back(Atom::make(1, {1.0 * static_cast<double>(atoms.size()), 0, 0}));
  }
  System s = System::make(atoms, bonds, UnitCell::none());
  EXPECT_EQ(s.atoms[0].uff_type, c.label);
  for (std::size_t i = 1; i < s.atoms.size(); ++i) EXPECT_EQ(s.atoms[i].uff_type, "H_");
  // Typing again gives the same labels and leaves positions alone.
  auto before = s.atoms;
  // Typing again must change neither labels nor positions.
  s.auto_assign_uff_types();
  for (std::size_t i = 0; i < s.atoms.size(); ++i) {
    EXPECT_EQ(s.atoms[i].uff_type, before[i].uff_type);
    EXPECT_EQ(s.atoms[i].position, before[i].position);
  }
}

// Elements with no rule of their own get symbol + "_" (Si_, Na_, Fe_, Lr_); atomic numbers outside
// 1 to 103 get "X_".
INSTANTIATE_TEST_SUITE_P(
    Rules, Typing,
    ::testing::Values(
        TypingCase{6, {}, "C_3"}, TypingCase{7, {}, "N_3"}, TypingCase{8, {}, "O_3"}, TypingCase{15, {}, "P_3+3"},
        TypingCase{16, {}, "S_3+2"}, TypingCase{1, {}, "H_"},
        // carbon
        TypingCase{6, {1, 1, 2}, "C_R"}, TypingCase{6, {1, 1, 1}, "C_2"}, TypingCase{6, {1.5, 1.5, 1}, "C_R"},
        TypingCase{6, {1, 3}, "C_1"}, TypingCase{6, {1, 1, 1, 1}, "C_3"}, TypingCase{6, {1}, "C_3"},
        TypingCase{6, {1, 1, 1, 1, 1}, "C_3"},
        // oxygen
        TypingCase{8, {2}, "O_2"}, TypingCase{8, {1, 1}, "O_3"}, TypingCase{8, {1}, "O_3"},
        TypingCase{8, {1.5, 1.5}, "O_R"}, TypingCase{8, {2, 1}, "O_3"},
        // nitrogen
        TypingCase{7, {1.5, 1.5, 1.5}, "N_R"}, TypingCase{7, {1, 1, 1}, "N_3"}, TypingCase{7, {3}, "N_1"},
        TypingCase{7, {1, 2}, "N_2"}, TypingCase{7, {1, 1, 1, 1}, "N_3"},
        // phosphorus
        TypingCase{15, {1, 1, 1, 2}, "P_3+5"}, TypingCase{15, {1, 1, 1}, "P_3+3"},
        TypingCase{15, {1.5, 1.5, 1.5}, "P_3+5"},
        // sulfur
        TypingCase{16, {2}, "S_2"}, TypingCase{16, {1, 1}, "S_3+2"}, TypingCase{16, {1, 1, 1}, "S_3+4"},
        TypingCase{16, {2, 2}, "S_3+4"}, TypingCase{16, {2, 2, 1, 1}, "S_3+6"},
        // four single bonds sum to 4.0, which the sum rule before the neighbour-count rule takes
        TypingCase{16, {1, 1, 1, 1}, "S_3+4"}, TypingCase{16, {1, 1, 1, 1, 1}, "S_3+6"}, TypingCase{16, {2, 3}, "S_3+6"},
        TypingCase{16, {1.5, 1}, "S_R"},
        // halogens and the fallback
        TypingCase{9, {1}, "F_"}, TypingCase{17, {1}, "Cl"}, TypingCase{35, {1}, "Br"}, TypingCase{53, {1}, "I_"},
        TypingCase{14, {1, 1, 1, 1}, "Si_"}, TypingCase{11, {}, "Na_"}, TypingCase{26, {}, "Fe_"},
        TypingCase{0, {}, "X_"}, TypingCase{104, {}, "X_"}, TypingCase{103, {}, "Lr_"}),
    [](const ::testing::TestParamInfo<TypingCase>& case_info) {
      std::string name = fmt::format("Z{}", case_info.param.element);
      // Each order times ten, truncated, names the case, e.g. 1.5 gives "_15"; the index appended
      // below keeps names unique.
      for (float o : case_info.param.orders) name += fmt::format("_{}", static_cast<int>(o * 10));
      return fmt::format("{}_{}", name, case_info.index);
    });

TEST(Typing, BondToItselfCountsTwice) {
  // A single bond from the carbon to itself is counted at both ends, which gives C_1.
  System s = System::make({Atom::make(6, {0, 0, 0})}, {{0, 0, 1.0f}}, UnitCell::none());
  EXPECT_EQ(s.atoms[0].uff_type, "C_1");
}

TEST(Typing, BondIndexOutOfRangeIsAnInternalFailure) {
  std::vector<Atom> atoms{Atom::make(6, {0, 0, 0}), Atom::make(6, {1.5, 0, 0})};
  // A bond naming a missing atom throws InternalFailure, whichever end is out of range.
  EXPECT_THROW(System::make(atoms, {{0, 2, 1.0f}}, UnitCell::none()), hlcy::InternalFailure);
  EXPECT_THROW(System::make(atoms, {{7, 1, 1.0f}}, UnitCell::none()), hlcy::InternalFailure);
}

}  // namespace
}  // namespace zephrin
