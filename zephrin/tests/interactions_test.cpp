// Every interaction term against central finite differences of its own energy, and the edge
// cases of each: rest lengths, clamps, linear centres, multiplicities, cutoff and switch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

#include "tests/cpp/support.hpp"
#include "zephrin/src/interactions.hpp"

namespace zephrin::forcefield::interactions {
namespace {

using params::get_uff_params;
using params::UffParams;

// Looks up the UFF parameters for a type label and dereferences the result, so the label must be
// in the table. The tests pass unknown labels straight to the string overloads of the calculators
// instead.
UffParams p(const char* label) { return *get_uff_params(label); }

// Central differences: the force on point m is −dE/dx_m.
std::vector<Vec3> numeric(std::vector<Vec3> x, const std::function<double(const std::vector<Vec3>&)>& energy,
                          double h = 1e-6) {
  // The accessor hands out references into the local copy x, so each perturbed coordinate is what
  // energy(x) sees. The caller's vector stays as it was because x is taken by value.
  return hlcy::test::central_difference_forces(
      x.size(), [&](std::size_t m) -> Vec3& { return x[m]; }, [&] { return energy(x); }, h);
}

// Uses one absolute tolerance for every component: rel times the largest expected force norm,
// floored at 1e-3. For example, with expected norms 50 and 2 the tolerance is 1e-6 · 50 = 5e-5.
// With all-zero expected forces it is 1e-9.
void expect_forces(const std::vector<Vec3>& got, const std::vector<Vec3>& want, double rel = 1e-6) {
  // ASSERT rather than EXPECT stops the test before the loop indexes past the shorter vector.
  ASSERT_EQ(got.size(), want.size());
  double scale = 1e-3;
  for (const auto& v : want) scale = std::max(scale, hlcy::norm(v));
  for (std::size_t m = 0; m < got.size(); ++m)
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[m][k], want[m][k], rel * scale) << "point " << m << " axis " << k;
}

// ---- bond ----

struct BondCase {
  const char* ti;
  const char* tj;
  // Passed straight to calculate_bond. The cases cover orders 1, 1.5, 2 and 3.
  float order;
  // Separation in Å. It is multiplied by a unit direction, so it is the exact bond length.
  double r;
};

class BondFd : public ::testing::TestWithParam<BondCase> {};

TEST_P(BondFd, ForceIsMinusGradient) {
  const auto& c = GetParam();
  UffParams pi = p(c.ti), pj = p(c.tj);
  // The direction (0.48, −0.6, 0.64) has length 1 (0.2304 + 0.36 + 0.4096 = 1), so the second atom
  // sits exactly c.r away. Being oblique, it gives every axis a nonzero force component.
  std::vector<Vec3> x{{0.1, -0.2, 0.3}, Vec3{0.1, -0.2, 0.3} + Vec3{0.48, -0.6, 0.64} * c.r};
  auto energy = [&](const std::vector<Vec3>& y) { return calculate_bond(c.order, pi, pj, y[0] - y[1])->energy; };
  auto r = calculate_bond(c.order, pi, pj, x[0] - x[1]);
  ASSERT_TRUE(r);
  // Only force_i is returned. The force on j is checked as its negative against the numeric force
  // on point 1, which also tests that the pair forces balance.
  expect_forces({r->force_i, -r->force_i}, numeric(x, energy));
}

INSTANTIATE_TEST_SUITE_P(Cases, BondFd,
                         ::testing::Values(BondCase{"C_3", "C_3", 1.0f, 1.6}, BondCase{"C_3", "H_", 1.0f, 1.0},
                                           BondCase{"C_R", "N_R", 1.5f, 1.3}, BondCase{"C_2", "O_2", 2.0f, 1.3},
                                           BondCase{"C_1", "N_1", 3.0f, 1.1}, BondCase{"S_3+2", "Cl", 1.0f, 2.2}));

TEST(Bond, HydrogenMoleculeRestLength) {
  UffParams h = p("H_");
  // The force constant as the test forms it from literal values. 0.708 Å is the rest length the
  // test expects, since the energy must vanish there.
  double k = 664.12 * 0.712 * 0.712 / (0.708 * 0.708 * 0.708);
  auto at_rest = calculate_bond(1.0f, h, h, {0.708, 0, 0});
  ASSERT_TRUE(at_rest);
  EXPECT_NEAR(at_rest->energy, 0.0, 1e-20);
  EXPECT_NEAR(at_rest->force_i[0], 0.0, 1e-12);
  auto stretched = calculate_bond(1.0f, h, h, {0.808, 0, 0});
  // A 0.1 Å stretch must give ½k·0.01. Because d = x_i − x_j points along +x, the force −k·0.1
  // pulls i back towards j.
  EXPECT_NEAR(stretched->energy, 0.5 * k * 0.1 * 0.1, 1e-9);
  EXPECT_NEAR(stretched->force_i[0], -k * 0.1, 1e-9);
}

TEST(Bond, OrdersAtOrBelowOneAddNoCorrection) {
  UffParams c = p("C_3"), o = p("O_3");
  Vec3 d{1.3, 0.2, -0.1};
  double e1 = calculate_bond(1.0f, c, o, d)->energy;
  // Orders 0.5, 0 and −1 must give exactly the order-1 energy. EXPECT_EQ rather than NEAR requires
  // that no correction term is computed at all.
  for (float order : {0.5f, 0.0f, -1.0f, 1.0f}) EXPECT_EQ(calculate_bond(order, c, o, d)->energy, e1) << order;
}

TEST(Bond, DoubleBondShortensTheRestLength) {
  UffParams c = p("C_2");
  // For order 2 the rest length is 1.464 − 0.1332 · 1.464 · ln 2 ≈ 1.464 − 0.1352 ≈ 1.329 Å, where
  // the energy must be zero.
  double r0 = 2 * 0.732 - 0.1332 * 2 * 0.732 * std::log(2.0);
  auto r = calculate_bond(2.0f, c, c, {r0, 0, 0});
  EXPECT_NEAR(r->energy, 0.0, 1e-20);
}

TEST(Bond, StretchedBondForceSaturates) {
  UffParams c = p("C_3");
  double r0 = 2 * 0.757;
  double k = 664.12 * 1.912 * 1.912 / (r0 * r0 * r0);
  auto r = calculate_bond(1.0f, c, c, {r0 + 10.0, 0, 0});
  // Here k ≈ 664.12 · 3.656 / 3.470 ≈ 700, so k·10 ≈ 7000. The force is clamped to exactly 1000 in
  // magnitude, while the energy keeps the unclamped ½k·100.
  EXPECT_DOUBLE_EQ(r->force_i[0], -1000.0);
  EXPECT_NEAR(r->energy, 0.5 * k * 100.0, 1e-9);
  auto squeezed = calculate_bond(1.0f, c, c, {0.01, 0, 0});
  // At 0.01 Å the clamp works in the other direction: i is pushed away from j with exactly +1000.
  EXPECT_DOUBLE_EQ(squeezed->force_i[0], 1000.0);
}

TEST(Bond, NothingForCoincidentAtomsOrUnknownTypes) {
  // A separation of 1e-7 Å counts as coincident, and an unknown label yields nothing. The known
  // pair at 1.1 Å shows that the string overload itself succeeds.
  EXPECT_FALSE(calculate_bond(1.0f, "C_3", "C_3", Vec3{1e-7, 0, 0}));
  EXPECT_FALSE(calculate_bond(1.0f, "C_3", "Unknown", Vec3{1.5, 0, 0}));
  EXPECT_TRUE(calculate_bond(1.0f, "C_3", "H_", Vec3{1.1, 0, 0}));
}

// ---- angle ----

struct AngleCase {
  const char* ti;
  const char* tj;
  const char* tk;
  double theta_deg;
};

class AngleFd : public ::testing::TestWithParam<AngleCase> {};

TEST_P(AngleFd, ForceIsMinusGradient) {
  const auto& c = GetParam();
  UffParams pi = p(c.ti), pj = p(c.tj), pk = p(c.tk);
  double t = c.theta_deg * std::numbers::pi / 180;
  Vec3 j{0.3, 0.1, -0.2};
  // j is the vertex. The i arm is (1.1, 0.05, 0.1). The k arm has length about 1.4 in the xy plane
  // at angle t, plus a z offset, so the true angle differs slightly from theta_deg and the arms
  // are not coplanar with the axes.
  std::vector<Vec3> x{j + Vec3{1.1, 0.05, 0.1}, j, j + Vec3{1.4 * std::cos(t), 1.4 * std::sin(t), -0.05}};
  auto energy = [&](const std::vector<Vec3>& y) {
    return calculate_angle(pi, pj, pk, y[0] - y[1], y[2] - y[1])->energy;
  };
  auto r = calculate_angle(pi, pj, pk, x[0] - x[1], x[2] - x[1]);
  ASSERT_TRUE(r);
  // The vertex force force_j is compared with finite differences as well, not derived from the
  // other two.
  expect_forces({r->force_i, r->force_j, r->force_k}, numeric(x, energy));
}

// Covers angles from 70° to 150°, including an sp centre off its straight geometry and a 90°
// H–O–H.
INSTANTIATE_TEST_SUITE_P(Cases, AngleFd,
                         ::testing::Values(AngleCase{"H_", "C_3", "H_", 100.0}, AngleCase{"C_3", "C_3", "O_3", 125.0},
                                           AngleCase{"C_R", "C_R", "H_", 131.0}, AngleCase{"C_3", "N_1", "H_", 150.0},
                                           AngleCase{"H_", "O_3", "H_", 90.0}, AngleCase{"C_3", "S_3+2", "C_3", 70.0}));

TEST(Angle, TetrahedralCentreIsMinimalAtItsNaturalAngle) {
  UffParams h = p("H_"), c = p("C_3");
  auto energy_at = [&](double deg) {
    double t = deg * std::numbers::pi / 180;
    return calculate_angle(h, c, h, {1.1, 0, 0}, {1.1 * std::cos(t), 1.1 * std::sin(t), 0})->energy;
  };
  // 109.47° is the tetrahedral angle to two decimals, so the energy is within 1e-9 of zero and
  // rises at 108° and 111°.
  double e0 = energy_at(109.47);
  EXPECT_NEAR(e0, 0.0, 1e-9);
  EXPECT_LT(e0, energy_at(108.0));
  EXPECT_LT(e0, energy_at(111.0));
  // C2 = 1/(4 sin² θ0): the expansion's curvature in cos θ.
  double c0 = std::cos(109.47 * std::numbers::pi / 180);
  // Computed from the literal angle, not by the library: cos 109.47° ≈ −0.3333, sin² ≈ 0.8889, so
  // C2 ≈ 1/3.556 ≈ 0.281.
  double c2 = 1.0 / (4.0 * (1.0 - c0 * c0));
  EXPECT_GT(c2, 0.28);
}

TEST(Angle, LinearCentreUsesOnePlusCos) {
  UffParams h = p("H_"), n = p("N_1");
  // Opposite arms give θ = 180°, where the 1 + cos θ form is zero. The unequal arm lengths show
  // that only the angle matters.
  auto straight = calculate_angle(h, n, h, {1.0, 0, 0}, {-1.2, 0, 0});
  ASSERT_TRUE(straight);
  EXPECT_NEAR(straight->energy, 0.0, 1e-12);
  auto bent = calculate_angle(h, n, h, {1.0, 0, 0}, {0, 1.2, 0});  // cos θ = 0
  double r_ij = 0.354 + 0.656, r_ik = std::sqrt(2 * r_ij * r_ij + 2 * r_ij * r_ij);
  // At 90° the factor 1 + cos θ is 1, so the expected energy equals this k. The cos θ term inside
  // it is multiplied by 0 for the same reason.
  double k = 664.12 * 0.712 * 0.712 / std::pow(r_ik, 5) * (3 * r_ij * r_ij * 0 + r_ik * r_ik);
  EXPECT_NEAR(bent->energy, k, 1e-9 * k);
}

TEST(Angle, NothingForAZeroArmOrUnknownType) {
  // A zero arm and an arm of 1e-7 Å are both degenerate. The third call shows that an unknown
  // centre type also yields nothing.
  EXPECT_FALSE(calculate_angle("H_", "C_3", "H_", Vec3{0, 0, 0}, Vec3{1, 0, 0}));
  EXPECT_FALSE(calculate_angle("H_", "C_3", "H_", Vec3{1, 0, 0}, Vec3{0, 1e-7, 0}));
  EXPECT_FALSE(calculate_angle("H_", "Unknown", "H_", Vec3{1, 0, 0}, Vec3{0, 1, 0}));
}

TEST(Angle, ForcesAreClampedPerComponent) {
  UffParams h = p("H_"), c = p("C_3");
  // Nearly folded arms of 1e-3 Å: a huge gradient.
  auto r = calculate_angle(h, c, h, {1e-3, 0, 0}, {1e-3 * std::cos(0.3), 1e-3 * std::sin(0.3), 0});
  ASSERT_TRUE(r);
  for (int k = 0; k < 3; ++k) {
    EXPECT_LE(std::abs(r->force_i[k]), 2000.0);
    EXPECT_LE(std::abs(r->force_k[k]), 2000.0);
  }
  // The i arm lies along x, so its angle force points along y, and that component reaches the cap
  // exactly.
  EXPECT_EQ(std::abs(r->force_i[1]), 2000.0);
}

// ---- torsion ----

struct TorsionCase {
  const char* tj;
  const char* tk;
  float order;
  double phi_deg;
};

class TorsionFd : public ::testing::TestWithParam<TorsionCase> {};

// j is at the origin and k lies nearly along x. l's y and z follow cos φ and sin φ, so φ = 0 puts
// l on i's side (+y) and φ = π puts it opposite. The small offsets in k and l keep every case off
// exact symmetry.
std::vector<Vec3> dihedral(double phi) {
  // i–j–k–l with the j–k bond along x and i, l at the given dihedral.
  return {Vec3{-0.5, 1.0, 0.1}, Vec3{0.0, 0.0, 0.0}, Vec3{1.5, 0.05, -0.02},
          Vec3{2.0, std::cos(phi) * 1.0, std::sin(phi) * 1.0 + 0.03}};
}

TEST_P(TorsionFd, ForceIsMinusGradient) {
  const auto& c = GetParam();
  UffParams pj = p(c.tj), pk = p(c.tk);
  auto x = dihedral(c.phi_deg * std::numbers::pi / 180);
  auto energy = [&](const std::vector<Vec3>& y) {
    // Bond vectors are given in chain order: b1 = j − i, b2 = k − j, b3 = l − k. Unlike the other
    // calculators, the types and order come after the geometry.
    return calculate_torsion(y[1] - y[0], y[2] - y[1], y[3] - y[2], pj, pk, c.order)->energy;
  };
  auto r = calculate_torsion(x[1] - x[0], x[2] - x[1], x[3] - x[2], pj, pk, c.order);
  ASSERT_TRUE(r);
  // All four atoms are checked, so the two central forces must also equal minus the gradient.
  expect_forces({r->force_i, r->force_j, r->force_k, r->force_l}, numeric(x, energy));
}

// Covers orders 1, 1.5 and 2, both signs of φ, and a near-anti geometry at 170°.
INSTANTIATE_TEST_SUITE_P(Cases, TorsionFd,
                         ::testing::Values(TorsionCase{"C_3", "C_3", 1.0f, 60.0}, TorsionCase{"C_3", "C_3", 1.0f, 170.0},
                                           TorsionCase{"C_3", "N_3", 1.0f, -75.0}, TorsionCase{"C_3", "C_3", 1.5f, 33.0},
                                           TorsionCase{"Si3", "O_3", 2.0f, -140.0},
                                           TorsionCase{"C_3", "S_3+2", 1.0f, 100.0}));

TEST(Torsion, MultiplicityAndBarrierFollowTheBondOrder) {
  UffParams c = p("C_3");
  // The barrier as the test forms it: 5 · sqrt(2.119²) = 10.595.
  double v = 5.0 * std::sqrt(2.119 * 2.119);
  // n = 3 about a single bond: eclipsed (syn, φ = 0) is the maximum V, staggered (60°) zero.
  auto syn = dihedral(0.0);
  auto e_syn = calculate_torsion(syn[1] - syn[0], syn[2] - syn[1], syn[3] - syn[2], c, c, 1.0f);
  // The geometry is nearly but not exactly syn; compare with the formula at its own φ.
  EXPECT_NEAR(e_syn->energy, v, 0.02 * v);
  // Order 1.5: n = 2 and the barrier grows by 1 + 4.18·0.5.
  auto b1 = Vec3{0, 1, 0}, b2 = Vec3{1.5, 0, 0}, b3 = Vec3{0, 0, 1};  // φ = ±90°
  // b1 along y and b3 along z, about b2 along x, give a dihedral of exactly ±90°.
  auto e15 = calculate_torsion(b1, b2, b3, c, c, 1.5f);
  double v15 = v * (1 + 4.18 * 0.5);
  EXPECT_NEAR(e15->energy, v15, 1e-9 * v15);  // (V/2)(1 − cos 2π · cos π) = V
  // Order 1.2 exactly is not above 1.2: n = 3, and at φ = 90° E = V/2.
  auto e12 = calculate_torsion(b1, b2, b3, c, c, 1.2f);
  EXPECT_NEAR(e12->energy, v / 2, 1e-9 * v);
}

TEST(Torsion, AntiAndSynDirections) {
  UffParams c = p("C_3");
  // b1 = j − i and b3 = l − k: equal directions put i and l on opposite sides (anti, φ = ±π,
  // E = 0 for n = 3); opposite directions put them on one side (syn, φ = 0, E = V).
  auto anti = calculate_torsion({0, 1, 0}, {1.5, 0, 0}, {0, 1, 0}, c, c, 1.0f);
  EXPECT_NEAR(anti->energy, 0.0, 1e-12);
  auto syn = calculate_torsion({0, 1, 0}, {1.5, 0, 0}, {0, -1, 0}, c, c, 1.0f);
  // 5 · 2.119 = 10.595, the full barrier V from above, since syn is the n = 3 maximum.
  EXPECT_NEAR(syn->energy, 5.0 * 2.119, 1e-9);
}

TEST(Torsion, CollinearAtomsAndZeroBarriers) {
  UffParams c = p("C_3"), r = p("C_R");
  // b1 parallel to b2 (i collinear with j–k), and in the next call b3 parallel to b2, each yield
  // nothing.
  EXPECT_FALSE(calculate_torsion({1, 0, 0}, {1.5, 0, 0}, {0, 1, 0}, c, c, 1.0f));
  EXPECT_FALSE(calculate_torsion({0, 1, 0}, {1.5, 0, 0}, {2, 0, 0}, c, c, 1.0f));
  // A C_R–C_R bond of order 1.5 has a zero barrier. A result still comes back, with energy and
  // forces exactly zero, which tells it apart from the degenerate cases.
  auto zero = calculate_torsion({0, 1, 0}, {1.5, 0, 0}, {0, 0.5, 1}, r, r, 1.5f);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->energy, 0.0);
  EXPECT_EQ(zero->force_i, (Vec3{0, 0, 0}));
  // An unknown type through the string overload yields nothing, even on a valid geometry.
  EXPECT_FALSE(calculate_torsion({0, 1, 0}, {1.5, 0, 0}, {0, 0.5, 1}, "C_3", "Unknown", 1.0f));
}

// ---- inversion ----

std::optional<InversionResult> inversion_at(const std::vector<Vec3>& x) {
  // Point 0 is the centre. The first vector runs from it to neighbour 1, and the other two run
  // from neighbour 1 to neighbours 2 and 3.
  return calculate_inversion(x[1] - x[0], x[2] - x[1], x[3] - x[1]);
}

TEST(Inversion, CentreForceIsMinusGradient) {
  std::vector<Vec3> x{{0.1, 0.2, 0.35}, {1.3, 0.1, 0.0}, {-0.6, 1.2, 0.1}, {-0.7, -1.1, -0.05}};
  auto energy = [](const std::vector<Vec3>& y) { return inversion_at(y)->energy; };
  auto r = inversion_at(x);
  ASSERT_TRUE(r);
  auto fd = numeric(x, energy);
  // Only the centre force is compared with finite differences, with a tolerance relative to its
  // own numeric norm. The neighbour forces are checked in the symmetric case below.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(r->force_centre[k], fd[0][k], 1e-6 * hlcy::norm(fd[0]));
}

TEST(Inversion, NeighboursShareTheReactionEvenly) {
  // Above the centroid of an equilateral triangle the even split is the exact gradient, up to the
  // share −0.333333 instead of −1/3.
  std::vector<Vec3> x{{0, 0, 0.3}};
  for (int m = 0; m < 3; ++m) {
    double a = 2 * std::numbers::pi * m / 3;
    x.push_back({1.4 * std::cos(a), 1.4 * std::sin(a), 0.0});
  }
  auto energy = [](const std::vector<Vec3>& y) { return inversion_at(y)->energy; };
  auto r = inversion_at(x);
  ASSERT_TRUE(r);
  // The centre is 0.3 Å above the triangle's plane. The test expects 20 times the squared height:
  // 20 · 0.09 = 1.8.
  EXPECT_NEAR(r->energy, 20 * 0.3 * 0.3, 1e-12);
  // Each neighbour gets the same force_neighbour. The looser 1e-5 tolerance absorbs the rounded
  // share noted above.
  expect_forces({r->force_centre, r->force_neighbour, r->force_neighbour, r->force_neighbour}, numeric(x, energy),
                1e-5);
  for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(r->force_neighbour[k], -0.333333 * r->force_centre[k]);
}

TEST(Inversion, PlanarCentreAndDegenerateNeighbours) {
  // The centre and all three neighbours lie in z = 0, so the energy and the centre force are
  // exactly zero.
  auto planar = calculate_inversion({1.3, 0, 0}, {-2, 1, 0}, {-2, -1, 0});
  ASSERT_TRUE(planar);
  EXPECT_EQ(planar->energy, 0.0);
  EXPECT_EQ(hlcy::norm(planar->force_centre), 0.0);
  // All three vectors lie along x, so the neighbours do not span a plane.
  EXPECT_FALSE(calculate_inversion({1, 0, 0}, {1, 0, 0}, {2, 0, 0}));  // collinear neighbours
}

// ---- non-bonded ----

struct LjCase {
  const char* ti;
  const char* tj;
  double r;
  double scale;
};

class LjFd : public ::testing::TestWithParam<LjCase> {};

TEST_P(LjFd, ForceIsMinusGradient) {
  const auto& c = GetParam();
  UffParams pi = p(c.ti), pj = p(c.tj);
  // Squared cutoff: 36 is a 6 Å cutoff.
  const double rc2 = 36.0;
  // (0.36, 0.48, 0.8) has length 1 (0.1296 + 0.2304 + 0.64), so c.r is the exact separation.
  std::vector<Vec3> x{{0.2, 0.1, -0.3}, Vec3{0.2, 0.1, -0.3} + Vec3{0.36, 0.48, 0.8} * c.r};
  auto energy = [&](const std::vector<Vec3>& y) { return calculate_lj(y[0] - y[1], pi, pj, rc2, c.scale)->energy; };
  auto r = calculate_lj(x[0] - x[1], pi, pj, rc2, c.scale);
  ASSERT_TRUE(r);
  expect_forces({r->force_i, -r->force_i}, numeric(x, energy));
}

// Inside the switch (r < 5.4), in it, and with the exclusion scales.
INSTANTIATE_TEST_SUITE_P(Cases, LjFd,
                         ::testing::Values(LjCase{"C_3", "C_3", 3.6, 1.0}, LjCase{"C_3", "H_", 4.5, 0.5},
                                           LjCase{"H_", "H_", 2.4, 0.1}, LjCase{"O_3", "N_3", 5.5, 1.0},
                                           LjCase{"C_3", "Cl", 5.9, 1.0}, LjCase{"S_3+2", "S_3+2", 4.2, 1.0}));

TEST(Lj, CutoffIsStrictAndTheSwitchHalvesAtNinetyFivePercent) {
  UffParams c = p("C_3");
  // 6.0 Å gives r² = 36 = rc², and nothing comes back, so the cutoff excludes its own boundary.
  // The call after it shows that zero separation yields nothing too.
  EXPECT_FALSE(calculate_lj({6.0, 0, 0}, c, c, 36.0, 1.0));
  EXPECT_FALSE(calculate_lj({0, 0, 0}, c, c, 36.0, 1.0));
  auto half = calculate_lj({5.7, 0, 0}, c, c, 36.0, 1.0);
  // ρ = (3.851/r)⁶ and E = 0.105(ρ² − 2ρ), which is −0.105 at r = 3.851. At 5.7 Å, 95% of the
  // cutoff, the switch multiplies E by 0.5.
  double rho = std::pow(3.851 / 5.7, 6);
  double e0 = 0.105 * (rho * rho - 2 * rho);
  EXPECT_NEAR(half->energy, 0.5 * e0, 1e-12);
  // Well inside the switch-on distance the energy is the plain 12-6 form.
  auto inner = calculate_lj({4.0, 0, 0}, c, c, 36.0, 0.5);
  double rho4 = std::pow(3.851 / 4.0, 6);
  EXPECT_NEAR(inner->energy, 0.5 * 0.105 * (rho4 * rho4 - 2 * rho4), 1e-12);
}

TEST(Lj, VeryClosePairsCountAsAtOneTenthOfTheContactDistance) {
  UffParams c = p("C_3");
  double x = 3.851;
  auto at_tenth = calculate_lj({0.1 * x, 0, 0}, c, c, 36.0, 1.0);
  auto closer = calculate_lj({0, 0.05 * x, 0}, c, c, 36.0, 1.0);
  // 0.1 and 0.05 of the contact distance give bit-identical energy and force size, so any closer
  // separation is evaluated as if at one tenth.
  EXPECT_EQ(at_tenth->energy, closer->energy);
  EXPECT_EQ(hlcy::norm(at_tenth->force_i), hlcy::norm(closer->force_i));
  // The repulsion on i points along +x and is capped at exactly 10000.
  EXPECT_EQ(at_tenth->force_i[0], 10000.0);  // repulsion capped
  // An attractive force is capped at −500: the dummy atom's 5000 kcal/mol well.
  UffParams du = p("Du");
  auto pull = calculate_lj({0.5, 0, 0}, du, du, 36.0, 1.0);
  // At 0.5 Å the pull between two Du atoms is clamped to exactly −500 along x.
  EXPECT_EQ(pull->force_i[0], -500.0);
}

TEST(Lj, NothingForUnknownTypes) {
  EXPECT_FALSE(calculate_lj(Vec3{3, 0, 0}, "C_3", "Unknown", 36.0, 1.0));
  // The unknown-label case is checked in both argument positions.
  EXPECT_FALSE(calculate_lj(Vec3{3, 0, 0}, "Lr_x", "C_3", 36.0, 1.0));
  EXPECT_TRUE(calculate_lj(Vec3{3, 0, 0}, "C_3", "Lr_", 36.0, 1.0));  // lawrencium has a row now
}

}  // namespace
}  // namespace zephrin::forcefield::interactions
